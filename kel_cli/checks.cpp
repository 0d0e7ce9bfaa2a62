// The kel command's refusals: its one-line message, the ranges of the numeric options, and the
// limits of what a .path file holds.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kel/support/fatal.h"
#include "kel/support/output.h"
#include "kel_cli/commands.h"

// The kel command's own refusal: the toolkit's fatal prefix, then the command's line.
#define MSG_KEL_COMMAND KEL_OOPS "%s\n"

namespace cli {

namespace {

// What kel_read_path takes back: counts that %d writes as non-negative, at most 2^24 rows, and
// header numbers whose "%f" text is a token of at most 254 characters.
constexpr uint32_t max_positions = INT32_MAX;
constexpr uint32_t max_rows = uint32_t(1) << 24;
constexpr int max_token = 254;

bool fits_token(double value) { return std::isfinite(value) && snprintf(nullptr, 0, "%f", value) <= max_token; }

}  // namespace

void refuse(const std::string &line) { kel::fatal(MSG_KEL_COMMAND, line.c_str()); }

std::string shown(double value) {
  char text[32];
  snprintf(text, sizeof text, "%g", value);
  return text;
}

void require(bool ok, const char *option, const char *range, const std::string &value) {
  if (!ok) refuse(std::string(option) + " must be " + range + ", not " + value);
}

void distinct(const std::string &output, std::initializer_list<std::string> inputs) {
  for (const std::string &input : inputs)
    if (kel::same_file(input.c_str(), output.c_str())) refuse("can't write " + output + ": it is the input file");
}

void check_trace(const trace_options &o) {
  require(o.threshold >= 0 && o.threshold <= 1, "--threshold", "from 0 to 1", shown(o.threshold));
  require(std::isfinite(o.tool) && o.tool > 0, "--tool", "a finite diameter above 0 mm", shown(o.tool));
  if (o.offset_given)
    require(std::isfinite(o.offset) && o.offset >= 0, "--offset", "a finite distance of at least 0 mm",
            shown(o.offset));
  require(o.passes >= 1, "--passes", "at least 1", std::to_string(o.passes));
  require(o.overlap >= 0 && o.overlap < 1, "--overlap", "at least 0 and below 1", shown(o.overlap));
  require(std::isfinite(o.error) && o.error >= 0, "--error", "a finite tolerance of at least 0 pixels", shown(o.error));
}

void check_path_counts(double nx, double ny, double nz, const std::string &what) {
  if (!(nx <= max_positions && ny <= max_rows && nz <= max_positions))
    refuse(what + " a grid of more positions than a .path file holds (2147483647 along x and z, 16777216 along y)");
}

void check_path_grid(const kel_vars &v, const std::string &what) {
  check_path_counts(v.nx, v.ny, v.nz, what);
  for (double value : {v.dx, v.dy, v.dz, v.xmin, v.ymin, v.zmin})
    if (!fits_token(value)) refuse(what + " a grid extent or origin that a .path file cannot hold");
}

}  // namespace cli
