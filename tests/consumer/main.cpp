// Uses the toolkit through its one public header only.
#include <cstdio>

#include "kel/kel.h"

int main() {
  kel_vars v = init_vars();
  kel_path_start(&v, 2);
  kel_path_segment(&v);
  for (int i = 0; i < 3; ++i) {
    kel_path_point(&v);
    kel_path_axis(&v, i);
    kel_path_axis(&v, 2 * i);
  }
  int points = 0;
  for (kel_point_type *p = v.path->first->first; p; p = p->next) ++points;
  printf("segments: 1, points: %d\n", points - 1);
  return points == 3 ? 0 : 1;
}
