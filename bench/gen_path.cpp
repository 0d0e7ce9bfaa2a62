// gen_path POINTS DOF OUT.path: writes a benchmark toolpath.
#include <cstdio>
#include <cstdlib>

#include "bench/path_gen.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: gen_path POINTS DOF OUT.path\n");
    return 2;
  }
  return bench_path::generate(argv[3], atol(argv[1]), atoi(argv[2])) ? 0 : 1;
}
