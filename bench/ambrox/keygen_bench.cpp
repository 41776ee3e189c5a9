// Index keys: element creation and value changes in documents covered by
// 0, 1 and 4 indexes (key generation, and keysCommit at commit), and
// sorting and thinning 100,000 key references.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/kref.h"

namespace {

// Measures what indexes add to document changes, and the thinning of queued key references by
// itself. KeyBenchDb writes the elements, the attributes and the first few of four index shapes
// straight into a cloned dictionary version and commits it. BM_CreateIndexedElements and
// BM_ChangeIndexedValues then run whole update transactions, so the key work at commit counts, and
// their run with 0 indexes is the baseline for the others. BM_ProcessDupKeys skips the documents:
// it queues references through the handle's key buffer and times processDupKeys alone.
constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kRoot = 1;  // element
constexpr TKUINT kItem = 2;  // element, text
constexpr TKUINT kName = 3;  // attribute of kItem, text
constexpr TKUINT kWords = 4; // attribute of kItem, text

// A database whose dictionary defines the test elements and attributes and
// uiIndexes indexes over them (definition documents do not exist: the
// definitions go into a committed private version).
class KeyBenchDb {
public:
  explicit KeyBenchDb(int iIndexes) {
    char szDir[] = "/tmp/ambrox-keybench-XXXXXX";
    if (!mkdtemp(szDir) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir;
    m_path = m_dir + "/keys.db";
    AMBX_CREATE_OPTS opts{};
    IF_Db *pIfDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb) !=
        TK_OK) {
      return;
    }
    m_pDb = static_cast<F_Db *>(pIfDb);
    // Stays false after any early return above, so callers must test ok() before they use the
    // handle.
    m_bOk = define(iIndexes) == TK_OK;
  }
  ~KeyBenchDb() {
    if (m_pDb) {
      // A benchmark that returns in the middle of a transaction leaves it open; it is ended here,
      // before the handle is released.
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
      m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    }
    if (m_pSys) {
      m_pSys->Release();
    }
    rmdir(m_dir.c_str());
  }
  bool ok() const { return m_bOk; }
  F_Db *db() { return m_pDb; }
  IXD *firstIndex() { return m_pFirst; }

private:
  struct Comp {
    // Position in the same list of the component above this one, or -1 at the top level. A parent
    // must stand before its children, because it is looked up among those already made.
    int iParent;
    TKUINT uiDictNum;
    TKUINT uiFlags;
    // Key and data places count from 1, and 0 means that the component has no such place. With 0
    // in both it is only context.
    TKUINT uiKey;
    TKUINT uiData;
  };

  // Turns a flat list of components into the linked tree that the index needs, creates the logical
  // file and registers the index. It returns at the first failure and leaves the abort to define.
  RCODE addIndex(F_Dict *pDict, TKUINT uiIndexNum, const std::vector<Comp> &comps) {
    IXD *pIxd = nullptr;
    RCODE rc;
    if ((rc = pDict->allocIxd(&pIxd)) != TK_OK) {
      return rc;
    }
    pIxd->indexNum = uiIndexNum;
    pIxd->collectionNum = kColl;
    pIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
    pIxd->lfile.uiLfNum = uiIndexNum;
    pIxd->lfile.eLfType = AMB_LF_INDEX;
    std::vector<ICD *> made;
    for (const Comp &c : comps) {
      ICD *pIcd = nullptr;
      if ((rc = pDict->allocIcd(pIxd, &pIcd)) != TK_OK) {
        return rc;
      }
      pIcd->dictNum = c.uiDictNum;
      pIcd->icdFlags = c.uiFlags;
      pIcd->keyComponent = c.uiKey;
      pIcd->dataComponent = c.uiData;
      pIcd->position = static_cast<TKUINT>(made.size());
      pIcd->limit = c.uiKey ? 128 : 0;
      ICD *pParent = c.iParent < 0 ? nullptr : made[static_cast<size_t>(c.iParent)];
      pIcd->parent = pParent;
      ICD *pPrev = nullptr;
      // Finds the last component made under the same parent, which is the sibling to link to. The
      // new one is added to the list only at the end of the loop body, so it cannot find itself
      // here.
      for (ICD *p : made) {
        if (p->parent == pParent) {
          pPrev = p;
        }
      }
      if (pPrev) {
        pPrev->nextSibling = pIcd;
        pIcd->prevSibling = pPrev;
      } else if (pParent) {
        pParent->firstChild = pIcd;
      } else {
        pIxd->icdTree = pIcd;
      }
      fdictAddIcdToLists(pIxd, pIcd);
      pIxd->icdCount++;
      // Each component raises exactly one of the three counts in the shapes below: the fourth
      // shape ends with two key components and one context component.
      pIxd->keyIcdCount += c.uiKey ? 1 : 0;
      pIxd->dataIcdCount += c.uiData ? 1 : 0;
      pIxd->contextIcdCount += !c.uiKey && !c.uiData ? 1 : 0;
      made.push_back(pIcd);
    }
    // Whether the index carries data is passed on from dataIcdCount, so the file can be created
    // only after all the components are counted.
    if ((rc = m_pDb->m_pDatabase->lFileCreate(m_pDb, &pIxd->lfile, nullptr, uiIndexNum,
                                              AMB_LF_INDEX, false, pIxd->dataIcdCount != 0, 0)) !=
            TK_OK ||
        (rc = pDict->setIndexItem(pIxd)) != TK_OK) {
      return rc;
    }
    // Kept for BM_ProcessDupKeys. The IXD belongs to the dictionary version and is not released
    // here; with no indexes the pointer stays null.
    if (!m_pFirst) {
      m_pFirst = pIxd;
    }
    return TK_OK;
  }

  RCODE define(int iIndexes) {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    RCODE rc;
    if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      return rc;
    }
    const TKUINT T = TEXT_DATA_TYPE;
    const TKUINT A = ICD_ATTRIBUTE;
    // Each row gives parent, number, flags, key place and data place. The shapes are an attribute
    // value under an item, an item value with the attribute as data, single words of an attribute,
    // and a three-level chain whose middle element is context. iIndexes must not exceed 4.
    const std::vector<Comp> kinds[4] = {
        {{-1, kItem, T, 0, 0}, {0, kName, ICD_ON_VALUE | T | A, 1, 0}},
        {{-1, kItem, ICD_ON_VALUE | T, 1, 0}, {0, kName, T | A, 0, 1}},
        {{-1, kItem, T, 0, 0}, {0, kWords, ICD_ON_EACHWORD | T | A, 1, 0}},
        {{-1, kRoot, ICD_ON_PRESENCE | T, 1, 0},
         {0, kItem, T, 0, 0},
         {1, kName, ICD_ON_VALUE | ICD_REQUIRED | T | A, 2, 0}}};
    // The clone comes before getDictionary, so pDict is the transaction's own version and the
    // changes stay private until the commit.
    if ((rc = m_pDb->dictClone()) != TK_OK || (rc = m_pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->setElementItem(kRoot, T | ITEM_STATE_ACTIVE)) != TK_OK ||
        (rc = pDict->setElementItem(kItem, T | ITEM_STATE_ACTIVE)) != TK_OK ||
        (rc = pDict->setAttributeItem(kName, T | ITEM_STATE_ACTIVE)) != TK_OK ||
        (rc = pDict->setAttributeItem(kWords, T | ITEM_STATE_ACTIVE)) != TK_OK ||
        (rc = pDict->getCollection(kColl, &pColl)) != TK_OK) {
      (void)m_pDb->transAbort();
      return rc;
    }
    for (int i = 0; i < iIndexes; i++) {
      // Index numbers start at 1, so shape 0 becomes index 1.
      if ((rc = addIndex(pDict, static_cast<TKUINT>(i + 1), kinds[i])) != TK_OK) {
        (void)m_pDb->transAbort();
        return rc;
      }
    }
    // Set for any number of indexes, 0 included, so the runs that are compared have the collection
    // in the same state.
    pColl->bNeedToUpdateNodes = true;
    return m_pDb->transCommit(nullptr);
  }

  std::string m_dir;
  std::string m_path;
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  IXD *m_pFirst = nullptr;
  bool m_bOk = false;
};

// The draws below take a remainder by 6, which must match the length of this list.
const char *const kWordList[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};

// One document of 50 items, each with its two attributes, made and
// committed per iteration.
void BM_CreateIndexedElements(benchmark::State &state) {
  KeyBenchDb bench(static_cast<int>(state.range(0)));
  if (!bench.ok()) {
    state.SkipWithError("no database");
    return;
  }
  F_Db *pDb = bench.db();
  // The fixed seed gives each index count the same sequence of draws, so the runs differ in the
  // indexes and not in the data.
  std::mt19937 rng(7);
  for (auto _ : state) {
    if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
      state.SkipWithError("begin");
      return;
    }
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    RCODE rc = pDb->createRootElement(kColl, kRoot, &pRoot, &ui64Id);
    for (int i = 0; rc == TK_OK && i < 50; i++) {
      IF_DOMNode *pItem = nullptr;
      // Only 1,000 names are possible, so values repeat across documents. Making the strings is
      // timed, but it costs the same at every index count.
      const std::string name = "item-" + std::to_string(rng() % 1000);
      const std::string words = std::string(kWordList[rng() % 6]) + " " + kWordList[rng() % 6];
      rc = pRoot->createChildElement(pDb, kItem, AMBX_LAST_CHILD, &pItem, nullptr);
      if (rc == TK_OK) {
        rc = pItem->setAttributeValueUTF8(pDb, kName,
                                          reinterpret_cast<const TKBYTE *>(name.c_str()), 0, 0);
      }
      if (rc == TK_OK) {
        rc = pItem->setAttributeValueUTF8(pDb, kWords,
                                          reinterpret_cast<const TKBYTE *>(words.c_str()), 0, 0);
      }
      // Tested on its own and not through rc, because the item may exist although setting one of
      // its attributes failed.
      if (pItem) {
        pItem->Release();
      }
    }
    if (pRoot) {
      pRoot->Release();
    }
    // The commit is inside the timed loop, and the documents stay, so the database grows with each
    // iteration.
    if (rc != TK_OK || (rc = pDb->transCommit(nullptr)) != TK_OK) {
      state.SkipWithError("create");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_CreateIndexedElements)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// Value changes of one attribute of 50 items of one document, committed per
// iteration.
void BM_ChangeIndexedValues(benchmark::State &state) {
  KeyBenchDb bench(static_cast<int>(state.range(0)));
  if (!bench.ok()) {
    state.SkipWithError("no database");
    return;
  }
  F_Db *pDb = bench.db();
  std::vector<IF_DOMNode *> items;
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc == TK_OK) {
    rc = pDb->createRootElement(kColl, kRoot, &pRoot, &ui64Id);
  }
  for (int i = 0; rc == TK_OK && i < 50; i++) {
    IF_DOMNode *pItem = nullptr;
    rc = pRoot->createChildElement(pDb, kItem, AMBX_LAST_CHILD, &pItem, nullptr);
    if (rc == TK_OK) {
      // Stored before the attribute is set, so the release loop at the end also covers an item
      // whose first value failed. The pointers stay in use across all the later transactions.
      items.push_back(pItem);
      // Gives each item a value to replace, so the first timed round is already a change and not a
      // first assignment.
      rc =
          pItem->setAttributeValueUTF8(pDb, kName, reinterpret_cast<const TKBYTE *>("start"), 0, 0);
    }
  }
  if (rc != TK_OK || pDb->transCommit(nullptr) != TK_OK) {
    state.SkipWithError("set-up");
  }
  TKUINT uiRound = 0;
  for (auto _ : state) {
    if (rc != TK_OK) {
      break;
    }
    if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      state.SkipWithError("begin");
      break;
    }
    // The number makes each round's text new: round 3 turns value-2 into value-3 on all 50 items,
    // so an index on this attribute has an old key to drop and a new one to add.
    uiRound++;
    for (IF_DOMNode *pItem : items) {
      const std::string value = "value-" + std::to_string(uiRound);
      if ((rc = pItem->setAttributeValueUTF8(
               pDb, kName, reinterpret_cast<const TKBYTE *>(value.c_str()), 0, 0)) != TK_OK) {
        break;
      }
    }
    if (rc != TK_OK || (rc = pDb->transCommit(nullptr)) != TK_OK) {
      state.SkipWithError("change");
      break;
    }
  }
  for (IF_DOMNode *pItem : items) {
    pItem->Release();
  }
  if (pRoot) {
    pRoot->Release();
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_ChangeIndexedValues)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// Sorting and thinning 100,000 references of one index: adds and deletes of
// 20,000 keys in random order.
void BM_ProcessDupKeys(benchmark::State &state) {
  KeyBenchDb bench(1);
  if (!bench.ok()) {
    state.SkipWithError("no database");
    return;
  }
  F_Db *pDb = bench.db();
  IXD *pIxd = bench.firstIndex();
  std::vector<std::vector<TKBYTE>> keys;
  for (TKUINT ui = 0; ui < 20000; ui++) {
    F_DataVector v;
    // 7919 shares no factor with 20,000, so all the texts differ: 0, 1 and 3 give key-0, key-7919
    // and key-3757.
    const std::string text = "key-" + std::to_string(ui * 7919 % 20000);
    (void)v.setUTF8(0, reinterpret_cast<const TKBYTE *>(text.c_str()));
    (void)v.setID(0, ui + 1);
    (void)v.setID(1, ui + 1);
    // Ten keys share a document: 0 to 9 fall in document 1, and 19,999 falls in document 2,000.
    v.setDocumentID(ui / 10 + 1);
    std::vector<TKBYTE> key(MAX_KEY_BUF_SIZE);
    TKUINT uiLen = 0;
    (void)v.outputKey(pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, key.data(), MAX_KEY_BUF_SIZE,
                      &uiLen, 0);
    // Cuts the buffer to the written length, because key.size() is later the length given to
    // addToKrefTbl.
    key.resize(uiLen);
    keys.push_back(key);
  }
  // One transaction spans all the iterations and is aborted at the end.
  if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("begin");
    return;
  }
  std::mt19937 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    // Thinning changes the queued references, so each iteration drops them and queues a new set
    // with the clock stopped.
    pDb->krefCntrlFree();
    if (pDb->krefCntrlCheck() != TK_OK) {
      state.SkipWithError("set-up");
      break;
    }
    // addToKrefTbl is given only a length and a number, so the index, the add or delete choice and
    // the key bytes must be placed on the handle first.
    pDb->m_pKeyGenIxd = pIxd;
    for (TKUINT ui = 0; ui < 100000; ui++) {
      // 100,000 draws from 20,000 keys give about five references per key, so there are many
      // duplicates to thin out.
      const std::vector<TKBYTE> &key = keys[rng() % keys.size()];
      // The lowest bit of a separate draw makes about half of the references adds and the rest
      // deletes.
      pDb->m_bKeyGenAdd = (rng() & 1) != 0;
      memcpy(pDb->m_pucKrefKeyBuf, key.data(), key.size());
      if (pDb->addToKrefTbl(static_cast<TKUINT>(key.size()), 0) != TK_OK) {
        state.SkipWithError("queue");
        break;
      }
    }
    state.ResumeTiming();
    if (pDb->processDupKeys(nullptr) != TK_OK) {
      state.SkipWithError("thin");
      break;
    }
  }
  // The references left by the last round are dropped before the transaction is aborted.
  pDb->krefCntrlFree();
  (void)pDb->transAbort();
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ProcessDupKeys)->Unit(benchmark::kMillisecond);

} // namespace
