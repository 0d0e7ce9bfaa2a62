// kel board: the traces and the cut-out of one board into one folder, with one report.
#include <string>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

namespace {

// The option of a cut-out setting as kel board takes it: --cutout-tool for tool; its own options
// (--tabs, --drill, ...) and those of both jobs keep mill's names.
std::string cutout_option_of(const std::string &setting) {
  for (const char *own : {"tool", "offset", "passes", "overlap", "error", "tolerance", "depth", "step"})
    if (setting == own) return "--cutout-" + setting;
  std::string option = "--" + setting;
  for (char &c : option)
    if (c == '_') c = '-';
  return option;
}

}  // namespace

int board(const board_options &o) {
  kel_board_settings s;
  s.folder = o.folder;
  // The cut-out's settings at fault named by the options that set them.
  kel_isolate_settings cut = o.jobs[1].job.isolate;
  if (!o.jobs[1].tool.empty()) find_tool(o.jobs[1].tool, &cut.tool);  // a number --cutout-tool gives
  if (const std::optional<kel_setting_fault> f = kel_check_isolate(&cut)) usage(kel_fault_line(*f, cutout_option_of));
  // Both jobs' settings read and checked before either is made.
  for (int k = 0; k < 2; ++k) s.jobs[k] = mill_settings(o.jobs[k]);
  kel_board(&s);
  return 0;
}

}  // namespace cli
