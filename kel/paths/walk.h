// Walking and building paths the one way every reader, writer and combiner does.
// A walk sets an owner's current to first (or last), moves it along next (or previous) until
// that is null, and leaves it on the node it ended on; a visit goes the same way and moves no
// cursor. Appends link after current, as kel_path_segment and friends do.
#ifndef KEL_PATHS_WALK_H
#define KEL_PATHS_WALK_H

#include "kel/kel.h"
#include "kel/support/store.h"

namespace kel {

// Where a walk starts: at the owner's first child along next, or at its last along previous.
enum class from { first, last };

// Calls f(child) for every child of owner (the segments of a path, the points of a segment, the
// axis values of a point) in the order start gives, with owner->current on the child.
// The two directions are two loops, so that neither asks for the direction at every node.
template <class Owner, class F>
inline void walk(Owner *owner, F f, from start = from::first) {
  if (!owner) return;
  if (start == from::first) {
    for (owner->current = owner->first; owner->current; owner->current = owner->current->next) {
      f(owner->current);
      if (!owner->current->next) break;
    }
  } else {
    for (owner->current = owner->last; owner->current; owner->current = owner->current->previous) {
      f(owner->current);
      if (!owner->current->previous) break;
    }
  }
}

// The same walk without touching a cursor; f gets each child as a pointer to const.
template <class Owner, class F>
inline void visit(const Owner *owner, F f, from start = from::first) {
  if (!owner) return;
  const bool forward = start == from::first;
  for (const auto *child = forward ? owner->first : owner->last; child; child = forward ? child->next : child->previous)
    f(child);
}

// The order of a machine job: segments from the last back to the first, the points of each
// from its first (climb, direction not 0) or from its last (conventional). point(p, first) is
// called for every point, first true for a segment's first one, and ended() after each segment
// that has points. walk_job moves the cursors as walk does; visit_job moves none.
template <class P, class E>
inline void walk_job(kel_path_type *path, int direction, P point, E ended) {
  const from order = direction ? from::first : from::last;
  walk(
      path,
      [&](kel_segment_type *s) {
        bool first = true;
        walk(
            s,
            [&](kel_point_type *p) {
              point(p, first);
              first = false;
            },
            order);
        if (!first) ended();
      },
      from::last);
}

template <class P, class E>
inline void visit_job(const kel_path_type *path, int direction, P point, E ended) {
  const from order = direction ? from::first : from::last;
  visit(
      path,
      [&](const kel_segment_type *s) {
        bool first = true;
        visit(
            s,
            [&](const kel_point_type *p) {
              point(p, first);
              first = false;
            },
            order);
        if (!first) ended();
      },
      from::last);
}

// Calls f(segment) for every segment of the path from first, with path->current on it.
template <class F>
inline void each_segment(kel_path_type *path, F f) {
  walk(path, f);
}

// Calls f(point) for every point of the segment from first, with segment->current on it.
template <class F>
inline void each_point(kel_segment_type *segment, F f) {
  walk(segment, f);
}

// Calls f(value) for every axis value of the point from first, with point->current on it.
template <class F>
inline void each_value(kel_point_type *point, F f) {
  walk(point, f);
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
  visit(p, [&](const kel_axis_type *) { ++n; });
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
