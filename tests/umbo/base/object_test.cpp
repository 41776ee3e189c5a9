// Root objects, status mapping and the assertion report.
#include "support/seams.h"
#include "umbo/umbo.h"

#include <cerrno>
#include <gtest/gtest.h>

using umbo_test::ScopedAllocFailure;

namespace {

struct ErrnoRow {
  TKINT iErrno;
  RCODE rcExpected;
};

TEST(PlatformErrorTest, EveryRowAndTheDefault) {
  // No other row expects this code, so getting it back proves that the fallback was taken. The
  // fallback is the caller's choice, not a fixed code.
  const RCODE rcDefault = TK_ERR_OPEN_FAILED;
  const ErrnoRow rows[] = {
      {0, TK_OK},
      {-1, TK_ERR_FILE_EOF},
      {ENOENT, TK_ERR_PATH_NOT_FOUND},
      {EIO, TK_ERR_DISK_FULL},
      {EACCES, TK_ERR_ACCESS_DENIED},
      {EEXIST, TK_ERR_ACCESS_DENIED},
      {ENOTDIR, TK_ERR_NOT_A_DIR},
      {EINVAL, TK_ERR_INVALID_PARM},
      {EMFILE, TK_ERR_NO_MORE_FILES},
      {EBADFD, TK_ERR_BAD_FILE_HANDLE},
      {ENOSPC, rcDefault},
      {EPERM, rcDefault},
      {-2, rcDefault},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(f_mapPlatformError(row.iErrno, rcDefault), row.rcExpected) << "errno " << row.iErrno;
  }
  // The numbers the table is written against.
  EXPECT_EQ(EBADFD, 77);
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, 0xC201);
}

TEST(StatusCodeTest, ValuesTravelUnchanged) {
  // A sample across every range of the table; the values are stored in logs.
  EXPECT_EQ(TK_ERR_BOF, 0xC001);
  EXPECT_EQ(TK_ERR_MEM, 0xC037);
  EXPECT_EQ(TK_ERR_INVALID_PARM, 0xC08B);
  EXPECT_EQ(TK_ERR_MISALIGNED_IO, 0xC22F);
  EXPECT_EQ(TK_ERR_TOO_MANY_PIECES, 0xC402);
  EXPECT_EQ(TK_ERR_TIMEOUT, 0xC50D);
  EXPECT_EQ(TK_ERR_WRITE_TIMEOUT, 0xC90C);
  EXPECT_TRUE(RC_OK(TK_OK));
  EXPECT_TRUE(RC_BAD(TK_ERR_EOF));
}

// Shared by all the probe classes below, so SetUp has to zero them before each test. They show
// whether constructors and destructors ran at all, which a null pointer alone wouldn't.
int g_constructed = 0;
int g_destroyed = 0;

class Probe : public F_Object {
public:
  Probe() { ++g_constructed; }
  ~Probe() override { ++g_destroyed; }
  char payload[40] = {};
};

class ObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_constructed = 0;
    g_destroyed = 0;
  }
};

// AddRef and Release both return the new count. The Release that returns 0 has already deleted the
// object, so the pointer must not be used after it.
TEST_F(ObjectTest, CountsFromOneAndDeletesOnceAtZero) {
  Probe *pProbe = f_new Probe;
  ASSERT_NE(pProbe, nullptr);
  EXPECT_EQ(pProbe->getRefCount(), 1);
  EXPECT_EQ(pProbe->AddRef(), 2);
  EXPECT_EQ(pProbe->Release(), 1);
  EXPECT_EQ(g_destroyed, 0);
  EXPECT_EQ(pProbe->Release(), 0);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(g_constructed, 1);
}

TEST_F(ObjectTest, MemoryCarriesTheAllocationHeader) {
  Probe *pProbe = new Probe;
  ASSERT_NE(pProbe, nullptr);
  // f_msize can only read blocks from the toolkit's heap, so a matching size shows that even plain
  // new on such a class allocates there.
  EXPECT_EQ(f_msize(pProbe), sizeof(Probe));
  pProbe->Release();
}

// Here new reports failure by returning null instead of throwing, in the plain and the array form
// as well as through f_new. The language then skips the constructor, so callers must test the
// pointer before using it.
TEST_F(ObjectTest, FailedNewYieldsNullAndConstructsNothing) {
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  Probe *pProbe = f_new Probe;
  EXPECT_EQ(pProbe, nullptr);
  Probe *pPlain = new Probe;
  EXPECT_EQ(pPlain, nullptr);
  Probe *pArray = new Probe[3];
  EXPECT_EQ(pArray, nullptr);
  EXPECT_EQ(g_constructed, 0);
}

TEST_F(ObjectTest, ArraysUseTheToolkitHeap) {
  Probe *pArray = f_new Probe[3];
  ASSERT_NE(pArray, nullptr);
  EXPECT_EQ(g_constructed, 3);
  // Array elements are destroyed together by delete[] and not through Release, which would try to
  // delete a single element.
  delete[] pArray;
  EXPECT_EQ(g_destroyed, 3);
}

// Two interfaces sharing one count through a virtual base.
class IF_Left : public virtual F_Object {
public:
  virtual int left() = 0;
};
class IF_Right : public virtual F_Object {
public:
  virtual int right() = 0;
};
// Virtual inheritance leaves one F_Object in here, and so one count. Without it each interface
// would carry its own count, and a Release through one side could delete the object while the
// other still held a reference.
class Both : public IF_Left, public IF_Right {
public:
  Both() { ++g_constructed; }
  ~Both() override { ++g_destroyed; }
  int left() override { return 1; }
  int right() override { return 2; }
};

TEST_F(ObjectTest, WorksAsAVirtualBase) {
  Both *pBoth = f_new Both;
  ASSERT_NE(pBoth, nullptr);
  IF_Left *pLeft = pBoth;
  IF_Right *pRight = pBoth;
  EXPECT_EQ(pLeft->getRefCount(), 1);
  EXPECT_EQ(pLeft->AddRef(), 2);
  EXPECT_EQ(pRight->getRefCount(), 2);
  EXPECT_EQ(pRight->Release(), 1);
  // The last reference is dropped through the left interface, yet the virtual destructor destroys
  // the whole object, once.
  EXPECT_EQ(pLeft->Release(), 0);
  EXPECT_EQ(g_destroyed, 1);
}

// The count belongs to the object and not to its value: the original is at 2, but the copy starts
// at 1. Both live on the stack, so Release must not take either of them to 0, which would delete
// them.
TEST_F(ObjectTest, CopyIsANewObjectWithOneReference) {
  Probe original;
  original.AddRef();
  Probe copy(original);
  EXPECT_EQ(copy.getRefCount(), 1);
  EXPECT_EQ(original.getRefCount(), 2);
}

class SystemProbe : public F_OSBase {
public:
  SystemProbe() { ++g_constructed; }
  ~SystemProbe() override { ++g_destroyed; }
};

TEST_F(ObjectTest, SystemRootCountsLikeObjects) {
  SystemProbe *pSys = f_new SystemProbe;
  ASSERT_NE(pSys, nullptr);
  EXPECT_EQ(pSys->AddRef(), 2);
  EXPECT_EQ(pSys->Release(), 1);
  EXPECT_EQ(pSys->Release(), 0);
  EXPECT_EQ(g_destroyed, 1);
}

TEST_F(ObjectTest, SystemRootFailsCleanlyWithoutMemory) {
  // Only the first allocation fails, so the second new succeeds while the seam is still active.
  ScopedAllocFailure fail(1);
  EXPECT_EQ(f_new SystemProbe, nullptr);
  EXPECT_EQ(g_constructed, 0);
  SystemProbe *pSys = new SystemProbe;
  ASSERT_NE(pSys, nullptr);
  pSys->Release();
}

TEST(DebuggerTest, ReportsAndAborts) {
  // The death test runs the call in a child process and matches the text against what it writes to
  // stderr, so the test run itself survives the abort.
  EXPECT_DEATH(f_enterDebugger("dbfile.cpp", 412), "Assertion failed in dbfile.cpp on line 412");
}

} // namespace

namespace {

TEST_F(ObjectTest, ConstructsInCallerMemory) {
  F_Pool pool(512);
  void *pvMem = nullptr;
  ASSERT_EQ(pool.poolAlloc(sizeof(Probe), &pvMem), TK_OK);
  Probe *pProbe = new (pvMem) Probe;
  EXPECT_EQ(static_cast<void *>(pProbe), pvMem);
  EXPECT_EQ(pProbe->getRefCount(), 1);
  // The pool owns this memory, so the destructor is called directly. A Release down to 0 would
  // delete the object and hand pool memory to the heap.
  pProbe->~Probe();
  EXPECT_EQ(g_destroyed, 1);
}

} // namespace
