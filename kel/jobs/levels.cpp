// kel_cut_levels: a two-axis path of contours repeated at the depth levels of a cut in steps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"

kel_levels kel_cut_levels(kel_vars *v, double depth, double step) {
  // Depth and step in whole micrometres; the grid step is their greatest common divisor, so that
  // every level, the shorter last one included, is a whole grid level above zmin = -depth.
  const int64_t d = std::max<int64_t>(1, std::llround(depth * 1000));
  const int64_t s = std::min(d, std::max<int64_t>(1, std::llround(step * 1000)));
  const int64_t g = std::gcd(d, s);
  kel_levels plan;
  plan.count = uint32_t((d + s - 1) / s);

  std::vector<std::vector<std::pair<int32_t, int32_t>>> contours;
  kel::visit(v->path, [&](const kel_segment_type *segment) {
    contours.emplace_back();
    kel::visit(segment,
               [&](const kel_point_type *p) { contours.back().emplace_back(kel::axis(p, 0), kel::axis(p, 1)); });
  });

  v->nz = uint32_t(d / g + 1);
  v->dz = double(d) / 1000;
  v->zmin = -v->dz;
  kel_path_start(v, 3);
  // The writers cut from the path's last segment back: each contour's levels are stored deepest
  // first, so that its top level is cut first, and one group keeps them together.
  for (size_t c = 0; c < contours.size(); ++c)
    for (uint32_t level = plan.count; level-- > 0;) {
      const int64_t below = std::min(d, int64_t(level + 1) * s);  // micrometres under the surface
      kel_path_segment(v);
      for (const auto &p : contours[c]) {
        kel_path_point(v);
        kel_path_axis(v, p.first);
        kel_path_axis(v, p.second);
        kel_path_axis(v, int32_t((d - below) / g));
      }
      plan.group.push_back(uint32_t(c + 1));
    }
  return plan;
}
