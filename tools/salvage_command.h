// qzv salvage: the command around tools/salvage.h.
#pragma once

#include "session.h"

namespace qzvtool {

Command SalvageCommand();

}  // namespace qzvtool
