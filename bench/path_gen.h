// Generates .path files for the benchmarks: a random walk on a 10001 x 10001 grid (and 101
// levels for three axes), in segments of 200 to 600 points.
#ifndef BENCH_PATH_GEN_H
#define BENCH_PATH_GEN_H

#include <cstdio>
#include <random>
#include <string>

#include "kel/support/format.h"

namespace bench_path {

// Writes a file of `points` points with `dof` (2 or 3) values each; returns false on failure.
inline bool generate(const std::string &name, long points, int dof, unsigned seed = 7) {
  FILE *f = fopen(name.c_str(), "w");
  if (!f) return false;
  fprintf(f, "%d\n", dof);
  for (int i = 0; i < dof; ++i) fputs("mm ", f);
  fprintf(f, "\n10001 10001 %d\n100.000000 100.000000 %s\n0.000000 0.000000 %s\n", dof == 3 ? 101 : 1,
          dof == 3 ? "2.000000" : "0.000000", dof == 3 ? "-2.000000" : "0.000000");
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> step(-3, 3), length(200, 600), place(0, 10000), level(0, 100);
  int x = 5000, y = 5000, z = 50;
  long left = 0;
  char line[64];
  for (long i = 0; i < points; ++i) {
    if (left == 0) {
      fputs(".\n", f);
      left = length(random);
      x = place(random);
      y = place(random);
    }
    --left;
    x = std::min(10000, std::max(0, x + step(random)));
    y = std::min(10000, std::max(0, y + step(random)));
    char *q = kel::put_int(line, x);
    *q++ = ' ';
    q = kel::put_int(q, y);
    *q++ = ' ';
    if (dof == 3) {
      z = std::min(100, std::max(0, z + step(random)));
      q = kel::put_int(q, z);
      *q++ = ' ';
    }
    *q++ = '\n';
    fwrite(line, 1, size_t(q - line), f);
  }
  return fclose(f) == 0;
}

}  // namespace bench_path

#endif
