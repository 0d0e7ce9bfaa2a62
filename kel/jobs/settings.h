// How the jobs' checks name a setting at fault, and the texts they share.
#ifndef KEL_JOBS_SETTINGS_H
#define KEL_JOBS_SETTINGS_H

#include <optional>
#include <string>

#include "kel/kel.h"
#include "kel/support/text.h"

namespace kel {

// A .path file by its name, as the jobs tell it from an image.
bool is_path_file(const std::string &name);

inline std::optional<kel_setting_fault> fault(const char *setting, const std::string &text) {
  return kel_setting_fault{setting, text};
}

// "{setting} must be WHAT, not VALUE" unless ok.
inline std::optional<kel_setting_fault> range(bool ok, const char *setting, const char *what,
                                              const std::string &value) {
  if (ok) return std::nullopt;
  return fault(setting, std::string("{") + setting + "} must be " + what + ", not " + value);
}

}  // namespace kel

#endif
