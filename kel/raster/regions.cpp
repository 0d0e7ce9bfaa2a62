// Connected regions of a two-valued raster, by flood fill.
#include "kel/raster/regions.h"

#include "kel/support/sizes.h"

namespace kel {

regions find_regions(const kel_vars *v) {
  const uint32_t nx = v->nx, ny = v->ny;
  const size_t n = size_t(nx) * ny;
  // The labels, and the fill's stack at its worst.
  kel::afford(double(n) * (sizeof(uint32_t) + sizeof(size_t)), "the regions of an image of %u x %u pixels", nx, ny);
  regions r;
  r.label.assign(n, UINT32_MAX);
  std::vector<size_t> stack;
  for (uint32_t i0 = 0; i0 < ny; ++i0)
    for (uint32_t j0 = 0; j0 < nx; ++j0) {
      if (r.label[size_t(i0) * nx + j0] != UINT32_MAX) continue;
      const uint32_t id = uint32_t(r.list.size());
      region g;
      g.copper = v->array[i0][j0] == v->interior;
      const int reach = g.copper ? 1 : 0;  // corners join copper only
      r.label[size_t(i0) * nx + j0] = id;
      stack.assign(1, size_t(i0) * nx + j0);
      while (!stack.empty()) {
        const size_t at = stack.back();
        stack.pop_back();
        const uint32_t i = uint32_t(at / nx), j = uint32_t(at % nx);
        ++g.pixels;
        if (i == 0 || j == 0 || i == ny - 1 || j == nx - 1) g.border = true;
        for (int di = -1; di <= 1; ++di)
          for (int dj = -1; dj <= 1; ++dj) {
            if ((di == 0 && dj == 0) || (di && dj && !reach)) continue;
            const int64_t a = int64_t(i) + di, b = int64_t(j) + dj;
            if (a < 0 || b < 0 || a >= ny || b >= nx) continue;
            const size_t k = size_t(a) * nx + size_t(b);
            const bool copper = v->array[a][b] == v->interior;
            if (copper != g.copper) {
              // Sides only, so that a copper region's neighbour is the background it touches.
              if (!(di && dj) && g.around == UINT32_MAX && r.label[k] != UINT32_MAX) g.around = r.label[k];
              continue;
            }
            if (r.label[k] != UINT32_MAX) continue;
            r.label[k] = id;
            stack.push_back(k);
          }
      }
      r.list.push_back(g);
    }
  return r;
}

}  // namespace kel
