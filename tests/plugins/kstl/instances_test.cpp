// IKstl instances: distinct instances per module with their own counters,
// the statistics in list order, module names, release, and all of it from
// many threads at once.
#include "kstl_internal.h"
#include "fresh_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Starts the module and makes one instance as a plug-in would.
IKstl *NewInstance() {
  void *cf = nullptr;
  EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &cf), 0u);
  auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
  void *out = nullptr;
  EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_ITolvarKstl_1, &out), 0u);
  factory->lpVtbl->Release(factory);
  return static_cast<IKstl *>(out);
}

// With a null `buf` this is a size query. `size` goes in as the room offered and comes back
// overwritten, so a caller that reuses the variable must set it again first.
KSSTATUS Stats(IKstl *k, UINT32 *size, std::vector<UINT8> *buf) {
  return k->lpVtbl->KsoGetGeneralKstlStatistics(k, size, buf ? buf->data() : nullptr);
}

// Steps from the first entry without a bounds check, so `i` must stay below the InterfaceCount in
// the header. The pointer is into `buf` and dies if the vector is resized.
const GEN_KSTL_STATS_INFO *Entry(const std::vector<UINT8> &buf, size_t i) {
  auto *head = reinterpret_cast<const GEN_KSTL_STATS_INFO_BUF *>(buf.data());
  return &head->GenKstlStatsInfo[0] + i;
}

// Three entries are expected for two plug-in instances, because kstl's own instance heads the list
// with an empty name. The others follow in the order they were made.
TEST(instances, TwoModulesGetDistinctInstancesListedAfterKstlsOwn) {
  InFreshChild([] {
    IKstl *a = NewInstance();
    IKstl *b = NewInstance();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, pIKstl);
    EXPECT_EQ(a->lpVtbl->KsoRegisterModuleName(a, const_cast<char *>("PORTIS")), 0u);
    EXPECT_EQ(b->lpVtbl->KsoRegisterModuleName(b, const_cast<char *>("DHCP")), 0u);
    // Operations that allocate charge the instance they are called on.
    __atomic_add_fetch(&KstlInstance(a)->MutexInUse, 3, __ATOMIC_RELAXED);
    // A different counter is raised on each instance, so a charge that lands on the wrong one
    // shows up in the checks below.
    __atomic_add_fetch(&KstlInstance(b)->MemoryPagedInUse, 40, __ATOMIC_RELAXED);

    UINT32 size = 0;
    EXPECT_EQ(Stats(a, &size, nullptr), 0xC7F10007u);
    // The size query answers with more than the entries take: 80 * 3 + 508 = 748 bytes, while the
    // real call fills only 8 + 80 * 3 = 248. The 0xEE fill makes the untouched rest recognisable.
    EXPECT_EQ(size, 80u * 3 + 508);
    std::vector<UINT8> buf(size, 0xEE);
    EXPECT_EQ(Stats(b, &size, &buf), 0u);
    EXPECT_EQ(size, 8u + 80u * 3);
    auto *head = reinterpret_cast<const GEN_KSTL_STATS_INFO_BUF *>(buf.data());
    EXPECT_EQ(head->InterfaceCount, 3u);
    EXPECT_EQ(head->GenKstlStatsInfoSize, 80u);
    EXPECT_STREQ(Entry(buf, 0)->ModuleName, "");
    EXPECT_STREQ(Entry(buf, 1)->ModuleName, "PORTIS");
    EXPECT_STREQ(Entry(buf, 2)->ModuleName, "DHCP");
    EXPECT_EQ(Entry(buf, 1)->MutexInUse, 3u);
    EXPECT_EQ(Entry(buf, 1)->MemoryPagedInUse, 0u);
    EXPECT_EQ(Entry(buf, 2)->MutexInUse, 0u);
    EXPECT_EQ(Entry(buf, 2)->MemoryPagedInUse, 40u);
    EXPECT_EQ(buf[size], 0xEE); // nothing written past the entries

    // A released instance leaves the list.
    EXPECT_EQ(a->lpVtbl->Release(a), 0u);
    // The last call left 248 in `size`, so the full room is offered again. `head` stays valid
    // because the vector is never resized.
    size = static_cast<UINT32>(buf.size());
    EXPECT_EQ(Stats(b, &size, &buf), 0u);
    EXPECT_EQ(size, 8u + 80u * 2);
    EXPECT_EQ(head->InterfaceCount, 2u);
    // With PORTIS gone, DHCP moves up from index 2 to index 1.
    EXPECT_STREQ(Entry(buf, 1)->ModuleName, "DHCP");
    EXPECT_EQ(InterfaceCount, 2u);
    EXPECT_EQ(b->lpVtbl->Release(b), 0u);
  });
}

TEST(instances, StatisticsRefuseInconsistentArguments) {
  InFreshChild([] {
    IKstl *k = NewInstance();
    std::vector<UINT8> buf(1000);
    UINT32 size = 0;
    EXPECT_EQ(Stats(k, nullptr, &buf), 0xC7F10004u);
    EXPECT_EQ(Stats(k, &size, &buf), 0xC7F10004u); // size 0 with a buffer
    size = 100;
    EXPECT_EQ(Stats(k, &size, nullptr), 0xC7F10004u); // size without a buffer
    // One instance plus kstl's own needs 8 + 160 = 168 bytes, so 167 is refused. The size handed
    // back is then 668, the same figure a size query gives, not the 168 that would just do.
    size = 8 + 80 * 2 - 1;                            // one byte short
    EXPECT_EQ(Stats(k, &size, &buf), 0xC7F10007u);
    EXPECT_EQ(size, 80u * 2 + 508);
    size = 8 + 80 * 2; // exactly enough
    EXPECT_EQ(Stats(k, &size, &buf), 0u);
    EXPECT_EQ(size, 8u + 80 * 2);
    k->lpVtbl->Release(k);
  });
}

// The name field holds 31 characters and a closing NUL. Lengths 32 and 31 sit on either side of
// the cut: the first loses one character, the second is kept whole.
TEST(instances, ModuleNamesAreCutTo31Characters) {
  InFreshChild([] {
    IKstl *k = NewInstance();
    KstlObjInfo *rec = KstlInstance(k);
    struct Case {
      size_t length;
      size_t kept;
    } cases[] = {{40, 31}, {32, 31}, {31, 31}, {5, 5}, {0, 0}};
    // The same record is renamed each time, from long names to short ones, so a missing terminator
    // would let the tail of the previous name show through.
    for (const Case &c : cases) {
      std::string name(c.length, 'N');
      for (size_t i = 0; i < c.length; ++i) {
        // Cycling letters make every position distinct from its neighbours, so a copy that starts
        // at the wrong offset fails the comparison too.
        name[i] = static_cast<char>('A' + i % 26);
      }
      EXPECT_EQ(k->lpVtbl->KsoRegisterModuleName(k, name.data()), 0u);
      EXPECT_EQ(std::string(rec->ModuleName), name.substr(0, c.kept)) << c.length;
      EXPECT_EQ(rec->ModuleName[31], '\0');
    }
    EXPECT_EQ(k->lpVtbl->KsoRegisterModuleName(k, nullptr), 0xC7F10004u);
    k->lpVtbl->Release(k);
  });
}

TEST(instances, QueryInterfaceAndReferences) {
  InFreshChild([] {
    IKstl *k = NewInstance();
    // Starts as a non-null value so that the refused query below proves it clears the pointer.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(k->lpVtbl->QueryInterface(k, &IID_IUnknown, nullptr), 0xC7F10004u);
    EXPECT_EQ(k->lpVtbl->QueryInterface(k, &IID_IClassFactory, &out), 0xC7F10002u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(k->lpVtbl->QueryInterface(k, &IID_ITolvarKstl_1, &out), 0u);
    EXPECT_EQ(out, k);
    // One reference comes from creation and one from the successful QueryInterface, so two
    // releases are needed, returning 1 and then 0.
    EXPECT_EQ(KstlInstance(k)->cReference, 2u);
    EXPECT_EQ(k->lpVtbl->Release(k), 1u);
    EXPECT_EQ(KstlInstance(k)->Signature, KstlSignature('K', 'S', 'T', 'L'));
    // Checks the byte order in memory as well: the signature must read as the letters KSTL from
    // the lowest address up.
    EXPECT_EQ(std::memcmp(&KstlInstance(k)->Signature, "KSTL", 4), 0);
    EXPECT_EQ(k->lpVtbl->Release(k), 0u);
  });
}

// Plug-ins create, release and read statistics from many threads at once;
// every statistics answer must be consistent in itself.
TEST(instances, ConcurrentCreateReleaseAndStatistics) {
  // Each worker repeatedly makes an instance, names it, reads the statistics and releases it.
  // Problems are tallied in one atomic counter that is checked after the joins.
  InFreshChild([] {
    IKstl *own = NewInstance(); // starts the module before the threads
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &bad] {
        // Room for 64 entries. At most 10 can exist at once: one per worker, `own` and kstl's own,
        // so a refusal for lack of room counts as an error.
        std::vector<UINT8> buf(8 + 80 * 64);
        std::string name = "T" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          IKstl *k = NewInstance();
          if (k == nullptr) {
            ++bad;
            continue;
          }
          k->lpVtbl->KsoRegisterModuleName(k, name.data());
          __atomic_add_fetch(&KstlInstance(k)->ThreadInUse, 1, __ATOMIC_RELAXED);
          k->lpVtbl->AddRef(k);
          UINT32 size = static_cast<UINT32>(buf.size());
          if (Stats(k, &size, &buf) == 0) {
            auto *head = reinterpret_cast<GEN_KSTL_STATS_INFO_BUF *>(buf.data());
            // The size and the count must describe the same moment. If the list changed between
            // computing the two, the returned size would not match 8 + 80 * InterfaceCount.
            if (size != 8 + 80 * head->InterfaceCount || head->InterfaceCount < 2) {
              ++bad;
            }
          } else {
            ++bad;
          }
          // The extra AddRef makes the count 2, so the first release must report 1 and the second
          // 0, whatever the other threads do.
          if (k->lpVtbl->Release(k) != 1 || k->lpVtbl->Release(k) != 0) {
            ++bad;
          }
        }
      });
    }
    for (auto &th : threads) {
      th.join();
    }
    EXPECT_EQ(bad.load(), 0);
    UINT32 n = 0;
    // Walks the list without a lock, which works only because all workers have been joined. The
    // links must agree with the separate InterfaceCount.
    for (LIST_ENTRY *e = InterfaceList.Flink; e != &InterfaceList; e = e->Flink) {
      ++n;
    }
    EXPECT_EQ(InterfaceCount, 2u); // kstl's own and `own`
    EXPECT_EQ(n, InterfaceCount);
    own->lpVtbl->Release(own);
  });
}

} // namespace
