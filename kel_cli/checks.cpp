// The kel command's refusals: its one-line message, the ranges of the numeric options, and the
// limits of what a .path file holds.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kel/paths/limits.h"
#include "kel/support/fatal.h"
#include "kel/support/output.h"
#include "kel_cli/commands.h"

// The kel command's own refusal: the toolkit's fatal prefix, then the command's line.
#define MSG_KEL_COMMAND KEL_OOPS "%s\n"

namespace cli {

// Passes the line as an argument of a fixed format, so a percent sign in a file name prints as it
// stands. Callers put no return after it and rely on it not coming back.
void refuse(const std::string &line) { kel::fatal(MSG_KEL_COMMAND, line.c_str()); }

void usage(const std::string &line) {
  // Nothing has been written yet when the command line is found at fault.
  kel::notice(MSG_KEL_COMMAND, line.c_str());
  fflush(kel::messages());
  std::exit(usage_status);
}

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

// Stops at the first input that is the same file as output; array and board call it before they
// write anything.
void distinct(const std::string &output, std::initializer_list<std::string> inputs) {
  for (const std::string &input : inputs)
    if (kel::same_file(input.c_str(), output.c_str())) refuse("can't write " + output + ": it is the input file");
}

void check_trace(const trace_options &o) {
  // A NaN fails both comparisons and is refused, so a range closed at both ends needs no isfinite;
  // the open-ended ones below do, since infinity would pass them.
  require(o.threshold >= 0 && o.threshold <= 1, "--threshold", "from 0 to 1", shown(o.threshold));
  require(std::isfinite(o.tool) && o.tool > 0, "--tool", "a finite diameter above 0 mm", shown(o.tool));
  if (o.offset_given)
    require(std::isfinite(o.offset) && o.offset >= 0, "--offset", "a finite distance of at least 0 mm",
            shown(o.offset));
  require(o.passes >= 0, "--passes", "at least 1, or all (0)", std::to_string(o.passes));
  require(o.overlap >= 0 && o.overlap < 1, "--overlap", "at least 0 and below 1", shown(o.overlap));
  require(std::isfinite(o.error) && o.error >= 0, "--error", "a finite tolerance of at least 0 pixels", shown(o.error));
  if (o.error_given && o.tolerance_given)
    usage("--error (pixels) and --tolerance (mm) both set the contour tolerance: give one of them");
  if (o.tolerance_given)
    require(std::isfinite(o.tolerance) && o.tolerance >= 0, "--tolerance", "a finite tolerance of at least 0 mm",
            shown(o.tolerance));
  if (o.depth_given)
    require(std::isfinite(o.depth) && o.depth > 0, "--depth", "a finite depth above 0 mm", shown(o.depth));
  if (o.step_given) {
    // Tested before the step's own range. A step of at least the depth is accepted.
    if (!o.depth_given) usage("--step divides the cut of --depth: give --depth");
    require(std::isfinite(o.step) && o.step > 0, "--step", "a finite step above 0 mm", shown(o.step));
  }
  if (o.drill && !o.depth_given) usage("--drill plunges to --depth: give --depth");
}

// Counts come as doubles so that a product too large for 32 bits arrives unwrapped: 3 copies of
// 1000000000 positions give 3e9, above 2147483647, and are refused. The negated test also refuses
// NaN.
void check_path_counts(double nx, double ny, double nz, const std::string &what) {
  if (!(nx <= kel::max_path_positions && ny <= kel::max_path_rows && nz <= kel::max_path_positions))
    refuse(what + " a grid of more positions than a .path file holds (2147483647 along x and z, 16777216 along y)");
}

}  // namespace cli
