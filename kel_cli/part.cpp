// kel mill part.stl: the options of a mesh's part job on kel mill's command line.
#include <CLI/CLI.hpp>
#include <array>
#include <string>
#include <vector>

#include "kel_cli/commands.h"

namespace cli {

// Options write into o when the command line is parsed, so o must outlive the parse. Numbers go
// straight into the job's part and its plan, while view, finish shape, finish direction and the
// two "only" flags stay in o for mill_settings to check and translate. The ranges in the help
// texts are not enforced here.
void part_flags(CLI::App *m, mill_options &o) {
  kel_part_job_settings &p = o.job.part;
  kel_part_settings &s = p.plan;
  // capture_default_str copies the value held at this moment into the help, so o must carry its
  // defaults before this call.
  m->add_option("--resolution", p.resolution, "a mesh: pixels per mm of its height map, above 0")
      ->capture_default_str();
  m->add_option("--view", o.view, "a mesh: seen along x, y or z from the positive side, X, Y or Z from the negative")
      ->capture_default_str();
  m->add_option("--scale", p.scale, "a mesh: mm per mesh unit, above 0")->capture_default_str();
  m->add_option("--stock-top", s.stock_top, "a mesh: the stock's top (z 0) over the part's top, mm, 0 or more")
      ->capture_default_str();
  m->add_option("--rough-tool", s.rough_tool, "a mesh: the rough's flat end mill, diameter in mm")
      ->capture_default_str();
  m->add_option("--allowance", s.allowance, "a mesh: stock the rough leaves on the part, mm, 0 or more")
      ->capture_default_str();
  m->add_option("--stepover", s.stepover, "a mesh: the rough's contour spacing, fraction of its tool, above 0 to 1")
      ->capture_default_str();
  m->add_option("--finish-tool", s.finish_tool, "a mesh: the finishing tool, diameter in mm")->capture_default_str();
  m->add_option("--finish-shape", o.finish_shape, "a mesh: the finishing tool, ball or flat")->capture_default_str();
  m->add_option("--finish-direction", o.finish_direction, "a mesh: finishing lines along x, y or xy (both)")
      ->capture_default_str();
  // The callback runs only if the option is given, which leaves finish_stepover untouched
  // otherwise. It may run after this function returns, because p refers into o and not to a local
  // object.
  m->add_option_function<double>(
      "--finish-stepover", [&p](double mm) { p.finish_stepover = mm; },
      "a mesh: finishing lines' spacing, mm above 0, in whole pixels (default: a tenth of the finishing tool)");
  // 0 asks for the derived depth: with a 3 mm finishing tool that is 1 mm.
  m->add_option("--rest-depth", s.rest_depth,
                "a mesh: stock over the part the rough may leave the finish before a rest rough clears it, mm "
                "(default 0: a third of the finishing tool)")
      ->capture_default_str();
  m->add_option("--rest-tool", s.rest_tool,
                "a mesh: the rest rough's flat end mill, diameter in mm (default 0: the finishing tool's)")
      ->capture_default_str();
  // The flag's count is ignored: giving it twice still leaves rest false.
  m->add_flag(
      "--no-rest", [&s](int64_t) { s.rest = false; }, "a mesh: no rest rough");
  m->add_option("--floor", s.floor, "a mesh: web left under the part to hold it, mm, 0 or more")->capture_default_str();
  m->add_flag("--rough-only", o.rough_only, "a mesh: the rough only");
  m->add_flag("--finish-only", o.finish_only, "a mesh: the finish only");
  // expected(3) guarantees the three elements the callback indexes. With the comma as delimiter,
  // 80,50,12 arrives as one argument and becomes a block 80 by 50 mm and 12 mm thick.
  m->add_option_function<std::vector<double>>(
       "--stock",
       [&p](const std::vector<double> &mm) {
         p.stock = std::array<double, 3>{mm[0], mm[1], mm[2]};
       },
       "a mesh: the block's size in x, y and thickness, mm, at least the part's box (default: the part's box and "
       "--stock-margin)")
      ->delimiter(',')
      ->expected(3)
      ->type_name("X,Y,Z");
  // Like --stock, this is stored only when given, so the default margin can depend on the cuts and
  // tools chosen.
  m->add_option_function<double>(
      "--stock-margin", [&p](double mm) { p.stock_margin = mm; },
      "a mesh: stock around the part on each side, mm (default: the cuts' reach and the widest tool, in whole mm)");
  m->add_option_function<double>(
      "--flute", [&p](double mm) { p.flute = mm; },
      "a mesh: the tools' cutting length, mm: no cut deeper below the stock's top");
  m->add_option("--surface", p.surface, "a mesh: also write the finished surface as a 16-bit height map (PNG)")
      ->type_name("PNG");
}

}  // namespace cli
