// kel array: copies of a .path in rows and columns (panelising a board).
#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

int array(const array_options &o) {
  distinct(o.output, {o.input});
  kel_vars in = init_vars(), out = init_vars();
  kel_read_path(&in, o.input.c_str());
  path_stage("read", o.input, in);
  if (const std::optional<kel_setting_fault> f =
          kel_check_path_array(&in, o.copies[0], o.copies[1], o.gap[0], o.gap[1])) {
    if (f->of_input) refuse(kel_fault_line(*f, [](const std::string &name) { return "--" + name; }));
    usage(*f);
  }
  kel_path_array(&in, &out, o.copies[0], o.copies[1], o.gap[0], o.gap[1]);
  kel_write_path(&out, o.output.c_str());
  path_stage("wrote", o.output, out);
  return 0;
}

}  // namespace cli
