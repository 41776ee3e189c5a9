// Dictionary tables of one version: lookups, table growth, the extended
// caches, chains, reference checks, and the deep copy.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/dom/dict.h"
#include "ambrox/storage/lfiledir.h"
#include "support/dict_support.h"
#include "support/storage_env.h"

using dict_test::chainOf;
using dict_test::makeIndex;
using dict_test::U16;

namespace {

constexpr TKUINT kActiveText = ITEM_STATE_ACTIVE | TEXT_DATA_TYPE;

// Each test gets its own version, so definitions made in one test cannot show up in another. The 7
// passed on opening is the language that PredefinedIndexes expects in both predefined indexes.
class DictTables : public storage_test::ToolkitTest {
protected:
  void SetUp() override { ASSERT_NE(nullptr, m_pDict = dict_test::newOpenedDict(7)); }
  // gtest runs TearDown even after a fatal failure in SetUp, so the pointer can still be null
  // here.
  void TearDown() override {
    if (m_pDict) {
      m_pDict->Release();
    }
  }
  F_Dict *m_pDict = nullptr;
};

// The empty subclass gives the copy tests a suite name of their own while they keep the same setup
// and release.
class DictClone : public DictTables {};

// An extended number that lands in the same slot as uiNum without making
// the cache grow.
TKUINT sameSlot(F_Dict *pDict, TKUINT uiNum) {
  // The cache must already have slots, so an extended number has to be set before this is called.
  // The result holds only for the current slot count; once the cache has grown, it must be worked
  // out again.
  const TKUINT uiSlots = pDict->getExtElementCacheSize();
  // Steps of a whole slot count keep the remainder by that count, and with it the slot. The
  // remainder by 0xFFFF moves up by uiSlots each time, so the first wrap past 0xFFFF must land
  // below uiSlots and the loop ends. With 2057 slots and 0x2000A (remainder 12), 32 steps reach 12
  // + 65824 - 65535 = 301, which is accepted.
  for (TKUINT uiCand = uiNum + uiSlots;; uiCand += uiSlots) {
    if (uiCand % 0xFFFF < uiSlots) {
      return uiCand;
    }
  }
}

// The edge cases of the tables, one fresh version each.
TEST_F(DictTables, EdgeCases) {
  // Each check works on the version passed to it, not on the fixture's. The table sizes and slot
  // counts it expects depend on starting with nothing defined.
  struct Case {
    const char *pszWhat;
    std::function<void(F_Dict *)> check;
  } cases[] = {
      {"element 0xFFFFFE03 is undefined in the reserved range",
       [](F_Dict *pDict) {
         F_AttrElmInfo info;
         // Elements and attributes have separate reserved ranges: PredefinedIndexes reads
         // 0xFFFFFE03 successfully as an attribute.
         EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pDict->getElement(nullptr, 0xFFFFFE03, &info));
         EXPECT_EQ(TK_OK, pDict->getElement(nullptr, 0xFFFFFE02, &info));
       }},
      {"collections by number, predefined ones last in number order",
       [](F_Dict *pDict) {
         // Starting from a non-null pointer proves that the failed call itself clears the output.
         F_COLLECTION *pColl = reinterpret_cast<F_COLLECTION *>(1);
         EXPECT_EQ(DB_ERR_BAD_COLLECTION, pDict->getCollection(0, &pColl));
         EXPECT_EQ(nullptr, pColl);
         ASSERT_EQ(TK_OK, pDict->getCollection(0xFFFF, &pColl));
         EXPECT_EQ(pDict->getDictCollection(), pColl);
         // The search is for the next higher number, so 65500 leads to 0xFFFD, then 0xFFFE, then
         // 0xFFFF, and after that there is nothing left.
         EXPECT_EQ(pDict->getMaintCollection(), pDict->getNextCollection(65500, true));
         EXPECT_EQ(pDict->getDataCollection(), pDict->getNextCollection(0xFFFD, true));
         EXPECT_EQ(pDict->getDictCollection(), pDict->getNextCollection(0xFFFE, true));
         EXPECT_EQ(nullptr, pDict->getNextCollection(0xFFFF, true));
         // Without the flag the predefined collections are skipped, and a new version has no
         // others.
         EXPECT_EQ(nullptr, pDict->getNextCollection(0, false));
       }},
      {"defining 0xFFF0 widens the table from its old lowest",
       [](F_Dict *pDict) {
         ASSERT_EQ(TK_OK, pDict->allocElementTable(100, 300));
         ASSERT_EQ(TK_OK, pDict->setElementItem(120, kActiveText));
         // 0xFFF0 lies outside 100 to 300, so the table must grow. Its lowest number stays 100,
         // and the highest becomes the new number plus a margin of 200, 65520 + 200 = 65720, which
         // is past 0xFFFF.
         ASSERT_EQ(TK_OK, pDict->setElementItem(0xFFF0, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE));
         TKUINT uiLow = 0;
         TKUINT uiHigh = 0;
         pDict->getElementRange(&uiLow, &uiHigh);
         EXPECT_EQ(100u, uiLow);
         EXPECT_EQ(0xFFF0u + 200, uiHigh);
         F_AttrElmInfo info;
         // Growth must carry the old entries over: 120 was defined while the table still ended at
         // 300.
         EXPECT_EQ(TK_OK, pDict->getElement(nullptr, 120, &info));
         EXPECT_EQ(TEXT_DATA_TYPE, info.dataType);
         EXPECT_EQ(TK_OK, pDict->getElement(nullptr, 0xFFF0, &info));
         EXPECT_EQ(NUMBER_DATA_TYPE, info.dataType);
         // Numbers above 0xFFFF inside the widened range use no dense entry.
         EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pDict->getElement(nullptr, 0x10005, &info));
         // 121 has a place in the table but was never set, so being inside the range does not make
         // a number defined.
         EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pDict->getElement(nullptr, 121, &info));
       }},
      {"defining 0xFFF0 without a table",
       [](F_Dict *pDict) {
         ASSERT_EQ(TK_OK, pDict->setElementItem(0xFFF0, kActiveText));
         TKUINT uiLow = 0;
         TKUINT uiHigh = 0;
         pDict->getElementRange(&uiLow, &uiHigh);
         // With no old bounds to keep, the margin applies on both sides: 65320 to 65720.
         EXPECT_EQ(0xFFF0u - 200, uiLow);
         EXPECT_EQ(0xFFF0u + 200, uiHigh);
       }},
      {"two extended numbers with the same remainder evict each other",
       [](F_Dict *pDict) {
         const TKUINT uiFirst = 0x30000 + 17;
         ASSERT_EQ(TK_OK, pDict->setElementItem(uiFirst, kActiveText));
         // This has to follow the first setElementItem, because the slot count it steps by comes
         // from the cache that call left behind.
         const TKUINT uiSecond = sameSlot(pDict, uiFirst);
         const TKUINT uiSlots = pDict->getExtElementCacheSize();
         // State and type both differ from the first number's, so the reads below can tell which
         // definition the slot holds.
         ASSERT_EQ(TK_OK, pDict->setElementItem(uiSecond, ITEM_STATE_PURGE | BINARY_DATA_TYPE));
         // Had the cache grown, the two numbers might no longer share a slot and the eviction
         // below would not be tested.
         EXPECT_EQ(uiSlots, pDict->getExtElementCacheSize());
         F_AttrElmInfo info;
         ASSERT_EQ(TK_OK, pDict->getElement(nullptr, uiSecond, &info));
         EXPECT_EQ(BINARY_DATA_TYPE, info.dataType);
         EXPECT_EQ(ITEM_STATE_PURGE, info.state);
         // The evicted number is read again from its definition document
         // through a handle; without one the miss reads as undefined.
         EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pDict->getElement(nullptr, uiFirst, &info));
         // Setting the first number again takes the slot back, so eviction works in both
         // directions.
         ASSERT_EQ(TK_OK, pDict->setElementItem(uiFirst, kActiveText));
         ASSERT_EQ(TK_OK, pDict->getElement(nullptr, uiFirst, &info));
         EXPECT_EQ(TEXT_DATA_TYPE, info.dataType);
       }},
      {"a chain lists components that need keys first, each group newest first",
       [](F_Dict *pDict) {
         ASSERT_EQ(TK_OK, pDict->setElementItem(5, kActiveText));
         // Each row gives the row of the parent (-1 for none), the element or attribute number,
         // the flags, and the key and data component numbers, where 0 means not part of that list.
         // The index number and the collection number come before the rows.
         IXD *pIxd = makeIndex(pDict, 1, 0xFFFE,
                               {{-1, 5, ICD_KEY_NEEDED | ICD_ON_VALUE, 1, 0},
                                {-1, 5, ICD_ON_VALUE, 2, 0},
                                {-1, 5, ICD_KEY_NEEDED | ICD_ON_VALUE, 3, 0}});
         ASSERT_NE(nullptr, pIxd);
         // The components are linked by hand, in the order 0, 1, 2, because this index is never
         // passed to setIndexItem, which would link them itself.
         for (ICD *p = pIxd->icdTree; p; p = p->nextSibling) {
           ASSERT_EQ(TK_OK, pDict->linkIcdInChain(p));
         }
         F_AttrElmInfo info;
         ASSERT_EQ(TK_OK, pDict->getElement(nullptr, 5, &info));
         using Chain = std::vector<std::pair<TKUINT, TKUINT>>;
         // Pairs are index number and position. Position 0 goes in first, 1 does not need a key
         // and ends up behind it, and 2 needs one and goes to the very front, giving 2, 0, 1.
         EXPECT_EQ((Chain{{1, 2}, {1, 0}, {1, 1}}), chainOf(info.firstIcd));
         // Position 0 now sits between the other two, so this tests joining its neighbours rather
         // than replacing the head.
         pDict->unlinkIcdFromChain(pIxd->icdTree); // A
         ASSERT_EQ(TK_OK, pDict->getElement(nullptr, 5, &info));
         EXPECT_EQ((Chain{{1, 2}, {1, 1}}), chainOf(info.firstIcd));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    F_Dict *pDict = dict_test::newOpenedDict();
    ASSERT_NE(nullptr, pDict);
    // A failed ASSERT inside the check returns only from the lambda, so the version is still
    // released and the next case still runs.
    c.check(pDict);
    pDict->Release();
  }
}

TEST_F(DictTables, UndefinedNumbers) {
  F_AttrElmInfo info;
  // The calls run while the array is being filled, all on the same empty version. They share one
  // info, which is never read; only the return codes count.
  struct Case {
    const char *pszWhat;
    RCODE rcGot;
    RCODE rcWant;
  } cases[] = {
      {"element 0", m_pDict->getElement(nullptr, 0, &info), DB_ERR_BAD_ELEMENT_NUMBER},
      {"element 1, no table", m_pDict->getElement(nullptr, 1, &info), DB_ERR_BAD_ELEMENT_NUMBER},
      {"element root marker", m_pDict->getElement(nullptr, ELM_ROOT_TAG, &info),
       DB_ERR_BAD_ELEMENT_NUMBER},
      {"element past the reserved ones", m_pDict->getElement(nullptr, 0xFFFFFE1A, &info),
       DB_ERR_BAD_ELEMENT_NUMBER},
      {"attribute 0", m_pDict->getAttribute(nullptr, 0, &info), DB_ERR_BAD_ATTRIBUTE_NUMBER},
      {"attribute past the reserved ones", m_pDict->getAttribute(nullptr, 0xFFFFFE2D, &info),
       DB_ERR_BAD_ATTRIBUTE_NUMBER},
      {"extended attribute, no cache", m_pDict->getAttribute(nullptr, 0x20000, &info),
       DB_ERR_BAD_ATTRIBUTE_NUMBER},
      {"index 0", m_pDict->getIndex(0, nullptr, nullptr), DB_ERR_BAD_INDEX},
      {"index 9", m_pDict->getIndex(9, nullptr, nullptr), DB_ERR_BAD_INDEX},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rcWant, c.rcGot) << c.pszWhat;
  }
  // The number-keyed getters must also clear their output on failure, so both pointers start out
  // non-null.
  F_PREFIX *pPrefix = reinterpret_cast<F_PREFIX *>(1);
  EXPECT_EQ(DB_ERR_BAD_PREFIX, m_pDict->getPrefix(0, &pPrefix));
  EXPECT_EQ(nullptr, pPrefix);
  F_ENCDEF *pEncDef = reinterpret_cast<F_ENCDEF *>(1);
  EXPECT_EQ(DB_ERR_BAD_ENCDEF_NUMBER, m_pDict->getEncDef(3, &pEncDef));
  EXPECT_EQ(nullptr, pEncDef);
}

// Offline and suspended indexes, and encrypted ones without the key, are
// refused unless the caller accepts any state; the predefined ones are
// always online.
TEST_F(DictTables, GetIndexHonoursTheIgnoreStateFlag) {
  // Limited mode stands for having no key. The suspended row leaves it off to show that the state
  // alone is enough for a refusal, and the two encrypted rows differ only in this mode.
  struct Case {
    const char *pszWhat;
    TKUINT uiState;
    TKUINT uiEncDefId;
    bool bLimited;
    RCODE rcStrict;
  } cases[] = {
      {"online", IXD_STATE_ONLINE, 0, true, TK_OK},
      {"offline", IXD_STATE_OFFLINE, 0, true, DB_ERR_INDEX_OFFLINE},
      {"suspended", IXD_STATE_SUSPENDED, 0, false, DB_ERR_INDEX_OFFLINE},
      {"encrypted without the key", IXD_STATE_ONLINE, 2, true, DB_ERR_INDEX_OFFLINE},
      {"encrypted with the key", IXD_STATE_ONLINE, 2, false, TK_OK},
  };
  TKUINT uiNum = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    m_pDict->setLimitedMode(c.bLimited);
    // Each case uses a new index number, so no case replaces the definition of an earlier one in
    // the shared version.
    IXD *pIxd = makeIndex(m_pDict, uiNum, 0xFFFE, {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0}});
    ASSERT_NE(nullptr, pIxd);
    // State and encryption number are filled in before setIndexItem, so the version receives the
    // finished definition.
    pIxd->ixdFlags |= c.uiState;
    pIxd->lfile.uiEncDefId = c.uiEncDefId;
    ASSERT_EQ(TK_OK, m_pDict->setIndexItem(pIxd));
    // Both pointers are reset for each case, so a value left from the previous index cannot
    // satisfy the checks below.
    LFILE *pLFile = nullptr;
    IXD *pGot = nullptr;
    EXPECT_EQ(c.rcStrict, m_pDict->getIndex(uiNum, &pLFile, &pGot, false));
    // A refusal still fills both outputs. A caller must therefore go by the return code and not by
    // whether the pointer is null.
    EXPECT_EQ(pIxd, pGot);
    EXPECT_EQ(&pIxd->lfile, pLFile);
    EXPECT_EQ(TK_OK, m_pDict->getIndex(uiNum, &pLFile, &pGot, true));
    EXPECT_EQ(pIxd, pGot);
    uiNum++;
  }
  for (TKUINT uiIx : {AMBX_DICT_NAME_INDEX, AMBX_DICT_NUMBER_INDEX}) {
    IXD *pGot = nullptr;
    EXPECT_EQ(TK_OK, m_pDict->getIndex(uiIx, nullptr, &pGot, false));
    EXPECT_EQ(uiIx, pGot->indexNum);
  }
  // A collection that names an encryption definition is returned, and
  // refused while there is no key.
  F_COLLECTION *pColl = nullptr;
  ASSERT_EQ(TK_OK, m_pDict->allocCollection(&pColl));
  pColl->lfInfo.uiLfNum = 40;
  pColl->lfInfo.uiEncDefId = 3;
  ASSERT_EQ(TK_OK, m_pDict->setCollectionItem(pColl));
  m_pDict->setLimitedMode(true);
  F_COLLECTION *pGot = nullptr;
  // The refusal has its own code, unlike an index, which reports DB_ERR_INDEX_OFFLINE when the key
  // is missing. The collection is still handed back.
  EXPECT_EQ(DB_ERR_COLLECTION_ENCRYPTED, m_pDict->getCollection(40, &pGot));
  EXPECT_EQ(pColl, pGot);
  EXPECT_EQ(TK_OK, m_pDict->getCollection(40, &pGot, true));
  m_pDict->setLimitedMode(false);
  EXPECT_EQ(TK_OK, m_pDict->getCollection(40, &pGot));
}

TEST_F(DictTables, ReallocTblAtTheMaxima) {
  // The low end is the number minus the margin, at least 1, and the high end is the number plus
  // the margin, at most the maximum; an existing table never shrinks at either end. Prefix 65479
  // with margin 20 gives 65499, while 65480 gives 65500 and just reaches the maximum. For 50 below
  // a table of 100 to 120, the result is 30 to 120.
  struct Case {
    const char *pszWhat;
    TKUINT uiLow;
    TKUINT uiHigh; // 0: no table
    TKUINT uiNum;
    TKUINT uiMargin;
    TKUINT uiMax;
    TKUINT uiWantLow;
    TKUINT uiWantHigh;
  } cases[] = {
      {"element near the maximum, no table", 0, 0, 0xFFFFFDFE - 5, 200, 0xFFFFFDFE,
       0xFFFFFDFE - 205, 0xFFFFFDFE},
      {"element one margin below the maximum", 0, 0, 0xFFFFFDFE - 200, 200, 0xFFFFFDFE,
       0xFFFFFDFE - 400, 0xFFFFFDFE},
      {"element just below that", 0, 0, 0xFFFFFDFE - 201, 200, 0xFFFFFDFE, 0xFFFFFDFE - 401,
       0xFFFFFDFE - 1},
      {"attribute maximum above a table", 0xFFFFFDFF - 300, 0xFFFFFDFF - 250, 0xFFFFFDFF, 200,
       0xFFFFFDFF, 0xFFFFFDFF - 300, 0xFFFFFDFF},
      {"prefix at 65480", 65400, 65420, 65480, 20, 65500, 65400, 65500},
      {"prefix at 65479", 65400, 65420, 65479, 20, 65500, 65400, 65499},
      {"below the table the highest stays", 100, 120, 50, 20, 65500, 30, 120},
      {"a margin above the number starts at 1", 0, 0, 5, 20, 65500, 1, 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    TKUINT *puiTbl = nullptr;
    TKUINT uiLow = c.uiLow;
    TKUINT uiHigh = c.uiHigh;
    if (uiHigh) {
      // Both bounds are inclusive, hence the + 1; the entry for a number sits at that number minus
      // uiLow.
      ASSERT_EQ(TK_OK, f_calloc((uiHigh - uiLow + 1) * sizeof(TKUINT), &puiTbl));
      for (TKUINT ui = uiLow; ui <= uiHigh; ui++) {
        // Each entry holds its own number, so an entry that moved to the wrong place is noticed.
        puiTbl[ui - uiLow] = ui;
      }
    }
    // The table pointer and both bounds are read and then replaced, so they must always be used
    // together after the call.
    ASSERT_EQ(TK_OK, F_Dict::reallocTbl(c.uiNum, sizeof(TKUINT), reinterpret_cast<void **>(&puiTbl),
                                        &uiLow, &uiHigh, c.uiMargin, c.uiMax));
    EXPECT_EQ(c.uiWantLow, uiLow);
    EXPECT_EQ(c.uiWantHigh, uiHigh);
    // Old entries kept their places; new ones are zero.
    for (TKUINT ui = uiLow; ui <= uiHigh; ui++) {
      const bool bOld = c.uiHigh && ui >= c.uiLow && ui <= c.uiHigh;
      // When the low end drops, old entries have to shift: going from 100 to 30 moves number 100
      // from entry 0 to entry 70. Entries outside the old bounds must read as zero.
      ASSERT_EQ(bOld ? ui : 0u, puiTbl[ui - uiLow]) << ui;
    }
    f_free(&puiTbl);
  }
}

// The extended cache: its size at open and on growth, eviction through
// applied slots, and chain heads kept in a slot only while it holds the
// number.
TEST_F(DictTables, ExtendedCache) {
  ASSERT_EQ(TK_OK, m_pDict->allocElementTable(1, 0x20000 + 50));
  // The size at open is the remainder of the highest number by 0xFFFF plus 1000 spare slots: 52 +
  // 1000 = 1052.
  EXPECT_EQ(50u + 2 + 1000, m_pDict->getExtElementCacheSize()); // 0x20032 mod 0xFFFF = 52
  ASSERT_EQ(TK_OK, m_pDict->allocAttributeTable(1, 0xFFFF * 3 + 64600));
  // Here the remainder is 64600, and 1000 more would make 65600, so the size stops at 0xFFFF,
  // enough for any remainder.
  EXPECT_EQ(0xFFFFu, m_pDict->getExtAttributeCacheSize());

  // Growth: a number whose remainder reaches the slot count.
  const TKUINT uiA = 0x20000 + 10; // remainder 12
  ASSERT_EQ(TK_OK, m_pDict->setExtElementItem(uiA, kActiveText));
  const TKUINT uiSlots = m_pDict->getExtElementCacheSize();
  // The remainder is built from the current slot count, uiSlots + 5, so setting this number must
  // make the cache grow.
  const TKUINT uiB = 0xFFFF * 4 + uiSlots + 5; // remainder above the slot count
  ASSERT_EQ(TK_OK, m_pDict->setExtElementItem(uiB, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE));
  EXPECT_EQ(uiSlots + 5 + 1000, m_pDict->getExtElementCacheSize());
  F_AttrElmInfo info;
  // The slot count has changed, so growth must place the existing entry where a lookup under the
  // new count will find it.
  EXPECT_EQ(TK_OK, m_pDict->getElement(nullptr, uiA, &info));
  EXPECT_EQ(TK_OK, m_pDict->getElement(nullptr, uiB, &info));
  EXPECT_EQ(NUMBER_DATA_TYPE, info.dataType);
  // A number above 0xFFFF with a small remainder does not shrink it.
  ASSERT_EQ(TK_OK, m_pDict->setExtElementItem(0xFFFF * 6 + 3, kActiveText));
  EXPECT_EQ(uiSlots + 5 + 1000, m_pDict->getExtElementCacheSize());

  // Eviction and chain heads.
  const TKUINT uiC = sameSlot(m_pDict, uiA);
  ASSERT_EQ(TK_OK, m_pDict->setExtElementItem(uiC, kActiveText));
  EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, m_pDict->getElement(nullptr, uiA, &info));
  ICD icd = {};
  // A head meant for a number that is not cached must be dropped. Writing it anyway would give uiC
  // the chain of uiA.
  m_pDict->setExtElementFirstIcd(uiA, &icd); // the slot holds uiC: nothing
  ASSERT_EQ(TK_OK, m_pDict->getElement(nullptr, uiC, &info));
  EXPECT_EQ(nullptr, info.firstIcd);
  // The zeroed component on the stack serves only as an address to compare with; its fields are
  // not looked at here.
  m_pDict->setExtElementFirstIcd(uiC, &icd);
  ASSERT_EQ(TK_OK, m_pDict->getElement(nullptr, uiC, &info));
  EXPECT_EQ(&icd, info.firstIcd);

  // A component on an extended number: its chain lives in the chain index
  // and reaches the slot when (and only when) the slot holds the number.
  IXD *pIxd =
      makeIndex(m_pDict, 2, 0xFFFE, {{-1, uiA, ICD_ON_VALUE, 1, 0}, {-1, uiC, ICD_ON_VALUE, 2, 0}});
  ASSERT_NE(nullptr, pIxd);
  // setIndexItem links both components, but only uiC is in the slot at this moment, so only its
  // head can be seen through getElement.
  ASSERT_EQ(TK_OK, m_pDict->setIndexItem(pIxd));
  ASSERT_EQ(TK_OK, m_pDict->getElement(nullptr, uiC, &info));
  EXPECT_EQ(pIxd->icdTree->nextSibling, info.firstIcd);
  ASSERT_EQ(TK_OK, m_pDict->setExtElementItem(uiA, kActiveText)); // uiA back in the slot
  ASSERT_EQ(TK_OK, m_pDict->getElement(nullptr, uiA, &info));
  // The component of uiA was linked while uiA was out of the cache. Its head shows up now because
  // loading the slot fetches it from the chain index.
  EXPECT_EQ(pIxd->icdTree, info.firstIcd);
  m_pDict->unlinkIcds(pIxd->icdTree);
  ASSERT_EQ(TK_OK, m_pDict->getElement(nullptr, uiA, &info));
  EXPECT_EQ(nullptr, info.firstIcd);
}

TEST_F(DictTables, ReferenceChecks) {
  // Element 5 and attribute 7 are in different number spaces, so asking for each number as the
  // other kind must find no reference.
  ASSERT_EQ(TK_OK, m_pDict->setElementItem(5, kActiveText));
  ASSERT_EQ(TK_OK, m_pDict->setAttributeItem(7, kActiveText));
  IXD *pIxd = makeIndex(
      m_pDict, 3, 12, {{-1, 5, ICD_ON_PRESENCE, 1, 0}, {0, 7, ICD_ATTRIBUTE | ICD_ON_VALUE, 2, 0}});
  ASSERT_NE(nullptr, pIxd);
  ASSERT_EQ(TK_OK, m_pDict->setIndexItem(pIxd));
  // The predefined indexes are left out of the count: their own collection and the attribute they
  // index on both come back as unreferenced. Collection 12 counts as in use because index 3 names
  // it, although no collection 12 was ever set.
  struct Case {
    const char *pszWhat;
    RCODE rcGot;
    RCODE rcWant;
  } cases[] = {
      {"element in a component", m_pDict->checkElementReferences(5), DB_ERR_ELEMENT_DELETE_REFUSED},
      {"attribute number as element", m_pDict->checkElementReferences(7), TK_OK},
      {"attribute in a component", m_pDict->checkAttributeReferences(7),
       DB_ERR_ATTRIBUTE_DELETE_REFUSED},
      {"element number as attribute", m_pDict->checkAttributeReferences(5), TK_OK},
      {"indexed collection", m_pDict->checkCollectionReferences(12), DB_ERR_COLLECTION_IN_USE},
      {"collection of the predefined indexes only",
       m_pDict->checkCollectionReferences(AMBX_DICT_COLLECTION), TK_OK},
      {"attribute of the predefined indexes only",
       m_pDict->checkAttributeReferences(ATTR_DICT_NUMBER_TAG), TK_OK},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rcWant, c.rcGot) << c.pszWhat;
  }
}

TEST_F(DictTables, IterationOrders) {
  // 9 is set before 3, so the expected order can only come from sorting by number, not from
  // insertion.
  for (TKUINT uiNum : {9u, 3u}) {
    IXD *pIxd = makeIndex(m_pDict, uiNum, 0xFFFE, {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0}});
    ASSERT_NE(nullptr, pIxd);
    ASSERT_EQ(TK_OK, m_pDict->setIndexItem(pIxd));
  }
  for (bool bPredefined : {true, false}) {
    std::vector<TKUINT> order;
    // The search returns the next index above the number given, so 0, which is no valid index,
    // starts at the first one.
    for (IXD *p = m_pDict->getNextIndex(0, bPredefined); p;
         p = m_pDict->getNextIndex(p->indexNum, bPredefined)) {
      order.push_back(p->indexNum);
    }
    const std::vector<TKUINT> want =
        bPredefined ? std::vector<TKUINT>{3, 9, 0xFFFE, 0xFFFF} : std::vector<TKUINT>{3, 9};
    EXPECT_EQ(want, order);
  }
  // Attributes: the dense ones in number order, never a reserved one.
  for (TKUINT uiNum : {40u, 4u, 17u}) {
    ASSERT_EQ(TK_OK, m_pDict->setAttributeItem(uiNum, kActiveText));
  }
  std::vector<TKUINT> attrs;
  TKUINT uiNum = 0;
  F_AttrElmInfo info;
  RCODE rc;
  // uiNum is both the starting point and the result: each call moves it to the next defined
  // attribute, and TK_ERR_EOF ends the walk.
  while ((rc = m_pDict->getNextAttribute(nullptr, &uiNum, &info)) == TK_OK) {
    attrs.push_back(uiNum);
  }
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_EQ((std::vector<TKUINT>{4, 17, 40}), attrs);
  // Starting at 0xFFFFFE00 must end at once, even though 0xFFFFFE02 above it is a defined reserved
  // element.
  uiNum = 0xFFFFFE00;
  EXPECT_EQ(TK_ERR_EOF, m_pDict->getNextElement(nullptr, &uiNum, &info));
}

TEST_F(DictTables, PrefixAndEncDefNames) {
  F_PREFIX *pPrefix = nullptr;
  ASSERT_EQ(TK_OK, m_pDict->getPool()->poolCalloc(sizeof(F_PREFIX), &pPrefix));
  pPrefix->uiPrefixNum = 4;
  ASSERT_EQ(TK_OK, m_pDict->poolName(U16("pfx"), &pPrefix->puzPrefixName));
  ASSERT_EQ(TK_OK, m_pDict->setPrefixItem(pPrefix));
  F_ENCDEF *pEncDef = nullptr;
  ASSERT_EQ(TK_OK, m_pDict->getPool()->poolCalloc(sizeof(F_ENCDEF), &pEncDef));
  pEncDef->uiEncDefNum = 2;
  // The second character, 0xE9, fits the 16-bit form but cannot be written by the 8-bit one, which
  // stops after one character.
  ASSERT_EQ(TK_OK, m_pDict->poolName(U16({'k', 0xE9}), &pEncDef->puzEncDefName));
  ASSERT_EQ(TK_OK, m_pDict->setEncDefItem(pEncDef));
  // Sizes are in bytes and include the terminator, lengths are in characters without it. In 16
  // bits "pfx" needs 3 * 2 + 2 = 8 bytes; with 7 there is room for three whole units, so two
  // characters and the terminator fit and the length is 2.
  struct Case {
    const char *pszWhat;
    bool bPrefix;
    bool bWide;
    TKUINT uiSize;
    RCODE rc;
    TKUINT uiLen;
  } cases[] = {
      {"prefix, no buffer", true, false, 0, TK_OK, 3},
      {"prefix, 8-bit, fits", true, false, 4, TK_OK, 3},
      {"prefix, 8-bit, one short", true, false, 3, TK_ERR_BUFFER_OVERFLOW, 2},
      {"prefix, 8-bit, no room", true, false, 0, TK_ERR_BUFFER_OVERFLOW, 0},
      {"prefix, 16-bit, fits", true, true, 8, TK_OK, 3},
      {"prefix, 16-bit, 7 bytes", true, true, 7, TK_ERR_BUFFER_OVERFLOW, 2},
      {"encdef, 16-bit", false, true, 6, TK_OK, 2},
      {"encdef, 8-bit stops at 0xE9", false, false, 6, TK_ERR_BAD_CHAR, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // The 16-bit calls write character units into this byte array, so it needs more than byte
    // alignment.
    alignas(8) TKBYTE buf[16];
    memset(buf, 0xAA, sizeof(buf));
    // Size 0 occurs twice with different meanings: with no buffer the call only reports the
    // length, while with a buffer it is an overflow. The expected code tells the two rows apart.
    void *pvBuf = (c.uiSize || c.rc != TK_OK) ? buf : nullptr;
    TKUINT uiLen = 99;
    EXPECT_EQ(c.rc, c.bPrefix ? m_pDict->getPrefix(c.bWide, 4, pvBuf, c.uiSize, &uiLen)
                              : m_pDict->getEncDef(c.bWide, 2, pvBuf, c.uiSize, &uiLen));
    EXPECT_EQ(c.uiLen, uiLen);
    // The fill pattern must survive from uiSize on, so a terminator written one byte too far would
    // be caught.
    for (TKUINT ui = c.uiSize; ui < sizeof(buf); ui++) {
      ASSERT_EQ(0xAA, buf[ui]);
    }
  }
  TKUINT uiLen = 5;
  EXPECT_EQ(DB_ERR_BAD_PREFIX, m_pDict->getPrefix(false, 5, nullptr, 0, &uiLen));
  // An unknown number also resets the length, which starts at 5 to make that visible.
  EXPECT_EQ(0u, uiLen);
}

// The predefined indexes component for component.
TEST_F(DictTables, PredefinedIndexes) {
  // uiKey and uiData are the component's places in the key and data lists, counted from 1, with 0
  // for not in that list.
  struct Icd {
    TKUINT uiPos;
    TKUINT uiDictNum;
    TKUINT uiFlags;
    TKUINT uiKey;
    TKUINT uiData;
    bool bChild;
  };
  struct Ix {
    IXD *pIxd;
    TKUINT uiNum;
    std::vector<Icd> icds;
    TKUINT uiKeys;
    TKUINT uiData;
  } indexes[] = {
      {m_pDict->getNameIndex(),
       AMBX_DICT_NAME_INDEX,
       {{0, 0xFFFFFDFF, 0x240, 1, 0, false},
        {1, 0xFFFFFE03, 0x310 + TEXT_DATA_TYPE, 2, 0, true},
        {2, 0xFFFFFE04, 0x110 + TEXT_DATA_TYPE, 3, 0, true},
        {3, 0xFFFFFE00, 0x110 + NUMBER_DATA_TYPE, 0, 1, true}},
       3,
       1},
      {m_pDict->getNumberIndex(),
       AMBX_DICT_NUMBER_INDEX,
       {{0, 0xFFFFFDFF, 0x240, 1, 0, false}, {1, 0xFFFFFE00, 0x310 + NUMBER_DATA_TYPE, 2, 0, true}},
       2,
       0},
  };
  for (const Ix &ix : indexes) {
    SCOPED_TRACE(ix.uiNum);
    IXD *pIxd = ix.pIxd;
    ASSERT_NE(nullptr, pIxd);
    EXPECT_EQ(ix.uiNum, pIxd->indexNum);
    EXPECT_EQ(AMBX_DICT_COLLECTION, pIxd->collectionNum);
    EXPECT_EQ(ix.icds.size(), pIxd->icdCount);
    EXPECT_EQ(ix.uiKeys, pIxd->keyIcdCount);
    EXPECT_EQ(ix.uiData, pIxd->dataIcdCount);
    EXPECT_EQ(0u, pIxd->contextIcdCount);
    EXPECT_EQ(IXD_LEAF_BRANCHING, pIxd->ixdFlags);
    EXPECT_EQ(7u, pIxd->language);
    EXPECT_EQ(~static_cast<TKUINT64>(0), pIxd->lastDocIndexed);
    EXPECT_EQ(ix.uiNum, pIxd->lfile.uiLfNum);
    EXPECT_EQ(AMB_LF_INDEX, pIxd->lfile.eLfType);
    EXPECT_EQ(0u, pIxd->lfile.ui32BlkAddress);
    std::vector<ICD *> walk;
    // nextIcdInTree visits a parent before its children, so step i of the walk is expected to be
    // position i, and walk[0] is the root the other components hang from.
    for (ICD *p = pIxd->icdTree; p; p = F_Dict::nextIcdInTree(p)) {
      walk.push_back(p);
    }
    ASSERT_EQ(ix.icds.size(), walk.size());
    for (size_t i = 0; i < walk.size(); i++) {
      const Icd &want = ix.icds[i];
      ICD *p = walk[i];
      EXPECT_EQ(want.uiPos, p->position);
      EXPECT_EQ(want.uiDictNum, p->dictNum);
      EXPECT_EQ(want.uiFlags, p->icdFlags);
      EXPECT_EQ(want.uiKey, p->keyComponent);
      EXPECT_EQ(want.uiData, p->dataComponent);
      EXPECT_EQ(want.bChild ? walk[0] : nullptr, p->parent);
      EXPECT_EQ(pIxd, p->ixd);
    }
    // Key list in key order, data list in data order.
    TKUINT uiKey = 1;
    for (ICD *p = pIxd->firstKeyIcd; p; p = p->nextKeyOrContext) {
      EXPECT_EQ(uiKey++, p->keyComponent);
    }
    // The counter ends one past the last key component, 4 for the name index with its three keys.
    // This catches a list that ends too early, which the loop alone would not.
    EXPECT_EQ(ix.uiKeys + 1, uiKey);
  }
  // Every component is in the chain of its number.
  using Chain = std::vector<std::pair<TKUINT, TKUINT>>;
  F_AttrElmInfo info;
  // Both roots carry the same flags, so they fall into one group with the newest first: the number
  // index, 0xFFFE, was linked after the name index.
  EXPECT_EQ((Chain{{0xFFFE, 0}, {0xFFFF, 0}}), chainOf(m_pDict->getRootIcdList()));
  ASSERT_EQ(TK_OK, m_pDict->getAttribute(nullptr, 0xFFFFFE03, &info));
  EXPECT_EQ((Chain{{0xFFFF, 1}}), chainOf(info.firstIcd));
  ASSERT_EQ(TK_OK, m_pDict->getAttribute(nullptr, 0xFFFFFE04, &info));
  EXPECT_EQ((Chain{{0xFFFF, 2}}), chainOf(info.firstIcd));
  ASSERT_EQ(TK_OK, m_pDict->getAttribute(nullptr, 0xFFFFFE00, &info));
  EXPECT_EQ((Chain{{0xFFFE, 1}, {0xFFFF, 3}}), chainOf(info.firstIcd));
  // The three collections, with empty logical files.
  for (F_COLLECTION *p : {m_pDict->getDictCollection(), m_pDict->getDataCollection(),
                          m_pDict->getMaintCollection()}) {
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(AMB_LF_COLLECTION, p->lfInfo.eLfType);
    EXPECT_EQ(0u, p->lfInfo.ui32BlkAddress);
    EXPECT_EQ(0u, p->lfInfo.ui32RootBlkAddr);
  }
  // These numbers overlap with the predefined indexes, which use 0xFFFF and 0xFFFE as well, so a
  // logical file number needs its eLfType to be unambiguous.
  EXPECT_EQ(0xFFFFu, m_pDict->getDictCollection()->lfInfo.uiLfNum);
  EXPECT_EQ(0xFFFEu, m_pDict->getDataCollection()->lfInfo.uiLfNum);
  EXPECT_EQ(0xFFFDu, m_pDict->getMaintCollection()->lfInfo.uiLfNum);
}

// What storage opens an index's tree with: counts for the "abspos" option,
// data for data components.
TEST_F(DictTables, TreeFlagsOfAnIndexDefinition) {
  IXD *pPlain = makeIndex(m_pDict, 20, 7, {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0}});
  IXD *pAbsData = makeIndex(m_pDict, 21, 7,
                            {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0},
                             {0, 0xFFFFFE00, ICD_ATTRIBUTE | ICD_ON_VALUE, 0, 1}});
  ASSERT_NE(nullptr, pPlain);
  ASSERT_NE(nullptr, pAbsData);
  pAbsData->ixdFlags |= IXD_OPT_ABSPOS;
  IXD *pAbs = makeIndex(m_pDict, 22, 7, {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0}});
  ASSERT_NE(nullptr, pAbs);
  // The extra IXD_LEAF_BRANCHING shows that other flags next to IXD_OPT_ABSPOS change neither
  // result.
  pAbs->ixdFlags |= IXD_OPT_ABSPOS | IXD_LEAF_BRANCHING;
  for (IXD *pIxd : {pPlain, pAbsData, pAbs}) {
    ASSERT_EQ(TK_OK, m_pDict->setIndexItem(pIxd));
  }
  const struct {
    IXD *pIxd;
    bool bCounts;
    bool bData;
  } cases[] = {{m_pDict->getNameIndex(), false, true},
               {m_pDict->getNumberIndex(), false, false},
               {pPlain, false, false},
               {pAbsData, true, true},
               {pAbs, true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pIxd->indexNum);
    // Both outputs start as the opposite of what is expected, so a flag that was left unwritten
    // fails the check.
    bool bCounts = !c.bCounts;
    bool bData = !c.bData;
    ixdTreeFlags(c.pIxd, &bCounts, &bData);
    EXPECT_EQ(c.bCounts, bCounts);
    EXPECT_EQ(c.bData, bData);
    // Storage opens the tree with what the directory of logical files says.
    AMB_LFILE_ENTRY entry;
    // The directory finds an index through the version, so the three test indexes had to be set
    // there first.
    ASSERT_EQ(TK_OK, ambGetUpperLayers()->lfileDirectory()->lookup(m_pDict, true, c.pIxd->indexNum,
                                                                   &entry));
    EXPECT_EQ(c.pIxd, entry.pIxd);
    EXPECT_EQ(c.bCounts, entry.bCounts);
    EXPECT_EQ(c.bData, entry.bData);
    EXPECT_EQ(c.pIxd->keyIcdCount, entry.uiKeyComponents);
  }
}

// ---------------------------------------------------------------------------
// Deep copy
// ---------------------------------------------------------------------------

// The chains of one version as sets of (index, position) per number.
using ChainSets = std::map<std::pair<int, TKUINT>, std::set<std::pair<TKUINT, TKUINT>>>;
ChainSets chainSets(F_Dict *pDict, const std::vector<TKUINT> &elements,
                    const std::vector<TKUINT> &attributes) {
  ChainSets sets;
  auto add = [&](int iKind, TKUINT uiNum, ICD *pFirst) {
    // A number with an empty chain gets no entry at all, and neither does an undefined one.
    for (ICD *p = pFirst; p; p = p->nextInChain) {
      sets[{iKind, uiNum}].insert({p->indexNum, p->position});
    }
  };
  add(0, ELM_ROOT_TAG, pDict->getRootIcdList());
  F_AttrElmInfo info;
  for (TKUINT uiNum : elements) {
    if (pDict->getElement(nullptr, uiNum, &info) == TK_OK) {
      add(1, uiNum, info.firstIcd);
    }
  }
  for (TKUINT uiNum : attributes) {
    if (pDict->getAttribute(nullptr, uiNum, &info) == TK_OK) {
      add(2, uiNum, info.firstIcd);
    }
  }
  return sets;
}

// Every component reachable from a version: its indexes' trees.
std::set<ICD *> componentsOf(F_Dict *pDict) {
  std::set<ICD *> all;
  for (IXD *pIxd = pDict->getNextIndex(0, true); pIxd;
       pIxd = pDict->getNextIndex(pIxd->indexNum, true)) {
    for (ICD *p = pIxd->icdTree; p; p = F_Dict::nextIcdInTree(p)) {
      all.insert(p);
    }
  }
  return all;
}

TEST_F(DictClone, CopyIsIndependent) {
  F_Dict *pSrc = m_pDict;
  // The numbers cover the three ways of storing a definition: dense table, extended cache and
  // reserved range. Element 8 is defined but belongs to no index.
  const std::vector<TKUINT> elements = {2, 3, 8, 0x20001, 0xFFFFFE00};
  const std::vector<TKUINT> attributes = {4, 6, 0x30002, 0xFFFFFE00, 0xFFFFFE03, 0xFFFFFE04};
  for (TKUINT uiNum : {2u, 3u, 8u, 0x20001u}) {
    ASSERT_EQ(TK_OK, pSrc->setElementItem(uiNum, kActiveText));
  }
  for (TKUINT uiNum : {4u, 6u, 0x30002u}) {
    ASSERT_EQ(TK_OK, pSrc->setAttributeItem(uiNum, kActiveText));
  }
  // The tree has two roots and a grandchild, so a copy has to get child, sibling and parent links
  // right. Attribute 4 is in both the key and the data list, and element 3 occurs twice here and
  // once more in index 6, which makes one chain span two indexes.
  IXD *pIx5 = makeIndex(pSrc, 5, 0xFFFE,
                        {{-1, 2, ICD_ON_PRESENCE, 0, 0},
                         {0, 3, ICD_ON_VALUE | ICD_KEY_NEEDED | ICD_REQUIRED, 1, 0},
                         {0, 4, ICD_ATTRIBUTE | ICD_ON_VALUE, 2, 1},
                         {1, 0x20001, ICD_ON_VALUE, 0, 2},
                         {-1, 3, ICD_ON_VALUE, 3, 0}});
  IXD *pIx6 = makeIndex(pSrc, 6, 7,
                        {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0},
                         {0, 0x30002, ICD_ATTRIBUTE | ICD_ON_VALUE, 2, 0},
                         {0, 3, ICD_ON_VALUE, 0, 1}});
  ASSERT_NE(nullptr, pIx5);
  ASSERT_NE(nullptr, pIx6);
  ASSERT_EQ(TK_OK, pSrc->setIndexItem(pIx5));
  ASSERT_EQ(TK_OK, pSrc->setIndexItem(pIx6));
  F_COLLECTION *pColl = nullptr;
  ASSERT_EQ(TK_OK, pSrc->allocCollection(&pColl));
  pColl->lfInfo.uiLfNum = 7;
  pColl->ui64NextNodeId = 44;
  ASSERT_EQ(TK_OK, pSrc->setCollectionItem(pColl));
  ASSERT_EQ(TK_OK, pSrc->getNameTable()->addTag(ELM_ELEMENT_TAG, U16("e2"), nullptr, 2,
                                                TEXT_DATA_TYPE, nullptr, true));
  // Both snapshots are taken before the copy is made, so the final comparison also notices damage
  // done by the copying itself.
  const ChainSets srcChains = chainSets(pSrc, elements, attributes);
  const std::set<ICD *> srcIcds = componentsOf(pSrc);

  F_Dict *pCopy = f_new F_Dict;
  ASSERT_NE(nullptr, pCopy);
  ASSERT_EQ(TK_OK, pCopy->cloneDict(pSrc));

  // Each chain of the copy holds the copies of exactly the source chain's
  // components, and no component of the source.
  EXPECT_EQ(srcChains, chainSets(pCopy, elements, attributes));
  const std::set<ICD *> copyIcds = componentsOf(pCopy);
  EXPECT_EQ(srcIcds.size(), copyIcds.size());
  for (ICD *p : copyIcds) {
    EXPECT_EQ(0u, srcIcds.count(p));
    // Searching from one below the number returns the copy's own index with that number, so a back
    // pointer still leading to the source's index fails.
    EXPECT_EQ(pCopy->getNextIndex(p->indexNum - 1, true), p->ixd);
  }
  // The trees have the same shape and the lists the same order.
  for (TKUINT uiIx : {TKUINT(5), TKUINT(6), AMBX_DICT_NAME_INDEX, AMBX_DICT_NUMBER_INDEX}) {
    IXD *pA = nullptr;
    IXD *pB = nullptr;
    ASSERT_EQ(TK_OK, pSrc->getIndex(uiIx, nullptr, &pA, true));
    ASSERT_EQ(TK_OK, pCopy->getIndex(uiIx, nullptr, &pB, true));
    EXPECT_NE(pA, pB);
    // The loop runs while either side has components left, and the ASSERT then fails if one tree
    // is shorter, before a null pointer is followed.
    for (ICD *pa = pA->icdTree, *pb = pB->icdTree; pa || pb;
         pa = F_Dict::nextIcdInTree(pa), pb = F_Dict::nextIcdInTree(pb)) {
      ASSERT_TRUE(pa && pb);
      EXPECT_EQ(pa->position, pb->position);
      EXPECT_EQ(pa->dictNum, pb->dictNum);
      EXPECT_EQ(pa->parent ? pa->parent->position : 99, pb->parent ? pb->parent->position : 99);
    }
    for (ICD *pa = pA->firstKeyIcd, *pb = pB->firstKeyIcd; pa || pb;
         pa = pa->nextKeyOrContext, pb = pb->nextKeyOrContext) {
      ASSERT_TRUE(pa && pb);
      EXPECT_EQ(pa->position, pb->position);
    }
    for (ICD *pa = pA->firstDataIcd, *pb = pB->firstDataIcd; pa || pb;
         pa = pa->nextData, pb = pb->nextData) {
      ASSERT_TRUE(pa && pb);
      EXPECT_EQ(pa->position, pb->position);
    }
  }
  F_COLLECTION *pCopyColl = nullptr;
  ASSERT_EQ(TK_OK, pCopy->getCollection(7, &pCopyColl));
  EXPECT_NE(pColl, pCopyColl);
  EXPECT_EQ(44u, pCopyColl->ui64NextNodeId);

  // Change the copy: the source does not see it.
  ASSERT_EQ(TK_OK, pCopy->setElementItem(11, kActiveText));
  // Element 2 already has a chain from index 5, so linking here changes an existing chain in the
  // copy. With shared chain data, the source would show index 8 too.
  IXD *pIx8 = makeIndex(pCopy, 8, 9, {{-1, 11, ICD_ON_VALUE, 1, 0}, {-1, 2, ICD_ON_VALUE, 2, 0}});
  ASSERT_NE(nullptr, pIx8);
  ASSERT_EQ(TK_OK, pCopy->setIndexItem(pIx8));
  F_COLLECTION *pNewColl = nullptr;
  ASSERT_EQ(TK_OK, pCopy->allocCollection(&pNewColl));
  pNewColl->lfInfo.uiLfNum = 9;
  ASSERT_EQ(TK_OK, pCopy->setCollectionItem(pNewColl));
  pCopyColl->ui64NextNodeId = 45;
  ASSERT_EQ(TK_OK, pCopy->getNameTable()->addTag(ELM_ELEMENT_TAG, U16("e11"), nullptr, 11,
                                                 TEXT_DATA_TYPE, nullptr, true));

  F_AttrElmInfo info;
  EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pSrc->getElement(nullptr, 11, &info));
  EXPECT_EQ(DB_ERR_BAD_INDEX, pSrc->getIndex(8, nullptr, nullptr, true));
  F_COLLECTION *pGot = nullptr;
  EXPECT_EQ(DB_ERR_BAD_COLLECTION, pSrc->getCollection(9, &pGot));
  EXPECT_EQ(44u, pColl->ui64NextNodeId);
  EXPECT_EQ(nullptr, pSrc->getNameTable()->findTagByTypeAndNum(ELM_ELEMENT_TAG, 11));
  // Comparing with the snapshots shows that neither the chains nor the set of components in the
  // source moved while the copy was changed.
  EXPECT_EQ(srcChains, chainSets(pSrc, elements, attributes));
  EXPECT_EQ(srcIcds, componentsOf(pSrc));
  pCopy->Release();
}

// A copy that runs out of memory part-way is released whole by its caller.
TEST_F(DictClone, FailedCopyIsReleasedWhole) {
  // An extended number that is used by an index makes the copy handle the extended cache and the
  // chain index as well as the plain tables.
  ASSERT_EQ(TK_OK, m_pDict->setElementItem(0x20001, kActiveText));
  IXD *pIxd = makeIndex(m_pDict, 5, 0xFFFE, {{-1, 0x20001, ICD_ON_VALUE, 1, 0}});
  ASSERT_NE(nullptr, pIxd);
  ASSERT_EQ(TK_OK, m_pDict->setIndexItem(pIxd));
  const TKUINT uiLive = F_Dict::liveVersions();
  RCODE rc = TK_ERR_MEM;
  TKUINT64 uiFailAt = 1;
  // Each round lets a later allocation fail, until the copy gets through without reaching the
  // failing one. The limit of 500 stops the loop if that never happens.
  for (; rc != TK_OK && uiFailAt < 500; uiFailAt++) {
    F_Dict *pCopy = f_new F_Dict;
    ASSERT_NE(nullptr, pCopy);
    // Set only after the object itself has been created, so the failure falls inside cloneDict.
    f_allocFailureSet(uiFailAt, false);
    rc = pCopy->cloneDict(m_pDict);
    f_allocFailureClear();
    EXPECT_TRUE(rc == TK_OK || rc == TK_ERR_MEM || rc == TK_ERR_MUTEX_CREATE) << std::hex << rc;
    pCopy->Release();
    // The count must return to its starting value after each round, whether the copy failed early,
    // late or not at all.
    EXPECT_EQ(uiLive, F_Dict::liveVersions());
  }
  EXPECT_EQ(TK_OK, rc);
  // The counter moves on once more after the successful round, so more than 3 means that at least
  // the first two allocations were made to fail.
  EXPECT_GT(uiFailAt, 3u);
}

} // namespace
