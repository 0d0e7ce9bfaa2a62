// The kel command's refusals.
#include "kel/support/fatal.h"
#include "kel_cli/commands.h"

// The kel command's own refusal: the toolkit's fatal prefix, then the command's line.
#define MSG_KEL_COMMAND KEL_OOPS "%s\n"

namespace cli {

void refuse(const std::string &line) { kel::fatal(MSG_KEL_COMMAND, line.c_str()); }

}  // namespace cli
