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
  // Images, a design's folder, or its files named.
  const bool named = !o.design.copper.empty() || !o.design.outline.empty();
  if (o.files.size() == 3) {
    if (named || !o.design.drills.empty())
      usage("--copper, --outline and --drill FILE name a design's files: give them with FOLDER alone, not images");
  } else if (o.files.size() == 2) {
    if (named || !o.design.drills.empty())
      usage("give a design's folder or its files (--copper, --outline, --drill FILE), not both");
    s.design = kel_find_design(o.files[0]);
  } else {
    if (o.design.copper.empty() || o.design.outline.empty())
      usage("kel board takes TRACES INTERIOR FOLDER, DESIGN FOLDER, or --copper and --outline with FOLDER");
    s.design = o.design;
  }
  if (!s.design.copper.empty()) {
    s.drill = o.drill;
    s.mill_tool = o.mill_tool;
    if (s.mill_tool) s.drill.mill_tool = *s.mill_tool;
  }
  // The two sides.
  s.two_sided = o.sides.two_sided || !o.sides.bottom.empty();
  s.bottom = o.sides.bottom;
  s.flip = o.sides.flip;
  s.flip_axis = o.sides.flip_axis;
  s.pins = o.sides.pins;
  s.pin_diameter = o.sides.pin_diameter;
  s.pin_depth = o.sides.pin_depth;
  if (const std::optional<kel_setting_fault> f = kel_check_sides(&s)) usage(*f);
  // The cut-out's settings at fault named by the options that set them.
  kel_isolate_settings cut = o.jobs[1].job.isolate;
  if (!o.jobs[1].tool.empty()) find_tool(o.jobs[1].tool, &cut.tool);  // a number --cutout-tool gives
  if (const std::optional<kel_setting_fault> f = kel_check_isolate(&cut)) usage(kel_fault_line(*f, cutout_option_of));
  // Both jobs' settings read and checked before either is made.
  for (int k = 0; k < 2; ++k) s.jobs[k] = mill_settings(o.jobs[k]);
  // The drill job's own settings at fault named by their options.
  if (!s.design.drills.empty()) {
    kel_drill_settings drill = s.drill;
    drill.machine = s.jobs[0].machine;
    drill.speed = s.jobs[0].speed;
    if (const std::optional<kel_setting_fault> f = kel_check_drill(&drill)) usage(*f);
  }
  kel_board(&s);
  return 0;
}

}  // namespace cli
