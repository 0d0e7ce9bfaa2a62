// kel board on a design's files: the steps kel_board takes before and after the jobs it shares
// with a board of images.
#ifndef KEL_JOBS_DESIGN_H
#define KEL_JOBS_DESIGN_H

#include <array>
#include <string>
#include <vector>

#include "kel/jobs/drill.h"
#include "kel/kel.h"

namespace kel {

// A design read and rendered for its jobs.
struct design_board {
  kel_outline outline;                    // the board's loops, mm of the design
  kel_gerber_frame frame = {0, 0, 0, 0};  // every layer's: the outline's box, the cut-out's reach and a mm
  float dpi = 1000;                       // of the rendered layers
  std::string copper, interior;           // the rendered copper and the board's interior (temporary PNGs)
  std::vector<kel_drill_file> drills;     // as read, mm of the design
  double shift[2] = {0, 0};               // the jobs' coordinates less the design's
  // Two sides: the bottom copper mirrored on its grid (a temporary PNG), empty for one side.
  std::string bottom;
  float bottom_dpi = 0;
  int flip = 0;                             // the axis mirrored: 0 x, 1 y
  double axis = 0;                          // the flip axis, mm in the jobs' coordinates
  std::array<double, 2> bottom_origin{};    // the bottom job's origin, that lands it mirrored about axis
  std::vector<std::array<double, 2>> pins;  // pin centres, mm in the jobs' coordinates
};

// Reads the outline (kel_read_outline at 0.01 mm), renders the top copper (kel_read_gerber,
// mirrored for a negative layer) and the board's interior (kel_outline_raster) on the frame at
// the traces' dpi (1000 when not set) into temporary PNGs that become the two jobs' inputs (at
// that dpi), removed when the process ends; reads the drill files. Prints a stage line. Fatal:
// the readers'; "kel: oops -- F: not a Gerber layer".
void prepare_design(kel_board_settings &s, design_board &d);
// The drill job of the design in the jobs' coordinates (the traces' origin at the frame's lower
// left corner), its settings o from s->drill and the jobs' (machine, speed, travel height,
// direction, force, order; the cut-out's depth and step, its tool unless s->mill_tool), planned
// and checked against the machine. No jobs for a design without holes.
std::vector<kel_drill_job> plan_design_drills(const kel_board_settings &s, design_board &d, kel_drill_settings &o);
// The drill jobs' picture over the rendered copper, each segment at its tool's width.
void write_drill_preview(const std::vector<kel_drill_job> &jobs, const design_board &d, int direction,
                         const std::string &output);
// The report's lines of the design: its files, the outline's size and the frame's offset.
std::vector<std::string> design_lines(const kel_board_settings &s, const design_board &d);
// Two sides, for a design after prepare_design or for images: the bottom copper (the design's
// layer rendered on its frame, or s.bottom read as the traces are) mirrored on its grid into a
// temporary PNG, the flip axis, the bottom job's origin and the pins. Fatal: "kel: oops -- DIR:
// no bottom copper layer to mill ...", the readers', and a bottom image of another size or
// resolution than the traces'.
void prepare_sides(const kel_board_settings &s, design_board &d);
// Removes the rendered layers.
void finish();

}  // namespace kel

#endif
