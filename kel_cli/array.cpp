// kel array: copies of a .path in rows and columns (panelising a board).
#include "kel_cli/commands.h"

namespace cli {

int array(const array_options &o) {
  kel_vars in = init_vars(), out = init_vars();
  kel_read_path(&in, o.input.c_str());
  kel_path_array(&in, &out, o.copies[0], o.copies[1], o.gap[0], o.gap[1]);
  kel_write_path(&out, o.output.c_str());
  return 0;
}

}  // namespace cli
