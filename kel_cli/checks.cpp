// The kel command's refusals: its one-line message, the ranges of the numeric options, and the
// options that name a job's settings.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kel_cli/commands.h"

namespace cli {

namespace {

// The option of a job's setting: --tab-width for tab_width, --3d for three_axes.
std::string option_of(const std::string &setting) {
  if (setting == "three_axes") return "--3d";
  std::string option = "--" + setting;
  for (char &c : option)
    if (c == '_') c = '-';
  return option;
}

}  // namespace

void refuse(const std::string &line) { kel_refuse(line); }

void usage(const std::string &line) {
  // Nothing has been written yet when the command line is found at fault.
  kel_notice("kel: oops -- %s\n", line.c_str());
  fflush(nullptr);
  std::exit(usage_status);
}

void usage(const kel_setting_fault &fault) { usage(kel_fault_line(fault, option_of)); }

// Six significant digits at most, so a value just past a limit can read as the limit itself:
// 1.0000001 is shown as 1.
std::string shown(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

void require(bool ok, const char *option, const char *range, const std::string &value) {
  if (!ok) usage(std::string(option) + " must be " + range + ", not " + value);
}

void distinct(const std::string &output, std::initializer_list<std::string> inputs) {
  for (const std::string &input : inputs)
    if (kel_same_file(input.c_str(), output.c_str())) refuse("can't write " + output + ": it is the input file");
}

}  // namespace cli
