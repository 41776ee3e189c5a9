// SmartPtr on one thread: counting, copying and the single deletion.
#include <gtest/gtest.h>

#include "smartptr.h"

namespace {

// Each deletion adds one to an int the test owns, so the tests can tell no deletion (0) from one
// (1) or a double (2). The int must outlive every object that points to it.
class Counted : public ObjRef {
public:
  explicit Counted(int *pDeletes) : m_pDeletes(pDeletes) {}
  ~Counted() override { ++*m_pDeletes; }

private:
  int *m_pDeletes;
};

// Adds nothing of its own: it gives the tests an object whose real type differs from the one
// SmartPtr<Counted> names.
class Derived : public Counted {
public:
  using Counted::Counted;
};

TEST(SmartPtr, CountStartsAtZeroAndCopiesAdd) {
  int deletes = 0;
  Counted *raw = new Counted(&deletes);
  EXPECT_EQ(raw->getRefCount(), 0);
  {
    SmartPtr<Counted> a(raw);
    EXPECT_EQ(raw->getRefCount(), 1);
    {
      SmartPtr<Counted> b(a);
      SmartPtr<Counted> c;
      c = b;
      // One each for a, b and c: the copy into b and the assignment to c both add to the count of
      // the same object.
      EXPECT_EQ(raw->getRefCount(), 3);
      EXPECT_EQ(c.get(), raw);
      SmartPtr<Counted> &same = c; // through a reference: clang warns of a plain c = c
      c = same;                    // self-assignment keeps the count
      EXPECT_EQ(raw->getRefCount(), 3);
    }
    EXPECT_EQ(raw->getRefCount(), 1);
    EXPECT_EQ(deletes, 0);
  }
  EXPECT_EQ(deletes, 1);
}

TEST(SmartPtr, ReassignmentDropsTheOldObject) {
  int deletesA = 0;
  int deletesB = 0;
  SmartPtr<Counted> p(new Counted(&deletesA));
  SmartPtr<Counted> q(new Counted(&deletesB));
  // p held the only reference to the first object, so the assignment deletes it at once, while the
  // second gains a reference and stands at 2.
  p = q;
  EXPECT_EQ(deletesA, 1);
  EXPECT_EQ(deletesB, 0);
  EXPECT_EQ(q->getRefCount(), 2);
}

TEST(SmartPtr, NullHoldsNothing) {
  SmartPtr<Counted> empty;
  SmartPtr<Counted> fromNull(nullptr);
  SmartPtr<Counted> copy(empty);
  EXPECT_FALSE(empty);
  EXPECT_EQ(copy.get(), nullptr);
}

TEST(SmartPtr, DeletesThroughTheBase) {
  int deletes = 0;
  {
    SmartPtr<Counted> p(new Derived(&deletes));
    SmartPtr<Counted> q(p);
  }
  EXPECT_EQ(deletes, 1);
}

TEST(SmartPtrDeathTest, DroppingFromZeroIsCaughtInDebugBuilds) {
  int deletes = 0;
  Counted counted(&deletes);
  EXPECT_DEBUG_DEATH(counted.dropRef(), "count of 0");
}

} // namespace
