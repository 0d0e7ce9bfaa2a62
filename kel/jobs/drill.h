// The drill job's steps after its plan, shared by kel drill and kel board.
#ifndef KEL_JOBS_DRILL_H
#define KEL_JOBS_DRILL_H

#include <array>
#include <vector>

#include "kel/kel.h"

namespace kel {

// Every job's segments in one path on their common grid, so that the tools' jobs are checked
// and drawn together.
kel_vars all_drill_jobs(const std::vector<kel_drill_job> &jobs);

// The jobs of all the tools together against s's machine: the work area (with the origin that
// fits them, the origin being the lower left corner of what they cut, or origin where given) and
// the z travel, as kel mill checks its job (force passes them with a notice).
void check_drill_area(const std::vector<kel_drill_job> &jobs, const kel_drill_settings *s,
                      const std::array<double, 2> *origin = nullptr);
// Writes the jobs through kel_write_tool_jobs: one G-code program, s->output, with a tool change
// between bits, or for RML one file per bit, kel_tool_job_file(output, suffix) (output itself
// for one job); sets each job's output. Fatal: the output without an extension, an output that
// is one of s's inputs ("kel: oops -- can't write F: it is an input file"), then the writer's.
void write_drill_jobs(std::vector<kel_drill_job> &jobs, const kel_drill_settings *s);

}  // namespace kel

#endif
