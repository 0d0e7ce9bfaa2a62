// kel mill: a board image, a .path file or a mesh to the machine's file (RML or G-code).
#include <string>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

// Names and words from the command line become the toolkit's values in a copy of o.job. A fault at
// any step ends in usage, which does not come back, so a caller only gets settings that passed
// kel_check_mill.
kel_mill_settings mill_settings(const mill_options &o) {
  kel_mill_settings s = o.job;
  const bool mesh = kel_is_mesh_file(s.isolate.input.c_str());
  s.machine = find_machine(o.machine);
  // A named tool comes back as a kel_tool for kel_use_tool to apply; a bare diameter gives no tool
  // and goes straight into s.isolate.tool.
  if (!o.tool.empty())
    if (const std::optional<kel_tool> tool = find_tool(o.tool, &s.isolate.tool))
      if (const std::optional<kel_setting_fault> f = kel_use_tool(&s, *tool, o.speed_given)) usage(*f);
  if (!o.fine_tool.empty()) {
    float diameter = 0;
    std::optional<kel_tool> fine = find_tool(o.fine_tool, &diameter);
    // A bare diameter has no tool entry, so a flat tool is built around it and both forms go
    // through kel_use_fine_tool.
    if (!fine) {
      fine = kel_tool();
      fine->kind = "flat";
      fine->diameter = diameter;
    }
    if (const std::optional<kel_setting_fault> f = kel_use_fine_tool(&s, *fine)) usage(*f);
  }
  if (o.direction != "climb" && o.direction != "conventional")
    usage("unknown direction \"" + o.direction + "\" (climb or conventional)");
  s.direction = o.direction == "climb" ? kel_climb : kel_conventional;
  if (mesh) {
    kel_part_settings &p = s.part.plan;
    // An empty view or one like "xy" stops here, so o.view[0] below is the whole value.
    if (o.view.size() != 1) usage("--view must be one of x, X, y, Y, z, Z");
    s.part.view = o.view[0];
    if (o.finish_shape != "ball" && o.finish_shape != "flat")
      usage("unknown finishing tool \"" + o.finish_shape + "\" (ball or flat)");
    p.finish_shape = o.finish_shape == "ball" ? kel_tool_ball : kel_tool_flat;
    if (o.finish_direction != "x" && o.finish_direction != "y" && o.finish_direction != "xy")
      usage("unknown finishing direction \"" + o.finish_direction + "\" (x, y or xy)");
    p.finish_direction = o.finish_direction == "x" ? kel_part_x : o.finish_direction == "y" ? kel_part_y : kel_part_xy;
    // Each flag turns the other pass off, so both together would leave rough and finish false.
    if (o.rough_only && o.finish_only) usage("--rough-only and --finish-only leave nothing to cut: give one of them");
    p.rough = !o.finish_only;
    p.finish = !o.rough_only;
    // The cut-out's tab options hold a part too.
    p.tabs = s.isolate.tabs.value_or(0);
    // Without the option the plan keeps its own width, and likewise its height; the tab count
    // above falls to 0 instead.
    p.tab_width = s.isolate.tab_width.value_or(p.tab_width);
    p.tab_height = s.isolate.tab_height.value_or(p.tab_height);
    // Cleared only after the copies above, so that kel_check_mill sees the tabs in the part's plan
    // alone.
    s.isolate.tabs.reset();
    s.isolate.tab_width.reset();
    s.isolate.tab_height.reset();
  }
  if (const std::optional<kel_setting_fault> f = kel_check_mill(&s)) usage(*f);
  s.isolate.order = short_order(o.order);
  return s;
}

int mill(const mill_options &o) {
  const kel_mill_settings s = mill_settings(o);
  kel_mill(&s);
  return 0;
}

}  // namespace cli
