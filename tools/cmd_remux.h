// qzv remux: the command around toolkit/remux.h.
#pragma once

#include <string>

#include "session.h"

namespace qzvtool {

Command RemuxCommand();
// qzv make --from FILE OUT: the exit status.
int RunMakeFrom(const std::string& from, const std::string& out, bool force);

}  // namespace qzvtool
