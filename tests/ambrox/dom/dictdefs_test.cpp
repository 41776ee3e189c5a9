// Definition documents and the dictionary operations of the handle:
// definitions made through the handle's creates survive a reopen, the
// registry's find-or-create start-up, the extended numbers, and the
// rules a definition document must follow.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "support/def_db.h"
#include "support/dict_support.h"

using def_test::DefDb;
using dict_test::U16;

namespace {

constexpr TKUINT kElm = ELM_ELEMENT_TAG;
constexpr TKUINT kAttr = ELM_ATTRIBUTE_TAG;

// Each test works on a database of its own, because gtest builds a new fixture object per test.
// Exact numbers such as a first element number of 1 rest on that. The ASSERT in SetUp stops a test
// whose database could not be made before its body runs. The tests call db() again after
// m_db.reopen() instead of keeping the earlier handle pointer.
class DefDocsTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }
  F_Db *db() { return m_db.db(); }

  DefDb m_db;
};

// ---------------------------------------------------------------------------
// Persistence
// ---------------------------------------------------------------------------

struct DefCase {
  const char *pszWhat;
  bool bElement;
  // Picks the string width for the create only. checkDefs looks the definition up in both widths,
  // so a name stored from 8-bit text must also be found by a 16-bit lookup, and the other way
  // round.
  bool bUnicode;
  const char *pszNs; // null: none
  const char *pszName;
  TKUINT uiDataType;
  // Goes through createUniqueElmDef, which takes no data type. Such a row therefore needs bElement
  // true, for the lookups, and NO_DATA_TYPE as the expected type.
  bool bUnique;
  TKUINT uiItemFlags; // expected
};

// The tests use the addresses of these rows as map keys, so the table must keep static storage.
// Row 0 must stay an element without data, since it later becomes the root of a stored document.
// The name "e1" stands here twice, once without a namespace and once in "urn:b", and the two must
// get definitions of their own.
const DefCase kDefs[] = {
    {"nodata element, 8-bit", true, false, nullptr, "e0", NO_DATA_TYPE, false, 0},
    {"text element, 16-bit", true, true, nullptr, "e1", TEXT_DATA_TYPE, false, 0},
    {"number element in a namespace, 8-bit", true, false, "urn:a", "e2", NUMBER_DATA_TYPE, false,
     0},
    {"binary element in a namespace, 16-bit", true, true, "urn:b", "e3", BINARY_DATA_TYPE, false,
     0},
    {"unique element, 16-bit", true, true, nullptr, "u", NO_DATA_TYPE, true,
     ITEM_FLAG_UNIQUE_CHILDREN},
    {"same element name in another namespace", true, false, "urn:b", "e1", TEXT_DATA_TYPE, false,
     0},
    {"text attribute, 8-bit", false, false, nullptr, "a1", TEXT_DATA_TYPE, false, 0},
    {"number attribute, 16-bit", false, true, nullptr, "a2", NUMBER_DATA_TYPE, false, 0},
    {"binary attribute in a namespace", false, false, "urn:a", "a3", BINARY_DATA_TYPE, false, 0},
    {"namespace declaration attribute", false, true, nullptr, "xmlns:x", TEXT_DATA_TYPE, false,
     ITEM_FLAG_NS_DECL},
};

// Makes the definition through the create that fits the row's width and kind. The number works
// both ways: 0 on entry asks for the next free one, any other value asks for exactly that number,
// and the number used comes back in the same variable.
RCODE createDef(F_Db *pDb, const DefCase &c, TKUINT *puiNum) {
  if (c.bUnicode) {
    const U16 name(c.pszName);
    const U16 ns(c.pszNs ? c.pszNs : "");
    // A row without a namespace must reach the handle as a null pointer. The ns object is still
    // built from an empty string, so that its constructor is not handed a null pointer.
    const TKUINT16 *puzNs = c.pszNs ? ns.get() : nullptr;
    if (c.bUnique) {
      return pDb->createUniqueElmDef(puzNs, name.get(), puiNum, nullptr);
    }
    return c.bElement ? pDb->createElementDef(puzNs, name.get(), c.uiDataType, puiNum, nullptr)
                      : pDb->createAttributeDef(puzNs, name.get(), c.uiDataType, puiNum, nullptr);
  }
  if (c.bUnique) {
    return pDb->createUniqueElmDef(c.pszNs, c.pszName, puiNum, nullptr);
  }
  return c.bElement ? pDb->createElementDef(c.pszNs, c.pszName, c.uiDataType, puiNum, nullptr)
                    : pDb->createAttributeDef(c.pszNs, c.pszName, c.uiDataType, puiNum, nullptr);
}

// The width comes from the parameter and not from the row, so one definition can be asked for in
// both ways. A unique element is looked up like any other element, through its bElement flag.
RCODE lookUp(F_Db *pDb, const DefCase &c, bool bUnicode, TKUINT *puiNum) {
  if (bUnicode) {
    const U16 name(c.pszName);
    const U16 ns(c.pszNs ? c.pszNs : "");
    const TKUINT16 *puzNs = c.pszNs ? ns.get() : nullptr;
    return c.bElement ? pDb->getElementNameId(puzNs, name.get(), puiNum)
                      : pDb->getAttributeNameId(puzNs, name.get(), puiNum);
  }
  return c.bElement ? pDb->getElementNameId(c.pszNs, c.pszName, puiNum)
                    : pDb->getAttributeNameId(c.pszNs, c.pszName, puiNum);
}

// Compares each definition with its row by four routes: the lookup by name, the dictionary's item
// facts, the handle's getDataType and the stored names. It opens no transaction itself, and the
// persistence test runs it both before and after a reopen.
void checkDefs(F_Db *pDb, const std::map<const DefCase *, TKUINT> &nums) {
  for (const auto &[pCase, uiNum] : nums) {
    SCOPED_TRACE(pCase->pszWhat);
    for (bool bUnicode : {false, true}) {
      TKUINT uiFound = 0;
      EXPECT_EQ(TK_OK, lookUp(pDb, *pCase, bUnicode, &uiFound));
      EXPECT_EQ(uiNum, uiFound);
    }
    const def_test::ItemFacts facts =
        pCase->bElement ? def_test::elementFacts(pDb, uiNum) : def_test::attributeFacts(pDb, uiNum);
    // A fatal failure here leaves only checkDefs, so the remaining definitions go unchecked while
    // the calling test carries on.
    ASSERT_EQ(TK_OK, facts.rc);
    EXPECT_EQ(pCase->uiDataType, facts.uiDataType);
    EXPECT_EQ(ITEM_STATE_ACTIVE, facts.uiState);
    EXPECT_EQ(pCase->uiItemFlags, facts.uiItemFlags);
    // Starts at a value that is not one of the data types, which run from 0 to 3. A call that
    // reported success without writing a type would then fail the comparison.
    TKUINT uiType = 99;
    EXPECT_EQ(TK_OK, pDb->getDataType(pCase->bElement ? kElm : kAttr, uiNum, &uiType));
    EXPECT_EQ(pCase->uiDataType, uiType);
    const def_test::NameFacts names =
        def_test::dictName(pDb, pCase->bElement ? kElm : kAttr, uiNum);
    ASSERT_EQ(TK_OK, names.rc);
    EXPECT_EQ(U16(pCase->pszName).str(), names.name);
    EXPECT_EQ(pCase->pszName, names.name8);
    // A definition without a namespace reads back as an empty namespace string, the same as the
    // text built here for a null pszNs.
    EXPECT_EQ(U16(pCase->pszNs ? pCase->pszNs : "").str(), names.ns);
  }
}

TEST_F(DefDocsTest, PersistDefinitionsSurviveReopen) {
  std::map<const DefCase *, TKUINT> nums;
  for (const DefCase &c : kDefs) {
    SCOPED_TRACE(c.pszWhat);
    TKUINT uiNum = 0;
    ASSERT_EQ(TK_OK, createDef(db(), c, &uiNum));
    EXPECT_NE(0u, uiNum);
    nums[&c] = uiNum;
  }
  // None of the creates above was given a transaction, so each ran in one of its own. All of them
  // must be closed again by now.
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  // A collection and a prefix in both widths.
  TKUINT uiColl = 0;
  TKUINT uiColl16 = 0;
  TKUINT uiPrefix = 0;
  TKUINT uiPrefix16 = 0;
  ASSERT_EQ(TK_OK, db()->createCollectionDef("coll", &uiColl, 0));
  ASSERT_EQ(TK_OK, db()->createCollectionDef(U16("coll16").get(), &uiColl16, 0));
  ASSERT_EQ(TK_OK, db()->createPrefixDef("pfx", &uiPrefix));
  ASSERT_EQ(TK_OK, db()->createPrefixDef(U16("pfx16").get(), &uiPrefix16));
  // Both creates asked with 0, so they take neighbouring numbers from one counter, whichever width
  // the name came in. The prefixes have a counter of their own and behave the same way.
  EXPECT_EQ(uiColl + 1, uiColl16);
  EXPECT_EQ(uiPrefix + 1, uiPrefix16);
  checkDefs(db(), nums);

  // The collection's logical file, as made.
  LFILE lfBefore = {};
  {
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    ASSERT_EQ(TK_OK, db()->getDictionary(&pDict));
    ASSERT_EQ(TK_OK, pDict->getCollection(uiColl, &pColl));
    // Copied by value, so that the block addresses can still be compared after the reopen, when
    // the collection has to be fetched again from the new dictionary.
    lfBefore = pColl->lfInfo;
    // The create must already have given the collection its root block. A zero address here would
    // make the comparison after the reopen worthless.
    EXPECT_NE(0u, lfBefore.ui32RootBlkAddr);
    ASSERT_EQ(TK_OK, db()->transAbort());
  }

  ASSERT_EQ(TK_OK, m_db.reopen());
  checkDefs(db(), nums);
  TKUINT uiFound = 0;
  EXPECT_EQ(TK_OK, db()->getCollectionNumber("coll", &uiFound));
  EXPECT_EQ(uiColl, uiFound);
  EXPECT_EQ(TK_OK, db()->getCollectionNumber(U16("coll16").get(), &uiFound));
  EXPECT_EQ(uiColl16, uiFound);
  EXPECT_EQ(TK_OK, db()->getPrefixId("pfx", &uiFound));
  EXPECT_EQ(uiPrefix, uiFound);
  EXPECT_EQ(TK_OK, db()->getPrefixId(U16("pfx16").get(), &uiFound));
  EXPECT_EQ(uiPrefix16, uiFound);
  const def_test::NameFacts names = def_test::dictName(db(), ELM_COLLECTION_TAG, uiColl);
  EXPECT_EQ(TK_OK, names.rc);
  EXPECT_EQ("coll", names.name8);
  {
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    ASSERT_EQ(TK_OK, db()->getDictionary(&pDict));
    ASSERT_EQ(TK_OK, pDict->getCollection(uiColl, &pColl));
    // The reopened dictionary must point at the very blocks the create made. Other addresses would
    // mean that the collection was set up anew and that documents stored in it before were lost
    // from view.
    EXPECT_EQ(lfBefore.ui32RootBlkAddr, pColl->lfInfo.ui32RootBlkAddr);
    EXPECT_EQ(lfBefore.ui32BlkAddress, pColl->lfInfo.ui32BlkAddress);
    EXPECT_EQ(lfBefore.uiOffsetInBlk, pColl->lfInfo.uiOffsetInBlk);
    EXPECT_EQ(uiColl, pColl->lfInfo.uiLfNum);
    F_PREFIX *pPrefix = nullptr;
    ASSERT_EQ(TK_OK, pDict->getPrefix(uiPrefix16, &pPrefix));
    EXPECT_EQ(U16("pfx16").str(), dict_test::toU16(pPrefix->puzPrefixName));
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
  // A document stored in the new collection stays there.
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  // The root takes the number of the element without data from row 0, looked up in the map by that
  // row's address.
  ASSERT_EQ(TK_OK, db()->createRootElement(uiColl, nums[&kDefs[0]], &pRoot, &ui64Id));
  ASSERT_EQ(TK_OK, db()->documentDone(pRoot));
  pRoot->Release();
  // A second reopen, so that the document has to come from the stored database and not from
  // anything the old handle still held.
  ASSERT_EQ(TK_OK, m_db.reopen());
  IF_DOMNode *pDoc = nullptr;
  EXPECT_EQ(TK_OK, db()->getFirstDocument(uiColl, &pDoc));
  if (pDoc) {
    pDoc->Release();
  }
}

// The registry's start-up asks for its element and attribute numbers by
// name and defines the missing ones; every run gets the same numbers.
TEST_F(DefDocsTest, PersistRegistryStartUpFindsOrCreates) {
  struct Name {
    bool bElement;
    const char *pszName;
  };
  const Name kNames[] = {{true, "key"},   {true, "kval"},  {true, "value"},
                         {false, "name"}, {false, "type"}, {false, "lastwritetime"}};
  // The lambda returns nothing, because the ASSERT inside needs a void function. The numbers are
  // pushed in the order of kNames, so two runs can be compared as whole vectors.
  auto startUp = [&](F_Db *pDb, std::vector<TKUINT> *pNums) {
    pNums->clear();
    for (const Name &n : kNames) {
      TKUINT uiNum = 0;
      RCODE rc = n.bElement ? pDb->getElementNameId(nullptr, n.pszName, &uiNum)
                            : pDb->getAttributeNameId(nullptr, n.pszName, &uiNum);
      // Only "not found" leads to a create. Any other status goes straight to the assertion below,
      // so a real lookup failure is not hidden by a new definition.
      if (rc == TK_ERR_NOT_FOUND) {
        rc = n.bElement
                 ? pDb->createElementDef(nullptr, n.pszName, TEXT_DATA_TYPE, &uiNum, nullptr)
                 : pDb->createAttributeDef(nullptr, n.pszName, TEXT_DATA_TYPE, &uiNum, nullptr);
      }
      ASSERT_EQ(TK_OK, rc) << n.pszName;
      pNums->push_back(uiNum);
    }
  };
  std::vector<TKUINT> first;
  std::vector<TKUINT> second;
  std::vector<TKUINT> third;
  startUp(db(), &first);
  startUp(db(), &second);
  EXPECT_EQ(first, second);
  // Entries 3 and 4 are the attributes "name" and "type". The dictionary has built-in attributes
  // of its own for a definition's name and type, and a lookup without a namespace must not hand
  // out their numbers for these.
  EXPECT_NE(ATTR_NAME_TAG, first[3]);
  EXPECT_NE(ATTR_TYPE_TAG, first[4]);
  ASSERT_EQ(TK_OK, m_db.reopen());
  startUp(db(), &third);
  EXPECT_EQ(first, third);
}

// ---------------------------------------------------------------------------
// Extended numbers
// ---------------------------------------------------------------------------

TEST_F(DefDocsTest, PersistExtendedNumbers) {
  const TKUINT kExt1 = 0x20005;
  const TKUINT kExt2 = 0x30010;
  TKUINT uiDense = 0;
  // A number other than 0 on entry is a request for exactly that number, and the create must hand
  // it back unchanged.
  TKUINT uiNum = kExt1;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "x1", TEXT_DATA_TYPE, &uiNum, nullptr));
  EXPECT_EQ(kExt1, uiNum);
  uiNum = kExt2;
  ASSERT_EQ(TK_OK, db()->createElementDef(U16("urn:x").get(), U16("x2").get(), NUMBER_DATA_TYPE,
                                          &uiNum, nullptr));
  EXPECT_EQ(kExt2, uiNum);
  // The small number is defined after the two large ones. It must be accepted although the counter
  // is already far past it, and it must not pull the counter back.
  uiDense = 5;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "d", TEXT_DATA_TYPE, &uiDense, nullptr));
  // A given number raised the counter past it.
  TKUINT uiNext = 0;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "next", TEXT_DATA_TYPE, &uiNext, nullptr));
  // The largest number given so far was 0x30010, so the next free one is 0x30011. The 5 given in
  // between made no difference.
  EXPECT_EQ(kExt2 + 1, uiNext);
  uiNum = kExt1 + 7;
  ASSERT_EQ(TK_OK, db()->createAttributeDef(nullptr, "xa", BINARY_DATA_TYPE, &uiNum, nullptr));

  // Runs once on the database as it was built and once after the reopen, and must find the same
  // facts both times. It begins and aborts its own read transaction for the walk, so it has to be
  // called with none open.
  auto check = [&](F_Db *pDb) {
    def_test::ItemFacts facts = def_test::elementFacts(pDb, kExt2);
    EXPECT_EQ(TK_OK, facts.rc);
    EXPECT_EQ(NUMBER_DATA_TYPE, facts.uiDataType);
    facts = def_test::elementFacts(pDb, kExt1);
    EXPECT_EQ(TK_OK, facts.rc);
    EXPECT_EQ(TEXT_DATA_TYPE, facts.uiDataType);
    facts = def_test::attributeFacts(pDb, kExt1 + 7);
    EXPECT_EQ(TK_OK, facts.rc);
    EXPECT_EQ(BINARY_DATA_TYPE, facts.uiDataType);
    // An undefined extended number reads like any other undefined one.
    EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, def_test::elementFacts(pDb, kExt1 + 1).rc);
    EXPECT_EQ(DB_ERR_BAD_ATTRIBUTE_NUMBER, def_test::attributeFacts(pDb, kExt1 + 1).rc);
    TKUINT uiFound = 0;
    EXPECT_EQ(TK_OK, pDb->getElementNameId(U16("urn:x").get(), U16("x2").get(), &uiFound));
    EXPECT_EQ(kExt2, uiFound);
    EXPECT_EQ(TK_OK, pDb->getElementNameId(nullptr, "x1", &uiFound));
    EXPECT_EQ(kExt1, uiFound);
    const def_test::NameFacts names = def_test::dictName(pDb, kElm, kExt2);
    EXPECT_EQ(TK_OK, names.rc);
    EXPECT_EQ("x2", names.name8);
    EXPECT_EQ(U16("urn:x").str(), names.ns);
    // The walk: the dense numbers, then the extended ones in order.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
    F_Dict *pDict = nullptr;
    ASSERT_EQ(TK_OK, pDb->getDictionary(&pDict));
    std::vector<TKUINT> walk;
    // The walk starts from 0, and each call replaces the number with the next defined one. It
    // stops at the first status other than TK_OK.
    TKUINT uiCur = 0;
    F_AttrElmInfo info;
    while (pDict->getNextElement(pDb, &uiCur, &info) == TK_OK) {
      walk.push_back(uiCur);
    }
    // The walk must give 5, 0x20005, 0x30010 and 0x30011, and nothing else. Built-in elements do
    // not show up in it, and neither does the attribute 0x2000C, which is numbered apart from the
    // elements.
    EXPECT_EQ((std::vector<TKUINT>{uiDense, kExt1, kExt2, uiNext}), walk);
    ASSERT_EQ(TK_OK, pDb->transAbort());
  };
  check(db());
  ASSERT_EQ(TK_OK, m_db.reopen());
  {
    // After the open the name table does not hold every element.
    F_NameTable *pTable = nullptr;
    ASSERT_EQ(TK_OK, db()->getNameTable(&pTable));
    EXPECT_FALSE(pTable->allElementsLoaded());
    EXPECT_FALSE(pTable->allAttributesLoaded());
    // getNameTable hands out a reference that the caller has to give back.
    pTable->Release();
  }
  // With the name table only partly filled, the lookups by name inside must still find the
  // definitions.
  check(db());
}

// ---------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------

// One definition document built by hand: root kind and attributes (number
// or text values), finished in the caller's transaction or in one of its
// own.
struct AttrVal {
  TKUINT uiAttr;
  // When set, the text is stored and ui64Num is ignored.
  const char *pszText; // null: the number
  TKUINT64 ui64Num;
};

// Builds the document root, sets the attributes in the order given and finishes with documentDone,
// which is where the definition is applied. The status is that of the first step that fails, so a
// refusal counts the same whether it comes from setting an attribute or from the finish. The root
// node is released on each way out after it was created.
RCODE buildDef(F_Db *pDb, TKUINT uiKind, const std::vector<AttrVal> &attrs) {
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  RCODE rc = pDb->createRootElement(AMBX_DICT_COLLECTION, uiKind, &pRoot, &ui64Id);
  if (rc != TK_OK) {
    return rc;
  }
  for (const AttrVal &a : attrs) {
    rc = a.pszText ? pRoot->setAttributeValueUTF8(pDb, a.uiAttr,
                                                  reinterpret_cast<const TKBYTE *>(a.pszText),
                                                  static_cast<TKUINT>(strlen(a.pszText)), 0)
                   : pRoot->setAttributeValueUINT64(pDb, a.uiAttr, a.ui64Num, 0);
    if (rc != TK_OK) {
      pRoot->Release();
      return rc;
    }
  }
  rc = pDb->documentDone(pRoot);
  pRoot->Release();
  return rc;
}

constexpr TKUINT kName = ATTR_NAME_TAG;
constexpr TKUINT kNum = ATTR_DICT_NUMBER_TAG;
constexpr TKUINT kType = ATTR_TYPE_TAG;
constexpr TKUINT kState = ATTR_STATE_TAG;
constexpr TKUINT kNs = ATTR_TARGET_NAMESPACE_TAG;
constexpr TKUINT kUnique = ATTR_UNIQUE_SUB_ELEMENTS_TAG;
constexpr TKUINT kEncId = ATTR_ENC_ID_TAG;

struct RuleCase {
  const char *pszWhat;
  TKUINT uiKind;
  std::vector<AttrVal> attrs;
  // The status buildDef must return for this document.
  RCODE rc;
};

// A row is meant to break one rule and keep the others, so that the expected status can come from
// that rule alone. The attribute named "/" carries a type, for example, because an attribute
// without one is refused for its type. The numbers sit just past the limits: the last element
// number is 0xFFFFFDFE, so 0xFFFFFDFF is refused. A new row should follow the same pattern.
std::vector<RuleCase> ruleCases() {
  return {
      {"element without name", kElm, {{kType, "string", 0}}, DB_ERR_ELEMENT_NAME_MISSING},
      {"attribute without name", kAttr, {{kType, "string", 0}}, DB_ERR_ATTRIBUTE_NAME_MISSING},
      {"element named xmlns", kElm, {{kName, "xmlns", 0}}, DB_ERR_XMLNS_ON_ELEMENT},
      {"element named XMLNS:p", kElm, {{kName, "XMLNS:p", 0}}, DB_ERR_XMLNS_ON_ELEMENT},
      {"xmlns attribute of numbers",
       kAttr,
       {{kName, "xmlns:p", 0}, {kType, "integer", 0}},
       DB_ERR_XMLNS_NOT_TEXT},
      {"xmlns attribute in a namespace",
       kAttr,
       {{kName, "xmlns:p", 0}, {kType, "string", 0}, {kNs, "urn:n", 0}},
       DB_ERR_XMLNS_WITH_NAMESPACE},
      {"attribute named /", kAttr, {{kName, "/", 0}, {kType, "string", 0}}, DB_ERR_ILLEGAL_NAME},
      {"attribute of no data",
       kAttr,
       {{kName, "a", 0}, {kType, "nodata", 0}},
       DB_ERR_BAD_DATA_TYPE_NAME},
      {"attribute without type", kAttr, {{kName, "a", 0}}, DB_ERR_BAD_DATA_TYPE_NAME},
      {"unknown type word",
       kElm,
       {{kName, "e", 0}, {kType, "float", 0}},
       DB_ERR_BAD_DATA_TYPE_NAME},
      {"unknown state word", kElm, {{kName, "e", 0}, {kState, "asleep", 0}}, DB_ERR_BAD_STATE_NAME},
      {"unique children on an attribute",
       kAttr,
       {{kName, "a", 0}, {kType, "string", 0}, {kUnique, "yes", 0}},
       DB_ERR_BAD_UNIQUE_SUBELEMENTS},
      {"unique children word unknown",
       kElm,
       {{kName, "e", 0}, {kUnique, "maybe", 0}},
       DB_ERR_BAD_UNIQUE_SUBELEMENTS},
      {"unique children with data",
       kElm,
       {{kName, "e", 0}, {kType, "string", 0}, {kUnique, "On", 0}},
       DB_ERR_UNIQUE_SUBELEMENTS_WITH_DATA},
      {"element number too large",
       kElm,
       {{kName, "e", 0}, {kNum, nullptr, 0xFFFFFDFFull}},
       DB_ERR_BAD_ELEMENT_NUMBER},
      {"attribute number too large",
       kAttr,
       {{kName, "a", 0}, {kType, "string", 0}, {kNum, nullptr, 0xFFFFFE00ull}},
       DB_ERR_BAD_ATTRIBUTE_NUMBER},
      {"reserved element name",
       kElm,
       {{kName, "Index", 0}, {kNs, "urn:ambrox:dictionary", 0}},
       DB_ERR_DUPLICATE_ELEMENT_NAME},
      {"reserved attribute name without namespace",
       kAttr,
       {{kName, "xmlns", 0}, {kType, "string", 0}},
       DB_ERR_DUPLICATE_ATTRIBUTE_NAME},
      {"collection without name",
       ELM_COLLECTION_TAG,
       {{kNum, nullptr, 7}},
       DB_ERR_COLLECTION_NAME_MISSING},
      {"collection number too large",
       ELM_COLLECTION_TAG,
       {{kName, "c", 0}, {kNum, nullptr, 65501}},
       DB_ERR_BAD_COLLECTION},
      {"collection with a bad encryption number",
       ELM_COLLECTION_TAG,
       {{kName, "c", 0}, {kEncId, nullptr, 70000}},
       DB_ERR_ILLEGAL_ENCDEF_NUMBER},
      {"prefix without name", ELM_PREFIX_TAG, {{kNum, nullptr, 3}}, DB_ERR_PREFIX_NAME_MISSING},
      {"prefix number too large",
       ELM_PREFIX_TAG,
       {{kName, "p", 0}, {kNum, nullptr, 65501}},
       DB_ERR_BAD_PREFIX},
      {"encryption definition",
       ELM_ENCDEF_TAG,
       {{kName, "k", 0}, {kType, "aes", 0}},
       DB_ERR_DB_NOT_ENCRYPTED},
      {"index definition without components",
       ELM_INDEX_TAG,
       {{kName, "ix", 0}},
       DB_ERR_BAD_INDEX_DEFINITION},
  };
}

// Every definition that names anything (to tell afterwards that nothing
// was defined).
TKUINT definedCount(F_Db *pDb) {
  // Opens its own read transaction, so the caller must not have one open. The result is the sum
  // over elements, attributes, collections and prefixes, and is only good for comparing two
  // moments of one database. The checks are EXPECTs because a function that returns a value cannot
  // use ASSERT.
  TKUINT uiCount = 0;
  EXPECT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  F_Dict *pDict = nullptr;
  EXPECT_EQ(TK_OK, pDb->getDictionary(&pDict));
  F_AttrElmInfo info;
  TKUINT uiNum = 0;
  while (pDict->getNextElement(pDb, &uiNum, &info) == TK_OK) {
    uiCount++;
  }
  uiNum = 0;
  while (pDict->getNextAttribute(pDb, &uiNum, &info) == TK_OK) {
    uiCount++;
  }
  // Collections are walked by number: 0 asks for the first, the number of the one just seen asks
  // for the next, and null ends the walk.
  for (F_COLLECTION *pColl = pDict->getNextCollection(0, false); pColl;
       pColl = pDict->getNextCollection(pColl->lfInfo.uiLfNum, false)) {
    uiCount++;
  }
  F_PREFIX *pPrefix = nullptr;
  // Prefixes are probed one number at a time from 1 to 99. A prefix with a higher number would not
  // be counted, so tests that rely on this count must keep theirs below 100.
  for (TKUINT ui = 1; ui < 100; ui++) {
    if (pDict->getPrefix(ui, &pPrefix) == TK_OK) {
      uiCount++;
    }
  }
  (void)pDb->transAbort();
  return uiCount;
}

TEST_F(DefDocsTest, RulesRefuseBadDefinitions) {
  // Names the duplicate rows need.
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "taken", TEXT_DATA_TYPE, nullptr, nullptr));
  // The count is taken after the test's own definition was made. The same total must come back
  // after each refused row.
  const TKUINT uiBase = definedCount(db());
  for (const RuleCase &c : ruleCases()) {
    SCOPED_TRACE(c.pszWhat);
    // In a transaction of its own: aborted, nothing pending.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    EXPECT_EQ(c.rc, buildDef(db(), c.uiKind, c.attrs));
    EXPECT_NE(TK_OK, db()->getAbortRC());
    // The refusal has marked the transaction, so a commit is turned down and the transaction stays
    // open. Only the abort that follows closes it and clears the abort status. Without that abort
    // the next row could not begin its own transaction.
    EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->transCommit());
    EXPECT_EQ(TK_OK, db()->transAbort());
    EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
    EXPECT_EQ(TK_OK, db()->getAbortRC());
    // An aborted refusal must leave the dictionary as it was, including the part held in memory
    // that this count walks.
    EXPECT_EQ(uiBase, definedCount(db()));
  }
}

// The creates of the handle: their own transaction, the caller's, a read
// transaction.
TEST_F(DefDocsTest, RulesOfTheCreatesTransactions) {
  TKUINT uiNum = 0;
  // Own transaction: a refusal leaves no transaction and no abort status.
  EXPECT_EQ(DB_ERR_BAD_DATA_TYPE_NAME,
            db()->createAttributeDef(nullptr, "nodata", NO_DATA_TYPE, &uiNum, nullptr));
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  EXPECT_EQ(TK_OK, db()->getAbortRC());
  // Caller's update transaction: the refusal makes it must-abort.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  EXPECT_EQ(DB_ERR_XMLNS_ON_ELEMENT,
            db()->createElementDef(nullptr, "xmlns", NO_DATA_TYPE, &uiNum, nullptr));
  // The transaction keeps the status of the refusal itself, so the caller can still learn the
  // reason after the failed create.
  EXPECT_EQ(DB_ERR_XMLNS_ON_ELEMENT, db()->getAbortRC());
  ASSERT_EQ(TK_OK, db()->transAbort());
  // Read transaction: refused and must-abort.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE,
            db()->createElementDef(nullptr, "e", TEXT_DATA_TYPE, &uiNum, nullptr));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->getAbortRC());
  ASSERT_EQ(TK_OK, db()->transAbort());
  // A create inside the caller's transaction is seen only there until the
  // commit.
  F_Db *pOther = m_db.newHandle();
  ASSERT_NE(nullptr, pOther);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  // Reset, because the number is also an input. Whatever the refused creates left in it must not
  // count as a request for that number.
  uiNum = 0;
  IF_DOMNode *pDef = nullptr;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "later", TEXT_DATA_TYPE, &uiNum, &pDef));
  ASSERT_NE(nullptr, pDef);
  // The create handed out the definition's root node, and the caller has to release it. Passing
  // null for that argument, as most calls here do, avoids the duty.
  pDef->Release();
  TKUINT uiFound = 0;
  EXPECT_EQ(TK_OK, db()->getElementNameId(nullptr, "later", &uiFound));
  EXPECT_EQ(uiNum, uiFound);
  EXPECT_EQ(TK_ERR_NOT_FOUND, pOther->getElementNameId(nullptr, "later", &uiFound));
  ASSERT_EQ(TK_OK, db()->transCommit());
  EXPECT_EQ(TK_OK, pOther->getElementNameId(nullptr, "later", &uiFound));
  EXPECT_EQ(uiNum, uiFound);
  // Unique element: no data, "UniqueSubElements" true; a plain element
  // gains "no" when its definition is applied.
  TKUINT uiUnique = 0;
  ASSERT_EQ(TK_OK, db()->createUniqueElmDef(nullptr, "uniq", &uiUnique, nullptr));
  EXPECT_EQ("true", def_test::defAttrText(db(), kElm, uiUnique, kUnique));
  EXPECT_EQ("nodata", def_test::defAttrText(db(), kElm, uiUnique, kType));
  // uiNum still belongs to the plain element "later", whose create said nothing about unique
  // children or a state. Both words were filled in when the definition was applied.
  EXPECT_EQ("no", def_test::defAttrText(db(), kElm, uiNum, kUnique));
  EXPECT_EQ("active", def_test::defAttrText(db(), kElm, uiNum, kState));
  // Lookups: a null namespace finds only a definition without one; an
  // 8-bit empty namespace is none too; a lookup outside a transaction
  // leaves none.
  ASSERT_EQ(TK_OK, db()->createElementDef("urn:n", "nsonly", TEXT_DATA_TYPE, nullptr, nullptr));
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "nsonly", &uiFound));
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId("", "nsonly", &uiFound));
  EXPECT_EQ(TK_OK, db()->getElementNameId("urn:n", "nsonly", &uiFound));
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getPrefixId("nope", &uiFound));
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getIndexNumber("nope", &uiFound));
  // The test database is not encrypted, so even a well-formed encryption definition is refused. As
  // with the other creates, a refusal in the handle's own transaction leaves no transaction and no
  // abort status behind.
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, db()->createEncDef("aes", "k", 0, &uiFound));
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  EXPECT_EQ(TK_OK, db()->getAbortRC());
}

TEST_F(DefDocsTest, RulesDuplicatesAndDeletion) {
  TKUINT uiNum = 0;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "dup", TEXT_DATA_TYPE, &uiNum, nullptr));
  TKUINT uiOther = 0;
  EXPECT_EQ(DB_ERR_DUPLICATE_ELEMENT_NAME,
            db()->createElementDef(nullptr, "dup", TEXT_DATA_TYPE, &uiOther, nullptr));
  // Asks for a number already in use, together with a name that is still free, so only the number
  // can cause the refusal.
  uiOther = uiNum;
  EXPECT_EQ(DB_ERR_DUPLICATE_ELEMENT_NUMBER,
            db()->createElementDef(nullptr, "other", TEXT_DATA_TYPE, &uiOther, nullptr));
  // The same name in a namespace is another definition.
  uiOther = 0;
  EXPECT_EQ(TK_OK, db()->createElementDef("urn:d", "dup", TEXT_DATA_TYPE, &uiOther, nullptr));
  TKUINT uiAttr = 0;
  ASSERT_EQ(TK_OK, db()->createAttributeDef(nullptr, "dupa", TEXT_DATA_TYPE, &uiAttr, nullptr));
  // The data type differs from that of the first "dupa", and the create is still refused. Within
  // one kind it is the name that must be unique, not the name and type together.
  EXPECT_EQ(DB_ERR_DUPLICATE_ATTRIBUTE_NAME,
            db()->createAttributeDef(nullptr, "dupa", NUMBER_DATA_TYPE, nullptr, nullptr));
  TKUINT uiColl = 0;
  ASSERT_EQ(TK_OK, db()->createCollectionDef("c", &uiColl, 0));
  EXPECT_EQ(DB_ERR_DUPLICATE_COLLECTION_NAME, db()->createCollectionDef("c", nullptr, 0));
  // The same pattern as for the elements: a free name with a number that is taken.
  TKUINT uiColl2 = uiColl;
  EXPECT_EQ(DB_ERR_DUPLICATE_COLLECTION_NUMBER, db()->createCollectionDef("c2", &uiColl2, 0));
  ASSERT_EQ(TK_OK, db()->createPrefixDef("p", nullptr));
  EXPECT_EQ(DB_ERR_DUPLICATE_PREFIX_NAME, db()->createPrefixDef("p", nullptr));
  // The refused create left no definition behind.
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "other", &uiOther));

  // Element and attribute definition documents go only while the
  // dictionary override is set (the sweep's flag).
  for (TKUINT uiType : {kElm, kAttr}) {
    SCOPED_TRACE(uiType);
    const TKUINT uiDef = uiType == kElm ? uiNum : uiAttr;
    // Each kind takes two transactions: one that shows the refusal and is aborted, and a second in
    // which the delete goes through. The definition node fetched in the first is used again in the
    // second and is released only after the delete.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    IF_DOMNode *pDef = nullptr;
    ASSERT_EQ(TK_OK, db()->getDictionaryDef(uiType, uiDef, &pDef));
    EXPECT_EQ(uiType == kElm ? DB_ERR_ELEMENT_DELETE_REFUSED : DB_ERR_ATTRIBUTE_DELETE_REFUSED,
              pDef->deleteNode(db()));
    ASSERT_EQ(TK_OK, db()->transAbort());
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    // The flag is set straight on the handle and cleared right after the delete, before the
    // commit, so that it covers this one call. Left set, it would also lift the rules for what
    // follows on this handle.
    db()->m_uiFlags |= DBF_DICT_OVERRIDE;
    EXPECT_EQ(TK_OK, pDef->deleteNode(db()));
    db()->m_uiFlags &= ~DBF_DICT_OVERRIDE;
    pDef->Release();
    ASSERT_EQ(TK_OK, db()->transCommit());
    // Once the document is gone the number reads as undefined, with the status of its own kind.
    EXPECT_EQ(uiType == kElm ? DB_ERR_BAD_ELEMENT_NUMBER : DB_ERR_BAD_ATTRIBUTE_NUMBER,
              uiType == kElm ? def_test::elementFacts(db(), uiDef).rc
                             : def_test::attributeFacts(db(), uiDef).rc);
  }
  TKUINT uiFound = 0;
  // The definition of the same name in "urn:d" still exists, but a lookup without a namespace must
  // not fall back to it.
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "dup", &uiFound));
  // The reopen shows that the delete reached the stored dictionary and not only the tables in
  // memory.
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "dup", &uiFound));
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getAttributeNameId(nullptr, "dupa", &uiFound));
}

// A number 0 takes the next free number; a given number raises the
// counter; a defined number keeps its data type.
TEST_F(DefDocsTest, RulesNumbersAndDataTypes) {
  TKUINT uiA = 0;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "n1", TEXT_DATA_TYPE, &uiA, nullptr));
  // A fresh database hands out element numbers from 1.
  EXPECT_EQ(1u, uiA);
  TKUINT uiB = 40;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "n40", TEXT_DATA_TYPE, &uiB, nullptr));
  TKUINT uiC = 0;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "n41", TEXT_DATA_TYPE, &uiC, nullptr));
  // Giving 40 moved the counter to 41, so the numbers 2 to 39 are skipped and not filled in later.
  EXPECT_EQ(41u, uiC);
  // A number given in a document of 0 is numbered and written back.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  EXPECT_EQ(TK_OK, buildDef(db(), kElm, {{kName, "zero", 0}, {kNum, nullptr, 0}}));
  ASSERT_EQ(TK_OK, db()->transCommit());
  TKUINT uiFound = 0;
  EXPECT_EQ(TK_OK, db()->getElementNameId(nullptr, "zero", &uiFound));
  // The previous create took 41 and left the counter at 42, so a 0 in the document is replaced by
  // 42.
  EXPECT_EQ(42u, uiFound);

  // Changing the type of a defined element through its document.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  IF_DOMNode *pDef = nullptr;
  ASSERT_EQ(TK_OK, db()->getDictionaryDef(kElm, uiA, &pDef));
  IF_DOMNode *pType = nullptr;
  ASSERT_EQ(TK_OK, pDef->getAttribute(db(), kType, &pType));
  // The type attribute of a finished definition is protected. Its mode flags have to come off
  // before the new word can be written.
  ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pType)->removeModeFlags(db(), 3));
  static const TKBYTE kNumber[] = "integer";
  // The length 7 covers the word "integer" without its terminating zero.
  ASSERT_EQ(TK_OK, pType->setUTF8(db(), kNumber, 7, true, 0));
  // Writing the new word succeeds. The rule is enforced only when the document is finished and the
  // definition is applied again, so the test must go through documentDone to see the refusal.
  EXPECT_EQ(DB_ERR_DATA_TYPE_CHANGE_REFUSED, db()->documentDone(pDef));
  pType->Release();
  pDef->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
  // After the abort the old type must be in force again, in the dictionary as well as in the
  // document.
  EXPECT_EQ(TEXT_DATA_TYPE, def_test::elementFacts(db(), uiA).uiDataType);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// State changes
// ---------------------------------------------------------------------------

class DefOpsTest : public DefDocsTest {
protected:
  // "Sweep" documents of the maintenance collection.
  TKUINT sweepRequests() {
    // Walks the documents of the maintenance collection and counts those whose root is a sweep
    // element. A first call that fails, as on an empty collection, gives 0. Called inside an
    // update transaction it also sees requests that are not yet committed, which the state tests
    // depend on.
    TKUINT uiCount = 0;
    IF_DOMNode *pDoc = nullptr;
    RCODE rc = db()->getFirstDocument(AMBX_MAINT_COLLECTION, &pDoc);
    while (rc == TK_OK) {
      TKUINT uiNameId = 0;
      EXPECT_EQ(TK_OK, pDoc->getNameId(db(), &uiNameId));
      if (uiNameId == ELM_SWEEP_TAG) {
        uiCount++;
      }
      // The same pointer is the current node and the result, so the Release after the loop deals
      // with whichever node is held last.
      rc = pDoc->getNextDocument(db(), &pDoc);
    }
    if (pDoc) {
      pDoc->Release();
    }
    return uiCount;
  }
  // Reads the count from the definition document as the current transaction sees it. If the
  // document cannot be fetched, the failure is recorded and 0 comes back.
  TKUINT64 stateChangeCount(TKUINT uiType, TKUINT uiNum) {
    IF_DOMNode *pDef = nullptr;
    TKUINT64 ui64Count = 0;
    EXPECT_EQ(TK_OK, db()->getDictionaryDef(uiType, uiNum, &pDef));
    if (pDef) {
      EXPECT_EQ(TK_OK,
                pDef->getAttributeValueUINT64(db(), ATTR_STATE_CHANGE_COUNT_TAG, &ui64Count, 0));
      pDef->Release();
    }
    return ui64Count;
  }
};

TEST_F(DefOpsTest, ChangeItemStateTransitions) {
  TKUINT uiElm = 0;
  TKUINT uiAttr = 0;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "se", TEXT_DATA_TYPE, &uiElm, nullptr));
  ASSERT_EQ(TK_OK, db()->createAttributeDef(nullptr, "sa", TEXT_DATA_TYPE, &uiAttr, nullptr));
  struct Step {
    const char *pszWord;
    RCODE rc;
    // The state the item must have after the step. For a refused step this is the state it had
    // before.
    TKUINT uiState; // after the step
  };
  struct Case {
    const char *pszWhat;
    TKUINT uiType;
    std::vector<Step> steps;
    // Runs the whole row with the dictionary override set, which lifts the limits on the order of
    // states.
    bool bOverride;
  };
  // The steps of a row build on each other, while each row starts from active again. Without the
  // override an item may go from active to checking or purge and back, but not between checking
  // and purge. Some words are in mixed case, because the state words are matched without regard to
  // case.
  const Case cases[] = {
      {"active to checking and back",
       kElm,
       {{"checking", TK_OK, ITEM_STATE_CHECKING}, {"active", TK_OK, ITEM_STATE_ACTIVE}},
       false},
      {"active to purge and back",
       kAttr,
       {{"purge", TK_OK, ITEM_STATE_PURGE}, {"Active", TK_OK, ITEM_STATE_ACTIVE}},
       false},
      {"checking to purge refused",
       kElm,
       {{"checking", TK_OK, ITEM_STATE_CHECKING},
        {"purge", DB_ERR_BAD_STATE_CHANGE, ITEM_STATE_CHECKING}},
       false},
      {"purge to checking refused",
       kAttr,
       {{"PURGE", TK_OK, ITEM_STATE_PURGE},
        {"checking", DB_ERR_BAD_STATE_CHANGE, ITEM_STATE_PURGE}},
       false},
      {"the same state does nothing", kElm, {{"active", TK_OK, ITEM_STATE_ACTIVE}}, false},
      {"unknown word", kElm, {{"sleeping", DB_ERR_BAD_STATE_NAME, ITEM_STATE_ACTIVE}}, false},
      {"any move with the override",
       kElm,
       {{"checking", TK_OK, ITEM_STATE_CHECKING},
        {"purge", TK_OK, ITEM_STATE_PURGE},
        {"checking", TK_OK, ITEM_STATE_CHECKING}},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const TKUINT uiNum = c.uiType == kElm ? uiElm : uiAttr;
    // One transaction per row, aborted: the maintenance thread never sees
    // a request.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    if (c.bOverride) {
      db()->m_uiFlags |= DBF_DICT_OVERRIDE;
    }
    const TKUINT64 ui64Before = stateChangeCount(c.uiType, uiNum);
    TKUINT uiChanges = 0;
    // The definitions were created active and the previous row was aborted, so this is the true
    // starting state of each row.
    TKUINT uiState = ITEM_STATE_ACTIVE;
    for (const Step &s : c.steps) {
      EXPECT_EQ(s.rc, db()->changeItemState(c.uiType, uiNum, s.pszWord)) << s.pszWord;
      const def_test::ItemFacts facts = c.uiType == kElm ? def_test::elementFacts(db(), uiNum)
                                                         : def_test::attributeFacts(db(), uiNum);
      EXPECT_EQ(s.uiState, facts.uiState) << s.pszWord;
      // A refused step and a step to the state already held do not count. The row with the
      // override goes from active to checking, purge and checking again, which makes three
      // changes. The row with the same state makes none, and its count must stay as it was.
      if (s.rc == TK_OK && s.uiState != uiState) {
        uiChanges++;
      }
      uiState = s.uiState;
    }
    // The document's change count must have gone up by exactly the changes that took effect.
    EXPECT_EQ(ui64Before + uiChanges, stateChangeCount(c.uiType, uiNum));
    // At most one request per transaction, and only for a move away from
    // active.
    EXPECT_EQ(uiChanges ? 1u : 0u, sweepRequests());
    // Cleared for every row, whether it was set or not, so the override cannot leak into the next
    // one.
    db()->m_uiFlags &= ~DBF_DICT_OVERRIDE;
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
}

TEST_F(DefOpsTest, ChangeItemStateRefusals) {
  TKUINT uiElm = 0;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "se", TEXT_DATA_TYPE, &uiElm, nullptr));
  struct Case {
    const char *pszWhat;
    TKUINT uiType;
    TKUINT uiNum;
    const char *pszWord;
    RCODE rc;
  };
  // The undefined element is the number just after the one defined above, so it is in range and
  // simply not in use. The collection row shows that the kind itself is checked, since only
  // elements and attributes have these states.
  const Case cases[] = {
      {"reserved element", kElm, 0xFFFFFE00, "purge", DB_ERR_RESERVED_ELEMENT_STATE},
      {"reserved attribute", kAttr, 0xFFFFFE03, "checking", DB_ERR_RESERVED_ATTRIBUTE_STATE},
      {"not an element or attribute", ELM_COLLECTION_TAG, 1, "purge", TK_ERR_INVALID_PARM},
      {"undefined element", kElm, uiElm + 1, "purge", DB_ERR_BAD_ELEMENT_NUMBER},
      {"undefined attribute", kAttr, 77, "purge", DB_ERR_BAD_ATTRIBUTE_NUMBER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    EXPECT_EQ(c.rc, db()->changeItemState(c.uiType, c.uiNum, c.pszWord));
    // Each refusal happened in the handle's own transaction, which must be closed again.
    EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  }
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->changeItemState(kElm, uiElm, "purge"));
  ASSERT_EQ(TK_OK, db()->transAbort());
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  db()->setMustAbortTrans(TK_ERR_MEM);
  // A transaction already marked for abort is answered with the general abort status and not with
  // the TK_ERR_MEM it was marked with. setNextDictNum differs here and returns the stored status.
  EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->changeItemState(kElm, uiElm, "purge"));
  ASSERT_EQ(TK_OK, db()->transAbort());
  EXPECT_EQ(ITEM_STATE_ACTIVE, def_test::elementFacts(db(), uiElm).uiState);
}

// ---------------------------------------------------------------------------
// Faults mended
// ---------------------------------------------------------------------------

TEST_F(DefOpsTest, MendExtendedDataTypeKept) {
  // The number 0x25000 is an extended one, so the current type has to be found for a number
  // outside the dense range before the change can be refused.
  TKUINT uiNum = 0x25000;
  ASSERT_EQ(TK_OK, db()->createAttributeDef(nullptr, "xt", TEXT_DATA_TYPE, &uiNum, nullptr));
  // Its document redefined with numbers: refused, the type stays.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  IF_DOMNode *pDef = nullptr;
  IF_DOMNode *pType = nullptr;
  ASSERT_EQ(TK_OK, db()->getDictionaryDef(kAttr, uiNum, &pDef));
  ASSERT_EQ(TK_OK, pDef->getAttribute(db(), kType, &pType));
  ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pType)->removeModeFlags(db(), 3));
  static const TKBYTE kInteger[] = "integer";
  ASSERT_EQ(TK_OK, pType->setUTF8(db(), kInteger, 7, true, 0));
  EXPECT_EQ(DB_ERR_DATA_TYPE_CHANGE_REFUSED, db()->documentDone(pDef));
  pType->Release();
  pDef->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
  EXPECT_EQ(TEXT_DATA_TYPE, def_test::attributeFacts(db(), uiNum).uiDataType);
  // The check is repeated after a reopen, because the type is then read from the stored definition
  // and not from what the earlier handle had loaded.
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(TEXT_DATA_TYPE, def_test::attributeFacts(db(), uiNum).uiDataType);
}

TEST_F(DefOpsTest, MendNoNumberWithoutTheNextNumberRecord) {
  // The next-number record loses its protection and goes.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  IF_DOMNode *pNums = nullptr;
  // The next-number record is node 1 of the dictionary collection. It holds one counter attribute
  // for each kind of definition that is numbered.
  ASSERT_EQ(TK_OK, db()->getNode(AMBX_DICT_COLLECTION, 1, &pNums));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pNums->getFirstAttribute(db(), &pAttr));
  RCODE rc = TK_OK;
  // Goes from sibling to sibling and takes the flags off each attribute, until there is no next
  // one. The record itself follows after the loop, and only then can it be deleted.
  while (rc == TK_OK) {
    ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pAttr)->removeModeFlags(db(), 3));
    rc = pAttr->getNextSibling(db(), &pAttr);
  }
  pAttr->Release();
  ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pNums)->removeModeFlags(db(), 3));
  ASSERT_EQ(TK_OK, pNums->deleteNode(db()));
  pNums->Release();
  ASSERT_EQ(TK_OK, db()->transCommit());
  TKUINT uiNum = 0;
  // A number of 0 needs the counter, and without the record there is none to read. The create must
  // fail instead of starting again from some number that may already be in use.
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            db()->createElementDef(nullptr, "lost", TEXT_DATA_TYPE, &uiNum, nullptr));
  TKUINT uiFound = 0;
  EXPECT_EQ(TK_ERR_NOT_FOUND, db()->getElementNameId(nullptr, "lost", &uiFound));
  // A definition that brings its own number still goes in.
  uiNum = 12;
  EXPECT_EQ(TK_OK, db()->createElementDef(nullptr, "given", TEXT_DATA_TYPE, &uiNum, nullptr));
  EXPECT_EQ(12u, uiNum);
}

// ---------------------------------------------------------------------------
// Index definitions
// ---------------------------------------------------------------------------

TEST_F(DefOpsTest, IndexDefinitionWithoutComponents) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  // The name and number are both valid, so the missing components alone lead to the refusal.
  EXPECT_EQ(DB_ERR_BAD_INDEX_DEFINITION,
            buildDef(db(), ELM_INDEX_TAG, {{kName, "ix", 0}, {kNum, nullptr, 3}}));
  ASSERT_EQ(TK_OK, db()->transAbort());

  // Such a definition kept off the hook makes the next open refuse the
  // database with the rule's status.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  ASSERT_EQ(TK_OK, db()->createRootElement(AMBX_DICT_COLLECTION, ELM_INDEX_TAG, &pRoot, &ui64Id));
  // The attributes are the same as in the refused document above, but documentDone is not called,
  // so nothing has checked the definition yet.
  ASSERT_EQ(TK_OK, pRoot->setAttributeValueUINT64(db(), kNum, 3, 0));
  ASSERT_EQ(TK_OK, pRoot->setAttributeValueUTF8(db(), kName, reinterpret_cast<const TKBYTE *>("ix"),
                                                2, 0));
  pRoot->Release();
  // Taking the document off the list of changed documents keeps the commit from applying it as a
  // definition. Without this the commit would meet the rule and the faulty document could not be
  // stored.
  db()->m_pDatabase->m_pDocDatabase->m_pChangedDocList->removeNode(AMBX_DICT_COLLECTION, ui64Id, 0);
  ASSERT_EQ(TK_OK, db()->transCommit());
  m_db.close();
  // The open reads the stored definitions again and meets the faulty one there. The handle must
  // not be used after this line.
  EXPECT_EQ(DB_ERR_BAD_INDEX_DEFINITION, m_db.reopen());
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Edge cases of the tables that need documents
// ---------------------------------------------------------------------------

TKUINT64 counter(F_Db *pDb, TKUINT uiAttr) {
  // Reads one counter from the next-number record as the current transaction sees it. The value is
  // the number that will be handed out next, not the last one used. If the record is missing, the
  // failure is recorded and 0 comes back.
  IF_DOMNode *pNums = nullptr;
  TKUINT64 ui64Value = 0;
  EXPECT_EQ(TK_OK, pDb->getNode(AMBX_DICT_COLLECTION, 1, &pNums));
  if (pNums) {
    EXPECT_EQ(TK_OK, pNums->getAttributeValueUINT64(pDb, uiAttr, &ui64Value));
    pNums->Release();
  }
  return ui64Value;
}

TEST_F(DefOpsTest, EdgeNextNumbers) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  // The counter of a fresh database stands at 1. The expected values below build on this and on
  // each other, so the order of the calls matters.
  EXPECT_EQ(1u, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  // Below the counter nothing changes; at the counter it goes up by one.
  EXPECT_EQ(TK_OK, F_Dict::setNextDictNum(db(), kElm, 0));
  EXPECT_EQ(1u, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  // Reporting a number as used moves the counter to the number after it: 1 gives 2. Reporting 1
  // again leaves it at 2, as that is already past 1.
  EXPECT_EQ(TK_OK, F_Dict::setNextDictNum(db(), kElm, 1));
  EXPECT_EQ(2u, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  EXPECT_EQ(TK_OK, F_Dict::setNextDictNum(db(), kElm, 1));
  EXPECT_EQ(2u, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  // The last element number, then the kind is exhausted.
  EXPECT_EQ(TK_OK, F_Dict::setNextDictNum(db(), kElm, 0xFFFFFDFD));
  TKUINT uiNum = 0;
  EXPECT_EQ(TK_OK, F_Dict::allocNextDictNum(db(), kElm, &uiNum));
  EXPECT_EQ(0xFFFFFDFEu, uiNum);
  EXPECT_EQ(0xFFFFFDFFu, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  EXPECT_EQ(DB_ERR_NO_MORE_ELEMENT_NUMBERS, F_Dict::allocNextDictNum(db(), kElm, &uiNum));
  EXPECT_EQ(0u, uiNum);
  EXPECT_EQ(0xFFFFFDFFu, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  // Out of range and unknown kinds.
  EXPECT_EQ(DB_ERR_BAD_PREFIX, F_Dict::setNextDictNum(db(), ELM_PREFIX_TAG, 65501));
  EXPECT_EQ(TK_OK, F_Dict::setNextDictNum(db(), 0x1234, 5));
  // Set to 9 to show that the call writes a 0 for a kind without a counter, although it reports
  // success.
  uiNum = 9;
  EXPECT_EQ(TK_OK, F_Dict::allocNextDictNum(db(), 0x1234, &uiNum));
  EXPECT_EQ(0u, uiNum);
  // The handle's slot raises a counter too.
  EXPECT_EQ(TK_OK, db()->setNextDictNum(ELM_COLLECTION_TAG, 30));
  EXPECT_EQ(31u, counter(db(), ATTR_NEXT_COLLECTION_NUM_TAG));
  // The abort takes back the counter changes above, so the creates that follow get ordinary
  // numbers.
  ASSERT_EQ(TK_OK, db()->transAbort());
  // An undefined element's data type.
  TKUINT uiType = 0;
  EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, db()->getDataType(kElm, 77, &uiType));
  // A failed collection create in its own transaction leaves nothing.
  ASSERT_EQ(TK_OK, db()->createCollectionDef("c", nullptr, 0));
  EXPECT_EQ(DB_ERR_DUPLICATE_COLLECTION_NAME, db()->createCollectionDef("c", nullptr, 0));
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  EXPECT_EQ(TK_OK, db()->getAbortRC());
}

// The handle's slot over the next-number record: it needs an update
// transaction that can still commit, leaves numbers below 2 alone (the
// record's own rule would raise the counter to 2) and ignores kinds that
// have no counter.
TEST_F(DefOpsTest, NextNumberSlotRefusesAndFilters) {
  // Without an open transaction the call is refused. Unlike the creates, it does not begin one of
  // its own.
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, db()->setNextDictNum(kElm, 100));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->setNextDictNum(kElm, 100));
  ASSERT_EQ(TK_OK, db()->transAbort());

  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(1u, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  const struct {
    TKUINT uiType;
    TKUINT uiNum;
    // The element counter is read for each row, also for the row with another kind, to show that
    // such a call does not touch it.
    TKUINT64 ui64Want; // the element counter afterwards
  } cases[] = {
      {kElm, 0, 1}, {kElm, 1, 1}, {0x1234, 500, 1}, {kElm, 2, 3}, {kElm, 100, 101}, {kElm, 50, 101},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.uiType << " " << std::dec << c.uiNum);
    EXPECT_EQ(TK_OK, db()->setNextDictNum(c.uiType, c.uiNum));
    EXPECT_EQ(c.ui64Want, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  }
  // A transaction that can only be aborted says so and changes nothing.
  db()->setMustAbortTrans(TK_ERR_MEM);
  // The status returned is the one the transaction was marked with, and the mark itself must stay
  // unchanged.
  EXPECT_EQ(TK_ERR_MEM, db()->setNextDictNum(kElm, 200));
  EXPECT_EQ(TK_ERR_MEM, db()->getAbortRC());
  ASSERT_EQ(TK_OK, db()->transAbort());
  // The aborted transaction's raises are gone.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(1u, counter(db(), ATTR_NEXT_ELEMENT_NUM_TAG));
  ASSERT_EQ(TK_OK, db()->transAbort());
}

// Two extended numbers of the same cache slot evict each other; each
// lookup still reads the right definition.
TEST_F(DefOpsTest, EdgeExtendedEviction) {
  TKUINT uiFirst = 0x20005;
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "first", TEXT_DATA_TYPE, &uiFirst, nullptr));
  TKUINT uiSlots = 0;
  {
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    F_Dict *pDict = nullptr;
    ASSERT_EQ(TK_OK, db()->getDictionary(&pDict));
    // Read after the first extended definition was made, because the cache must already have its
    // slots for the search below.
    uiSlots = pDict->getExtElementCacheSize();
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
  // The search divides by this number, so an empty cache must stop the test here.
  ASSERT_NE(0u, uiSlots);
  // A number of the same slot whose remainder does not grow the cache.
  TKUINT uiSecond = 0;
  for (TKUINT uiCand = 0x30000; uiCand < 0x300000; uiCand++) {
    // The first condition picks a number that lands in the slot of uiFirst. The second keeps the
    // number's remainder by 0xFFFF below the present size. With 16 slots, for example, 0x20005
    // lies in slot 5, and the search would stop at 0x30005, which has remainder 5 by 16 and
    // remainder 8 by 0xFFFF.
    if (uiCand % uiSlots == uiFirst % uiSlots && uiCand % 0xFFFF < uiSlots) {
      uiSecond = uiCand;
      break;
    }
  }
  ASSERT_NE(0u, uiSecond);
  ASSERT_EQ(TK_OK, db()->createElementDef(nullptr, "second", BINARY_DATA_TYPE, &uiSecond, nullptr));
  // Reading the two in turn means that each lookup finds the other definition in the slot. The
  // differing data types show at once if a lookup took the wrong entry.
  for (int iRound = 0; iRound < 3; iRound++) {
    SCOPED_TRACE(iRound);
    EXPECT_EQ(TEXT_DATA_TYPE, def_test::elementFacts(db(), uiFirst).uiDataType);
    EXPECT_EQ(BINARY_DATA_TYPE, def_test::elementFacts(db(), uiSecond).uiDataType);
  }
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  F_Dict *pDict = nullptr;
  ASSERT_EQ(TK_OK, db()->getDictionary(&pDict));
  // If the cache had grown, the two numbers might have had slots of their own and the rounds above
  // would have shown nothing about eviction.
  EXPECT_EQ(uiSlots, pDict->getExtElementCacheSize());
  ASSERT_EQ(TK_OK, db()->transAbort());
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Words
// ---------------------------------------------------------------------------

TEST(DefDocsWords, WordTables) {
  struct Case {
    const char *pszWord;
    // A word is tried against three tables: data types, item states and index states. A value is
    // compared only where its status is TK_OK, so the zeros beside the error statuses are fillers.
    RCODE rcType;
    TKUINT uiType;
    RCODE rcState;
    TKUINT uiState;
    RCODE rcIxState;
    TKUINT uiIxState;
  };
  // No word here belongs to more than one table. The empty word is refused as a type and as an
  // item state, but as an index state it means online. "strings" shows that a longer word does not
  // match by its beginning.
  const Case cases[] = {
      {"nodata", TK_OK, 0, DB_ERR_BAD_STATE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0},
      {"String", TK_OK, 1, DB_ERR_BAD_STATE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0},
      {"INTEGER", TK_OK, 2, DB_ERR_BAD_STATE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0},
      {"binary", TK_OK, 3, DB_ERR_BAD_STATE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0},
      {"active", DB_ERR_BAD_DATA_TYPE_NAME, 0, TK_OK, ITEM_STATE_ACTIVE, DB_ERR_BAD_STATE_NAME, 0},
      {"Checking", DB_ERR_BAD_DATA_TYPE_NAME, 0, TK_OK, ITEM_STATE_CHECKING, DB_ERR_BAD_STATE_NAME,
       0},
      {"purge", DB_ERR_BAD_DATA_TYPE_NAME, 0, TK_OK, ITEM_STATE_PURGE, DB_ERR_BAD_STATE_NAME, 0},
      {"online", DB_ERR_BAD_DATA_TYPE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0, TK_OK, IXD_STATE_ONLINE},
      {"", DB_ERR_BAD_DATA_TYPE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0, TK_OK, IXD_STATE_ONLINE},
      {"Offline", DB_ERR_BAD_DATA_TYPE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0, TK_OK, IXD_STATE_OFFLINE},
      {"suspended", DB_ERR_BAD_DATA_TYPE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0, TK_OK,
       IXD_STATE_SUSPENDED},
      {"strings", DB_ERR_BAD_DATA_TYPE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0, DB_ERR_BAD_STATE_NAME, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWord);
    TKUINT uiValue = 99;
    EXPECT_EQ(c.rcType, fdictGetDataType(c.pszWord, &uiValue));
    if (c.rcType == TK_OK) {
      EXPECT_EQ(c.uiType, uiValue);
      // The type number is turned back into its word. The comparison ignores case, because the
      // rows spell some words differently from the table.
      EXPECT_EQ(0, f_stricmp(c.pszWord, fdictGetDataTypeStr(uiValue)));
    }
    EXPECT_EQ(c.rcState, fdictGetState(c.pszWord, &uiValue));
    if (c.rcState == TK_OK) {
      EXPECT_EQ(c.uiState, uiValue);
    }
    EXPECT_EQ(c.rcIxState, fdictGetIndexState(c.pszWord, &uiValue));
    if (c.rcIxState == TK_OK) {
      EXPECT_EQ(c.uiIxState, uiValue);
    }
  }
  // 4 is one past the last data type and has no word.
  EXPECT_EQ(nullptr, fdictGetDataTypeStr(4));

  bool bYes = false;
  for (const char *psz : {"yes", "TRUE", "1", "on", "Enable"}) {
    EXPECT_EQ(TK_OK, fdictGetYesNo(psz, &bYes)) << psz;
    EXPECT_TRUE(bYes) << psz;
  }
  for (const char *psz : {"no", "False", "0", "OFF", "disable"}) {
    EXPECT_EQ(TK_OK, fdictGetYesNo(psz, &bYes)) << psz;
    EXPECT_FALSE(bYes) << psz;
  }
  // The whole word has to match, so one letter too many is refused.
  EXPECT_EQ(TK_ERR_NOT_FOUND, fdictGetYesNo("yess", &bYes));

  // The buffer is a writable array, as the cursor is a plain char pointer into it. Leading,
  // trailing and repeated blanks and the tab must not produce empty words, and the case of a word
  // is kept.
  char szOptions[] = "  abspos\tABSPOS  other ";
  char *pszCursor = szOptions;
  std::vector<std::string> words;
  // Each call moves the cursor past the word it returns, and null ends the loop. The word is
  // copied into a string before the next call.
  while (const char *pszWord = fdictGetOption(&pszCursor)) {
    words.push_back(pszWord);
  }
  EXPECT_EQ((std::vector<std::string>{"abspos", "ABSPOS", "other"}), words);

  struct Xmlns {
    const char *pszName;
    bool bDecl;
  };
  // A declaration is "xmlns" alone or "xmlns:" followed by a prefix, in either case of letters. A
  // colon with nothing after it, another letter in place of the colon and a shortened word do not
  // count.
  const Xmlns names[] = {{"xmlns", true},   {"XmlNs", true},   {"xmlns:a", true},
                         {"xmlns:", false}, {"xmlnsa", false}, {"xmln", false}};
  for (const Xmlns &n : names) {
    EXPECT_EQ(n.bDecl, fdictIsXmlnsName(U16(n.pszName).get())) << n.pszName;
  }
}

} // namespace
