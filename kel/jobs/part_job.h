// kel mill of a mesh: the part job behind kel_mill.
#ifndef KEL_JOBS_PART_JOB_H
#define KEL_JOBS_PART_JOB_H

#include <optional>

#include "kel/kel.h"

namespace kel {

// The part's settings outside their range, after the speed, travel height and origin.
std::optional<kel_setting_fault> check_part(const kel_mill_settings *s);
// Reads, renders, plans, orders, checks and writes the part; prints its report.
kel_mill_result mill_part(const kel_mill_settings &s);

}  // namespace kel

#endif
