// gen_board NX NY OUT.png [SEED]: writes the synthetic circuit-board image as an 8-bit PNG at
// 1000 pixels per inch.
#include <cstdio>
#include <cstdlib>

#include "bench/board.h"

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: gen_board NX NY OUT.png [SEED]\n");
    return 2;
  }
  kel_vars v =
      bench_board::make(uint32_t(atol(argv[1])), uint32_t(atol(argv[2])), argc == 5 ? unsigned(atol(argv[4])) : 1);
  kel_write_png_K(&v, argv[3]);
  return 0;
}
