// What the suites share: capturing stdout, running the programs, files in a scratch folder.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace testing_support {

// Everything f prints on stdout. With fatal lines throwing (see fails), a kel_error escapes
// after stdout has been restored.
std::string capture(const std::function<void()> &f);

// Runs f with fatal lines throwing; returns stdout up to and including the fatal line, and
// records a test failure when nothing was refused.
std::string fails(const std::function<void()> &f);

struct result {
  int status;       // exit status as the shell sees it (255 for -1), or -signal
  std::string out;  // standard output
};
result run(const std::vector<std::string> &argv);

// Runs argv with standard output on out_fd, or on a pipe read back when out_fd is -1, and
// standard error read back on its own.
struct split {
  int status;  // as in result
  std::string out, err;
};
split run_split(const std::vector<std::string> &argv, int out_fd = -1);

#ifdef KEL_EXE
// The kel command with args, as run_split runs a program.
split run_kel(std::vector<std::string> args, int out_fd = -1);
#endif

bool has(const std::string &text, const std::string &part);

// LinuxCNC's interpreter rs274 on the PATH, or empty.
std::string interpreter();

// The .path file as kel_read_path takes it back (its report swallowed); a refusal is a test
// failure.
kel_vars read_path(const std::string &name);

std::string read_file(const std::string &name);
// Everything left to read on fd, which is then closed.
std::string read_all(int fd);
void write_file(const std::string &name, const std::string &bytes);
bool exists(const std::string &name);
std::vector<std::string> list_dir(const std::string &dir);

// A record with only its grid set: nx x ny x nz positions over dx x dy x dz mm from (xmin, ymin,
// zmin).
kel_vars grid(uint32_t nx, uint32_t ny, uint32_t nz, double dx, double dy, double dz = 0, double xmin = 0,
              double ymin = 0, double zmin = 0);

// A fresh folder removed at the end of the test program.
std::string scratch();

// A path's segments, points and values as nested lists, read through next pointers only (the
// cursors are left as they are); empty when the record has no path.
using path_values = std::vector<std::vector<std::vector<int>>>;
path_values values_of(const kel_vars &v);

// A new path in v with the given dof, built with the path-building calls from nested lists.
void build_path(kel_vars *v, int dof, const path_values &segments);
// Writes rows of 8-bit grey samples as a PNG through kel's writer, at dpi pixels per inch (1000
// or 500, stored as the whole pixels per metre 39370 or 19685).
void write_grey_png(const std::string &name, std::vector<std::vector<uint32_t>> &samples, int dpi);
// The box around each segment's cutting points in an RML file at 100 units per mm (PD and Z
// commands), by its centre and size in mm.
struct rml_contour {
  double centre[2], size[2];
};

std::vector<rml_contour> rml_contours(const std::string &rml);
// The three-axis cuts of an RML file: a segment is a line beginning PU, each point one of its Z
// commands (x, y, z in machine units), in the order written.
path_values rml_cuts(const std::string &text);

// Resident memory of this process in bytes.
size_t resident();

}  // namespace testing_support

#endif
