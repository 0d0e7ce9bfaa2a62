// The workspace record and the four building operations of the path model.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "kel/kel.h"
#include "tests/support/process.h"

using testing_support::resident;

namespace {

// The low two bits hold empty, interior or edge (0 to 2), and the seven codes from 4 to 28 are
// multiples of 4 in the next three bits. Masking with 28 therefore separates them: 12 | 2 is 14,
// and 14 & 28 gives 12 again.
TEST(Record, CodesAndBuffers) {
  kel_vars v = init_vars();
  EXPECT_EQ(v.empty, 0);
  EXPECT_EQ(v.interior, 1);
  EXPECT_EQ(v.edge, 2);
  EXPECT_EQ(v.north, 4);
  EXPECT_EQ(v.south, 16);
  EXPECT_EQ(v.east, 12);
  EXPECT_EQ(v.west, 8);
  EXPECT_EQ(v.stop, 20);
  EXPECT_EQ(v.corner, 24);
  EXPECT_EQ(v.corner2, 28);
  EXPECT_EQ(v.direction_mask, 28);
  // A new record holds none of these buffers yet.
  EXPECT_EQ(v.distances, nullptr);
  EXPECT_EQ(v.row_distances, nullptr);
  EXPECT_EQ(v.spare_rows, nullptr);
  EXPECT_EQ(v.starts, nullptr);
  EXPECT_EQ(v.minimums, nullptr);
}

TEST(PathModel, SegmentsLinkAfterCurrent) {
  kel_vars v = init_vars();
  // Starting a path creates it without segments, so first stays null until kel_path_segment is
  // called.
  kel_path_start(&v, 2);
  ASSERT_NE(v.path, nullptr);
  EXPECT_EQ(v.path->first, nullptr);
  EXPECT_EQ(v.path->dof, 2);

  kel_path_segment(&v);
  kel_segment_type *one = v.path->first;
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(v.path->current, one);
  EXPECT_EQ(v.path->last, one);
  EXPECT_EQ(one->previous, nullptr);
  EXPECT_EQ(one->next, nullptr);

  kel_path_segment(&v);
  kel_segment_type *two = v.path->last;
  EXPECT_NE(two, one);
  EXPECT_EQ(v.path->first, one);
  EXPECT_EQ(v.path->current, two);
  // The list is linked both ways, so an append has to set next on the old tail and previous on the
  // new one.
  EXPECT_EQ(one->next, two);
  EXPECT_EQ(two->previous, one);
  EXPECT_EQ(two->next, nullptr);

  // After a walk left current on the first segment, appending links after it unless the
  // cursor is moved to last first.
  v.path->current = v.path->last;
  kel_path_segment(&v);
  EXPECT_EQ(two->next, v.path->last);
  EXPECT_EQ(v.path->last->previous, two);
  EXPECT_EQ(one->next, two);
}

// Axis calls go to the current point, so after the second kel_path_point the value 1 lands in the
// new point and the first keeps its three. The building calls do not insist on dof values: the
// second point holds one of three.
TEST(PathModel, PointHoldsItsValuesInOrder) {
  kel_vars v = init_vars();
  kel_path_start(&v, 3);
  kel_path_segment(&v);
  kel_path_point(&v);
  kel_path_axis(&v, 7);
  kel_path_axis(&v, -8);
  kel_path_axis(&v, 9);
  kel_path_point(&v);
  kel_path_axis(&v, 1);
  kel_point_type *p = v.path->first->first;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->first->value, 7);
  EXPECT_EQ(p->first->next->value, -8);
  EXPECT_EQ(p->first->next->next->value, 9);
  EXPECT_EQ(p->first->next->next->next, nullptr);
  EXPECT_EQ(p->current, p->last);
  EXPECT_EQ(p->last, p->first->next->next);
  EXPECT_EQ(p->last->previous, p->first->next);
  kel_point_type *q = v.path->first->last;
  EXPECT_EQ(p->next, q);
  EXPECT_EQ(q->previous, p);
  EXPECT_EQ(q->first->value, 1);
}

TEST(PathModel, NewPathLeavesOldOneUntouched) {
  kel_vars v = init_vars();
  kel_path_start(&v, 2);
  kel_path_segment(&v);
  kel_path_point(&v);
  kel_path_axis(&v, 5);
  // The old path is reached through a plain pointer. Its nodes stay readable after the new start
  // because the record still owns their store.
  kel_path_type *old = v.path;
  kel_path_start(&v, 3);
  EXPECT_NE(v.path, old);
  EXPECT_EQ(v.path->first, nullptr);
  EXPECT_EQ(v.path->dof, 3);
  ASSERT_NE(old->first, nullptr);
  EXPECT_EQ(old->first->first->first->value, 5);
}

TEST(PathModel, CopiesShareTheStore) {
  // A plain pointer that does not keep the nodes alive. It is used only inside the outer block,
  // while copy exists.
  kel_path_type *path;
  {
    kel_vars copy;
    {
      kel_vars v = init_vars();
      kel_path_start(&v, 2);
      kel_path_segment(&v);
      path = v.path;
      copy = v;
    }
    // The original is gone; its copy still owns the nodes.
    kel_path_segment(&copy);
    EXPECT_EQ(path->first->next, copy.path->last);
  }
}

// Ten million points and their values come from the arena: no heap allocation per node, and
// resident memory within 10 percent of the nodes' own size (88 bytes a two-axis point).
TEST(PathModel, TenMillionPointsFromTheArena) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator and shadow memory change what is measured";
#else
  const int count = 10000000;
  // uordblks counts heap bytes in use and leaves out blocks that malloc maps separately. One
  // allocation per node would add hundreds of megabytes, far over the 1 MiB allowed below.
  struct mallinfo2 before = mallinfo2();
  size_t rss_before = resident();
  kel_vars v = init_vars();
  kel_path_start(&v, 2);
  for (int i = 0; i < count; ++i) {
    // Also true for i = 0, so a segment exists before the first point. There are 20000 segments in
    // all; their nodes are not in the 88 bytes a point and have to fit in the 10 percent
    // allowance.
    if (i % 500 == 0) kel_path_segment(&v);
    kel_path_point(&v);
    kel_path_axis(&v, i);
    kel_path_axis(&v, -i);
  }
  struct mallinfo2 after = mallinfo2();
  // 880000000 bytes for points and values, which puts the limit on resident growth at 968000000.
  size_t nodes = size_t(count) * (sizeof(kel_point_type) + 2 * sizeof(kel_axis_type));
  EXPECT_EQ(nodes, size_t(count) * 88);
  EXPECT_LT(after.uordblks - before.uordblks, size_t(1) << 20);
  EXPECT_LT(resident() - rss_before, nodes + nodes / 10);
  EXPECT_EQ(v.path->last->last->first->value, count - 1);
  EXPECT_EQ(v.path->last->last->last->value, 1 - count);
#endif
}

}  // namespace
