// qzv salvage: the command around toolkit/salvage.h.
#pragma once

#include "session.h"

namespace qzvtool {

Command SalvageCommand();

}  // namespace qzvtool
