// SPDX-License-Identifier: MIT
// The host contract of the QZV reader plug-in: everything a host includes.
#pragma once

#include "qzv/codec.h"
#include "qzv/exports.h"
#include "qzv/frame.h"
#include "qzv/guids.h"
#include "qzv/host.h"
#include "qzv/reader.h"
#include "qzv/records.h"
