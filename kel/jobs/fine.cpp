// kel_fine_isolation: the job of a finer tool that cuts only where the main tool of a traces job
// left copper joined or could not reach, so that the main tool clears the bulk.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/text.h"

kel_isolation kel_fine_isolation(const kel_isolate_settings *s, const kel_isolation &main,
                                 const std::vector<kel_joined_net> &joined, double fine, kel_cut_direction direction) {
  kel_isolate_settings f = *s;
  f.tool = static_cast<float>(fine);
  f.offset.reset();
  f.passes = 1;
  // The same copper as the main job's: its specks, not the finer tool's, are dropped.
  f.min_feature = s->min_feature.value_or(s->tool / 10);
  kel_isolation job;
  kel::without_reports([&] { job = kel_isolate(&f, direction); });
  const std::vector<uint8_t> mask = kel_unreached_copper(&main.copper, &main.job, s->tool, joined, s->tool);

  kel_vars &v = job.job;
  const kel_path_type *traced = v.path;
  kel_path_start(&v, traced ? traced->dof : 2);
  if (mask.empty() || !traced) return job;
  const kel_vars &copper = job.copper;
  const uint32_t nx = copper.nx, ny = copper.ny;
  // The job's grid holds the copper's, centred, at job.steps positions per pixel.
  const int64_t steps = job.steps;
  const int64_t pad_x = ((int64_t(v.nx) - 1) / steps + 1 - nx) / 2;
  const int64_t pad_y = ((int64_t(v.ny) - 1) / steps + 1 - ny) / 2;
  const auto inside = [&](int64_t x, int64_t y) {
    const int64_t j = int64_t(std::llround(double(x) / double(steps))) - pad_x;
    const int64_t i = int64_t(std::llround(double(y) / double(steps))) - pad_y;
    return i >= 0 && j >= 0 && i < int64_t(ny) && j < int64_t(nx) && mask[size_t(i) * nx + size_t(j)];
  };
  // Along each segment, a sample at every grid position of its lines (a long line may pass
  // through a place far from its ends): the runs of samples inside, each ended a sample beyond.
  const auto put = [&](int64_t x, int64_t y, const kel_point_type *from) {
    kel_path_point(&v);
    kel_path_axis(&v, int(x));
    kel_path_axis(&v, int(y));
    const kel_axis_type *a = from->first->next->next;
    for (; a; a = a->next) kel_path_axis(&v, a->value);
  };
  kel::visit(traced, [&](const kel_segment_type *segment) {
    bool in = false;
    int64_t last[2] = {0, 0};
    const kel_point_type *q = nullptr;  // the point before
    for (const kel_point_type *p = segment->first; p; p = p->next) {
      if (!p->first || !p->first->next) continue;
      const int64_t x1 = p->first->value, y1 = p->first->next->value;
      const int64_t x0 = q ? last[0] : x1, y0 = q ? last[1] : y1;
      const int64_t n = std::max<int64_t>({std::llabs(x1 - x0), std::llabs(y1 - y0), 1});
      for (int64_t k = q ? 1 : n; k <= n; ++k) {
        const int64_t x = x0 + int64_t(std::llround(double(x1 - x0) * double(k) / double(n)));
        const int64_t y = y0 + int64_t(std::llround(double(y1 - y0) * double(k) / double(n)));
        const bool now = inside(x, y);
        if (now && !in) {
          kel_path_segment(&v);
          if (q) {
            // The sample before, outside.
            const int64_t kb = k - 1;
            put(x0 + int64_t(std::llround(double(x1 - x0) * double(kb) / double(n))),
                y0 + int64_t(std::llround(double(y1 - y0) * double(kb) / double(n))), q);
          }
          put(x, y, p);
        } else if (!now && in) {
          put(x, y, p);
        } else if (now && k == n) {
          put(x, y, p);  // a corner of the contour inside
        }
        in = now;
      }
      last[0] = x1;
      last[1] = y1;
      q = p;
    }
  });
  return job;
}
