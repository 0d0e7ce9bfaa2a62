// kel mill of an image or a .path in two steps, planned and checked first and written after, so
// that kel board can check both its jobs before it writes either.
#ifndef KEL_JOBS_MILL_H
#define KEL_JOBS_MILL_H

#include "kel/kel.h"

namespace kel {

// A job ready to write: at its origin, ordered, measured.
struct mill_plan {
  kel_isolation job;                   // the path at the origin, ordered
  kel_vars traced;                     // the path on the image's grid, before the origin moved it: for the preview
  kel_job_measure measure;             // as written
  double z_up = 0;                     // the travel height
  double stored = 0;                   // travel in the stored order, when ordered
  double pad[2] = {0, 0};              // mm of the grid's origin from the job's (kel_fitting_origin's pad)
  std::vector<kel_joined_net> joined;  // copper regions the traces leave joined
  std::string joins;                   // their report line, empty for none
  kel_isolation fine;                  // the fine tool's job at the origin, ordered, when it cuts
  kel_job_measure fine_measure;        // as written
  bool fine_cuts = false;              // the fine tool has a job
  std::vector<kel_joined_net> after;   // with a fine tool: copper regions both tools leave joined
  std::string after_line;              // their report line, or the fine tool's "none" line
};

// Every check of kel_mill before it writes: the settings, the outputs against the inputs, the
// speeds and travel height, the cut depth; then the job read, traced and ordered, and checked
// against the machine: the work area too when area is set, else the z travel alone.
mill_plan plan_mill(const kel_mill_settings &s, bool area = true);
// Writes the planned job's machine file and preview, with kel_mill's report.
kel_mill_result write_mill(const kel_mill_settings &s, mill_plan &plan);

}  // namespace kel

#endif
