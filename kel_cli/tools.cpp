// Tools: --tool takes a flat tool's diameter, or a tool file by name or path; kel tools lists
// the tool files found.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "kel_cli/commands.h"
#include "kel_cli/talk.h"

namespace cli {

std::optional<kel_tool> find_tool(const std::string &given, float *diameter) {
  char *end = nullptr;
  const float number = std::strtof(given.c_str(), &end);
  if (!given.empty() && end == given.c_str() + given.size()) {
    *diameter = number;
    return std::nullopt;
  }
  kel_tool t;
  if (!kel_find_tool(given.c_str(), &t))
    usage("unknown tool \"" + given + "\" (" + name_list(kel_data_files(kel_tool_folders(), ".toml", "tool")) +
          "), or give a flat tool's diameter in mm");
  return t;
}

int tools() {
  return list_data_files<kel_tool>(
      kel_tool_folders(), "tool", "the tool folders (KEL_TOOLS)", kel_read_tool, [](const kel_tool &t) {
        char diameter[64], cone[64] = "";
        snprintf(diameter, sizeof diameter, "%g mm", t.diameter);
        if (t.v_bit()) snprintf(cone, sizeof cone, "%g deg, tip %g mm", t.angle, t.tip);
        report("%-14s %-6s %-9s %-20s %s\n", t.key.c_str(), t.kind.c_str(), diameter, cone, t.name.c_str());
      });
}

}  // namespace cli
