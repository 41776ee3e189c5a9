// The check's index keys over many index shapes at once: the keys it
// regenerates from the documents equal every index's entries (each met in
// the merge, none left for a second look), and keys taken out of an index
// are each reported, whichever node of the document gave them (the root,
// a node below it, an indexed element below a root of another name), with
// duplicate keys from one document and keys cut short by their limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "support/damaged_db.h"
#include "support/ixdef_writer.h"

using ixdef_test::attr;
using ixdef_test::elm;
using ixdef_test::Entries;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

namespace ixcheck_keys_test {

struct Names {
  TKUINT rec, item, sub, a, n;
};

class Reports : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    last = *pProgress;
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *) override {
    codes.emplace_back(pReport->i64ErrCode, pReport->ui64ErrLfNumber);
    return TK_OK;
  }
  AMBX_CHECK_PROGRESS last{};
  std::vector<std::pair<TKINT64, TKUINT64>> codes;
};

RCODE text(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

RCODE attrText(F_Db *pDb, IF_DOMNode *pNode, TKUINT uiName, const std::string &s) {
  return pNode->setAttributeValueUTF8(pDb, uiName, reinterpret_cast<const TKBYTE *>(s.c_str()),
                                      static_cast<TKUINT>(s.size()), 0);
}

// A child element with a text (none when empty) and attribute a (none when
// empty).
RCODE child(F_Db *pDb, IF_DOMNode *pParent, TKUINT uiName, const Names &n, const std::string &s,
            const std::string &a, IF_DOMNode **ppChild = nullptr) {
  IF_DOMNode *pChild = nullptr;
  RCODE rc = pParent->createNode(pDb, ELEMENT_NODE, uiName, AMBX_LAST_CHILD, &pChild, nullptr);
  if (rc == TK_OK && !s.empty()) {
    rc = text(pDb, pChild, s);
  }
  if (rc == TK_OK && !a.empty()) {
    rc = attrText(pDb, pChild, n.a, a);
  }
  if (rc == TK_OK && ppChild) {
    *ppChild = pChild;
    return TK_OK;
  }
  if (pChild) {
    pChild->Release();
  }
  return rc;
}

// The documents: roots with and without attributes and children, words
// repeated in one value (equal keys from one document), values past every
// limit, items without a value, and a document whose root is an item with
// a rec below it.
RCODE fill(F_Db *pDb, const Names &n) {
  const std::string sLong(150, 'q');
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  for (int i = 0; i < 24 && rc == TK_OK; i++) {
    IF_DOMNode *pRoot = nullptr;
    const bool bNested = i % 8 == 5;
    if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, bNested ? n.item : n.rec, &pRoot,
                                     nullptr)) != TK_OK) {
      break;
    }
    IF_DOMNode *pTop = pRoot;
    if (bNested) {
      rc = text(pDb, pRoot, "outer item " + std::to_string(i));
      if (rc == TK_OK) {
        rc = child(pDb, pRoot, n.rec, n, "", "", &pTop);
      }
    }
    if (rc == TK_OK && i % 4 != 3) {
      rc = attrText(pDb, pTop, n.a,
                    i % 7 == 2 ? sLong + std::to_string(i) : "Key" + std::to_string(i));
    }
    if (rc == TK_OK && i % 3 == 0) {
      rc = child(pDb, pTop, n.item, n, "alpha Beta " + std::to_string(i % 5),
                 "x" + std::to_string(i));
    }
    if (rc == TK_OK && i % 3 == 1) {
      rc = child(pDb, pTop, n.item, n, i % 2 ? sLong : i % 6 == 4 ? "" : "gamma", "");
    }
    if (rc == TK_OK && i % 2 == 0) {
      rc = child(pDb, pTop, n.sub, n, "delta delta eta " + std::to_string(i % 3), "");
    }
    if (pTop != pRoot) {
      pTop->Release();
    }
    if (rc == TK_OK) {
      rc = pDb->documentDone(pRoot);
    }
    pRoot->Release();
  }
  if (rc == TK_OK) {
    return pDb->transCommit();
  }
  (void)pDb->transAbort();
  return rc;
}

struct Shape {
  const char *pszWhat;
  IxDesc desc;
};

std::vector<Shape> shapes() {
  return {
      {"attribute of the root element", IxDesc("k_recname").comp(elm("rec").kid(attr("a").key(1)))},
      {"element value", IxDesc("k_item").comp(elm("item").key(1).on("value"))},
      {"attribute under an element, with data",
       IxDesc("k_attr").comp(elm("item").kid(attr("a").key(1)).kid(attr("n").data(1)))},
      {"compound with context",
       IxDesc("k_comp").comp(
           elm("rec").kid(elm("item").key(1).on("value")).kid(elm("sub").key(2).on("value")))},
      {"root component",
       IxDesc("k_root").comp(elm("/").key(1).on("presence").kid(elm("item").key(2)))},
      {"top-level attribute", IxDesc("k_topattr").comp(attr("a").key(1).on("value"))},
      {"each word, repeated words", IxDesc("k_words").comp(elm("sub").key(1).on("eachword"))},
      {"substring, small limit",
       IxDesc("k_substr").comp(elm("rec").kid(attr("a").key(1).on("substring").limit(6)))},
      {"several top-level components",
       IxDesc("k_tops").comp(elm("item").key(1)).comp(elm("sub").key(2))},
      {"descending, case-insensitive, limits",
       IxDesc("k_desc").comp(
           elm("item").key(1).limit(10).rules("sortdescending sortmissinghigh caseinsensitive"))},
  };
}

class IxCheckKeys : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    m_names.rec = m_db.element("rec", NO_DATA_TYPE);
    m_names.item = m_db.element("item", TEXT_DATA_TYPE);
    m_names.sub = m_db.element("sub", TEXT_DATA_TYPE);
    m_names.a = m_db.attribute("a", TEXT_DATA_TYPE);
    m_names.n = m_db.attribute("n", NUMBER_DATA_TYPE);
    ASSERT_EQ(TK_OK, fill(m_db.db(), m_names));
    for (const Shape &s : shapes()) {
      ASSERT_EQ(TK_OK, m_db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
      ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(m_db.db(), s.desc)) << s.pszWhat;
      ASSERT_EQ(TK_OK, m_db.db()->transCommit());
      TKUINT uiNum = 0;
      ASSERT_EQ(TK_OK, m_db.db()->getIndexNumber(s.desc.name->c_str(), &uiNum));
      m_indexes.push_back(uiNum);
    }
  }

  RCODE check(Reports *pReports) {
    m_db.close();
    RCODE rc = m_db.sys()->dbCheck(m_db.path().c_str(), nullptr, nullptr, nullptr,
                                   AMBX_CHECK_INDEX_KEYS, nullptr, pReports);
    RCODE rcOpen = m_db.reopen();
    return rc != TK_OK ? rc : rcOpen;
  }

  // Every entry of every index the dictionary holds.
  size_t allEntries() {
    size_t uiTotal = 0;
    F_Db *pDb = m_db.db();
    EXPECT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
    for (IXD *pIxd = pDb->m_pDict->getNextIndex(0, true); pIxd;
         pIxd = pDb->m_pDict->getNextIndex(pIxd->indexNum, true)) {
      Entries e;
      EXPECT_EQ(TK_OK, ixdef_test::indexEntries(pDb, pIxd->indexNum, &e));
      uiTotal += e.size();
    }
    (void)pDb->transAbort();
    return uiTotal;
  }

  IxDb m_db;
  Names m_names{};
  std::vector<TKUINT> m_indexes;
};

// Every expected key meets its entry: none is missing from the keys the
// documents give (it would be looked up again in the live data), none is
// left over.
TEST_F(IxCheckKeys, HealthyIndexesMeetEveryKey) {
  const size_t uiEntries = allEntries();
  Reports reports;
  ASSERT_EQ(TK_OK, check(&reports));
  EXPECT_TRUE(reports.codes.empty());
  EXPECT_EQ(uiEntries, reports.last.ui64NumKeys);
  EXPECT_EQ(uiEntries, reports.last.ui64NumKeysExamined);
  EXPECT_EQ(0u, reports.last.ui64NumNonUniqueKeys);
  EXPECT_EQ(0u, reports.last.ui64NumKeysNotFound);
  EXPECT_EQ(0u, reports.last.ui64NumRecKeysNotFound);
}

// Every other key of one index taken out: each is reported, and nothing
// else, for every shape.
TEST_F(IxCheckKeys, RemovedKeysAreEachReported) {
  const std::vector<Shape> list = shapes();
  for (size_t uiShape = 0; uiShape < list.size(); uiShape++) {
    SCOPED_TRACE(list[uiShape].pszWhat);
    const TKUINT uiIndex = m_indexes[uiShape];
    Entries healthy;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(m_db.db(), uiIndex, &healthy));
    ASSERT_GE(healthy.size(), 2u);
    Entries removed;
    for (size_t i = 0; i < healthy.size(); i += 2) {
      removed.push_back(healthy[i]);
    }
    ASSERT_EQ(
        TK_OK,
        check_test::changeTree(m_db.db(), uiIndex, true, [&](F_Btree *pBTree, IXD *) -> RCODE {
          RCODE rc = TK_OK;
          for (const auto &e : removed) {
            if (rc == TK_OK) {
              rc = pBTree->btRemoveEntry(e.first.data(), static_cast<TKUINT>(e.first.size()));
            }
          }
          return rc;
        }));
    Reports reports;
    EXPECT_EQ(TK_ERR_DATA_ERROR, check(&reports));
    const std::vector<std::pair<TKINT64, TKUINT64>> expected(removed.size(),
                                                             {KEY_NOT_IN_KEY_REFSET, uiIndex});
    EXPECT_EQ(expected, reports.codes);
    EXPECT_EQ(0u, reports.last.ui64NumNonUniqueKeys);

    // Put back for the next shape.
    ASSERT_EQ(
        TK_OK,
        check_test::changeTree(m_db.db(), uiIndex, true, [&](F_Btree *pBTree, IXD *) -> RCODE {
          RCODE rc = TK_OK;
          for (const auto &e : removed) {
            if (rc == TK_OK) {
              rc = pBTree->btInsertEntry(e.first.data(), static_cast<TKUINT>(e.first.size()),
                                         e.second.empty() ? nullptr : e.second.data(),
                                         static_cast<TKUINT>(e.second.size()), true, true);
            }
          }
          return rc;
        }));
  }
  Reports reports;
  EXPECT_EQ(TK_OK, check(&reports));
  EXPECT_TRUE(reports.codes.empty());
}

} // namespace ixcheck_keys_test
