// Machines: the toolkit reads their TOML files and finds them by name in its machine folders;
// the command names what it found when a name is unknown, and lists them.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

std::string name_list(const std::map<std::string, std::string> &found) {
  std::string names;
  size_t left = found.size();
  // After the decrement, left is the number of names still to come. For a, b and c it runs 2, 1,
  // 0, which adds a comma, then "or", then nothing: "a, b or c".
  for (const auto &known : found) names += known.first + (--left > 1 ? ", " : left == 1 ? " or " : "");
  return names.empty() ? "none is installed" : names;
}

machine_profile read_machine(const std::string &file) { return kel_read_machine(file.c_str()); }

machine_profile find_machine(const std::string &name) {
  machine_profile m;
  if (!kel_find_machine(name.c_str(), &m))
    usage("unknown machine \"" + name + "\" (" + name_list(kel_data_files(kel_machine_folders(), ".toml", "machine")) +
          ")");
  return m;
}

int machines() {
  return list_data_files<machine_profile>(
      kel_machine_folders(), "machine", "the machine folders (KEL_MACHINES)", read_machine,
      [](const machine_profile &m) {
        char area[128];
        snprintf(area, sizeof area, "%g x %g x %g mm", m.area[0], m.area[1], m.area[2]);
        report("%-10s %-6s %-24s %s\n", m.key.c_str(), m.dialect.c_str(), area, m.name.c_str());
      });
}

}  // namespace cli
