// kel join and kel cat: two .path files into one.
#include <cmath>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

// Two commands that each read two paths into records of their own, combine them in a third and
// write that one. They differ in the toolkit call and in the offset, which only join checks and
// uses.
int join(const join_options &o) {
  distinct(o.output, {o.first, o.second});
  // Both numbers are put into one text, so a refusal shows the whole pair even if just one is not
  // finite.
  const std::string offset = shown(o.offset[0]) + "," + shown(o.offset[1]);
  require(std::isfinite(o.offset[0]) && std::isfinite(o.offset[1]), "--offset", "finite, in mm", offset);
  kel_vars a = init_vars(), b = init_vars(), out = init_vars();
  kel_read_path(&a, o.first.c_str());
  path_stage("read", o.first, a);
  kel_read_path(&b, o.second.c_str());
  path_stage("read", o.second, b);
  kel_path_join(&a, &b, &out, o.offset[0], o.offset[1]);
  kel_write_path(&out, o.output.c_str());
  path_stage("wrote", o.output, out);
  return 0;
}

int cat(const join_options &o) {
  distinct(o.output, {o.first, o.second});
  kel_vars a = init_vars(), b = init_vars(), out = init_vars();
  kel_read_path(&a, o.first.c_str());
  path_stage("read", o.first, a);
  kel_read_path(&b, o.second.c_str());
  path_stage("read", o.second, b);
  // The order of the arguments follows the command line, first path then second; o.offset is not
  // looked at here.
  kel_path_cat(&a, &b, &out);
  kel_write_path(&out, o.output.c_str());
  path_stage("wrote", o.output, out);
  return 0;
}

}  // namespace cli
