// kel trace: a board image to a .path file of isolation contours.
#include <string>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

bool short_order(const std::string &order) {
  if (order != "short" && order != "stored") usage("unknown order \"" + order + "\" (short or stored)");
  return order == "short";
}

int trace(trace_options o) {
  distinct(o.output, {o.job.input});
  if (!o.job.holes.empty()) distinct(o.output, {o.job.holes});
  // A tool file's width at the cut's depth (--depth, else an image's 0.1 mm), as kel mill takes it.
  if (!o.tool.empty())
    if (const std::optional<kel_tool> tool = find_tool(o.tool, &o.job.tool)) {
      kel_mill_settings cut;
      cut.isolate = o.job;
      if (const std::optional<kel_setting_fault> f = kel_use_tool(&cut, *tool, true)) usage(*f);
      o.job.tool = cut.isolate.tool;
    }
  if (const std::optional<kel_setting_fault> f = kel_check_isolate(&o.job)) usage(*f);
  o.job.order = short_order(o.order);
  kel_trace(&o.job, o.output.c_str());
  return 0;
}

}  // namespace cli
