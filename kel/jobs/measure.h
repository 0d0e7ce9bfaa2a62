// The check of a job against a machine's limits, as every job applies it.
#ifndef KEL_JOBS_MEASURE_H
#define KEL_JOBS_MEASURE_H

#include <optional>
#include <string>

#include "kel/kel.h"

namespace kel {

// Whether the job measured as j lies in m's work area in x and y.
bool inside(const kel_job_measure &j, const kel_machine &m);
// A length in mm as --origin takes it: at most three decimals, without trailing zeros.
std::string mm_text(double value);

// A number of a refusal: at least decimals places, more where needed (up to 6, then as many
// significant digits as it takes) so that the text reads back as the value (as the float, for a
// value a float holds); a value above a limit never shows as the limit.
std::string exact(double value, int decimals);
// The cut depth zmin and the travel height z_up in mm as m's file writes them (truncated toward
// 0 to m's unit); NaN where the writers cannot map them.
double written_depth(double zmin, const kel_machine &m);
double written_height(double z_up, const kel_machine &m);
// The z travel from zmin to z_up as written, against m's.
void check_z_travel(double zmin, double z_up, const kel_machine &m, bool force);
// m's unit as the depth refusals name it: "the Modela MDX-20 (0.025 mm a unit)".
std::string machine_unit(const kel_machine &m);

// The first line of a job's report: "wrote NAME for the MACHINE (...)", the grid of a .path
// output, G-code's mm or RML's unit.
void report_written(const std::string &output, const kel_machine &m, const kel_vars &v);

// The hint of a limit that force lets a job pass.
constexpr const char *forced = " (--force to write anyway)";

// A limit of the machine: passed with the notice "kel: WHAT; writing anyway (--force)" when
// force is set, else refused with what followed by hint.
void machine_limit(bool force, bool ok, const std::string &what, const std::string &hint = forced);

// The limits a job meets before anything is read: speed against the machine's fastest (and, for
// RML, which plunges at it, its fastest plunge), which force does not pass, and the travel
// height above the surface.
void check_speeds(const kel_machine &m, double speed, double z_up, bool force);

// The limits of the job measured as j at v: the work area (with the origin that fits it; pad as
// kel_fitting_origin's) and the z travel from zmin to z_up, both as written.
void check_area(const kel_vars &v, const kel_job_measure &j, kel_cut_direction direction, const kel_machine &m,
                const double pad[2], double z_up, bool force);

// The job measured as j at v against every limit of m's work at once, in one line: its extent
// in x and y and its z travel (from the deepest cut to the travel height z_up, m's own unless
// given), each as written: "the job needs 58.2 x 34.9 x 48.0 mm (x 0.00 to 58.20, y 0.00 to
// 34.90, z -46.000 to 2.000 mm); the GRBL router gives 300 x 180 x 45 mm: too deep by 3.0 mm",
// the faults "too wide by N mm in x" ("in y"), "too deep by N mm" (each rounded up to a tenth),
// and, where x and y would fit but the job lies outside, "placed outside its work area" with the
// origin that fits (kel_fitting_origin, pad as its: "(--origin X,Y would fit it; --force to write
// anyway)"); where a size does not fit, every other installed machine that would hold the job,
// "; the Modela MDX-20 gives 203.2 x 152.4 x 60.5 mm: --machine mdx-20"; then " (--force to write
// anyway)". Passed with force as machine_limit passes a limit.
void check_machine(const kel_vars &v, const kel_job_measure &j, kel_cut_direction direction, const kel_machine &m,
                   const double pad[2], std::optional<double> z_up, bool force);

// The G-code writer's settings for m at speed (mm/s) and travel height z_up: feed and plunge in
// mm/min, the plunge never faster than the cut; arcs at v's tolerance where m takes them.
kel_gcode_settings gcode_settings(const kel_machine &m, double speed, double z_up, const kel_vars *v);

}  // namespace kel

#endif
