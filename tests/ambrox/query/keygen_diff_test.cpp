// Key generation, differential: random DOM edits in update transactions on
// documents covered by test indexes of every kind; after every batch, and
// after the handle is closed and the database opened again, every index
// tree must equal byte for byte the tree of a second database into which
// the same documents were made fresh, in document order, with their node
// ids. One configuration keeps values above the components' limits, so
// cut-short components, the old-value list and node reads of the key
// comparison run.
//
// Long runs: --keygen-ops=N (edits per batch x batches) and
// --keygen-seed=S|random, or KEYGEN_OPS / KEYGEN_SEED.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"
#include "support/ixkey_support.h"
#include "support/storage_env.h"

using ixkey_test::Bytes;
using ixkey_test::CompDef;
using ixkey_test::hex;

namespace {

constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kR = 70; // root element
constexpr TKUINT kI = 71; // item element (text value)
constexpr TKUINT kS = 72; // sub element (text value)
constexpr TKUINT kA = 73; // text attribute of items
constexpr TKUINT kB = 74; // text attribute of items
constexpr TKUINT kN = 75; // number attribute of items

std::string flagOrEnv(const char *pszFlag, const char *pszEnv) {
  const std::string prefix = std::string("--") + pszFlag + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  return psz ? psz : "";
}

unsigned opsPerRun() {
  const std::string s = flagOrEnv("keygen-ops", "KEYGEN_OPS");
  const unsigned ui = s.empty() ? 0 : static_cast<unsigned>(strtoul(s.c_str(), nullptr, 0));
  return ui ? ui : 60;
}

unsigned seed() {
  const std::string s = flagOrEnv("keygen-seed", "KEYGEN_SEED");
  if (s == "random") {
    return std::random_device()();
  }
  return s.empty() ? 20261215u : static_cast<unsigned>(strtoul(s.c_str(), nullptr, 0));
}

// The indexes, with every key component's limit (0: the defaults).
std::vector<std::vector<CompDef>> indexDefs(TKUINT uiLimit) {
  const TKUINT T = TEXT_DATA_TYPE;
  const TKUINT A = ICD_ATTRIBUTE;
  const TKUINT V = ICD_ON_VALUE;
  return {
      // 1 value of an attribute under its element
      {{-1, kI, T, 0, 0}, {0, kA, V | T | A, 1, 0, 0, uiLimit}},
      // 2 compound with context: root, item value, sub value
      {{-1, kR, T, 0, 0}, {0, kI, V | T, 1, 0, 0, uiLimit}, {1, kS, V | T, 2, 0, 0, uiLimit}},
      // 3 data components
      {{-1, kI, T, 0, 0},
       {0, kA, V | T | A, 1, 0, 0, uiLimit},
       {0, kB, T | A, 0, 1},
       {0, kS, T, 0, 2}},
      // 4 each word of sub values
      {{-1, kS, ICD_ON_EACHWORD | T, 1, 0, 0, uiLimit}},
      // 5 substrings of an attribute, case-insensitive
      {{-1, kI, T, 0, 0},
       {0, kB, ICD_ON_SUBSTRING | T | A, 1, 0, COMPARE_CASE_INSENSITIVE, uiLimit}},
      // 6 metaphone
      {{-1, kI, T, 0, 0}, {0, kA, ICD_ON_METAPHONE | T | A, 1, 0}},
      // 7 presence and a required component
      {{-1, kI, ICD_ON_PRESENCE | T, 1, 0},
       {0, kS, V | T | ICD_REQUIRED, 2, 0, 0, uiLimit},
       {0, kN, V | NUMBER_DATA_TYPE | A, 3, 0}},
      // 8 root component
      {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE | T, 1, 0},
       {0, kI, T, 0, 0},
       {1, kA, V | T | A, 2, 0, 0, uiLimit}},
      // 9 sort descending, missing high, whitespace rules
      {{-1, kS, V | T | ICD_SORT_DESCENDING | ICD_SORT_MISSING_HIGH, 1, 0,
        COMPARE_COMPRESS_WHITESPACE | COMPARE_IGNORE_LEADING_SPACE, uiLimit}},
  };
}

struct Config {
  const char *pszName;
  TKUINT uiLimit;
  int iMinLen; // value lengths
  int iMaxLen;
  // A fixed run (regression rows); 0: the flags' or the defaults.
  unsigned uiSeed;
  unsigned uiOps;
  // Edits of data children too (the other rows keep their edit streams).
  bool bData;
};

using Entries = std::vector<std::pair<Bytes, Bytes>>;

// A database of its own with the test indexes, committed. Index
// definitions have no documents yet: they (and the element and attribute
// numbers) live in the dictionary version the handle commits, and after a
// reopen they are installed again over the logical files the database
// keeps, whose records are read back from the file.
class KeyDb {
public:
  KeyDb() = default;
  ~KeyDb() {
    close();
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  KeyDb(const KeyDb &) = delete;
  KeyDb &operator=(const KeyDb &) = delete;

  RCODE setUp(TKUINT uiLimit) {
    m_uiLimit = uiLimit;
    RCODE rc;
    if (!m_dir.ok()) {
      return TK_ERR_FAILURE;
    }
    if ((rc = AmbAllocDbSystem(&m_pSys)) != TK_OK) {
      return rc;
    }
    IF_Db *pDb = nullptr;
    if ((rc = m_pSys->dbCreate(path().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                               &pDb)) != TK_OK) {
      return rc;
    }
    m_pDb = static_cast<F_Db *>(pDb);
    return install(true);
  }
  F_Db *db() { return m_pDb; }
  // Releases the handle, the database's only one, which closes the
  // database; then opens it again from its files.
  RCODE reopen() {
    close();
    IF_Db *pDb = nullptr;
    RCODE rc = m_pSys->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pDb);
    if (rc != TK_OK) {
      return rc;
    }
    m_pDb = static_cast<F_Db *>(pDb);
    return install(false);
  }
  RCODE entries(TKUINT uiIndex, Entries *pOut) {
    IXD *pIxd = nullptr;
    RCODE rc = db()->m_pDict->getIndex(uiIndex, nullptr, &pIxd, true);
    if (rc != TK_OK) {
      return rc;
    }
    return treeEntries(pIxd, pOut);
  }
  TKUINT indexes() const { return static_cast<TKUINT>(m_lfiles.size()); }

private:
  std::string path() const { return m_dir / "keys.db"; }
  void close() {
    if (m_pDb) {
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
      m_pDb = nullptr;
    }
  }
  RCODE install(bool bCreate);
  RCODE treeEntries(IXD *pIxd, Entries *pOut);

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  TKUINT m_uiLimit = 0;
  std::vector<LFILE> m_lfiles; // by index number - 1
};

RCODE KeyDb::install(bool bCreate) {
  RCODE rc;
  if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0)) != TK_OK) {
    return rc;
  }
  if ((rc = m_pDb->dictClone()) != TK_OK) {
    (void)m_pDb->transAbort();
    return rc;
  }
  F_Dict *pDict = m_pDb->m_pDict;
  F_COLLECTION *pColl = nullptr;
  const auto defs = indexDefs(m_uiLimit);
  if ((rc = pDict->setElementItem(kR, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE)) != TK_OK ||
      (rc = pDict->setElementItem(kI, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE)) != TK_OK ||
      (rc = pDict->setElementItem(kS, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE)) != TK_OK ||
      (rc = pDict->setAttributeItem(kA, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE)) != TK_OK ||
      (rc = pDict->setAttributeItem(kB, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE)) != TK_OK ||
      (rc = pDict->setAttributeItem(kN, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE)) != TK_OK) {
    goto Exit;
  }
  for (size_t i = 0; i < defs.size(); i++) {
    const TKUINT uiIndexNum = static_cast<TKUINT>(i + 1);
    IXD *pIxd = ixkey_test::buildIndex(pDict, uiIndexNum, 0, defs[i]);
    if (!pIxd) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    if (bCreate) {
      if ((rc = m_pDb->m_pDatabase->lFileCreate(m_pDb, &pIxd->lfile, nullptr, uiIndexNum,
                                                AMB_LF_INDEX, false, pIxd->dataIcdCount != 0, 0)) !=
          TK_OK) {
        goto Exit;
      }
      m_lfiles.push_back(pIxd->lfile);
    } else {
      // Where the record is; the root and the rest come from the file.
      pIxd->lfile = LFILE{};
      pIxd->lfile.ui32BlkAddress = m_lfiles[i].ui32BlkAddress;
      pIxd->lfile.uiOffsetInBlk = m_lfiles[i].uiOffsetInBlk;
      if ((rc = m_pDb->m_pDatabase->lFileRead(m_pDb, &pIxd->lfile, nullptr)) != TK_OK) {
        goto Exit;
      }
      if (pIxd->lfile.eLfType != AMB_LF_INDEX || pIxd->lfile.uiLfNum != uiIndexNum) {
        rc = TK_ERR_DATA_ERROR;
        goto Exit;
      }
    }
    if ((rc = pDict->setIndexItem(pIxd)) != TK_OK) {
      goto Exit;
    }
  }
  // A transaction that changed no block commits nothing: the collection
  // record is written again so that the new version is linked.
  if ((rc = pDict->getCollection(kColl, &pColl)) != TK_OK) {
    goto Exit;
  }
  pColl->bNeedToUpdateNodes = true;
  return m_pDb->transCommit();
Exit:
  (void)m_pDb->transAbort();
  return rc;
}

RCODE KeyDb::treeEntries(IXD *pIxd, Entries *pOut) {
  pOut->clear();
  F_Btree *pBtree = nullptr;
  IF_ResultSetCompare *pCompare = nullptr;
  RCODE rc = ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(db(), pIxd, &pCompare);
  if (rc == TK_OK && (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree)) == TK_OK) {
    rc = pBtree->btOpen(db(), &pIxd->lfile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                        pIxd->dataIcdCount != 0, pCompare);
  }
  Bytes key(MAX_KEY_BUF_SIZE);
  TKUINT uiLen = 0;
  TKUINT uiDataLen = 0;
  if (rc == TK_OK) {
    rc = pBtree->btFirstEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen, &uiDataLen);
  }
  while (rc == TK_OK) {
    Bytes data(uiDataLen);
    TKUINT uiGot = 0;
    if (uiDataLen && (rc = pBtree->btGetEntry(key.data(), MAX_KEY_BUF_SIZE, uiLen, data.data(),
                                              uiDataLen, &uiGot)) != TK_OK) {
      break;
    }
    data.resize(uiGot);
    pOut->emplace_back(Bytes(key.begin(), key.begin() + static_cast<long>(uiLen)), data);
    rc = pBtree->btNextEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen, &uiDataLen);
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  if (pCompare) {
    pCompare->Release();
  }
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

// One element of the documents as the edits see it.
struct Elm {
  TKUINT64 ui64Id;
  TKUINT uiName; // a data node: its element's
  TKUINT64 ui64DocId;
  bool bData; // a data child of an element
};

RCODE nameOf(F_Db *pDb, IF_DOMNode *pNode, TKUINT *puiName) {
  return pNode->getNameId(pDb, puiName);
}

// Every element and data child of every document, in document order.
RCODE collect(F_Db *pDb, std::vector<Elm> *pOut) {
  pOut->clear();
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->getFirstDocument(kColl, &pDoc);
  if (rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_EOF) {
    return TK_OK;
  }
  while (rc == TK_OK) {
    TKUINT64 ui64DocId = 0;
    (void)pDoc->getNodeId(pDb, &ui64DocId);
    // Pre-order walk with an explicit stack.
    std::vector<IF_DOMNode *> stack;
    pDoc->AddRef();
    stack.push_back(pDoc);
    while (rc == TK_OK && !stack.empty()) {
      IF_DOMNode *pNode = stack.back();
      stack.pop_back();
      Elm e = {0, 0, ui64DocId, pNode->getNodeType() == DATA_NODE};
      if ((rc = pNode->getNodeId(pDb, &e.ui64Id)) == TK_OK &&
          (rc = nameOf(pDb, pNode, &e.uiName)) == TK_OK) {
        pOut->push_back(e);
        std::vector<IF_DOMNode *> children;
        IF_DOMNode *pChild = nullptr;
        RCODE rcNav = pNode->getFirstChild(pDb, &pChild);
        while (rcNav == TK_OK) {
          if (pChild->getNodeType() == ELEMENT_NODE || pChild->getNodeType() == DATA_NODE) {
            pChild->AddRef();
            children.push_back(pChild);
          }
          rcNav = pChild->getNextSibling(pDb, &pChild);
        }
        if (pChild) {
          pChild->Release();
        }
        if (rcNav != DB_ERR_DOM_NOT_FOUND && rcNav != TK_ERR_EOF) {
          rc = rcNav;
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
          stack.push_back(*it);
        }
      }
      pNode->Release();
    }
    for (IF_DOMNode *p : stack) {
      p->Release();
    }
    if (rc != TK_OK) {
      break;
    }
    rc = pDoc->getNextDocument(pDb, &pDoc);
  }
  if (pDoc) {
    pDoc->Release();
  }
  return rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_EOF ? TK_OK : rc;
}

// Copies one element's attributes and value (an element with data
// children has its values there), or a data child's value.
RCODE copyContent(F_Db *pFrom, IF_DOMNode *pSrc, F_Db *pTo, IF_DOMNode *pDst) {
  RCODE rc;
  TKBYTE ucBuf[128];
  const bool bData = pSrc->getNodeType() == DATA_NODE;
  for (TKUINT uiAttr : {kA, kB}) {
    if (bData) {
      break;
    }
    F_DynaBuf buf(ucBuf, sizeof(ucBuf));
    rc = pSrc->getAttributeValueUTF8(pFrom, uiAttr, &buf);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      continue;
    }
    if (rc != TK_OK ||
        (rc = pDst->setAttributeValueUTF8(pTo, uiAttr, buf.getBufferPtr(), 0, 0)) != TK_OK) {
      return rc;
    }
  }
  TKUINT64 ui64Num = 0;
  rc = bData ? DB_ERR_DOM_NOT_FOUND : pSrc->getAttributeValueUINT64(pFrom, kN, &ui64Num);
  if (rc == TK_OK) {
    if ((rc = pDst->setAttributeValueUINT64(pTo, kN, ui64Num, 0)) != TK_OK) {
      return rc;
    }
  } else if (rc != DB_ERR_DOM_NOT_FOUND) {
    return rc;
  }
  if (!bData && static_cast<F_DOMNode *>(pSrc)->m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
    return TK_OK;
  }
  F_DynaBuf buf(ucBuf, sizeof(ucBuf));
  rc = pSrc->getUTF8(pFrom, &buf);
  if (rc == TK_OK && buf.getDataLength() > 1) {
    return pDst->setUTF8(pTo, buf.getBufferPtr(), 0, true, 0);
  }
  return rc == TK_OK || rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_EOF ? TK_OK : rc;
}

// Makes pTo's documents those of pFrom, fresh in document order with the
// same node ids (pTo's handle honours given ids).
RCODE copyDocuments(F_Db *pFrom, F_Db *pTo) {
  std::vector<Elm> elms;
  RCODE rc;
  if ((rc = collect(pFrom, &elms)) != TK_OK) {
    return rc;
  }
  pTo->m_uiFlags |= DBF_REBUILD_IDS;
  if ((rc = pTo->transBegin(AMBX_UPDATE_TRANS, 0, 0)) != TK_OK) {
    return rc;
  }
  for (const Elm &e : elms) {
    IF_DOMNode *pSrc = nullptr;
    IF_DOMNode *pDst = nullptr;
    TKUINT64 ui64Id = e.ui64Id;
    if ((rc = pFrom->getNode(kColl, e.ui64Id, &pSrc)) != TK_OK) {
      break;
    }
    if (e.ui64Id == e.ui64DocId) {
      rc = pTo->createRootElement(kColl, e.uiName, &pDst, &ui64Id);
    } else {
      TKUINT64 ui64ParentId = 0;
      IF_DOMNode *pParent = nullptr;
      if ((rc = pSrc->getParentId(pFrom, &ui64ParentId)) == TK_OK &&
          (rc = pTo->getNode(kColl, ui64ParentId, &pParent)) == TK_OK) {
        rc = pParent->createNode(pTo, e.bData ? DATA_NODE : ELEMENT_NODE, e.bData ? 0 : e.uiName,
                                 AMBX_LAST_CHILD, &pDst, &ui64Id);
      }
      if (pParent) {
        pParent->Release();
      }
    }
    if (rc == TK_OK && ui64Id != e.ui64Id) {
      rc = TK_ERR_FAILURE;
    }
    if (rc == TK_OK) {
      rc = copyContent(pFrom, pSrc, pTo, pDst);
    }
    pSrc->Release();
    if (pDst) {
      pDst->Release();
    }
    if (rc != TK_OK) {
      break;
    }
  }
  if (rc != TK_OK) {
    (void)pTo->transAbort();
    return rc;
  }
  return pTo->transCommit();
}

class KeyGenDiff : public ::testing::TestWithParam<Config> {};

// Edits of one batch.
class Editor {
public:
  Editor(F_Db *pDb, std::mt19937 &rng, const Config &cfg) : m_pDb(pDb), m_rng(rng), m_cfg(cfg) {}

  std::string value() {
    static const char *const words[] = {"alpha", "Beta", "gamma", "delta",  "smith", "smyth",
                                        "john",  "jon",  "x",     "  lead", "trail "};
    std::string s;
    const int iLen =
        m_cfg.iMinLen + static_cast<int>(m_rng() % (m_cfg.iMaxLen - m_cfg.iMinLen + 1));
    while (static_cast<int>(s.size()) < iLen) {
      s += words[m_rng() % (sizeof(words) / sizeof(words[0]))];
      s += m_rng() % 3 ? " " : "  ";
    }
    s.resize(static_cast<size_t>(iLen));
    return s;
  }

  // One random edit; *pszWhat names it.
  RCODE edit(std::string *pWhat) {
    std::vector<Elm> elms;
    RCODE rc;
    if ((rc = collect(m_pDb, &elms)) != TK_OK) {
      return rc;
    }
    std::vector<Elm> items;
    std::vector<Elm> subs;
    std::vector<Elm> roots;
    std::vector<Elm> datas;
    for (const Elm &e : elms) {
      (e.bData ? datas : e.uiName == kI ? items : e.uiName == kS ? subs : roots).push_back(e);
    }
    auto pick = [&](const std::vector<Elm> &v) { return v[m_rng() % v.size()]; };
    const unsigned uiKind = roots.empty() ? 0 : m_rng() % (m_cfg.bData ? 13 : 10);
    IF_DOMNode *pNode = nullptr;
    IF_DOMNode *pNew = nullptr;
    auto node = [&](const Elm &e) { return m_pDb->getNode(kColl, e.ui64Id, &pNode); };
    const std::string v = value();
    const TKBYTE *pucV = reinterpret_cast<const TKBYTE *>(v.c_str());
    switch (uiKind) {
    case 0: {
      *pWhat = "new document";
      TKUINT64 ui64Id = 0;
      rc = m_pDb->createRootElement(kColl, kR, &pNew, &ui64Id);
      break;
    }
    case 1:
    case 2: {
      // A child item or sub at any place.
      const bool bUnderRoot = items.empty() || m_rng() % 2;
      const Elm parent = bUnderRoot ? pick(roots) : pick(items);
      const TKUINT uiName = bUnderRoot ? kI : (m_rng() % 3 ? kS : kI);
      *pWhat = "create " + std::to_string(uiName) + " under " + std::to_string(parent.ui64Id);
      if ((rc = node(parent)) == TK_OK) {
        rc = pNode->createNode(m_pDb, ELEMENT_NODE, uiName,
                               m_rng() % 2 ? AMBX_FIRST_CHILD : AMBX_LAST_CHILD, &pNew, nullptr);
      }
      break;
    }
    case 3: {
      // A sibling before or after an item or sub.
      std::vector<Elm> both = items;
      both.insert(both.end(), subs.begin(), subs.end());
      if (both.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm sib = pick(both);
      *pWhat = "sibling of " + std::to_string(sib.ui64Id);
      if ((rc = node(sib)) == TK_OK) {
        rc = pNode->createNode(m_pDb, ELEMENT_NODE, sib.uiName,
                               m_rng() % 2 ? AMBX_PREV_SIB : AMBX_NEXT_SIB, &pNew, nullptr);
      }
      break;
    }
    case 4: {
      std::vector<Elm> both = items;
      both.insert(both.end(), subs.begin(), subs.end());
      if (both.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm victim = pick(both);
      *pWhat = "delete " + std::to_string(victim.ui64Id);
      if ((rc = node(victim)) == TK_OK) {
        rc = pNode->deleteNode(m_pDb);
      }
      break;
    }
    case 5: {
      // Move a sub under another item (same document or another).
      if (subs.empty() || items.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm sub = pick(subs);
      const Elm item = pick(items);
      *pWhat = "move " + std::to_string(sub.ui64Id) + " under " + std::to_string(item.ui64Id);
      if (item.ui64DocId != sub.ui64DocId) {
        *pWhat += " (other document: skipped)";
        return TK_OK;
      }
      IF_DOMNode *pSub = nullptr;
      if ((rc = node(item)) == TK_OK && (rc = m_pDb->getNode(kColl, sub.ui64Id, &pSub)) == TK_OK) {
        // Not under itself: a sub has no element children of its own kind
        // here, but an item may sit below a sub's ancestor chain only.
        rc = pNode->insertBefore(m_pDb, pSub, nullptr);
        if (rc == TK_ERR_ILLEGAL_OP) {
          *pWhat += " (refused)";
          rc = TK_OK;
        }
      }
      if (pSub) {
        pSub->Release();
      }
      break;
    }
    case 6:
    case 7: {
      if (items.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm item = pick(items);
      const unsigned uiWhich = m_rng() % 4;
      *pWhat = "attribute " + std::to_string(uiWhich) + " of " + std::to_string(item.ui64Id);
      if ((rc = node(item)) == TK_OK) {
        if (uiWhich == 0) {
          rc = pNode->setAttributeValueUTF8(m_pDb, kA, pucV, 0, 0);
        } else if (uiWhich == 1) {
          rc = pNode->setAttributeValueUTF8(m_pDb, kB, pucV, 0, 0);
        } else if (uiWhich == 2) {
          rc = pNode->setAttributeValueUINT64(m_pDb, kN, m_rng() % 50, 0);
        } else {
          const TKUINT uiAttr = m_rng() % 3 == 0 ? kA : m_rng() % 2 ? kB : kN;
          rc = pNode->deleteAttribute(m_pDb, uiAttr);
          if (rc == DB_ERR_DOM_NOT_FOUND) {
            rc = TK_OK;
          }
        }
      }
      break;
    }
    case 10: {
      // A data child of an item or sub (refused where the element has a
      // value of its own).
      std::vector<Elm> both = items;
      both.insert(both.end(), subs.begin(), subs.end());
      if (both.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm e = pick(both);
      *pWhat = "data child of " + std::to_string(e.ui64Id);
      if ((rc = node(e)) == TK_OK) {
        rc = pNode->createNode(m_pDb, DATA_NODE, 0,
                               m_rng() % 2 ? AMBX_FIRST_CHILD : AMBX_LAST_CHILD, &pNew, nullptr);
        if (rc == TK_OK && m_rng() % 4) {
          rc = pNew->setUTF8(m_pDb, pucV, 0, true, 0);
        } else if (rc == DB_ERR_BAD_CHILD_TYPE) {
          *pWhat += " (refused)";
          rc = TK_OK;
        }
      }
      break;
    }
    case 11:
    case 12: {
      if (datas.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm d = pick(datas);
      const unsigned uiWhich = uiKind == 11 ? 0 : 1 + m_rng() % 2;
      if ((rc = node(d)) != TK_OK) {
        break;
      }
      if (uiWhich == 0) {
        *pWhat = "value of data " + std::to_string(d.ui64Id);
        rc = pNode->setUTF8(m_pDb, pucV, 0, true, 0);
      } else if (uiWhich == 1) {
        *pWhat = "delete data " + std::to_string(d.ui64Id);
        rc = pNode->deleteNode(m_pDb);
      } else {
        // Under another item or sub of its document.
        std::vector<Elm> both;
        for (const Elm &e : elms) {
          if (!e.bData && e.uiName != kR && e.ui64DocId == d.ui64DocId) {
            both.push_back(e);
          }
        }
        const Elm to = pick(both);
        *pWhat = "move data " + std::to_string(d.ui64Id) + " under " + std::to_string(to.ui64Id);
        IF_DOMNode *pTo = nullptr;
        if ((rc = m_pDb->getNode(kColl, to.ui64Id, &pTo)) == TK_OK) {
          rc = pTo->insertBefore(m_pDb, pNode, nullptr);
          if (rc == DB_ERR_BAD_CHILD_TYPE) {
            *pWhat += " (refused)";
            rc = TK_OK;
          }
        }
        if (pTo) {
          pTo->Release();
        }
      }
      break;
    }
    default: {
      std::vector<Elm> both = items;
      both.insert(both.end(), subs.begin(), subs.end());
      if (both.empty()) {
        *pWhat = "nothing";
        return TK_OK;
      }
      const Elm e = pick(both);
      *pWhat = "value of " + std::to_string(e.ui64Id);
      if ((rc = node(e)) == TK_OK) {
        rc = pNode->setUTF8(m_pDb, pucV, 0, true, 0);
      }
      break;
    }
    }
    if (pNode) {
      pNode->Release();
    }
    if (pNew) {
      pNew->Release();
    }
    return rc;
  }

private:
  F_Db *m_pDb;
  std::mt19937 &m_rng;
  Config m_cfg;
};

// Every index tree of pDb against a fresh copy's.
void compareWithFresh(KeyDb &db, const Config &cfg, const std::string &where) {
  SCOPED_TRACE(where);
  KeyDb fresh;
  ASSERT_EQ(TK_OK, fresh.setUp(cfg.uiLimit));
  ASSERT_EQ(TK_OK, db.db()->transBegin(AMBX_READ_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, copyDocuments(db.db(), fresh.db()));
  ASSERT_EQ(TK_OK, fresh.db()->transBegin(AMBX_READ_TRANS, 0, 0));
  for (TKUINT ui = 1; ui <= db.indexes(); ui++) {
    Entries mine;
    Entries theirs;
    ASSERT_EQ(TK_OK, db.entries(ui, &mine));
    ASSERT_EQ(TK_OK, fresh.entries(ui, &theirs));
    if (mine == theirs) {
      continue;
    }
    // Both lists are in tree order: name what one holds and the other not.
    std::string diff;
    size_t i = 0;
    size_t j = 0;
    unsigned uiShown = 0;
    while ((i < mine.size() || j < theirs.size()) && uiShown < 8) {
      if (i < mine.size() && j < theirs.size() && mine[i] == theirs[j]) {
        i++;
        j++;
        continue;
      }
      // A mismatch: whichever entry the other list holds further on is the
      // one kept; the other is extra (or missing).
      bool bExtra = j >= theirs.size();
      if (!bExtra && i < mine.size()) {
        bExtra =
            std::find(theirs.begin() + static_cast<long>(j), theirs.end(), mine[i]) == theirs.end();
      }
      const auto &e = bExtra ? mine[i++] : theirs[j++];
      diff += std::string(bExtra ? "\n  extra   [" : "\n  missing [") + hex(e.first) + "] {" +
              hex(e.second) + "}";
      uiShown++;
    }
    ADD_FAILURE() << "index " << ui << ": " << mine.size() << " entries, fresh " << theirs.size()
                  << diff;
  }
  (void)fresh.db()->transAbort();
  (void)db.db()->transAbort();
}

TEST_P(KeyGenDiff, IncrementalMatchesFresh) {
  const Config &cfg = GetParam();
  const unsigned uiSeed = cfg.uiSeed ? cfg.uiSeed : seed();
  const unsigned uiOps = cfg.uiOps ? cfg.uiOps : opsPerRun();
  const unsigned uiBatches = uiOps < 20 ? 1 : 4;
  printf("[ KeyGenDiff ] %s seed %u ops %u (--keygen-seed=S|random, --keygen-ops=N)\n", cfg.pszName,
         uiSeed, uiOps);
  std::mt19937 rng(uiSeed);
  KeyDb db;
  ASSERT_EQ(TK_OK, db.setUp(cfg.uiLimit));
  for (unsigned uiBatch = 0; uiBatch < uiBatches; uiBatch++) {
    const std::string where = std::string(cfg.pszName) + " seed " + std::to_string(uiSeed) +
                              " batch " + std::to_string(uiBatch);
    SCOPED_TRACE(where);
    ASSERT_EQ(TK_OK, db.db()->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    Editor editor(db.db(), rng, cfg);
    for (unsigned uiOp = 0; uiOp < uiOps / uiBatches; uiOp++) {
      std::string what;
      const RCODE rc = editor.edit(&what);
      ASSERT_EQ(TK_OK, rc) << "op " << uiOp << ": " << what;
      if (getenv("KEYGEN_TRACE")) {
        printf("  batch %u op %u: %s\n", uiBatch, uiOp, what.c_str());
      }
    }
    ASSERT_EQ(TK_OK, db.db()->transCommit());
    compareWithFresh(db, cfg, where);
    if (HasFailure()) {
      return;
    }
  }
  ASSERT_EQ(TK_OK, db.reopen());
  compareWithFresh(db, cfg,
                   std::string(cfg.pszName) + " seed " + std::to_string(uiSeed) + " after reopen");
}

// The last rows are runs that once failed: a value changed twice with the
// same cut-short key bytes (the delete and the add cancelled, leaving the
// key where the old value sorted), and a node deleted while references
// built from it waited in the table.
INSTANTIATE_TEST_SUITE_P(
    Configs, KeyGenDiff,
    ::testing::Values(Config{"short values", 0, 1, 24, 0, 0, false},
                      Config{"values above the limits", 6, 10, 40, 0, 0, false},
                      Config{"short values, data children", 0, 1, 24, 0, 0, true},
                      Config{"values above the limits, data children", 6, 10, 40, 0, 0, true},
                      Config{"values above the limits", 6, 10, 40, 3, 50, false},
                      Config{"values above the limits", 6, 10, 40, 5, 50, false}),
    [](const ::testing::TestParamInfo<Config> &info) {
      std::string name = info.param.uiLimit ? "Long" : "Short";
      if (info.param.bData) {
        name += "Data";
      }
      if (info.param.uiSeed) {
        name += "Seed" + std::to_string(info.param.uiSeed);
      }
      return name;
    });

} // namespace
