// kel board: the traces and the cut-out of one board into one folder, with one report.
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int board(const board_options &o) {
  kel_board_settings s;
  s.folder = o.folder;
  // Both jobs' settings read and checked before either is made.
  for (int k = 0; k < 2; ++k) s.jobs[k] = mill_settings(o.jobs[k]);
  kel_board(&s);
  return 0;
}

}  // namespace cli
