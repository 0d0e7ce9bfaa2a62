// The ranges of the tabs' settings.
#include <cmath>
#include <cstdio>
#include <string>

#include "kel/jobs/settings.h"
#include "kel/kel.h"

// Tests count, width and height in that order and returns the first fault, its {name} left for
// kel_fault_line to replace.
std::optional<kel_setting_fault> kel_check_tab_settings(const kel_tab_settings *s, double depth) {
  if (s->count < 1) return kel_setting_fault{"count", "{count} must be at least 1, not " + std::to_string(s->count)};
  if (!(std::isfinite(s->width) && s->width > 0))
    return kel_setting_fault{"width", "{width} must be a finite width above 0 mm, not " + kel::shown(s->width)};
  // Strictly below the depth: at a depth of 2 mm, a height of 2 is refused and 1.9 passes.
  if (!(std::isfinite(s->height) && s->height > 0 && s->height < depth))
    return kel_setting_fault{"height", "{height} must be a finite height above 0 mm and below the depth of " +
                                           kel::shown(depth) + " mm, not " + kel::shown(s->height)};
  return std::nullopt;
}
