// The source path the reader's log lines name.
#pragma once

#include "platform/qzwin.h"

inline const WCHAR* const kReaderSource = TEXT("reader/qzvreader");
