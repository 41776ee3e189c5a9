// The name table: order, the two sort arrays against a reference map,
// duplicates, ambiguity, the entry limit, copy-out buffers, clones and
// 8-bit names; and the reserved name tables.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/dom/nametable.h"
#include "support/dict_support.h"
#include "support/storage_env.h"

using dict_test::toU16;
using dict_test::U16;

namespace {

// Gives each test an empty table of its own, held by one reference that TearDown gives back.
class DictNameTable : public storage_test::ToolkitTest {
protected:
  // A failed assertion here skips the test body but not TearDown, which is why TearDown checks the
  // pointer before releasing it.
  void SetUp() override { ASSERT_NE(nullptr, m_pTable = f_new F_NameTable); }
  void TearDown() override {
    if (m_pTable) {
      m_pTable->Release();
    }
  }
  F_NameTable *m_pTable = nullptr;
};

// The tests of the reserved names open a dictionary themselves and use the name table inside it,
// so no table is made here.
class DictReserved : public storage_test::ToolkitTest {};

// Reduces a comparison result to -1, 0 or 1, so that the tests depend on its sign and not on its
// size.
int sign(TKINT i) {
  return i < 0 ? -1 : (i > 0 ? 1 : 0);
}

// ---- The reference order, written from the rule: at the first differing
// unit the lower-case values decide, then the upper-case unit; a name that
// ends first sorts first. ----
struct UnitKey {
  // The fields are compared in the order they stand in. 'A' becomes {0x61, 0, 0x41} and 'a'
  // becomes {0x61, 1, 0x61}: equal in the first field, so the second puts 'A' first, while both
  // come before 'b' with 0x62.
  TKUINT16 uzLower;
  int iNotUpper; // 0 for the upper-case form
  // Matters only if two different capitals share one lower-case value; without it they would count
  // as equal.
  TKUINT16 uz;
  bool operator<(const UnitKey &o) const {
    return std::tie(uzLower, iNotUpper, uz) < std::tie(o.uzLower, o.iNotUpper, o.uz);
  }
};
// Makes one key for each UTF-16 unit. A unit without a lower-case form, such as a digit, is its
// own lower-case value and so gets iNotUpper 1.
std::vector<UnitKey> keyOf(const std::u16string &s) {
  std::vector<UnitKey> keys;
  for (char16_t c : s) {
    const TKUINT16 uz = static_cast<TKUINT16>(c);
    const TKUINT16 uzLower = f_uniToLower(uz);
    keys.push_back({uzLower, uz == uzLower ? 1 : 0, uz});
  }
  return keys;
}
// Compares unit by unit, each with its complete key, so a case difference early in the name
// outweighs a letter difference later. "Ab" sorts before "aa" because 'A' and 'a' already differ
// in the first place.
struct NameLess {
  bool operator()(const std::u16string &a, const std::u16string &b) const {
    const std::vector<UnitKey> ka = keyOf(a);
    const std::vector<UnitKey> kb = keyOf(b);
    return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
  }
};
// (type, name, namespace) with the namespace only for elements and
// attributes; an empty namespace is none.
struct EntryLess {
  // Orders by type first, then by name, then by namespace. It serves as the ordering of the
  // reference map, so two entries that compare equal here are one entry there.
  bool operator()(const std::tuple<TKUINT, std::u16string, std::u16string> &a,
                  const std::tuple<TKUINT, std::u16string, std::u16string> &b) const {
    if (std::get<0>(a) != std::get<0>(b)) {
      return std::get<0>(a) < std::get<0>(b);
    }
    NameLess less;
    // Neither name being less than the other means they are equal, and only then does the
    // namespace decide.
    if (less(std::get<1>(a), std::get<1>(b)) || less(std::get<1>(b), std::get<1>(a))) {
      return less(std::get<1>(a), std::get<1>(b));
    }
    // Namespaces follow the same order as names: "urn:x" comes before "urn:Y", although the plain
    // code of 'Y' (0x59) is below that of 'x' (0x78).
    return less(std::get<2>(a), std::get<2>(b));
  }
};

// Checks tagNameCompare against results written by hand, and the reference order against the same
// results, so that later tests can use the reference for names nobody has sorted by hand.
TEST_F(DictNameTable, NameOrder) {
  // The small and the capital e with acute accent. Both have the lower-case value 0xE9, which puts
  // them after the plain 'e' (0x65).
  const TKUINT16 eAcute = 0xE9;
  const TKUINT16 EAcute = 0xC9;
  struct Case {
    const char *pszWhat;
    U16 a;
    U16 b;
    int iSign;
  } cases[] = {
      {"upper-case before lower at the first difference", "Ab", "aa", -1},
      {"exact case decides equal letters", "Ab", "ab", -1},
      {"lower after upper", "aB", "Ab", 1},
      {"letter before letter", "B", "a", 1},
      {"prefix first", "ab", "abc", -1},
      {"equal", "abc", "abc", 0},
      {"empty before any", "", "a", -1},
      {"accented letters by lower-case value", {'e'}, {eAcute}, -1},
      {"accented capital before its small letter", {EAcute}, {eAcute}, -1},
      {"only the first difference", "aZ", "Ba", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    EXPECT_EQ(c.iSign, sign(F_NameTable::tagNameCompare(c.a, nullptr, c.b)));
    // Swapping the names must turn the sign around; a sort or a binary search would go wrong with
    // a comparison that does not.
    EXPECT_EQ(-c.iSign, sign(F_NameTable::tagNameCompare(c.b, nullptr, c.a)));
    EXPECT_EQ(c.iSign < 0, NameLess()(c.a.str(), c.b.str()));
  }
  // Null names equal empty ones and sort first.
  EXPECT_EQ(0, F_NameTable::tagNameCompare(nullptr, nullptr, nullptr));
  EXPECT_EQ(0, F_NameTable::tagNameCompare(nullptr, nullptr, U16("")));
  // The first argument is the wide name, the second its 8-bit alternative and the third the name
  // compared with. With both of the first two null, the left side is empty.
  EXPECT_EQ(-1, sign(F_NameTable::tagNameCompare(nullptr, nullptr, U16("a"))));
  EXPECT_EQ(1, sign(F_NameTable::tagNameCompare(U16("a"), nullptr, nullptr)));
  // An 8-bit name compares as the text it spells.
  EXPECT_EQ(0, F_NameTable::tagNameCompare(nullptr, "Ab", U16("Ab")));
  // The 8-bit path has to use the same case rule: 'A' against 'a' decides before the second
  // letters are looked at.
  EXPECT_EQ(-1, sign(F_NameTable::tagNameCompare(nullptr, "Ab", U16("aa"))));
}

// Three ways to fill a table (inserting in random order with the duplicate
// check, inserting in sorted order, appending and sorting once) give the
// same two orders as a reference map.
TEST_F(DictNameTable, BothOrdersMatchAReferenceMap) {
  // Few letters, most of them in both cases, give many names that differ in case alone, which is
  // where the order is easiest to get wrong.
  const std::vector<TKUINT16> alphabet = {'a', 'A', 'b', 'B', 0xE9, 0xC9, 'z'};
  const std::vector<U16> namespaces = {U16(""), U16("urn:x"), U16("urn:Y")};
  const TKUINT types[] = {ELM_ELEMENT_TAG, ELM_ATTRIBUTE_TAG, ELM_INDEX_TAG, ELM_COLLECTION_TAG};
  // The fixed seed makes the generator deliver the same numbers in each run, so a failure can be
  // repeated.
  std::mt19937 rng(33);
  using Key = std::tuple<TKUINT, std::u16string, std::u16string>;
  // byName gives the expected name order and the number of each entry. byNum holds the same
  // entries by type and number, for the expected number order.
  std::map<Key, TKUINT, EntryLess> byName;
  std::map<std::pair<TKUINT, TKUINT>, Key> byNum;
  TKUINT uiNext = 1;
  while (byName.size() < 600) {
    const TKUINT uiType = types[rng() % 4];
    std::u16string name;
    for (size_t n = 1 + rng() % 4; n; n--) {
      name.push_back(static_cast<char16_t>(alphabet[rng() % alphabet.size()]));
    }
    std::u16string ns;
    // The other types keep the empty namespace. Theirs is not compared, so two of their entries
    // differing in it alone would be duplicates to the table but not to the map.
    if (uiType == ELM_ELEMENT_TAG || uiType == ELM_ATTRIBUTE_TAG) {
      ns = namespaces[rng() % namespaces.size()].str();
    }
    const Key key{uiType, name, ns};
    // Short names repeat often. A repeat is skipped before a number is taken, so the loop runs
    // until 600 different entries exist.
    if (byName.count(key)) {
      continue;
    }
    // Spreads the numbers so that number order differs from the order of creation: the 144th entry
    // gets 1008 and the 145th gets 6. As 1009 is prime and uiNext stays below it, no number
    // repeats and none is 0, which the table would refuse.
    const TKUINT uiNum = uiNext++ * 7 % 1009;
    byName[key] = uiNum;
    byNum[{uiType, uiNum}] = key;
  }
  std::vector<Key> randomOrder;
  for (const auto &kv : byName) {
    randomOrder.push_back(kv.first);
  }
  // Copied before the shuffle, while the keys still stand in the map's order.
  std::vector<Key> sortedOrder = randomOrder;
  std::shuffle(randomOrder.begin(), randomOrder.end(), rng);

  // The table takes zero-terminated names. The added 0 also means that an empty string yields a
  // valid pointer to an empty name and not a null one.
  auto u16z = [](const std::u16string &s) {
    std::vector<TKUINT16> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };
  // One way of filling the table. bCheck is passed as addTag's duplicate check, and it also
  // decides whether the table is expected to be sorted afterwards.
  struct Mode {
    const char *pszWhat;
    const std::vector<Key> *pOrder;
    bool bCheck;
  } modes[] = {{"random inserts", &randomOrder, true},
               {"sorted inserts", &sortedOrder, true},
               {"appended, then sorted", &randomOrder, false}};
  for (const Mode &mode : modes) {
    SCOPED_TRACE(mode.pszWhat);
    // A fresh table for each mode, so that no mode finds entries of the one before it.
    F_NameTable *pTable = f_new F_NameTable;
    ASSERT_NE(nullptr, pTable);
    for (const Key &key : *mode.pOrder) {
      const std::vector<TKUINT16> name = u16z(std::get<1>(key));
      const std::vector<TKUINT16> ns = u16z(std::get<2>(key));
      ASSERT_EQ(TK_OK, pTable->addTag(std::get<0>(key), name.data(), nullptr, byName[key],
                                      TEXT_DATA_TYPE, ns.data(), mode.bCheck));
    }
    // With the check, each insert keeps the table sorted. Without it, entries are just appended
    // and the table is still unsorted here; no sort is called for, so the ordered reading below
    // has to bring it about.
    EXPECT_EQ(mode.bCheck, pTable->isSorted());
    for (TKUINT uiType : types) {
      std::vector<Key> got;
      // The position belongs to the caller: 0 starts the walk, and each call moves it on.
      TKUINT uiPos = 0;
      // Names have at most 4 units and namespaces 5, so both buffers have room to spare and
      // nothing is cut.
      TKUINT16 uzName[16];
      TKUINT16 uzNs[16];
      for (;;) {
        // Sizes go in as bytes and come back as characters, so they must be set again in each
        // round. Left alone, a 3-character name would offer a 3-byte buffer to the next call.
        TKUINT uiNameSize = sizeof(uzName);
        TKUINT uiNsSize = sizeof(uzNs);
        TKUINT uiNum = 0;
        // Index and collection entries bring no namespace, and the buffer may then stay untouched.
        // Clearing it makes their key read as an empty namespace and not as text from an earlier
        // round.
        uzNs[0] = 0;
        RCODE rc = pTable->getNextTagTypeAndNameOrder(uiType, &uiPos, uzName, nullptr, &uiNameSize,
                                                      &uiNum, nullptr, uzNs, &uiNsSize, false);
        if (rc == TK_ERR_EOF) {
          break;
        }
        ASSERT_EQ(TK_OK, rc);
        got.emplace_back(uiType, toU16(uzName), toU16(uzNs));
        EXPECT_EQ(byName[got.back()], uiNum);
      }
      // The map is already in name order, so picking out one type keeps that order.
      std::vector<Key> want;
      for (const auto &kv : byName) {
        if (std::get<0>(kv.first) == uiType) {
          want.push_back(kv.first);
        }
      }
      EXPECT_EQ(want, got) << "name order of type " << uiType;

      std::vector<TKUINT> gotNums;
      uiPos = 0;
      TKUINT uiNum = 0;
      // This walk asks for numbers alone and ends on any result but success. An early failure
      // would therefore show as a list that is too short.
      while (pTable->getNextTagTypeAndNumOrder(uiType, &uiPos, nullptr, nullptr, nullptr, &uiNum,
                                               nullptr, nullptr, nullptr, false) == TK_OK) {
        gotNums.push_back(uiNum);
      }
      std::vector<TKUINT> wantNums;
      // The map's key starts with the type, so the numbers of one type come out ascending.
      for (const auto &kv : byNum) {
        if (kv.first.first == uiType) {
          wantNums.push_back(kv.first.second);
        }
      }
      EXPECT_EQ(wantNums, gotNums) << "number order of type " << uiType;
    }
    // Every entry is found by name (with its namespace) and by number.
    for (const auto &kv : byName) {
      const std::vector<TKUINT16> name = u16z(std::get<1>(kv.first));
      const std::vector<TKUINT16> ns = u16z(std::get<2>(kv.first));
      AmbTagInfoTag *p = pTable->findTagByTypeAndName(std::get<0>(kv.first), name.data(), nullptr,
                                                      true, ns.data());
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(kv.second, p->uiTagNum);
      // Compares addresses, not contents: both sort arrays must lead to the same entry object.
      EXPECT_EQ(p, pTable->findTagByTypeAndNum(std::get<0>(kv.first), kv.second));
    }
    pTable->Release();
  }
}

TEST_F(DictNameTable, DuplicatesAreRefusedAndLeaveTheTableAsItWas) {
  // Number 5 is used for an element and for an index. That is allowed, since numbers need to be
  // unique within a type only.
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16("a"), nullptr, 5, TEXT_DATA_TYPE,
                                    U16("urn:1"), true));
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_INDEX_TAG, U16("ix"), nullptr, 5, 0, nullptr, true));
  struct Case {
    const char *pszWhat;
    TKUINT uiType;
    U16 name;
    TKUINT uiNum;
    U16 ns;
    RCODE rc;
  } cases[] = {
      {"same number, other name", ELM_ELEMENT_TAG, "b", 5, "urn:1", TK_ERR_EXISTS},
      {"same name and namespace", ELM_ELEMENT_TAG, "a", 6, "urn:1", TK_ERR_EXISTS},
      {"same name, namespace of an index is not compared", ELM_INDEX_TAG, "ix", 9, "urn:1",
       TK_ERR_EXISTS},
      {"number 0", ELM_ELEMENT_TAG, "c", 0, "", TK_ERR_INVALID_PARM},
      {"no name", ELM_ELEMENT_TAG, "", 7, "", TK_ERR_INVALID_PARM},
      {"same name, other namespace", ELM_ELEMENT_TAG, "a", 6, "urn:2", TK_OK},
      {"same number, other type", ELM_ATTRIBUTE_TAG, "a", 5, "urn:1", TK_OK},
  };
  // The cases share one table. The two that succeed stand last, so the refusals before them all
  // meet the same two entries.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const TKUINT uiBefore = m_pTable->getNumTags();
    const TKUINT uiElems = m_pTable->getNumElementsAdded();
    EXPECT_EQ(c.rc,
              m_pTable->addTag(c.uiType, c.name, nullptr, c.uiNum, TEXT_DATA_TYPE, c.ns, true));
    // The total may grow for an accepted entry alone, which shows that a refused one is not left
    // behind in the table.
    EXPECT_EQ(uiBefore + (c.rc == TK_OK ? 1 : 0), m_pTable->getNumTags());
    if (c.rc != TK_OK) {
      // The count of elements added must not move either when an entry is refused.
      EXPECT_EQ(uiElems, m_pTable->getNumElementsAdded());
    }
  }
  // The first entry is unchanged.
  TKUINT uiNum = 0;
  EXPECT_EQ(TK_OK, m_pTable->getFromTagTypeAndName(nullptr, ELM_ELEMENT_TAG, U16("a"), nullptr,
                                                   true, U16("urn:1"), &uiNum, nullptr));
  // By now there is a second "a", number 6 in "urn:2". The lookup with "urn:1" must still reach
  // number 5.
  EXPECT_EQ(5u, uiNum);
}

// A name defined in more than one namespace: without namespace matching the
// lookup is ambiguous; with it each number is found.
TEST_F(DictNameTable, NameInSeveralNamespaces) {
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16("x"), nullptr, 11, TEXT_DATA_TYPE,
                                    U16("urn:1"), true));
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16("x"), nullptr, 12, NUMBER_DATA_TYPE,
                                    U16("urn:2"), true));
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16("y"), nullptr, 13, TEXT_DATA_TYPE,
                                    U16("urn:1"), true));
  // puzNs matters only when bMatch is set. Null then means "without a namespace" and not "any
  // namespace", so "x" with a null namespace is not found.
  struct Case {
    const char *pszName;
    bool bMatch;
    const TKUINT16 *puzNs;
    RCODE rc;
    TKUINT uiNum;
    TKUINT uiType;
  };
  // The cases keep bare pointers to these texts, so the texts need names of their own; temporaries
  // would be gone before the loop runs.
  const U16 ns1("urn:1");
  const U16 ns2("urn:2");
  const Case cases[] = {
      {"x", false, nullptr, TK_ERR_MULTIPLE_MATCHES, 0, 0},
      {"x", true, ns1, TK_OK, 11, TEXT_DATA_TYPE},
      {"x", true, ns2, TK_OK, 12, NUMBER_DATA_TYPE},
      {"x", true, nullptr, TK_ERR_NOT_FOUND, 0, 0},
      {"y", false, nullptr, TK_OK, 13, TEXT_DATA_TYPE},
      {"X", false, nullptr, TK_ERR_NOT_FOUND, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pszName) + (c.bMatch ? " matching" : ""));
    TKUINT uiNum = 0;
    // Starts at 99 so that a data type the call failed to write would not pass for an expected
    // one.
    TKUINT uiType = 99;
    EXPECT_EQ(c.rc, m_pTable->getFromTagTypeAndName(nullptr, ELM_ELEMENT_TAG, nullptr, c.pszName,
                                                    c.bMatch, c.puzNs, &uiNum, &uiType));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.uiNum, uiNum);
      EXPECT_EQ(c.uiType, uiType);
    } else if (c.rc == TK_ERR_MULTIPLE_MATCHES) {
      // An ambiguous lookup still delivers the number of one of the matches. Which one is left
      // open, so both are accepted.
      EXPECT_TRUE(uiNum == 11 || uiNum == 12);
    }
  }
}

// The limit counts the reserved entries: 65,510 user elements and 65,490
// user attributes fit, the next entry is not stored, the call succeeds and
// the table says it no longer holds every name of its type.
TEST_F(DictNameTable, EntryLimit) {
  // Adds 25 elements and 45 attributes, which leaves room for 65,510 and 65,490 more: either sum
  // is 65,535, the limit for each type.
  ASSERT_EQ(TK_OK, m_pTable->addReservedDictTags());
  struct Case {
    TKUINT uiType;
    TKUINT uiUserRoom;
  } cases[] = {{ELM_ELEMENT_TAG, 65510}, {ELM_ATTRIBUTE_TAG, 65490}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uiType);
    char szName[16];
    for (TKUINT ui = 1; ui <= c.uiUserRoom; ui++) {
      snprintf(szName, sizeof(szName), "n%u", static_cast<unsigned>(ui));
      // The first flag turns the duplicate check off, so entries are appended without searching.
      // The last flag turns the limit on. User numbers start at 1 and stay far below the reserved
      // ones from 0xFFFFFE00.
      ASSERT_EQ(TK_OK, m_pTable->addTag(c.uiType, nullptr, szName, ui, TEXT_DATA_TYPE, nullptr,
                                        false, true));
    }
    // A type that is exactly full is still complete; the flag may change only when an entry has
    // been left out.
    const bool bAll = c.uiType == ELM_ELEMENT_TAG ? m_pTable->allElementsLoaded()
                                                  : m_pTable->allAttributesLoaded();
    EXPECT_TRUE(bAll);
    const TKUINT uiTags = m_pTable->getNumTags();
    // Success is the expected result even though nothing is stored, so a caller learns of the
    // omission from the completeness flag and not from the return code.
    EXPECT_EQ(TK_OK, m_pTable->addTag(c.uiType, nullptr, "one-too-many", c.uiUserRoom + 1,
                                      TEXT_DATA_TYPE, nullptr, false, true));
    EXPECT_EQ(uiTags, m_pTable->getNumTags());
    EXPECT_FALSE(c.uiType == ELM_ELEMENT_TAG ? m_pTable->allElementsLoaded()
                                             : m_pTable->allAttributesLoaded());
    TKUINT uiNum = 0;
    EXPECT_EQ(TK_ERR_NOT_FOUND,
              m_pTable->getFromTagTypeAndName(nullptr, c.uiType, nullptr, "one-too-many", false,
                                              nullptr, &uiNum, nullptr));
    // Name 65000 lies within the room of both types. Finding it shows that going over the limit
    // did not disturb the entries already there.
    EXPECT_EQ(TK_OK, m_pTable->getFromTagTypeAndName(nullptr, c.uiType, nullptr, "n65000", false,
                                                     nullptr, &uiNum, nullptr));
    EXPECT_EQ(65000u, uiNum);
    // Without the limit flag an entry is still stored.
    EXPECT_EQ(TK_OK, m_pTable->addTag(c.uiType, nullptr, "unlimited", c.uiUserRoom + 2,
                                      TEXT_DATA_TYPE, nullptr, false, false));
    // The count goes up although the type is full, so the limit binds just those calls that ask
    // for it.
    EXPECT_EQ(uiTags + 1, m_pTable->getNumTags());
  }
}

// removeTag takes the entry out of both orders; the counts of added
// entries stay.
TEST_F(DictNameTable, RemoveTag) {
  for (TKUINT ui = 1; ui <= 5; ui++) {
    char sz[8];
    snprintf(sz, sizeof(sz), "e%u", static_cast<unsigned>(ui));
    ASSERT_EQ(TK_OK,
              m_pTable->addTag(ELM_ELEMENT_TAG, nullptr, sz, ui, TEXT_DATA_TYPE, nullptr, true));
  }
  // Number 3 lies in the middle, so entries on both sides of the gap have to stay reachable.
  m_pTable->removeTag(ELM_ELEMENT_TAG, 3);
  m_pTable->removeTag(ELM_ELEMENT_TAG, 42); // not there: nothing happens
  // The two counts now differ: four entries are present, but five were added.
  EXPECT_EQ(4u, m_pTable->getNumTags());
  EXPECT_EQ(5u, m_pTable->getNumElementsAdded());
  EXPECT_EQ(nullptr, m_pTable->findTagByTypeAndNum(ELM_ELEMENT_TAG, 3));
  EXPECT_EQ(nullptr, m_pTable->findTagByTypeAndName(ELM_ELEMENT_TAG, nullptr, "e3", true, nullptr));
  // Each remaining entry is looked up through both orders. Getting the same object twice shows
  // that the arrays still agree after the removal.
  for (TKUINT ui : {1u, 2u, 4u, 5u}) {
    char sz[8];
    snprintf(sz, sizeof(sz), "e%u", static_cast<unsigned>(ui));
    AmbTagInfoTag *p = m_pTable->findTagByTypeAndName(ELM_ELEMENT_TAG, nullptr, sz, true, nullptr);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(p, m_pTable->findTagByTypeAndNum(ELM_ELEMENT_TAG, ui));
  }
}

// Copy-out into buffers of every size around the name's: nothing is written
// past the size, the size comes back as the characters copied.
TEST_F(DictNameTable, CopyTagNameBufferEdges) {
  // Exercises the copy with sizes below, at and above the need of "abc". A wide buffer counts in
  // bytes too: 7 bytes hold three whole units, one of which is the terminator, so "ab" is copied
  // and the odd byte stays unused. With 8 bytes the whole name fits.
  const U16 abc("abc");
  struct Case {
    const char *pszWhat;
    bool bWide;
    TKUINT uiSize;
    // Truncation changes the return code alone: the same characters are copied and the same size
    // comes back, with success in place of the overflow error.
    bool bTrunc;
    RCODE rc;
    TKUINT uiChars;     // size coming back
    const char *pszOut; // what the buffer holds (null: untouched)
  } cases[] = {
      {"utf-16, 0 bytes", true, 0, false, TK_ERR_BUFFER_OVERFLOW, 0, nullptr},
      {"utf-16, 1 byte", true, 1, false, TK_ERR_BUFFER_OVERFLOW, 0, nullptr},
      {"utf-16, 2 bytes: the terminator only", true, 2, false, TK_ERR_BUFFER_OVERFLOW, 0, ""},
      {"utf-16, 3 bytes: the terminator only", true, 3, false, TK_ERR_BUFFER_OVERFLOW, 0, ""},
      {"utf-16, 2 bytes, truncation allowed", true, 2, true, TK_OK, 0, ""},
      {"utf-16, 7 bytes", true, 7, false, TK_ERR_BUFFER_OVERFLOW, 2, "ab"},
      {"utf-16, 8 bytes: fits", true, 8, false, TK_OK, 3, "abc"},
      {"8-bit, 0 bytes", false, 0, false, TK_ERR_BUFFER_OVERFLOW, 0, nullptr},
      {"8-bit, 1 byte", false, 1, false, TK_ERR_BUFFER_OVERFLOW, 0, ""},
      {"8-bit, 3 bytes", false, 3, false, TK_ERR_BUFFER_OVERFLOW, 2, "ab"},
      {"8-bit, 3 bytes, truncation allowed", false, 3, true, TK_OK, 2, "ab"},
      {"8-bit, 4 bytes: fits", false, 4, false, TK_OK, 3, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    // Aligned because the same bytes are also used as an array of 16-bit units.
    alignas(8) TKBYTE buf[32];
    // The pattern is neither a terminator nor a letter of the name, so every byte the copy writes
    // can be told from an untouched one.
    memset(buf, 0xAA, sizeof(buf));
    TKUINT uiSize = c.uiSize;
    // Exactly one of the two buffers is given; the null one tells the function which width is
    // wanted.
    EXPECT_EQ(c.rc, F_NameTable::copyTagName(c.bWide ? reinterpret_cast<TKUINT16 *>(buf) : nullptr,
                                             c.bWide ? nullptr : reinterpret_cast<char *>(buf),
                                             &uiSize, abc, c.bTrunc));
    EXPECT_EQ(c.uiChars, uiSize);
    // The check starts at the size passed in and not at the one coming back, so it covers all
    // bytes the function was not given.
    for (TKUINT ui = c.uiSize; ui < sizeof(buf); ui++) {
      ASSERT_EQ(0xAA, buf[ui]) << "written past the size at " << ui;
    }
    // The buffer has no room even for a terminator here. It must be wholly untouched, and reading
    // it as text would run into the pattern.
    if (!c.pszOut) {
      for (TKUINT ui = 0; ui < c.uiSize; ui++) {
        EXPECT_EQ(0xAA, buf[ui]);
      }
      continue;
    }
    if (c.bWide) {
      EXPECT_EQ(U16(c.pszOut).str(), toU16(reinterpret_cast<TKUINT16 *>(buf)));
    } else {
      // This also proves the terminator, since the comparison would otherwise read on into the
      // pattern.
      EXPECT_STREQ(c.pszOut, reinterpret_cast<char *>(buf));
    }
  }
  // A character above 255 going to an 8-bit buffer.
  char sz[8];
  TKUINT uiSize = sizeof(sz);
  // The copy stops at the second character. What came before it stays in the buffer, terminated,
  // and the size reports that one character.
  EXPECT_EQ(TK_ERR_BAD_CHAR,
            F_NameTable::copyTagName(nullptr, sz, &uiSize, U16({'a', 0x100, 'b'}), false));
  EXPECT_EQ(1u, uiSize);
  EXPECT_STREQ("a", sz);
  // 255 itself fits.
  uiSize = sizeof(sz);
  EXPECT_EQ(TK_OK, F_NameTable::copyTagName(nullptr, sz, &uiSize, U16({0xFF}), false));
  // The cast is needed because plain char may be signed, which would make the value -1.
  EXPECT_EQ(0xFF, static_cast<TKBYTE>(sz[0]));
  // No buffer: the length; a null name is an empty one.
  uiSize = 1;
  // The size of 1 passed in plays no part when there is no buffer: the full length of 3 comes
  // back, without an overflow.
  EXPECT_EQ(TK_OK, F_NameTable::copyTagName(nullptr, nullptr, &uiSize, abc, false));
  EXPECT_EQ(3u, uiSize);
  uiSize = sizeof(sz);
  // Filled with a letter so that the terminator written for the null name can be seen.
  memset(sz, 'x', sizeof(sz));
  EXPECT_EQ(TK_OK, F_NameTable::copyTagName(nullptr, sz, &uiSize, nullptr, false));
  EXPECT_EQ(0u, uiSize);
  EXPECT_EQ(0, sz[0]);
}

// The block size is an eighth of the source's bytes, kept between 1024 and 0x10000. 8191 gives
// 1023 and is raised to 1024; 9000 gives 1125; 0x80007 gives 0x10000 exactly, and 0x80008 would
// give 0x10001 and is cut back.
TEST_F(DictNameTable, CloneBlockSizes) {
  struct Case {
    TKUINT uiBytes;
    TKUINT uiBlock;
  } cases[] = {{0, 1024},          {8191, 1024},       {8192, 1024},       {9000, 1125},
               {0x80007, 0x10000}, {0x80008, 0x10000}, {0x200000, 0x10000}};
  for (const Case &c : cases) {
    EXPECT_EQ(c.uiBlock, F_NameTable::cloneBlockSize(c.uiBytes)) << c.uiBytes;
  }
  // A real clone: the same entries in both orders, sorted, and its pool's
  // block size follows the source's byte count.
  ASSERT_EQ(TK_OK, m_pTable->addReservedDictTags());
  for (TKUINT ui = 1; ui <= 400; ui++) {
    char sz[16];
    snprintf(sz, sizeof(sz), "name%u", static_cast<unsigned>(ui));
    // Odd numbers become elements and even ones collections, so that more than one type has user
    // entries. They are appended without a check.
    ASSERT_EQ(TK_OK, m_pTable->addTag(ui % 2 ? ELM_ELEMENT_TAG : ELM_COLLECTION_TAG, nullptr, sz,
                                      ui, TEXT_DATA_TYPE, U16("urn:n"), false));
  }
  // The appended entries are sorted once here, before the table is cloned.
  m_pTable->sortTags();
  // Makes sure the source is past the range in which the minimum applies, so that the block size
  // checked below really depends on the byte count.
  ASSERT_GT(m_pTable->getPoolBytes(), 8192u);
  F_NameTable *pClone = f_new F_NameTable;
  ASSERT_NE(nullptr, pClone);
  ASSERT_EQ(TK_OK, pClone->cloneNameTable(m_pTable));
  EXPECT_EQ(F_NameTable::cloneBlockSize(m_pTable->getPoolBytes()), pClone->getPoolBlockSize());
  EXPECT_TRUE(pClone->isSorted());
  ASSERT_EQ(m_pTable->getNumTags(), pClone->getNumTags());
  for (TKUINT uiType : {ELM_ELEMENT_TAG, ELM_ATTRIBUTE_TAG, ELM_COLLECTION_TAG}) {
    // Each table gets its own position, and the two walks advance in step.
    TKUINT uiPos1 = 0;
    TKUINT uiPos2 = 0;
    for (;;) {
      TKUINT16 uz1[40];
      TKUINT16 uz2[40];
      TKUINT uiSize1 = sizeof(uz1);
      TKUINT uiSize2 = sizeof(uz2);
      TKUINT uiNum1 = 0;
      TKUINT uiNum2 = 0;
      RCODE rc1 = m_pTable->getNextTagTypeAndNameOrder(uiType, &uiPos1, uz1, nullptr, &uiSize1,
                                                       &uiNum1, nullptr, nullptr, nullptr, false);
      RCODE rc2 = pClone->getNextTagTypeAndNameOrder(uiType, &uiPos2, uz2, nullptr, &uiSize2,
                                                     &uiNum2, nullptr, nullptr, nullptr, false);
      // Equal codes also require both walks to end in the same round, so an entry missing from or
      // added to the clone is noticed.
      ASSERT_EQ(rc1, rc2);
      if (rc1 != TK_OK) {
        break;
      }
      EXPECT_EQ(toU16(uz1), toU16(uz2));
      EXPECT_EQ(uiNum1, uiNum2);
      // The walk covered the clone's name order. This lookup goes by number, so the clone's second
      // order is checked as well.
      AmbTagInfoTag *p = pClone->findTagByTypeAndNum(uiType, uiNum2);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(toU16(uz2), toU16(p->puzTagName));
    }
  }
  pClone->Release();
}

// A source that leaves names to the dictionary (the limit hit, or
// definitions read on demand) passes that on to its clone, which holds no
// more names than the source.
TEST_F(DictNameTable, CloneKeepsACompletenessFlagThatIsClear) {
  // One entry is enough here: the flag is cleared by hand, which spares the test filling the table
  // up to its limit.
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16("a"), nullptr, 1, 0, nullptr, true));
  m_pTable->setNotAllElementsLoaded();
  F_NameTable *pClone = f_new F_NameTable;
  ASSERT_NE(nullptr, pClone);
  ASSERT_EQ(TK_OK, pClone->cloneNameTable(m_pTable));
  EXPECT_FALSE(pClone->allElementsLoaded());
  // The two flags are separate. Clearing the one for elements must not make the clone doubt its
  // attributes.
  EXPECT_TRUE(pClone->allAttributesLoaded());
  pClone->Release();
}

// A name created through the 8-bit interface is stored as UTF-8 text; its
// UTF-8 and its Latin-1 spellings find the entry, and ASCII is unaffected.
TEST_F(DictNameTable, EightBitNamesAreUtf8OrLatin1) {
  // Two bytes that form one UTF-8 character. Taken byte by byte, they would be stored as a name of
  // two characters.
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, nullptr, "\xC3\xA9", 20, TEXT_DATA_TYPE,
                                    nullptr, true));
  // The opposite direction: stored from UTF-16 and looked up by 8-bit spellings.
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16({'d', 0xE9, 'j', 0xE0}), nullptr, 21,
                                    TEXT_DATA_TYPE, nullptr, true));
  ASSERT_EQ(TK_OK,
            m_pTable->addTag(ELM_ELEMENT_TAG, nullptr, "plain", 22, TEXT_DATA_TYPE, nullptr, true));
  // The stored name is the one character U+00E9.
  AmbTagInfoTag *p = m_pTable->findTagByTypeAndNum(ELM_ELEMENT_TAG, 20);
  ASSERT_NE(nullptr, p);
  // Reads the stored text itself, because a lookup alone could succeed even if the name were kept
  // in some other form.
  EXPECT_EQ(U16({0xE9}).str(), toU16(p->puzTagName));
  struct Case {
    const char *pszWhat;
    const char *pszName;
    const TKUINT16 *puzName;
    TKUINT uiNum;
  };
  const U16 eAcute({0xE9});
  // The Latin-1 spellings are not valid UTF-8: 0xE9 opens a three-byte sequence, but the string
  // ends or 'j' follows. That is how the two readings can be told apart without the caller naming
  // one.
  const Case cases[] = {
      {"UTF-8", "\xC3\xA9", nullptr, 20},
      {"Latin-1", "\xE9", nullptr, 20},
      {"UTF-16", nullptr, eAcute, 20},
      {"UTF-8 of a UTF-16 entry", "d\xC3\xA9j\xC3\xA0", nullptr, 21},
      {"Latin-1 of a UTF-16 entry", "d\xE9j\xE0", nullptr, 21},
      {"ASCII", "plain", nullptr, 22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    TKUINT uiNum = 0;
    EXPECT_EQ(TK_OK, m_pTable->getFromTagTypeAndName(nullptr, ELM_ELEMENT_TAG, c.puzName, c.pszName,
                                                     true, nullptr, &uiNum, nullptr));
    EXPECT_EQ(c.uiNum, uiNum);
  }
  // A duplicate by either spelling is a duplicate.
  EXPECT_EQ(TK_ERR_EXISTS,
            m_pTable->addTag(ELM_ELEMENT_TAG, nullptr, "\xE9", 30, TEXT_DATA_TYPE, nullptr, true));
}

// A namespace URI is stored once, whichever entry brings it; importing a
// table adds what this one lacks.
TEST_F(DictNameTable, InternedNamespacesAndImport) {
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ELEMENT_TAG, U16("a"), nullptr, 1, TEXT_DATA_TYPE,
                                    U16("urn:x"), true));
  // Added without the duplicate check, so sharing the URI must not depend on it. Number 1 is free
  // again because the type differs.
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ATTRIBUTE_TAG, U16("b"), nullptr, 1, TEXT_DATA_TYPE,
                                    U16("urn:x"), false));
  AmbTagInfoTag *pA = m_pTable->findTagByTypeAndNum(ELM_ELEMENT_TAG, 1);
  AmbTagInfoTag *pB = m_pTable->findTagByTypeAndNum(ELM_ATTRIBUTE_TAG, 1);
  ASSERT_TRUE(pA && pB);
  // Both entries must point to the same stored text; two equal copies would fail.
  EXPECT_EQ(pA->puzNamespace, pB->puzNamespace);
  EXPECT_EQ(pA->puzNamespace, m_pTable->findNamespace(U16("urn:x")));
  EXPECT_EQ(nullptr, m_pTable->findNamespace(U16("urn:y")));

  // The other table repeats one entry of this table and brings one new one, so the import has to
  // pass over the first and add the second.
  F_NameTable *pOther = f_new F_NameTable;
  ASSERT_NE(nullptr, pOther);
  ASSERT_EQ(TK_OK, pOther->addTag(ELM_ELEMENT_TAG, U16("a"), nullptr, 1, TEXT_DATA_TYPE,
                                  U16("urn:x"), true));
  ASSERT_EQ(TK_OK, pOther->addTag(ELM_COLLECTION_TAG, U16("c"), nullptr, 9, 0, nullptr, true));
  ASSERT_EQ(TK_OK, m_pTable->importFromNameTable(pOther));
  // Released before the results are read: what was imported must not point into the other table's
  // memory.
  pOther->Release();
  // Two entries of its own and the one new collection. The repeated element is neither added again
  // nor reported as an error.
  EXPECT_EQ(3u, m_pTable->getNumTags());
  EXPECT_TRUE(m_pTable->isSorted());
  TKUINT uiNum = 0;
  EXPECT_EQ(TK_OK, m_pTable->getFromTagTypeAndName(nullptr, ELM_COLLECTION_TAG, U16("c"), nullptr,
                                                   false, nullptr, &uiNum, nullptr));
  EXPECT_EQ(9u, uiNum);
}

TEST_F(DictNameTable, NumberLookupReturnsNameTypeAndNamespace) {
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_ATTRIBUTE_TAG, U16("at"), nullptr, 8, BINARY_DATA_TYPE,
                                    U16("urn:q"), true));
  // Stored with the same data type and namespace as the attribute, so the difference in what comes
  // back below is due to the entry's type alone.
  ASSERT_EQ(TK_OK, m_pTable->addTag(ELM_PREFIX_TAG, U16("p"), nullptr, 8, BINARY_DATA_TYPE,
                                    U16("urn:q"), true));
  TKUINT16 uzName[8];
  TKUINT16 uzNs[8];
  TKUINT uiNameSize = sizeof(uzName);
  TKUINT uiNsSize = sizeof(uzNs);
  TKUINT uiType = 0;
  ASSERT_EQ(TK_OK,
            m_pTable->getFromTagTypeAndNum(nullptr, ELM_ATTRIBUTE_TAG, 8, uzName, nullptr,
                                           &uiNameSize, &uiType, uzNs, nullptr, &uiNsSize, false));
  EXPECT_EQ(U16("at").str(), toU16(uzName));
  EXPECT_EQ(BINARY_DATA_TYPE, uiType);
  EXPECT_EQ(U16("urn:q").str(), toU16(uzNs));
  // The size went in as 16 bytes and comes back as the 5 characters of "urn:q", without the
  // terminator.
  EXPECT_EQ(5u, uiNsSize);
  // Other kinds carry neither a data type nor a namespace.
  uiType = 77;
  uiNameSize = sizeof(uzName);
  uiNsSize = sizeof(uzNs);
  ASSERT_EQ(TK_OK,
            m_pTable->getFromTagTypeAndNum(nullptr, ELM_PREFIX_TAG, 8, uzName, nullptr, &uiNameSize,
                                           &uiType, uzNs, nullptr, &uiNsSize, false));
  // For a prefix entry the call succeeds, but the data type and the namespace size keep what the
  // caller put in. A caller must therefore set them beforehand if it wants to read them.
  EXPECT_EQ(77u, uiType);
  EXPECT_EQ(sizeof(uzNs), uiNsSize);
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            m_pTable->getFromTagTypeAndNum(nullptr, ELM_PREFIX_TAG, 9, uzName, nullptr, &uiNameSize,
                                           nullptr, nullptr, nullptr, nullptr, false));
}

// ---------------------------------------------------------------------------
// The reserved names
// ---------------------------------------------------------------------------

struct ReservedRow {
  // An expected row, written out here and not taken from the engine's tables, so that a change to
  // those tables is noticed.
  const char *pszName;
  TKUINT uiNum;
  TKUINT uiType;
  // False for the two namespace declarations, whose rows carry a null namespace.
  bool bReservedNs;
};

// The numbers run from 0xFFFFFE00 to 0xFFFFFE19 with 0xFFFFFE03 left out, hence 25 rows and not
// 26.
const ReservedRow kElements[] = {
    {"element", 0xFFFFFE00, NO_DATA_TYPE, true},
    {"attribute", 0xFFFFFE01, NO_DATA_TYPE, true},
    {"Index", 0xFFFFFE02, NO_DATA_TYPE, true},
    {"ElementComponent", 0xFFFFFE04, NO_DATA_TYPE, true},
    {"AttributeComponent", 0xFFFFFE05, NO_DATA_TYPE, true},
    {"Collection", 0xFFFFFE06, NO_DATA_TYPE, true},
    {"Prefix", 0xFFFFFE07, NO_DATA_TYPE, true},
    {"NextDictNums", 0xFFFFFE08, NO_DATA_TYPE, true},
    {"DocumentTitle", 0xFFFFFE09, TEXT_DATA_TYPE, true},
    {"Invalid", 0xFFFFFE0A, NO_DATA_TYPE, true},
    {"Quarantined", 0xFFFFFE0B, TEXT_DATA_TYPE, true},
    {"All", 0xFFFFFE0C, NO_DATA_TYPE, true},
    {"Annotation", 0xFFFFFE0D, NO_DATA_TYPE, true},
    {"Any", 0xFFFFFE0E, NO_DATA_TYPE, true},
    {"AttributeGroup", 0xFFFFFE0F, NO_DATA_TYPE, true},
    {"Choice", 0xFFFFFE10, NO_DATA_TYPE, true},
    {"ComplexContent", 0xFFFFFE11, NO_DATA_TYPE, true},
    {"ComplexType", 0xFFFFFE12, NO_DATA_TYPE, true},
    {"Documentation", 0xFFFFFE13, NO_DATA_TYPE, true},
    {"enumeration", 0xFFFFFE14, NO_DATA_TYPE, true},
    {"extension", 0xFFFFFE15, NO_DATA_TYPE, true},
    {"Delete", 0xFFFFFE16, TEXT_DATA_TYPE, true},
    {"BlockChain", 0xFFFFFE17, TEXT_DATA_TYPE, true},
    {"EncDef", 0xFFFFFE18, TEXT_DATA_TYPE, true},
    {"Sweep", 0xFFFFFE19, TEXT_DATA_TYPE, true},
};

// These numbers use the same range as the elements but have no gap: 0xFFFFFE00 to 0xFFFFFE2C makes
// 45. A number therefore identifies an entry only together with its type.
const ReservedRow kAttributes[] = {
    {"DictNumber", 0xFFFFFE00, NUMBER_DATA_TYPE, true},
    {"CollectionNumber", 0xFFFFFE01, NUMBER_DATA_TYPE, true},
    {"CollectionName", 0xFFFFFE02, TEXT_DATA_TYPE, true},
    {"name", 0xFFFFFE03, TEXT_DATA_TYPE, true},
    {"targetNameSpace", 0xFFFFFE04, TEXT_DATA_TYPE, true},
    {"type", 0xFFFFFE05, TEXT_DATA_TYPE, true},
    {"State", 0xFFFFFE06, TEXT_DATA_TYPE, true},
    {"Language", 0xFFFFFE07, TEXT_DATA_TYPE, true},
    {"IndexOptions", 0xFFFFFE08, TEXT_DATA_TYPE, true},
    {"IndexOn", 0xFFFFFE09, TEXT_DATA_TYPE, true},
    {"Required", 0xFFFFFE0A, TEXT_DATA_TYPE, true},
    {"Limit", 0xFFFFFE0B, NUMBER_DATA_TYPE, true},
    {"CompareRules", 0xFFFFFE0C, TEXT_DATA_TYPE, true},
    {"KeyComponent", 0xFFFFFE0D, NUMBER_DATA_TYPE, true},
    {"DataComponent", 0xFFFFFE0E, NUMBER_DATA_TYPE, true},
    {"LastDocumentIndexed", 0xFFFFFE0F, NUMBER_DATA_TYPE, true},
    {"NextElementNum", 0xFFFFFE10, NUMBER_DATA_TYPE, true},
    {"NextAttributeNum", 0xFFFFFE11, NUMBER_DATA_TYPE, true},
    {"NextIndexNum", 0xFFFFFE12, NUMBER_DATA_TYPE, true},
    {"NextCollectionNum", 0xFFFFFE13, NUMBER_DATA_TYPE, true},
    {"NextPrefixNum", 0xFFFFFE14, NUMBER_DATA_TYPE, true},
    {"Source", 0xFFFFFE15, TEXT_DATA_TYPE, true},
    {"StateChangeCount", 0xFFFFFE16, NUMBER_DATA_TYPE, true},
    {"xmlns", 0xFFFFFE17, TEXT_DATA_TYPE, false},
    {"abstract", 0xFFFFFE18, TEXT_DATA_TYPE, true},
    {"base", 0xFFFFFE19, TEXT_DATA_TYPE, true},
    {"block", 0xFFFFFE1A, TEXT_DATA_TYPE, true},
    {"default", 0xFFFFFE1B, TEXT_DATA_TYPE, true},
    {"final", 0xFFFFFE1C, TEXT_DATA_TYPE, true},
    {"fixed", 0xFFFFFE1D, TEXT_DATA_TYPE, true},
    {"itemtype", 0xFFFFFE1E, TEXT_DATA_TYPE, true},
    {"membertypes", 0xFFFFFE1F, TEXT_DATA_TYPE, true},
    {"mixed", 0xFFFFFE20, TEXT_DATA_TYPE, true},
    {"nillable", 0xFFFFFE21, TEXT_DATA_TYPE, true},
    {"ref", 0xFFFFFE22, TEXT_DATA_TYPE, true},
    {"use", 0xFFFFFE23, TEXT_DATA_TYPE, true},
    {"value", 0xFFFFFE24, TEXT_DATA_TYPE, true},
    {"address", 0xFFFFFE25, TEXT_DATA_TYPE, true},
    {"xmlns:ambrox", 0xFFFFFE26, TEXT_DATA_TYPE, false},
    {"Key", 0xFFFFFE27, BINARY_DATA_TYPE, true},
    {"Transaction", 0xFFFFFE28, NUMBER_DATA_TYPE, true},
    {"NextEncDefNum", 0xFFFFFE29, NUMBER_DATA_TYPE, true},
    {"encId", 0xFFFFFE2A, NUMBER_DATA_TYPE, true},
    {"keySize", 0xFFFFFE2B, NUMBER_DATA_TYPE, true},
    {"UniqueSubElements", 0xFFFFFE2C, TEXT_DATA_TYPE, true},
};

// Every row of both tables, in the table, in the name table after
// addReservedDictTags (by name in its namespace and by number), and in a
// version's entries after setupPredefined (item words, the namespace
// declarations flagged).
TEST_F(DictReserved, AllSeventyRows) {
  // Checked first, because the loops below use 25 and 45 as bounds for these arrays.
  ASSERT_EQ(25u, sizeof(kElements) / sizeof(kElements[0]));
  ASSERT_EQ(45u, sizeof(kAttributes) / sizeof(kAttributes[0]));
  EXPECT_STREQ("urn:ambrox:dictionary", [] {
    // Static, since the pointer is used after the lambda has returned. The URI has 21 characters,
    // all ASCII, so narrowing each unit loses nothing.
    static char sz[64];
    TKUINT ui = 0;
    for (; gv_uzAMBROXNamespace[ui]; ui++) {
      sz[ui] = static_cast<char>(gv_uzAMBROXNamespace[ui]);
    }
    sz[ui] = 0;
    return sz;
  }());
  F_Dict *pDict = dict_test::newOpenedDict();
  ASSERT_NE(nullptr, pDict);
  // The name table belongs to the dictionary. It is not released here and must not be used after
  // the dictionary is.
  F_NameTable *pTable = pDict->getNameTable();
  EXPECT_EQ(70u, pTable->getNumTags());
  struct Kind {
    TKUINT uiType;
    const ReservedRow *pRows;
    TKUINT uiRows;
    // The engine's own rows for this type, as opposed to the name table of the same name outside
    // the struct.
    const AmbReservedTagRow *pTable;
  } kinds[] = {{ELM_ELEMENT_TAG, kElements, 25, AmbReservedElementTags},
               {ELM_ATTRIBUTE_TAG, kAttributes, 45, AmbReservedAttributeTags}};
  for (const Kind &k : kinds) {
    // The row after the last one must have a null name. This marks the end of the table and also
    // shows that it holds no more rows than expected.
    EXPECT_EQ(nullptr, k.pTable[k.uiRows].pszTagName) << "terminator of " << k.uiType;
    for (TKUINT ui = 0; ui < k.uiRows; ui++) {
      const ReservedRow &want = k.pRows[ui];
      const AmbReservedTagRow &row = k.pTable[ui];
      SCOPED_TRACE(want.pszName);
      ASSERT_NE(nullptr, row.pszTagName);
      EXPECT_STREQ(want.pszName, row.pszTagName);
      EXPECT_EQ(want.uiNum, row.uiTagNum);
      EXPECT_EQ(want.uiType, row.uiDataType);
      // Compares pointers, so a row has to refer to the shared namespace text itself and not to a
      // copy.
      EXPECT_EQ(want.bReservedNs ? gv_uzAMBROXNamespace : nullptr, row.puzNamespace);

      TKUINT uiNum = 0;
      TKUINT uiDataType = 99;
      // Matching is on, with null for the rows without a namespace, so the lookup must tell "none"
      // from the reserved one.
      EXPECT_EQ(TK_OK, pTable->getFromTagTypeAndName(
                           nullptr, k.uiType, nullptr, want.pszName, true,
                           want.bReservedNs ? gv_uzAMBROXNamespace : nullptr, &uiNum, &uiDataType));
      EXPECT_EQ(want.uiNum, uiNum);
      EXPECT_EQ(want.uiType, uiDataType);
      // Not initialized, so for the rows without a namespace the call itself has to write the
      // empty text that is compared below.
      TKUINT16 uzNs[32];
      TKUINT uiNsSize = sizeof(uzNs);
      char szName[32];
      TKUINT uiNameSize = sizeof(szName);
      EXPECT_EQ(TK_OK, pTable->getFromTagTypeAndNum(nullptr, k.uiType, want.uiNum, nullptr, szName,
                                                    &uiNameSize, nullptr, uzNs, nullptr, &uiNsSize,
                                                    false));
      EXPECT_STREQ(want.pszName, szName);
      EXPECT_EQ(want.bReservedNs ? U16("urn:ambrox:dictionary").str() : std::u16string(),
                toU16(uzNs));

      F_AttrElmInfo info;
      // The number alone does not say which kind is meant, so the row's type picks the call.
      const RCODE rc = k.uiType == ELM_ELEMENT_TAG
                           ? pDict->getElement(nullptr, want.uiNum, &info)
                           : pDict->getAttribute(nullptr, want.uiNum, &info);
      ASSERT_EQ(TK_OK, rc);
      EXPECT_EQ(want.uiType, info.dataType);
      EXPECT_EQ(ITEM_STATE_ACTIVE, info.state);
      // The type has to be part of the test: 0xFFFFFE17 is the attribute "xmlns" but also the
      // element "BlockChain", which must not be flagged.
      const bool bNsDecl =
          k.uiType == ELM_ATTRIBUTE_TAG && (want.uiNum == 0xFFFFFE17 || want.uiNum == 0xFFFFFE26);
      EXPECT_EQ(bNsDecl ? ITEM_FLAG_NS_DECL : 0u, info.itemFlags);
    }
  }
  // 0xFFFFFE03 lies in the reserved range but is no element.
  F_AttrElmInfo info;
  // The dictionary and its name table report the gap with different codes: a bad element number
  // here, "not found" below.
  EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pDict->getElement(nullptr, 0xFFFFFE03, &info));
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            pTable->getFromTagTypeAndNum(nullptr, ELM_ELEMENT_TAG, 0xFFFFFE03, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, false));
  // The same number is valid as an attribute, where it stands for "name".
  EXPECT_EQ(TK_OK, pDict->getAttribute(nullptr, 0xFFFFFE03, &info));
  pDict->Release();
}

// The registry's own "name" and "type" have no namespace: they are other
// entries than the reserved ones, found apart with namespace matching and
// ambiguous without.
TEST_F(DictReserved, UserNamesBesideReservedOnes) {
  // The dictionary already holds the reserved "name" and "type", so the two names added next
  // become second entries beside them.
  F_Dict *pDict = dict_test::newOpenedDict();
  ASSERT_NE(nullptr, pDict);
  F_NameTable *pTable = pDict->getNameTable();
  ASSERT_EQ(TK_OK,
            pTable->addTag(ELM_ATTRIBUTE_TAG, nullptr, "name", 1, TEXT_DATA_TYPE, nullptr, true));
  ASSERT_EQ(TK_OK,
            pTable->addTag(ELM_ATTRIBUTE_TAG, nullptr, "type", 2, TEXT_DATA_TYPE, nullptr, true));
  for (const char *pszName : {"name", "type"}) {
    SCOPED_TRACE(pszName);
    TKUINT uiNum = 0;
    EXPECT_EQ(TK_ERR_MULTIPLE_MATCHES,
              pTable->getFromTagTypeAndName(nullptr, ELM_ATTRIBUTE_TAG, nullptr, pszName, false,
                                            nullptr, &uiNum, nullptr));
    EXPECT_EQ(TK_OK, pTable->getFromTagTypeAndName(nullptr, ELM_ATTRIBUTE_TAG, nullptr, pszName,
                                                   true, nullptr, &uiNum, nullptr));
    // A null namespace with matching on picks the user's entry, number 1 or 2.
    EXPECT_EQ(pszName[0] == 'n' ? 1u : 2u, uiNum);
    EXPECT_EQ(TK_OK, pTable->getFromTagTypeAndName(nullptr, ELM_ATTRIBUTE_TAG, nullptr, pszName,
                                                   true, gv_uzAMBROXNamespace, &uiNum, nullptr));
    // With the reserved namespace the same name leads to the reserved number, so adding the user's
    // entry has not hidden it.
    EXPECT_EQ(pszName[0] == 'n' ? 0xFFFFFE03u : 0xFFFFFE05u, uiNum);
  }
  // Element "Index" in the reserved namespace; attribute "xmlns" without.
  TKUINT uiNum = 0;
  TKUINT uiType = 9;
  // The element is looked up by its wide name here, the other lookups of this test by 8-bit names;
  // both must reach the reserved rows.
  EXPECT_EQ(TK_OK, pTable->getFromTagTypeAndName(nullptr, ELM_ELEMENT_TAG, U16("Index"), nullptr,
                                                 true, gv_uzAMBROXNamespace, &uiNum, &uiType));
  EXPECT_EQ(0xFFFFFE02u, uiNum);
  // The variable started at 9, so this shows that the data type was really written.
  EXPECT_EQ(NO_DATA_TYPE, uiType);
  EXPECT_EQ(TK_OK, pTable->getFromTagTypeAndName(nullptr, ELM_ATTRIBUTE_TAG, nullptr, "xmlns", true,
                                                 nullptr, &uiNum, nullptr));
  // "xmlns" is reserved but has no namespace, so a null namespace with matching finds it, just as
  // it finds the user's names.
  EXPECT_EQ(0xFFFFFE17u, uiNum);
  pDict->Release();
}

} // namespace
