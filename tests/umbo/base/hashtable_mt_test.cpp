// Byte-hash tables and the hash table of reference-counted objects.
#include "umbo/umbo.h"

#include "support/seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts destructor runs of the test objects. It is atomic because the workers of the concurrent
// test destroy objects too.
std::atomic<int> g_released{0};

// A hash object whose key is the bytes of its own string, so the key pointer lives as long as the
// object. It starts with one reference, which belongs to whoever created it; the table adds its
// own.
class Named : public F_HashObject {
public:
  explicit Named(const std::string &key) : m_key(key) {}
  ~Named() override { g_released++; }
  const void *getKey() override { return m_key.data(); }
  TKUINT getKeyLength() override { return m_key.size(); }
  TKUINT getObjectType() override { return 7; }
  std::string m_key;
};

// The tests compare exact release totals, so the shared counter has to start from zero in each of
// them.
class HashTest : public testing::Test {
protected:
  // The CRC table comes from the toolkit's start-up.
  void SetUp() override { g_released = 0; }
};

TEST(ByteHash, TablesAreIdenticalPermutations) {
  F_BUCKET *t1 = nullptr;
  F_BUCKET *t2 = nullptr;
  ASSERT_EQ(f_allocHashTable(256, &t1), TK_OK);
  ASSERT_EQ(f_allocHashTable(256, &t2), TK_OK);
  std::set<TKUINT> seen;
  TKUINT moved = 0;
  for (TKUINT i = 0; i < 256; i++) {
    EXPECT_EQ(t1[i].uiHashValue, t2[i].uiHashValue);
    EXPECT_EQ(t1[i].pFirstInBucket, nullptr);
    seen.insert(t1[i].uiHashValue);
    moved += t1[i].uiHashValue != i;
  }
  // 256 different values of which the largest is 255 means that each byte value occurs exactly
  // once. The comparison in the loop shows that the shuffle gives the same order every time.
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_EQ(*seen.rbegin(), 255u);
  EXPECT_GT(moved, 200u); // it was shuffled
  f_free(&t1);
  f_free(&t2);

  // Above 256 entries nothing is shuffled and the bytes repeat.
  F_BUCKET *big = nullptr;
  ASSERT_EQ(f_allocHashTable(300, &big), TK_OK);
  // 299 & 0xFF is 43, so the last entries repeat values from the start of the table.
  EXPECT_EQ(big[299].uiHashValue, 299u & 0xFF);
  f_free(&big);
}

TEST(ByteHash, TableAllocationFailure) {
  // Starts as a non-null pointer, so the check after the failure proves that the call itself
  // cleared it.
  F_BUCKET *t = reinterpret_cast<F_BUCKET *>(1);
  {
    umbo_test::ScopedAllocFailure fail(1);
    EXPECT_EQ(f_allocHashTable(256, &t), TK_ERR_MEM);
  }
  EXPECT_EQ(t, nullptr);
  // The generator is the second allocation.
  {
    umbo_test::ScopedAllocFailure fail(2);
    EXPECT_EQ(f_allocHashTable(256, &t), TK_ERR_MEM);
  }
  EXPECT_EQ(t, nullptr);
}

TEST(ByteHash, BucketsStayInRangeAndFoldCase) {
  for (TKUINT count : {100u, 128u, 200u, 256u, 7u, 1u}) {
    SCOPED_TRACE(count);
    F_BUCKET *t = nullptr;
    ASSERT_EQ(f_allocHashTable(count, &t), TK_OK);
    EXPECT_EQ(f_strHashBucket("Data", t, count), f_strHashBucket("DATA", t, count));
    EXPECT_EQ(f_strHashBucket("", t, count), 0u);
    EXPECT_EQ(f_binHashBucket("x", 0, t, count), 0u);
    std::string high;
    // Bytes from 0x80 up are negative where char is signed, and would index in front of the table
    // if they were not taken as unsigned. The string grows by one such byte per round, and each
    // byte is also tried alone.
    for (int b = 0x80; b <= 0xFF; b++) {
      high += static_cast<char>(b);
      EXPECT_LT(f_strHashBucket(high.c_str(), t, count), count);
      EXPECT_LT(f_binHashBucket(high.data(), high.size(), t, count), count);
      const char single[2] = {static_cast<char>(b), 0};
      EXPECT_LT(f_strHashBucket(single, t, count), count);
    }
    // Binary hashing does not fold case.
    if (count == 256) {
      // Two different hashes can still share a bucket, and with one bucket they must. So this is
      // asked only of the full 256, and one differing pair out of four is enough.
      bool differs = false;
      for (const char *s : {"Data", "alpha", "zeta", "q"}) {
        std::string upper = s;
        f_strupr(&upper[0]);
        differs |= f_binHashBucket(s, f_strlen(s), t, count) !=
                   f_binHashBucket(upper.data(), upper.size(), t, count);
      }
      EXPECT_TRUE(differs);
    }
    f_free(&t);
  }
}

TEST(ByteHash, SingleSubtractionResultsHoldFrom128Buckets) {
  // For 128-256 buckets each step's value is below twice the count, so a
  // single subtraction and the modulo agree.
  for (TKUINT count : {128u, 256u}) {
    F_BUCKET *t = nullptr;
    ASSERT_EQ(f_allocHashTable(count, &t), TK_OK);
    for (const char *s : {"Data", "/var/db/registry.db", "\xC3\xA9t\xC3\xA9"}) {
      const TKBYTE *p = reinterpret_cast<const TKBYTE *>(s);
      // The first byte both sets the start and is the first one mixed in. 0xC3 is 195, so with 128
      // buckets it starts at 195 - 128 = 67, and with 256 it stays 195.
      TKUINT h = *p >= count ? *p - count : *p;
      for (; *p; p++) {
        // Only ASCII letters are folded; the bytes of the UTF-8 text pass unchanged.
        TKUINT c = (*p >= 'a' && *p <= 'z') ? *p - 'a' + 'A' : *p;
        h = t[h].uiHashValue ^ c;
        if (h >= count) {
          h -= count;
        }
      }
      EXPECT_EQ(f_strHashBucket(s, t, count), h) << s;
    }
    f_free(&t);
  }
}

TEST_F(HashTest, LimitReleasesTheOldest) {
  F_HashTable table;
  ASSERT_EQ(table.setupHashTable(false, 16, 2), TK_OK);
  Named *a = new Named("a");
  Named *b = new Named("b");
  Named *c = new Named("c");
  for (Named *n : {a, b, c}) {
    ASSERT_EQ(table.addObject(n, false), TK_OK);
    n->Release(); // the table holds the only reference
  }
  // Adding c went over the limit of two, and a, the oldest, was destroyed at once because its
  // creator had already let go.
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(table.getObjectCount(), 2u);
  // With a null result pointer the lookup only tells whether the key is there. It leaves no
  // reference behind, or b could not be destroyed by the lower limit below.
  EXPECT_EQ(table.getObject("a", 1, nullptr, false), TK_ERR_NOT_FOUND);
  EXPECT_EQ(table.getObject("b", 1, nullptr, false), TK_OK);
  EXPECT_EQ(table.getObject("c", 1, nullptr, false), TK_OK);

  table.setMaxObjects(1);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(table.getMaxObjects(), 1u);
  EXPECT_EQ(table.getObject("c", 1, nullptr, false), TK_OK);
}

TEST_F(HashTest, AgedObjectsLeaveOldestFirst) {
  const TKINT64 t0 = 1700000000LL * 1000000;
  // The clock is set by hand, in microseconds, so the ages are exact and nothing has to sleep.
  umbo_test::ScopedNow now(t0);
  F_HashTable table;
  ASSERT_EQ(table.setupHashTable(true, 16, 0), TK_OK);
  const TKINT64 offsets[] = {0, 1, 5}; // seconds after t0
  const char *keys[] = {"seven", "six", "two"};
  for (int i = 0; i < 3; i++) {
    now.set(t0 + offsets[i] * 1000000);
    Named *n = new Named(keys[i]);
    ASSERT_EQ(table.addObject(n, false), TK_OK);
    n->Release();
  }
  // The keys name the ages at this moment: 7 - 0, 7 - 1 and 7 - 5 seconds. A limit of 5 therefore
  // takes "seven" and "six" and leaves "two".
  now.set(t0 + 7 * 1000000);
  table.removeAgedObjects(5);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(table.getObject("six", 3, nullptr, false), TK_ERR_NOT_FOUND);
  EXPECT_EQ(table.getObject("two", 3, nullptr, false), TK_OK);

  // An age of exactly the limit counts as old enough.
  now.set(t0 + 10 * 1000000);
  table.removeAgedObjects(5);
  EXPECT_EQ(g_released, 3);
  EXPECT_EQ(table.getObjectCount(), 0u);
}

TEST_F(HashTest, DuplicatesRefusedOrAllowed) {
  F_HashTable table;
  ASSERT_EQ(table.setupHashTable(true, 4, 0), TK_OK);
  Named *first = new Named("dup");
  Named *second = new Named("dup");
  ASSERT_EQ(table.addObject(first, false), TK_OK);
  EXPECT_EQ(table.addObject(second, false), TK_ERR_EXISTS);
  // A refused add takes no reference, so the caller's is the only one and the object can be
  // offered again.
  EXPECT_EQ(second->getRefCount(), 1);
  EXPECT_EQ(table.getObjectCount(), 1u);

  ASSERT_EQ(table.addObject(second, true), TK_OK);
  EXPECT_EQ(table.getObjectCount(), 2u);

  // Lookups find the newest; removal by key takes them newest first.
  F_HashObject *found = nullptr;
  ASSERT_EQ(table.getObject("dup", 3, &found, false), TK_OK);
  EXPECT_EQ(found, second);
  // One reference each for the creator, the table and this lookup, which the caller has to
  // release.
  EXPECT_EQ(second->getRefCount(), 3);
  found->Release();

  // The last argument takes the object out of the table as it is found.
  ASSERT_EQ(table.getObject("dup", 3, &found, true), TK_OK);
  EXPECT_EQ(found, second);
  EXPECT_EQ(second->getRefCount(), 2); // the table's reference passed over
  found->Release();
  EXPECT_EQ(table.removeObject("dup", 3), TK_OK);
  EXPECT_EQ(first->getRefCount(), 1);
  // The removal by key has just taken first out, so removing it by pointer finds nothing and must
  // not release it again.
  EXPECT_EQ(table.removeObject(first), TK_ERR_NOT_FOUND);
  EXPECT_EQ(table.getObject("dup", 3, &found, false), TK_ERR_NOT_FOUND);
  // A failed lookup clears the result, which until here still held the pointer from the lookup
  // before.
  EXPECT_EQ(found, nullptr);
  first->Release();
  second->Release();
  EXPECT_EQ(g_released, 2);
}

TEST_F(HashTest, IterationLeavesCountsAsBefore) {
  F_HashTable table;
  // One bucket: every object shares it.
  ASSERT_EQ(table.setupHashTable(true, 1, 0), TK_OK);
  std::vector<Named *> objects;
  for (const char *k : {"k1", "k2", "k3", "k4"}) {
    objects.push_back(new Named(k));
    ASSERT_EQ(table.addObject(objects.back(), false), TK_OK);
  }

  std::vector<std::string> order;
  F_HashObject *obj = nullptr;
  // Each call drops the reference on the object passed in and takes one on the next, so a walk to
  // the end leaves nothing to release. The count of 3 inside the loop is creator, table and walk.
  while (table.getNextObjectInGlobal(&obj) == TK_OK) {
    order.push_back(static_cast<Named *>(obj)->m_key);
    EXPECT_EQ(obj->getRefCount(), 3);
  }
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"k4", "k3", "k2", "k1"}));

  F_HashObject *walk = objects[3];
  // The walk releases the object it is given, so it needs a reference of its own to give up. It
  // starts at k4, the newest, and steps to k3, k2 and k1 before the end sets it to null.
  walk->AddRef();
  TKUINT steps = 0;
  while (table.getNextObjectInBucket(&walk) == TK_OK) {
    steps++;
  }
  EXPECT_EQ(steps, 3u);
  EXPECT_EQ(walk, nullptr);
  EXPECT_EQ(table.getNextObjectInBucket(&walk), TK_ERR_EOF);

  for (Named *n : objects) {
    EXPECT_EQ(n->getRefCount(), 2);
  }
  for (Named *n : objects) {
    // This gives up the creators' references; the objects live on until removeAllObjects() drops
    // the table's.
    n->Release();
  }
  table.removeAllObjects();
  EXPECT_EQ(g_released, 4);
  EXPECT_EQ(table.getNextObjectInGlobal(&obj), TK_ERR_EOF);
}

TEST_F(HashTest, BucketIsTheKeysCrcModuloTheCount) {
  F_HashTable table;
  ASSERT_EQ(table.setupHashTable(false, 97, 0), TK_OK);
  // Starts at 1 to show that getHashBucket() overwrites the value and does not continue from it.
  TKUINT32 crc = 1;
  const char key[] = "123456789";
  TKUINT bucket = table.getHashBucket(key, 9, &crc);
  TKUINT32 fromZero = 0;
  f_updateCRC(key, 9, &fromZero);
  EXPECT_EQ(crc, fromZero);
  // The CRC from zero of these nine digits is 0x2DFD2D88, or 771566984, which leaves 78 modulo 97.
  EXPECT_EQ(bucket, fromZero % 97);
}

TEST_F(HashTest, DestructorAndSetupErrors) {
  {
    F_HashTable table;
    Named *n = new Named("x");
    // Before setup the add is refused and n stays with the caller, which is why it can be added
    // further down.
    EXPECT_EQ(table.addObject(n, false), TK_ERR_ILLEGAL_OP);
    // A refused bucket count leaves the table not set up, so the valid call after it still
    // succeeds. Once that has worked, another setup is an illegal operation.
    EXPECT_EQ(table.setupHashTable(false, 0, 0), TK_ERR_INVALID_PARM);
    ASSERT_EQ(table.setupHashTable(false, 8, 0), TK_OK);
    EXPECT_EQ(table.setupHashTable(false, 8, 0), TK_ERR_ILLEGAL_OP);
    ASSERT_EQ(table.addObject(n, false), TK_OK);
    n->Release();
  }
  // The table's destructor at the end of the block dropped the last reference to n.
  EXPECT_EQ(g_released, 1);

  F_HashTable failing;
  {
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(failing.setupHashTable(true, 8, 0), TK_ERR_MEM);
  }
}

// An object whose destructor calls back into its table: releases must come
// with the table's mutex free.
class Reentrant : public F_HashObject {
public:
  Reentrant(F_HashTable *table, const std::string &key) : m_table(table), m_key(key) {}
  ~Reentrant() override {
    // No test adds "probe"; the lookup is there to take the table's mutex, which would block for
    // good if the releasing thread still held a non-recursive one. The table must outlive the
    // object for this call.
    m_table->getObject("probe", 5, nullptr, false);
    g_released++;
  }
  const void *getKey() override { return m_key.data(); }
  TKUINT getKeyLength() override { return m_key.size(); }
  TKUINT getObjectType() override { return 0; }
  F_HashTable *m_table;
  std::string m_key;
};

// Goes through several ways an object can leave: the limit of one pushes out a and then b, removal
// by key takes d, and ageing with a limit of 0 takes c. Each destructor calls back into the table.
TEST_F(HashTest, ReleasesHappenOutsideTheMutex) {
  F_HashTable table;
  ASSERT_EQ(table.setupHashTable(true, 8, 1), TK_OK);
  for (const char *k : {"a", "b", "c"}) {
    Reentrant *r = new Reentrant(&table, k);
    ASSERT_EQ(table.addObject(r, false), TK_OK);
    r->Release();
  }
  EXPECT_EQ(g_released, 2);
  table.setMaxObjects(2);
  Reentrant *d = new Reentrant(&table, "d");
  ASSERT_EQ(table.addObject(d, false), TK_OK);
  d->Release();
  EXPECT_EQ(table.removeObject("d", 1), TK_OK);
  EXPECT_EQ(g_released, 3);
  table.removeAgedObjects(0);
  EXPECT_EQ(g_released, 4);
}

TEST_F(HashTest, ConcurrentAddsLookupsAndRemovals) {
  F_HashTable table;
  // The limit of 50 is below the 80 possible keys, so adds can push objects out while other
  // threads look them up.
  ASSERT_EQ(table.setupHashTable(true, 32, 50), TK_OK);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&table, w] {
      for (int i = 0; i < 400; i++) {
        // The workers start 31 keys apart and wrap at 80, so they meet on the same keys: worker 1
        // begins at k31, which worker 0 reaches at its i = 31.
        std::string key = "k" + std::to_string((w * 31 + i) % 80);
        switch (i % 4) {
        case 0: {
          Named *n = new Named(key);
          // Every second add allows duplicates. When an add is refused, the Release() below
          // destroys the new object.
          table.addObject(n, i % 8 == 0);
          n->Release();
          break;
        }
        case 1: {
          F_HashObject *o = nullptr;
          if (table.getObject(key.data(), key.size(), &o, false) == TK_OK) {
            // Another worker may remove the object at this moment, but the reference from the
            // lookup keeps it and its key alive until Release().
            EXPECT_EQ(static_cast<Named *>(o)->m_key, key);
            o->Release();
          }
          break;
        }
        case 2:
          table.removeObject(key.data(), key.size());
          break;
        default: {
          F_HashObject *o = nullptr;
          int n = 0;
          while (table.getNextObjectInGlobal(&o) == TK_OK && n < 5) {
            n++;
          }
          // The walk is stepped before n is tested, so stopping early happens on the sixth object
          // with its reference still held. At the normal end o is null and there is nothing to
          // release.
          if (o) {
            o->Release();
          }
          break;
        }
        }
      }
    });
  }
  for (std::thread &t : workers) {
    t.join();
  }
  EXPECT_LE(table.getObjectCount(), 50u);
}

} // namespace
