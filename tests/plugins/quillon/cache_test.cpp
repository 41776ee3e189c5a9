// The lookup cache of the name-service library (white-box) on real kstl
// pools: its configuration through the registry, the expiry clock, the SLP
// and host variants, and eight threads at once; and quillon's refusal of a
// cache-only lookup while its cache is off.
#include "fresh_child.h"
#include "nsp_common.h"
#include "nsp_contract.h"
#include "plugin_instance.h"
#include "quillon_test_support.h"
#include "registry_fixture.h"
#include "resolver_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using cvplugintest::RegValue;

const char kModule[] = "NSPCACHE";
constexpr UINT64 kSecond = NSP_CACHE_TICKS_PER_SECOND;

// The cache whose entries the pool's routine cleans (one per child).
NspCache *g_cache = nullptr;
// The pool hands its routine nothing but the entry, so the cache is reached through g_cache. That
// allows one live cache at a time, and Start must set the pointer before CacheInitialize receives
// this routine.
void EntryRoutine(PVOID entry) {
  CacheEntryCleanup(g_cache, entry);
}

// Atomic because the eight-thread test advances the clock while other threads read it through
// FakeClock. Tests take their own start value from it and count from there.
std::atomic<UINT64> g_now{1000 * kSecond};
UINT64 FakeClock() {
  return g_now.load();
}

class cache : public cvplugintest::RegistryTest {
protected:
  // Starts `c` for `variant` with the test's fake clock; the key is one the
  // registry does not hold unless `key` is given.
  void Start(NspCache *c, IKstl *k, UINT32 variant, std::u16string key = u"") {
    // The clearing comes first, or it would wipe the clock set on the next line. The clock in turn
    // is in place before CacheInitialize, since the first lifetime is counted from there in fake
    // time.
    std::memset(c, 0, sizeof *c);
    c->clock = FakeClock;
    g_cache = c;
    if (key.empty()) {
      key = TestKey(u"Missing");
    }
    ASSERT_EQ(CacheInitialize(c, k, variant, key.data(), EntryRoutine), 0u);
  }
};

// Reads the live entry count from the pool itself, so it needs a cache that is on: one that is off
// has a null pCachePool.
UINT32 InUse(NspCache *c) {
  UINT32 allocated = 0;
  UINT32 inUse = 0;
  UINT32 pre = 0;
  EXPECT_EQ(c->pCachePool->lpVtbl->GetObjectStats(c->pCachePool, &allocated, &inUse, &pre), 0u);
  return inUse;
}

// A key over `name`, which must outlive it.
NspCacheKey Key(const char *name, UINT16 serviceType = 0) {
  // The key borrows the pointer and carries the length without the terminator, so "HOST" has
  // length 4. Host lookups leave the service type at 0.
  return NspCacheKey{name, static_cast<UINT32>(std::strlen(name)), serviceType};
}

// The counters of the module that show what it holds now (the totals only
// ever grow).
kstltest::Counters Held(IKstl *k) {
  kstltest::Counters c = kstltest::ReadCounters(k, kModule);
  // With the totals zeroed, two snapshots compare equal when the same memory is held, even if
  // blocks were allocated and freed in between.
  c.nonPagedTotal = 0;
  c.pagedTotal = 0;
  return c;
}

// ---- configuration -----------------------------------------------------------

TEST_F(cache, ConfigurationFromTheRegistry) {
  InFreshChild([this] {
    IKstl *k = kstltest::NewInstance(kModule);
    ASSERT_NE(k, nullptr);
    struct Row {
      const char *what;
      std::vector<RegValue> values;
      BOOLEAN enabled;
      UINT64 timeout;
    };
    const UINT64 kDefault = NSP_CACHE_DEFAULT_TIMEOUT;
    // A value counts when it has at least four bytes, whatever its type, and only the first four
    // matter: {0, 0, 0, 0, 9} reads as 0 and turns the cache off. Shorter values leave the
    // default; the two bytes 0x58, 0x02 would be 600 if they were accepted. A timeout of 600
    // seconds gives 600 * 10,000,000 = 6,000,000,000 ticks, and 0xFFFFFFFF seconds fits only if
    // the product is taken in 64 bits.
    const std::vector<Row> rows = {
        {"no values", {}, TRUE, kDefault},
        {"ResolveCache 0", {RegValue::Uint32(u"ResolveCache", 0)}, FALSE, kDefault},
        {"ResolveCache 5", {RegValue::Uint32(u"ResolveCache", 5)}, TRUE, kDefault},
        {"ResolveCache of 2 bytes", {RegValue::Binary(u"ResolveCache", {0, 0})}, TRUE, kDefault},
        {"ResolveCache of 5 bytes, any type",
         {RegValue::Binary(u"ResolveCache", {0, 0, 0, 0, 9})},
         FALSE,
         kDefault},
        {"ResolveCache as 64 bits", {RegValue::Uint64(u"ResolveCache", 0)}, FALSE, kDefault},
        {"ResolveCacheTimeout 600",
         {RegValue::Uint32(u"ResolveCacheTimeout", 600)},
         TRUE,
         6000000000ull},
        {"ResolveCacheTimeout 0", {RegValue::Uint32(u"ResolveCacheTimeout", 0)}, TRUE, kDefault},
        {"ResolveCacheTimeout of 2 bytes",
         {RegValue::Binary(u"ResolveCacheTimeout", {0x58, 0x02})},
         TRUE,
         kDefault},
        {"ResolveCacheTimeout without wrapping",
         {RegValue::Uint32(u"ResolveCacheTimeout", 0xFFFFFFFF)},
         TRUE,
         0xFFFFFFFFull * kSecond},
        {"both",
         {RegValue::Uint32(u"ResolveCache", 0), RegValue::Uint32(u"ResolveCacheTimeout", 10)},
         FALSE,
         10 * kSecond},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
      // Each row gets its own key (Row0, Row1 and so on), so a value seeded for one row cannot
      // stand in for one that a later row leaves out.
      const std::u16string key = TestKey(u"Row" + cvplugintest::Wide(std::to_string(i)));
      ASSERT_TRUE(cvplugintest::SeedValues(k, key, rows[i].values)) << rows[i].what;
      NspCache c;
      Start(&c, k, NSP_CACHE_HOST, key);
      EXPECT_EQ(c.cacheEnabled, rows[i].enabled) << rows[i].what;
      EXPECT_EQ(c.cacheTimeout, rows[i].timeout) << rows[i].what;
      // The pool exists exactly when the cache is on. Comparing with FALSE turns the BOOLEAN into
      // a bool, so both sides have the same type.
      EXPECT_EQ(c.pCachePool != nullptr, rows[i].enabled != FALSE) << rows[i].what;
      CacheUnInitialize(&c);
    }
    // No key at all: the defaults.
    NspCache c;
    Start(&c, k, NSP_CACHE_SLP);
    EXPECT_TRUE(c.cacheEnabled);
    EXPECT_EQ(c.cacheTimeout, kDefault);
    CacheUnInitialize(&c);
  });
}

TEST_F(cache, OffCacheMissesAndKeepsNothing) {
  InFreshChild([this] {
    IKstl *k = kstltest::NewInstance(kModule);
    ASSERT_NE(k, nullptr);
    const std::u16string key = TestKey(u"Off");
    ASSERT_TRUE(cvplugintest::SeedValues(k, key, {RegValue::Uint32(u"ResolveCache", 0)}));
    NspCache c;
    Start(&c, k, NSP_CACHE_HOST, key);
    UINT32 address = 7;
    NspCachePayload payload{1, nullptr, &address};
    const NspCacheKey name = Key("OFF");
    CacheUpdate(&c, &name, &payload);
    NspCachePayload out{};
    // The caller sees the same status as for an ordinary miss, and the output stays null, so there
    // is nothing to free.
    EXPECT_EQ(CacheLookup(&c, &name, &out), quillontest::Hbn(19));
    EXPECT_EQ(out.pAddresses, nullptr);
  });
}

// quillon with its cache off: a cache-only lookup is refused at Begin, and a
// name that produced nothing is asked again at once.
TEST_F(cache, QuillonRefusesCacheOnlyLookupsWhileTheCacheIsOff) {
  InFreshChild([] {
    resolvertest::ResolverFixture resolver;
    if (!resolver.EnterHosts("198.51.100.10 myhost\n")) {
      if (resolver.skipped()) {
        GTEST_SKIP() << resolver.why();
      }
      return;
    }
    using namespace quillontest;
    IKstl *k = LoadPlugins(CacheSettings{0, 300});
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    Query cached{"myhost"};
    cached.flags |= NSP_CACHE_ONLY;
    // The refusal comes from Begin. With the cache on, Begin succeeds and a cache-only miss shows
    // up as Hbn(19) from the next step instead.
    EXPECT_EQ(Lookup(k, insp, cached).begin, 0xC7A50013u);
    // The first lookup fails before the hosts file has the name. A cache that is on could remember
    // that failure and answer the repeat from it; here the repeat has to see the rewritten file.
    EXPECT_EQ(Lookup(k, insp, Query{"later"}).next, Hbn(19));
    ASSERT_TRUE(resolver.RewriteHosts("198.51.100.10 myhost\n198.51.100.31 later\n"));
    Answer a = Lookup(k, insp, Query{"later"});
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip("198.51.100.31")});
    insp->lpVtbl->Release(insp);
  });
}

// ---- the expiry clock ------------------------------------------------------------

TEST_F(cache, FirstLookupAfterTheLifetimeDropsEveryEntry) {
  InFreshChild([this] {
    IKstl *k = kstltest::NewInstance(kModule);
    ASSERT_NE(k, nullptr);
    NspCache c;
    // Taken before Start because the first lifetime runs from initialization, not from the first
    // update.
    const UINT64 start = g_now;
    Start(&c, k, NSP_CACHE_HOST);
    // The times below are all built on a lifetime of 300 seconds, so a different default must stop
    // the test here.
    ASSERT_EQ(c.cacheTimeout, 300 * kSecond);
    UINT32 address = 1;
    NspCachePayload payload{1, nullptr, &address};
    const NspCacheKey early = Key("EARLY");
    const NspCacheKey late = Key("LATE");
    g_now = start + kSecond;
    CacheUpdate(&c, &early, &payload);
    // Written one second before the lifetime ends.
    g_now = start + 299 * kSecond;
    CacheUpdate(&c, &late, &payload);
    EXPECT_EQ(InUse(&c), 2u);

    NspCachePayload out{};
    // Expiry needs the clock to be strictly past the lifetime: at exactly 300 seconds the lookup
    // still hits, one tick later it misses.
    g_now = start + 300 * kSecond; // not later than the lifetime yet
    ASSERT_EQ(CacheLookup(&c, &late, &out), 0u);
    // A host hit returns a block that belongs to the caller, so each successful lookup with
    // addresses is paired with a free.
    k->lpVtbl->KsoFreeMemory(k, out.pAddresses);
    g_now = start + 300 * kSecond + 1;
    // LATE is only about a second old, yet it goes too: the lifetime belongs to the whole cache,
    // not to an entry. This one lookup also removes EARLY, which is why the pool is empty before
    // EARLY is asked for.
    EXPECT_EQ(CacheLookup(&c, &late, &out), quillontest::Hbn(19));
    EXPECT_EQ(InUse(&c), 0u) << "the flush left entries";
    EXPECT_EQ(CacheLookup(&c, &early, &out), quillontest::Hbn(19));

    // The next lifetime counts from the flush.
    g_now = start + 400 * kSecond;
    CacheUpdate(&c, &early, &payload);
    // The flush happened at 300 seconds plus 1 tick, so 600 seconds plus 1 tick is the last moment
    // that still hits. The update at 400 seconds did not extend the lifetime; if it had, the entry
    // would live until 700.
    g_now = start + 600 * kSecond + 1;
    ASSERT_EQ(CacheLookup(&c, &early, &out), 0u);
    k->lpVtbl->KsoFreeMemory(k, out.pAddresses);
    g_now = start + 600 * kSecond + 2;
    EXPECT_EQ(CacheLookup(&c, &early, &out), quillontest::Hbn(19));
    EXPECT_EQ(InUse(&c), 0u);
  });
}

// ---- the SLP variant ----------------------------------------------------------------

IOM *NewReplyPool() {
  void *pool = nullptr;
  EXPECT_EQ(
      OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1, &pool),
      0u);
  auto *iom = static_cast<IOM *>(pool);
  EXPECT_EQ(iom->lpVtbl->Initialize(iom, 80, 16, 2, 1, nullptr, nullptr, nullptr, 0), 0u);
  return iom;
}

// AddRef returns the raised count, so one less is the count before the call, and Release restores
// it. With the creator and one entry holding the pool, AddRef gives 3 and the result is 2.
UINT32 References(IOM *pool) {
  const UINT32 count = pool->lpVtbl->AddRef(pool);
  pool->lpVtbl->Release(pool);
  return count - 1;
}

TEST_F(cache, SlpEntriesByNameWithoutCaseAndServiceType) {
  InFreshChild([this] {
    IKstl *k = kstltest::NewInstance(kModule);
    ASSERT_NE(k, nullptr);
    IOM *first = NewReplyPool();
    IOM *second = NewReplyPool();
    NspCache c;
    const UINT64 start = g_now;
    Start(&c, k, NSP_CACHE_SLP);
    // Taken after Start, so the cache's own pool is in both snapshots and only memory kept for
    // entries could make them differ.
    const kstltest::Counters before = Held(k);

    const NspCacheKey treeUpper = Key("TREE", 0x7802);
    const NspCacheKey treeLower = Key("tree", 0x7802);
    const NspCacheKey serverMixed = Key("Tree", 0x0400);
    NspCachePayload firstReplies{2, first, nullptr};
    CacheUpdate(&c, &treeUpper, &firstReplies);
    EXPECT_EQ(References(first), 2u) << "the entry holds one reference";

    NspCachePayload out{};
    ASSERT_EQ(CacheLookup(&c, &treeLower, &out), 0u);
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(out.pReplies, first);
    EXPECT_EQ(References(first), 3u) << "a hit hands out a reference";
    out.pReplies->lpVtbl->Release(out.pReplies);
    EXPECT_EQ(CacheLookup(&c, &serverMixed, &out), KsStatusMake(3, KS_FACILITY_SLP, 19));

    // Same name, other service type: a second entry.
    NspCachePayload secondReplies{1, second, nullptr};
    CacheUpdate(&c, &serverMixed, &secondReplies);
    EXPECT_EQ(InUse(&c), 2u);
    // "tree" replaces "TREE"'s replies and gives up its reference.
    CacheUpdate(&c, &treeLower, &secondReplies);
    EXPECT_EQ(InUse(&c), 2u);
    EXPECT_EQ(References(first), 1u) << "the replaced reference was kept";
    // One reference each for the creator, the 0x0400 entry and the replaced 0x7802 entry.
    EXPECT_EQ(References(second), 3u);
    ASSERT_EQ(CacheLookup(&c, &treeUpper, &out), 0u);
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(out.pReplies, second);
    out.pReplies->lpVtbl->Release(out.pReplies);

    // A remembered failure: count 0 and no pool.
    const NspCacheKey goneKey = Key("gone", 0x7802);
    // The payload names a pool although its count is 0. The entry must ignore it: the lookup gives
    // null and the count of references to `second` stays at 3.
    NspCachePayload nothing{0, second, nullptr};
    CacheUpdate(&c, &goneKey, &nothing);
    ASSERT_EQ(CacheLookup(&c, &goneKey, &out), 0u);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.pReplies, nullptr);
    EXPECT_EQ(References(second), 3u);

    // One second past the lifetime, a single lookup flushes all three entries. Both pools fall
    // back to the creator's reference, `second` from 3 to 1.
    g_now = start + 301 * kSecond;
    EXPECT_EQ(CacheLookup(&c, &treeUpper, &out), KsStatusMake(3, KS_FACILITY_SLP, 19));
    EXPECT_EQ(InUse(&c), 0u);
    EXPECT_EQ(References(first), 1u);
    EXPECT_EQ(References(second), 1u);
    EXPECT_EQ(Held(k), before) << "the flush left the module's memory";
    first->lpVtbl->Release(first);
    second->lpVtbl->Release(second);
  });
}

// ---- the host variant ----------------------------------------------------------------

TEST_F(cache, HostEntriesByExactBytes) {
  InFreshChild([this] {
    IKstl *k = kstltest::NewInstance(kModule);
    ASSERT_NE(k, nullptr);
    NspCache c;
    Start(&c, k, NSP_CACHE_HOST);
    const NspCacheKey key = Key("HOST");
    UINT32 three[] = {1, 2, 3};
    UINT32 four = 4;
    NspCachePayload first{3, nullptr, three};
    NspCachePayload second{1, nullptr, &four};
    CacheUpdate(&c, &key, &first);
    three[0] = 99; // the cache keeps its own copy
    NspCachePayload out{};
    ASSERT_EQ(CacheLookup(&c, &key, &out), 0u);
    ASSERT_EQ(out.count, 3u);
    EXPECT_EQ(std::vector<UINT32>(out.pAddresses, out.pAddresses + 3),
              (std::vector<UINT32>{1, 2, 3}));
    k->lpVtbl->KsoFreeMemory(k, out.pAddresses);

    CacheUpdate(&c, &key, &second);
    EXPECT_EQ(InUse(&c), 1u);
    // Emptied right before the lookup, so whatever the ring holds afterwards was put there by that
    // lookup.
    nsptest::ClearRing();
    ASSERT_EQ(CacheLookup(&c, &key, &out), 0u);
    EXPECT_TRUE(nsptest::RingWordsOfThisThread().empty()) << "a hit built a status";
    ASSERT_EQ(out.count, 1u);
    EXPECT_EQ(out.pAddresses[0], 4u);
    k->lpVtbl->KsoFreeMemory(k, out.pAddresses);

    // Another case, a longer name and a shorter one: host keys must match in length and in every
    // byte, unlike SLP keys, which ignore case.
    for (const char *other : {"host", "HOSTX", "HOS"}) {
      const NspCacheKey miss = Key(other);
      nsptest::ClearRing();
      EXPECT_EQ(CacheLookup(&c, &miss, &out), quillontest::Hbn(19)) << other;
      EXPECT_EQ(nsptest::RingWordsOfThisThread(), std::vector<KSSTATUS>{0xC7A50013u});
    }

    const NspCacheKey noneKey = Key("NONE");
    NspCachePayload nothing{0, nullptr, nullptr};
    CacheUpdate(&c, &noneKey, &nothing);
    nsptest::ClearRing();
    // A remembered absence is a hit with count 0 and no block, which keeps it apart from a miss.
    ASSERT_EQ(CacheLookup(&c, &noneKey, &out), 0u);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.pAddresses, nullptr);
    EXPECT_TRUE(nsptest::RingWordsOfThisThread().empty());
    CacheUnInitialize(&c);
  });
}

TEST_F(cache, EightThreadsUpdateAndLookUp) {
  // At the default, 8 threads * 1500 rounds * 0.1 second move the fake clock by 1200 seconds, four
  // lifetimes of 300, so flushes do happen during the run.
  const long rounds = cvplugintest::Flag("cache-rounds", 1500);
  InFreshChild(
      [this, rounds] {
        IKstl *k = kstltest::NewInstance(kModule);
        ASSERT_NE(k, nullptr);
        NspCache c;
        Start(&c, k, NSP_CACHE_HOST);
        std::atomic<int> bad{0};
        std::atomic<int> hits{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&, t] {
            // Fixed seeds give each thread the same sequence of names and choices in every run;
            // only the interleaving varies. Sixteen names among eight threads make them meet on
            // the same entries.
            std::mt19937 random(1000 + t);
            for (long i = 0; i < rounds; ++i) {
              const std::string name = "NAME" + std::to_string(random() % 16);
              const NspCacheKey key{name.c_str(), static_cast<UINT32>(name.size()), 0};
              if (random() % 2 == 0) {
                // Each address tells the count it was stored with.
                const UINT32 count = random() % 4;
                std::vector<UINT32> addresses;
                for (UINT32 j = 0; j < count; ++j) {
                  addresses.push_back(count << 16 | j);
                }
                NspCachePayload payload{count, nullptr, addresses.data()};
                CacheUpdate(&c, &key, &payload);
              } else {
                NspCachePayload out{};
                if (CacheLookup(&c, &key, &out) == 0) {
                  ++hits;
                  for (UINT32 j = 0; j < out.count; ++j) {
                    // Count 3 is stored as 0x30000, 0x30001, 0x30002. A result that mixes two
                    // updates, such as count 2 with 0x30000, fails this check.
                    if (out.pAddresses[j] != (out.count << 16 | j)) {
                      ++bad;
                    }
                  }
                  if (out.pAddresses != nullptr) {
                    k->lpVtbl->KsoFreeMemory(k, out.pAddresses);
                  }
                }
              }
              // A flush now and then, among the updates.
              g_now += kSecond / 10;
            }
          });
        }
        for (std::thread &thread : threads) {
          thread.join();
        }
        EXPECT_EQ(bad, 0);
        // Without a hit, the check for mixed results would have passed without looking at
        // anything.
        EXPECT_GT(hits, 0);
        CacheUnInitialize(&c);
      },
      120);
}

} // namespace
