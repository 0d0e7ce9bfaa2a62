// Walking and building paths the one way every reader, writer and combiner does.
// A walk sets an owner's current to first, moves it along next until that is null, and leaves
// it on the last node; appends link after current, as kel_path_segment and friends do.
#ifndef KEL_PATHS_WALK_H
#define KEL_PATHS_WALK_H

#include "kel/kel.h"
#include "kel/support/store.h"

namespace kel {

// Calls f(segment) for every segment of the path from first, with path->current on it.
template <class F>
inline void each_segment(kel_path_type *path, F f) {
  if (!path) return;
  for (path->current = path->first; path->current; path->current = path->current->next) {
    f(path->current);
    if (!path->current->next) break;
  }
}

// Calls f(point) for every point of the segment from first, with segment->current on it.
template <class F>
inline void each_point(kel_segment_type *segment, F f) {
  for (segment->current = segment->first; segment->current; segment->current = segment->current->next) {
    f(segment->current);
    if (!segment->current->next) break;
  }
}

// Axis value by position from the point's first; 0 where the point holds fewer values.
inline int32_t axis(const kel_point_type *p, int position) {
  const kel_axis_type *a = p->first;
  for (int i = 0; a && i < position; ++i) a = a->next;
  return a ? a->value : 0;
}

// Number of axis values a point holds.
inline int axes(const kel_point_type *p) {
  int n = 0;
  for (const kel_axis_type *a = p->first; a; a = a->next) ++n;
  return n;
}

// Links node after owner->current (or makes it the only child) and makes it current and last.
template <class Owner, class Node>
inline void link(Owner *owner, Node *node) {
  if (!owner->first) {
    owner->first = node;
  } else {
    node->previous = owner->current;
    owner->current->next = node;
  }
  owner->current = node;
  owner->last = node;
}

// A point with its count values in one arena block, appended after the current point of the
// current segment: what kel_path_point followed by count kel_path_axis calls builds.
inline void add_point(kel_vars *v, const int32_t *values, int count) {
  kel_segment_type *s = v->path->current;
  char *mem = static_cast<char *>(arena(v, sizeof(kel_point_type) + size_t(count) * sizeof(kel_axis_type)));
  kel_point_type *p = new (mem) kel_point_type();
  link(s, p);
  kel_axis_type *a = reinterpret_cast<kel_axis_type *>(mem + sizeof(kel_point_type));
  for (int i = 0; i < count; ++i) {
    new (a + i) kel_axis_type();
    a[i].value = values[i];
    link(p, a + i);
  }
}

}  // namespace kel

#endif
