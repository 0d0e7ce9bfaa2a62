// kel drill: Excellon drill files to one machine file per tool, with one report.
#include <string>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int drill(const drill_options &o) {
  kel_drill_settings s = o.job;
  if (o.files.size() < 2) usage("kel drill takes one drill file or more and then the output");
  s.inputs.assign(o.files.begin(), o.files.end() - 1);
  s.output = o.files.back();
  s.machine = find_machine(o.machine);
  if (o.direction != "climb" && o.direction != "conventional")
    usage("unknown direction \"" + o.direction + "\" (climb or conventional)");
  s.direction = o.direction == "climb" ? kel_climb : kel_conventional;
  s.order = short_order(o.order);
  if (const std::optional<kel_setting_fault> f = kel_check_drill(&s)) usage(*f);
  kel_drill(&s);
  return 0;
}

}  // namespace cli
