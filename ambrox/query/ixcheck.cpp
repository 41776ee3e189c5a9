// The database check's index keys against the documents: the merge of one
// index's B-tree walk with the keys regenerated from the documents (the
// key set), the second look at every difference in the live data, the
// reports and, when the caller asks, the repair of one key at a time in a
// short update transaction of the check's own.
#include "ambrox/query/dbcheck.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// Sizes the stack buffers for one key. chkVerifyKeyExists answers "not in the index" for a longer
// key, and addDelKeyRef reserves this much twice, once for the key and once for its data.
constexpr TKUINT KEY_BUF_SIZE = 1024;

// The keys of a few hundred thousand documents fit; a larger database's
// keys go to the scratch database, whose cache spills to disk.
std::atomic<size_t> g_keyMemoryBudget{64u << 20};

// Both tests must hold: the state bits say online and lastDocIndexed is the all-ones value. An
// index that still records a smaller document number is not repaired; its differences are only
// reported.
bool indexOnline(const IXD *pIxd) {
  return (pIxd->ixdFlags & IXD_STATE_MASK) == IXD_STATE_ONLINE &&
         pIxd->lastDocIndexed == ~static_cast<TKUINT64>(0);
}

// The order of one key component, from its definition.
struct ComponentOrder {
  bool bAscending;
  // Ranks a missing value above all present ones before the direction is applied, so in a
  // descending component such keys come first.
  bool bMissingHigh;
};

// Orders two stored keys the way ixKeyCompare does with both id tails,
// from the components' orders alone, when neither key has a component
// whose word carries a flag or a bound (a cut-short value is ordered by
// its node's full value) and both are whole: false then, and ixKeyCompare
// decides.
bool compareStoredKeys(const std::vector<ComponentOrder> &order, const TKBYTE *pucKey1,
                       TKUINT uiKeyLen1, const TKBYTE *pucKey2, TKUINT uiKeyLen2,
                       TKINT *piCompare) {
  const TKBYTE *pucEnd1 = pucKey1 + uiKeyLen1;
  const TKBYTE *pucEnd2 = pucKey2 + uiKeyLen2;
  for (const ComponentOrder &comp : order) {
    // A key that ends first sorts first, and two that end together are equal. The same test
    // follows the loop for keys that end right after their last component.
    if (pucKey1 >= pucEnd1 || pucKey2 >= pucEnd2) {
      *piCompare = pucKey1 < pucEnd1 ? 1 : pucKey2 < pucEnd2 ? -1 : 0;
      return true;
    }
    if (pucEnd1 - pucKey1 < 2 || pucEnd2 - pucKey2 < 2) {
      return false;
    }
    const TKUINT uiLen1 = ambGetKeyWord(pucKey1);
    const TKUINT uiLen2 = ambGetKeyWord(pucKey2);
    // Rejects a word with bits outside the length mask, a marker value, or a length that runs past
    // the end of its key. The last test also keeps memcmp below inside both buffers.
    if (((uiLen1 | uiLen2) & ~KEY_COMPONENT_LENGTH_MASK) || uiLen1 >= KEY_LOW_MARKER ||
        uiLen2 >= KEY_LOW_MARKER || uiLen1 > static_cast<TKUINT>(pucEnd1 - pucKey1 - 2) ||
        uiLen2 > static_cast<TKUINT>(pucEnd2 - pucKey2 - 2)) {
      return false;
    }
    // iLess is the result when the first key holds the smaller value: -1 ascending, 1 descending.
    // For values "a" and "b" in a descending component the result is 1, which puts "b" first.
    const TKINT iLess = comp.bAscending ? -1 : 1;
    TKINT iResult = 0;
    if (!uiLen1 || !uiLen2) {
      if (uiLen1 || uiLen2) {
        // With missing values high, a first key without the value gives 1 ascending and -1
        // descending; with them low the signs swap. When both are missing iResult stays 0 and the
        // next component decides.
        const bool bFirstMissing = !uiLen1;
        iResult = bFirstMissing == comp.bMissingHigh ? -iLess : iLess;
      }
    } else {
      // The shared length is compared first and the shorter value is the smaller on a tie: "AB"
      // against "ABC" is equal over two bytes, so ascending gives -1.
      const int iCmp = memcmp(pucKey1 + 2, pucKey2 + 2, uiLen1 < uiLen2 ? uiLen1 : uiLen2);
      if (iCmp) {
        iResult = iCmp < 0 ? iLess : -iLess;
      } else if (uiLen1 != uiLen2) {
        iResult = uiLen1 < uiLen2 ? iLess : -iLess;
      }
    }
    if (iResult) {
      *piCompare = iResult;
      return true;
    }
    // Steps over the two-byte length word and the value: a component of 5 bytes moves the pointer
    // by 7.
    pucKey1 += 2 + uiLen1;
    pucKey2 += 2 + uiLen2;
  }
  if (pucKey1 >= pucEnd1 || pucKey2 >= pucEnd2) {
    *piCompare = pucKey1 < pucEnd1 ? 1 : pucKey2 < pucEnd2 ? -1 : 0;
    return true;
  }
  // What is left after the components is the id tail. One that starts with 0xFF ranks above one
  // that does not, and two that both start with it are equal whatever follows.
  if (*pucKey1 == 0xFF || *pucKey2 == 0xFF) {
    *piCompare = *pucKey1 == *pucKey2 ? 0 : *pucKey1 == 0xFF ? 1 : -1;
    return true;
  }
  *piCompare = ixKeyCompareBinary(pucKey1, static_cast<TKUINT>(pucEnd1 - pucKey1), pucKey2,
                                  static_cast<TKUINT>(pucEnd2 - pucKey2), true);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Expected keys in memory
// ---------------------------------------------------------------------------

void F_DbCheck::setKeyMemoryBudget(size_t uiBytes) {
  // The budget is shared by all checks in the process and is read at each addExpectedKey. Lowering
  // it during a check moves the keys to the result set at the next key added; with 0 the first key
  // already goes there.
  g_keyMemoryBudget = uiBytes;
}

size_t F_DbCheck::keyMemoryBudget() {
  return g_keyMemoryBudget;
}

// Returns null for an index that has no keys yet. The pointer is good only until addExpectedKey
// appends another list, which may move the vector's elements.
F_DbCheck::MemKeyList *F_DbCheck::memKeyList(TKUINT uiIndexNum) {
  // The size test must come first: clearExpectedKeys leaves the remembered position at 0 with an
  // empty vector.
  if (m_uiLastKeyList < m_memKeys.size() && m_memKeys[m_uiLastKeyList].uiIndexNum == uiIndexNum) {
    return &m_memKeys[m_uiLastKeyList];
  }
  for (size_t i = 0; i < m_memKeys.size(); i++) {
    if (m_memKeys[i].uiIndexNum == uiIndexNum) {
      m_uiLastKeyList = i;
      return &m_memKeys[i];
    }
  }
  return nullptr;
}

// Swapping with empty vectors gives the memory back, which clear() would not do. The key count and
// the remembered list must go back to 0 with them.
void F_DbCheck::clearExpectedKeys() {
  std::vector<TKBYTE>().swap(m_keyBytes);
  std::vector<MemKeyList>().swap(m_memKeys);
  m_uiLastKeyList = 0;
  m_uiMemKeys = 0;
}

// Keeps the key in memory while the budget allows. The first key that does not fit moves all the
// earlier ones to the result set, and from then on m_bKeysInMemory is false and each key goes
// straight there.
RCODE F_DbCheck::addExpectedKey(F_IndexDb *pDb, IXD *pIxd, const TKBYTE *pucKey, TKUINT uiKeyLen,
                                const TKBYTE *pucData, TKUINT uiDataLen) {
  RCODE rc;
  if (m_bKeysInMemory) {
    const size_t uiBytes = m_keyBytes.size() + uiKeyLen + uiDataLen;
    // Counts the key and data bytes of all indexes together plus one MemKey for each key, this one
    // included. Spare capacity of the vectors is not counted.
    if (uiBytes + (m_uiMemKeys + 1) * sizeof(MemKey) <= keyMemoryBudget()) {
      const size_t uiOffset = m_keyBytes.size();
      try {
        MemKeyList *pList = memKeyList(pIxd->indexNum);
        if (!pList) {
          m_memKeys.push_back(MemKeyList{pIxd->indexNum, false, 0, {}});
          m_uiLastKeyList = m_memKeys.size() - 1;
          pList = &m_memKeys.back();
        }
        // Key and data lie side by side, so one offset finds both: the data starts at the offset
        // plus the key length. An offset is stored, not a pointer, because the vector may move as
        // it grows.
        m_keyBytes.insert(m_keyBytes.end(), pucKey, pucKey + uiKeyLen);
        m_keyBytes.insert(m_keyBytes.end(), pucData, pucData + uiDataLen);
        pList->keys.push_back(
            MemKey{uiOffset, static_cast<TKUINT32>(uiKeyLen), static_cast<TKUINT32>(uiDataLen)});
        // Makes chkGetNextRSKey sort the list before it reads from it again.
        pList->bSorted = false;
      } catch (const std::bad_alloc &) {
        // Cuts off bytes that no MemKey refers to. The key has not been counted in m_uiMemKeys at
        // this point, so nothing else needs undoing.
        m_keyBytes.resize(uiOffset);
        return TK_ERR_MEM;
      }
      m_uiMemKeys++;
      return TK_OK;
    }
    if ((rc = moveExpectedKeysToSet()) != TK_OK) {
      return rc;
    }
  }
  if (!m_pRSet) {
    return TK_ERR_FAILURE;
  }
  return m_pRSet->addEntry(pDb, pIxd, const_cast<TKBYTE *>(pucKey), uiKeyLen,
                           const_cast<TKBYTE *>(pucData), uiDataLen);
}

// Creates the scratch database and the result set if they do not exist yet, then adds the keys of
// each list under that list's own index definition, which need not be the index being checked now.
RCODE F_DbCheck::moveExpectedKeysToSet() {
  RCODE rc;
  if (!m_pResultSetDb && (rc = createAndOpenResultSetDb()) != TK_OK) {
    return rc;
  }
  if (!m_pRSet && (rc = getBtResultSet(&m_pRSet)) != TK_OK) {
    return rc;
  }
  for (MemKeyList &list : m_memKeys) {
    IXD *pIxd = nullptr;
    if ((rc = m_pDb->m_pDict->getIndex(list.uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
      return rc;
    }
    // Starts at uiNext because the keys before it have been dealt with by the merge; adding them
    // again would make them look missing from the index.
    for (size_t i = list.uiNext; i < list.keys.size(); i++) {
      const MemKey &k = list.keys[i];
      TKBYTE *pucKey = &m_keyBytes[k.ui64Offset];
      if ((rc = m_pRSet->addEntry(m_pDb, pIxd, pucKey, k.ui32KeyLen, pucKey + k.ui32KeyLen,
                                  k.ui32DataLen)) != TK_OK) {
        return rc;
      }
    }
  }
  // Reached only when every remaining key is in the set. An earlier error leaves the lists in
  // place and m_bKeysInMemory true.
  clearExpectedKeys();
  m_bKeysInMemory = false;
  return TK_OK;
}

// Puts one list in index order and removes duplicates. The order comes from m_pIxd, so the list
// must belong to the current index. pucBytes stays valid because nothing is added to m_keyBytes
// meanwhile.
RCODE F_DbCheck::sortExpectedKeys(MemKeyList *pList) {
  const TKBYTE *pucBytes = m_keyBytes.data();
  std::vector<MemKey> &keys = pList->keys;
  RCODE rcCmp = TK_OK;
  std::vector<ComponentOrder> order;
  try {
    for (const ICD *pIcd = m_pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext) {
      order.push_back(ComponentOrder{!(pIcd->icdFlags & ICD_SORT_DESCENDING),
                                     (pIcd->icdFlags & ICD_SORT_MISSING_HIGH) != 0});
    }
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  // Tries the comparison that needs only the stored bytes, then ixKeyCompare. False means that the
  // latter failed, with its error in rcCmp, and not that the keys differ.
  const auto compare = [&](const MemKey &a, const MemKey &b, TKINT *piCmp) -> bool {
    if (compareStoredKeys(order, pucBytes + a.ui64Offset, a.ui32KeyLen, pucBytes + b.ui64Offset,
                          b.ui32KeyLen, piCmp)) {
      return true;
    }
    RCODE rc =
        ixKeyCompare(m_pDb, m_pIxd, nullptr, nullptr, nullptr, true, true, pucBytes + a.ui64Offset,
                     a.ui32KeyLen, pucBytes + b.ui64Offset, b.ui32KeyLen, piCmp);
    if (rc != TK_OK) {
      rcCmp = rc;
      return false;
    }
    return true;
  };
  // The key commit hands the keys over in batches, each in the index's
  // order, and documents read in id order often give them in order
  // altogether: the runs already in order are found and merged pairwise,
  // stable, so that of keys the order finds equal the first added comes
  // first. After a failed comparison every answer is "not less", which
  // only ends the merges' loops sooner; the failure is returned.
  const auto less = [&](const MemKey &a, const MemKey &b) {
    TKINT iCmp = 0;
    return rcCmp == TK_OK && compare(a, b, &iCmp) && iCmp < 0;
  };
  std::vector<size_t> runs;
  try {
    runs.push_back(0);
    for (size_t i = 1; i < keys.size(); i++) {
      // A run ends where a key is less than the one before it; equal keys stay in one run. Keys 1
      // 3 2 5 4 give the starts 0, 2 and 4, and the end mark 5 is added after the loop.
      if (less(keys[i], keys[i - 1])) {
        runs.push_back(i);
      }
      if (rcCmp != TK_OK) {
        return rcCmp;
      }
    }
    // With the end mark, n runs have n + 1 boundaries, so size 2 means one run. An empty list
    // gives 0, 0 and skips the merging.
    runs.push_back(keys.size());
    while (runs.size() > 2) {
      size_t uiOut = 1;
      // Each pass halves the runs. Boundaries 0 2 4 5 merge [0,2) with [2,4) and carry [4,5) over,
      // leaving 0 4 5; the next pass leaves 0 5. Boundaries are rewritten in place, which works
      // because uiOut never gets ahead of the entries still to be read.
      for (size_t j = 0; j + 1 < runs.size(); j += 2) {
        if (j + 2 < runs.size()) {
          std::inplace_merge(keys.begin() + static_cast<std::ptrdiff_t>(runs[j]),
                             keys.begin() + static_cast<std::ptrdiff_t>(runs[j + 1]),
                             keys.begin() + static_cast<std::ptrdiff_t>(runs[j + 2]), less);
          if (rcCmp != TK_OK) {
            return rcCmp;
          }
        }
        runs[uiOut++] = runs[std::min(j + 2, runs.size() - 1)];
      }
      runs.resize(uiOut);
    }
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  // Keeps the first key of each equal group, which the stable merge has made the first one added.
  // The byte comparison spares the full one for identical keys.
  size_t uiOut = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    if (uiOut) {
      const MemKey &a = keys[uiOut - 1];
      const MemKey &b = keys[i];
      TKINT iCmp = 1;
      if (a.ui32KeyLen == b.ui32KeyLen &&
          !memcmp(pucBytes + a.ui64Offset, pucBytes + b.ui64Offset, a.ui32KeyLen)) {
        iCmp = 0;
      } else if (!compare(a, b, &iCmp)) {
        return rcCmp;
      }
      if (!iCmp) {
        continue;
      }
    }
    keys[uiOut++] = keys[i];
  }
  keys.resize(uiOut);
  pList->bSorted = true;
  return TK_OK;
}

// Takes the current expected key away once it is settled. In memory uiNext moves on; in the result
// set the entry is deleted, and one that is already gone counts as done.
RCODE F_DbCheck::dropCurrentRSKey() {
  if (m_bKeysInMemory) {
    MemKeyList *pList = memKeyList(m_pIxd->indexNum);
    if (pList && pList->uiNext < pList->keys.size()) {
      pList->uiNext++;
    }
    return TK_OK;
  }
  RCODE rc = m_pRSet->deleteEntry(m_pDb, m_pIxd, m_pCurrRSKey->ucKey, m_pCurrRSKey->uiKeyLen);
  return rc == TK_ERR_NOT_FOUND ? TK_OK : rc;
}

// ---------------------------------------------------------------------------
// The merge
// ---------------------------------------------------------------------------

RCODE F_DbCheck::chkGetNextRSKey() {
  // The two entries change places, so the key read before stays available in m_pPrevRSKey and the
  // older buffer is overwritten.
  RSetEntry *pSwap = m_pCurrRSKey;
  m_pCurrRSKey = m_pPrevRSKey;
  m_pPrevRSKey = pSwap;
  RSetEntry *pCur = m_pCurrRSKey;
  pCur->uiKeyLen = 0;
  pCur->uiDataLen = 0;
  RCODE rc;
  if (m_bKeysInMemory) {
    MemKeyList *pList = memKeyList(m_pIxd->indexNum);
    // Sorting waits until the first read, when the keys have been collected. Keys added later
    // clear bSorted and cause another sort.
    if (pList && !pList->bSorted && (rc = sortExpectedKeys(pList)) != TK_OK) {
      return rc;
    }
    rc = TK_ERR_EOF;
    if (pList && pList->uiNext < pList->keys.size()) {
      const MemKey &k = pList->keys[pList->uiNext];
      // The entry's buffers have fixed sizes, so both lengths are tested before anything is
      // copied.
      if (k.ui32KeyLen > sizeof(pCur->ucKey) || k.ui32DataLen > sizeof(pCur->ucData)) {
        return TK_ERR_BUFFER_OVERFLOW;
      }
      memcpy(pCur->ucKey, &m_keyBytes[k.ui64Offset], k.ui32KeyLen);
      if (k.ui32DataLen) {
        memcpy(pCur->ucData, &m_keyBytes[k.ui64Offset + k.ui32KeyLen], k.ui32DataLen);
      }
      pCur->uiKeyLen = k.ui32KeyLen;
      pCur->uiDataLen = k.ui32DataLen;
      rc = TK_OK;
    }
  } else {
    // Matched keys leave the set: the first one left is the next.
    rc = m_pRSet->getFirst(m_pDb, m_pIxd, nullptr, pCur->ucKey, sizeof(pCur->ucKey),
                           &pCur->uiKeyLen, pCur->ucData, sizeof(pCur->ucData), &pCur->uiDataLen);
  }
  if (rc == TK_OK) {
    m_Progress.ui64NumKeysExamined++;
    m_bGetNextRSKey = false;
    m_bRSetEmpty = false;
    m_bRSetPositioned = true;
  } else if (rc == TK_ERR_EOF || rc == TK_ERR_NOT_FOUND) {
    // The end counts as a completed read too: with the flag cleared, verifyIXRSet does not ask an
    // empty set again for each remaining index key. Both end codes become TK_ERR_EOF.
    m_bGetNextRSKey = false;
    m_bRSetEmpty = true;
    rc = TK_ERR_EOF;
  }
  return rc;
}

// Settles one index key against the expected keys up to it. With 3, 5 and 8 expected and 5 in the
// index, 3 goes to resolveIXMissingKey, 5 matches, and 8 waits. If the index key is 6 instead, 3
// and 5 are both missing, 8 stops the loop and 6 goes to resolveRSetMissingKey.
RCODE F_DbCheck::verifyIXRSet(State_Info *pStateInfo) {
  RCODE rc;
  for (;;) {
    if (m_bGetNextRSKey) {
      rc = chkGetNextRSKey();
      if (rc != TK_OK && rc != TK_ERR_EOF) {
        return rc;
      }
    }
    if (m_bRSetEmpty) {
      break;
    }
    TKINT iCmp = 0;
    if ((rc = ixKeyCompare(m_pDb, m_pIxd, nullptr, nullptr, nullptr, true, true,
                           m_pCurrRSKey->ucKey, m_pCurrRSKey->uiKeyLen, pStateInfo->pucElmKey,
                           pStateInfo->uiElmKeyLen, &iCmp)) != TK_OK) {
      return rc;
    }
    if (iCmp > 0) {
      // Kept for the next index key.
      break;
    }
    if (iCmp < 0 && (rc = resolveIXMissingKey(pStateInfo)) != TK_OK) {
      return rc;
    }
    // Must come before the next read, which takes the first key still left and would otherwise
    // return this one again.
    if ((rc = dropCurrentRSKey()) != TK_OK) {
      return rc;
    }
    m_bGetNextRSKey = true;
    if (!iCmp) {
      return TK_OK;
    }
    if (++m_uiMissingKeys % 32 == 0) {
      yieldNowAndThen();
    }
  }
  return resolveRSetMissingKey(pStateInfo);
}

// Decodes a key with the current index's definition. On success the caller owns the vector and
// must release it; on failure the pointer is null.
RCODE F_DbCheck::keyToVector(TKBYTE *pucKey, TKUINT uiKeyLen, F_DataVector **ppKeyRV) {
  *ppKeyRV = nullptr;
  F_DataVector *pVector = f_new F_DataVector;
  if (!pVector) {
    return TK_ERR_MEM;
  }
  RCODE rc = pVector->inputKey(m_pIxd, pucKey, uiKeyLen);
  if (rc != TK_OK) {
    pVector->Release();
    return rc;
  }
  *ppKeyRV = pVector;
  return TK_OK;
}

// Searches a tree of its own from the pool, so the position of the running check is not touched.
// Ids are compared, so a key with the same values from another document is no match. Not finding
// the key is an answer, not an error.
RCODE F_DbCheck::chkVerifyKeyExists(TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbFoundRV) {
  *pbFoundRV = false;
  if (!uiKeyLen || uiKeyLen > KEY_BUF_SIZE) {
    return TK_OK;
  }
  F_Btree *pBTree = nullptr;
  RCODE rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  {
    IXKeyCompare compare(m_pDb, m_pIxd);
    compare.setCompareDocId(true);
    compare.setCompareNodeIds(true);
    if ((rc = pBTree->btOpen(m_pDb, m_pLFile, (m_pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                             m_pIxd->dataIcdCount != 0, &compare)) == TK_OK) {
      TKBYTE ucKey[KEY_BUF_SIZE];
      // The search takes a writable buffer and length, so it works on a copy and the caller's key
      // stays as it was.
      memcpy(ucKey, pucKey, uiKeyLen);
      TKUINT uiLen = uiKeyLen;
      rc = pBTree->btLocateEntry(ucKey, sizeof(ucKey), &uiLen, MATCH_EXACT);
      if (rc == TK_OK) {
        *pbFoundRV = true;
      } else if (rc == TK_ERR_NOT_FOUND || rc == TK_ERR_EOF) {
        rc = TK_OK;
      }
    }
    // Closing gives the comparer back before it goes.
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  }
  return rc;
}

// Tests that the component's node exists, has the right name and belongs to the key's document;
// the value is not looked at. *pbInDoc is only ever cleared here, so the caller must set it to
// true first. A node id of 0 leaves it alone.
RCODE F_DbCheck::verifyComponentInDoc(ICD *pIcd, TKUINT uiComponent, F_DataVector *pKey,
                                      bool *pbInDoc) {
  const TKUINT64 ui64NodeId = pKey->getID(uiComponent);
  if (!ui64NodeId) {
    return TK_OK;
  }
  F_DOMNode *pNode = nullptr;
  RCODE rc = m_pDb->getNode(m_pIxd->collectionNum, ui64NodeId, 0x40, &pNode);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    *pbInDoc = false;
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  // For an attribute the id names the node that carries it, so the attribute is asked for there. A
  // node that cannot have attributes answers TK_ERR_ILLEGAL_OP, which also means that the key is
  // not in the document.
  if (pIcd->icdFlags & ICD_ATTRIBUTE) {
    rc = pNode->hasAttribute(m_pDb, pIcd->dictNum, nullptr);
    if (rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_ILLEGAL_OP) {
      *pbInDoc = false;
      rc = TK_OK;
    }
  } else if (pIcd->dictNum != ELM_ROOT_TAG) {
    TKUINT uiNameId = 0;
    if ((rc = pNode->getNameId(m_pDb, &uiNameId)) == TK_OK && uiNameId != pIcd->dictNum) {
      *pbInDoc = false;
    }
  }
  if (rc == TK_OK && *pbInDoc) {
    TKUINT64 ui64DocId = 0;
    if ((rc = pNode->getDocumentId(m_pDb, &ui64DocId)) == TK_OK &&
        ui64DocId != pKey->getDocumentID()) {
      *pbInDoc = false;
    }
  }
  pNode->Release();
  return rc;
}

// Answers two separate questions, whether the key is in the index and whether its nodes are in the
// documents. The flags mean something only when TK_OK is returned; callers treat
// DB_ERR_INDEX_OFFLINE as nothing to report.
RCODE F_DbCheck::getKeySource(TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbKeyInDoc,
                              bool *pbKeyInIndex) {
  *pbKeyInDoc = false;
  *pbKeyInIndex = false;
  if (m_pIxd->ixdFlags & IXD_STATE_OFFLINE) {
    return DB_ERR_INDEX_OFFLINE;
  }
  RCODE rc = chkVerifyKeyExists(pucKey, uiKeyLen, pbKeyInIndex);
  if (rc != TK_OK) {
    return rc;
  }
  F_DataVector *pKey = nullptr;
  if ((rc = keyToVector(pucKey, uiKeyLen, &pKey)) != TK_OK) {
    // A key that does not even decode is made by no document.
    return rc == TK_ERR_MEM ? rc : TK_OK;
  }
  *pbKeyInDoc = true;
  // The number runs on through the key, data and context components without a restart. With two
  // key, one data and one context component, the ids are taken from positions 0 and 1, 2, and 3.
  TKUINT uiComponent = 0;
  for (ICD *pIcd = m_pIxd->firstKeyIcd; pIcd && *pbKeyInDoc && rc == TK_OK;
       pIcd = pIcd->nextKeyOrContext) {
    rc = verifyComponentInDoc(pIcd, uiComponent++, pKey, pbKeyInDoc);
  }
  for (ICD *pIcd = m_pIxd->firstDataIcd; pIcd && *pbKeyInDoc && rc == TK_OK;
       pIcd = pIcd->nextData) {
    rc = verifyComponentInDoc(pIcd, uiComponent++, pKey, pbKeyInDoc);
  }
  for (ICD *pIcd = m_pIxd->firstContextIcd; pIcd && *pbKeyInDoc && rc == TK_OK;
       pIcd = pIcd->nextKeyOrContext) {
    rc = verifyComponentInDoc(pIcd, uiComponent++, pKey, pbKeyInDoc);
  }
  pKey->Release();
  return rc;
}

// Passes one difference to the caller's callback and returns in *pbFixErr whether it wants a
// repair. A key that does not decode is still reported, with a null key vector; only lack of
// memory stops the report.
RCODE F_DbCheck::reportIxError(State_Info *pStateInfo, TKINT iErrCode, TKBYTE *pucErrKey,
                               TKUINT uiErrKeyLen, bool *pbFixErr) {
  *pbFixErr = false;
  RCODE rc = m_pDb->krefCntrlCheck();
  if (rc != TK_OK) {
    return rc;
  }
  F_DataVector *pKey = nullptr;
  if ((rc = keyToVector(pucErrKey, uiErrKeyLen, &pKey)) == TK_ERR_MEM) {
    m_pDb->krefCntrlFree();
    return rc;
  }
  AMBX_CORRUPTION_REPORT report;
  memset(&report, 0, sizeof(report));
  report.i64ErrCode = iErrCode;
  report.ui64ErrLocale = CORRUPT_LOCALE_INDEX;
  report.ui64ErrLfNumber = m_pIxd->indexNum;
  report.ui64ErrElmOffset = pStateInfo ? pStateInfo->uiElmOffset : 0;
  report.ifpErrIxKey = pKey;
  TKUINT64 ui64Fix = 0;
  // Once a callback has failed, no more are made. The failure stays in m_LastStatusRc and this
  // method still returns TK_OK.
  if (m_pDbCheckStatus && m_LastStatusRc == TK_OK) {
    m_LastStatusRc = m_pDbCheckStatus->reportCheckCorruption(&report, &ui64Fix);
    *pbFixErr = m_LastStatusRc == TK_OK && ui64Fix != 0;
  }
  if (pKey) {
    pKey->Release();
  }
  m_pDb->krefCntrlFree();
  m_pDb->m_tempPool.poolReset(nullptr, false);
  return TK_OK;
}

// Handles an index key that no expected key matched. It is an error only if the live data agrees,
// that is, the key is still in the index and its nodes are not in the documents; otherwise it is
// counted in ui64NumNonUniqueKeys.
RCODE F_DbCheck::resolveRSetMissingKey(State_Info *pStateInfo) {
  bool bInDoc = false;
  bool bInIndex = false;
  RCODE rc = getKeySource(pStateInfo->pucElmKey, pStateInfo->uiElmKeyLen, &bInDoc, &bInIndex);
  if (rc == DB_ERR_INDEX_OFFLINE) {
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (bInDoc || !bInIndex) {
    m_Progress.ui64NumNonUniqueKeys++;
    return TK_OK;
  }
  m_Progress.ui64NumKeysNotFound++;
  m_pDbInfo->m_ui64NumLogicalCorruptions++;
  // The key is copied: the repair releases the block that holds it.
  TKBYTE ucKey[KEY_BUF_SIZE];
  // The length fits the buffer: bInIndex is true here, and chkVerifyKeyExists sets it only for
  // keys of at most KEY_BUF_SIZE bytes.
  const TKUINT uiKeyLen = pStateInfo->uiElmKeyLen;
  memcpy(ucKey, pStateInfo->pucElmKey, uiKeyLen);
  bool bFix = false;
  if ((rc = reportIxError(pStateInfo, IX_KEY_NOT_FOUND_IN_REC, ucKey, uiKeyLen, &bFix)) != TK_OK) {
    return rc;
  }
  if (bFix && indexOnline(m_pIxd)) {
    return addDelKeyRef(ucKey, uiKeyLen, true);
  }
  m_bLogicalCorruption = true;
  return TK_OK;
}

// The opposite case, an expected key that the index lacks: an error only if its nodes are in the
// documents and the key is still absent. The key lies in the check's own entry, so it needs no
// copy before the repair.
RCODE F_DbCheck::resolveIXMissingKey(State_Info *pStateInfo) {
  bool bInDoc = false;
  bool bInIndex = false;
  RSetEntry *pCur = m_pCurrRSKey;
  RCODE rc = getKeySource(pCur->ucKey, pCur->uiKeyLen, &bInDoc, &bInIndex);
  if (rc == DB_ERR_INDEX_OFFLINE) {
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (!bInDoc || bInIndex) {
    m_Progress.ui64NumNonUniqueKeys++;
    return TK_OK;
  }
  m_Progress.ui64NumRecKeysNotFound++;
  m_pDbInfo->m_ui64NumLogicalCorruptions++;
  bool bFix = false;
  if ((rc = reportIxError(pStateInfo, KEY_NOT_IN_KEY_REFSET, pCur->ucKey, pCur->uiKeyLen, &bFix)) !=
      TK_OK) {
    return rc;
  }
  if (bFix && indexOnline(m_pIxd)) {
    return addDelKeyRef(pCur->ucKey, pCur->uiKeyLen, false);
  }
  m_bLogicalCorruption = true;
  return TK_OK;
}

// Swaps the check's read transaction for an update transaction; a transaction of another type is
// kept. If the update cannot start, a read transaction is begun again so that the check has one,
// and the first error is returned.
RCODE F_DbCheck::startUpdate() {
  if (m_pDb->getTransType() != AMBX_READ_TRANS) {
    return TK_OK;
  }
  m_pDb->krefCntrlFree();
  (void)m_pDb->transAbort();
  const TKUINT uiIndexNum = m_pIxd->indexNum;
  RCODE rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc == TK_OK) {
    m_bStartedUpdate = true;
    // The index pointers are fetched again by number because they came from the transaction that
    // has just ended. chkEndUpdate does the same after its commit.
    if ((rc = m_pDb->m_pDict->getIndex(uiIndexNum, &m_pLFile, &m_pIxd, true)) == TK_OK) {
      return TK_OK;
    }
    (void)m_pDb->transAbort();
    m_bStartedUpdate = false;
  }
  (void)m_pDb->transBegin(AMBX_READ_TRANS, 255, TRANS_FLAG_KEEP_CACHE_ORDER, nullptr);
  (void)m_pDb->m_pDict->getIndex(uiIndexNum, &m_pLFile, &m_pIxd, true);
  return rc;
}

// Commits only what startUpdate began; a failed commit that leaves the transaction open is
// aborted. Then a read transaction is begun if none is active. The first error is the one
// returned, though the later steps still run.
RCODE F_DbCheck::chkEndUpdate() {
  const TKUINT uiIndexNum = m_pIxd->indexNum;
  RCODE rc = TK_OK;
  if (m_bStartedUpdate) {
    m_bStartedUpdate = false;
    rc = m_pDb->transCommit(nullptr);
    if (rc != TK_OK && m_pDb->getTransType() != AMBX_NO_TRANS) {
      m_pDb->krefCntrlFree();
      (void)m_pDb->transAbort();
    }
  }
  if (m_pDb->getTransType() == AMBX_NO_TRANS) {
    RCODE rcBegin = m_pDb->transBegin(AMBX_READ_TRANS, 255, TRANS_FLAG_KEEP_CACHE_ORDER, nullptr);
    if (rc == TK_OK) {
      rc = rcBegin;
    }
  }
  if (m_pDb->m_pDict) {
    RCODE rcIx = m_pDb->m_pDict->getIndex(uiIndexNum, &m_pLFile, &m_pIxd, true);
    if (rc == TK_OK) {
      rc = rcIx;
    }
  }
  return rc;
}

RCODE F_DbCheck::addDelKeyRef(TKBYTE *pucKey, TKUINT uiKeyLen, bool bDelete) {
  RCODE rc = startUpdate();
  if (rc != TK_OK) {
    return rc;
  }
  bool bInDoc = false;
  bool bInIndex = false;
  // Asked again inside the update transaction, since the answer so far came from a read
  // transaction that has ended and the index may have changed between the two.
  rc = getKeySource(pucKey, uiKeyLen, &bInDoc, &bInIndex);
  if (rc == TK_OK && (bDelete ? bInIndex : !bInIndex)) {
    // An added key keeps the data the documents give it.
    const TKUINT uiDataLen = !bDelete && m_pIxd->dataIcdCount ? m_pCurrRSKey->uiDataLen : 0;
    // Room for the header, the key, one zero byte after the key, and the data, in that order.
    TKBYTE ucEntry[sizeof(Kref_Entry) + KEY_BUF_SIZE + 1 + KEY_BUF_SIZE];
    Kref_Entry *pKref = reinterpret_cast<Kref_Entry *>(ucEntry);
    pKref->ui64DeleteFlag = bDelete ? 1 : 0;
    pKref->ui64SeqNum = 1;
    pKref->ui64DataLen = uiDataLen;
    pKref->ui16IxNum = static_cast<TKUINT16>(m_pIxd->indexNum);
    pKref->ui16KeyLen = static_cast<TKUINT16>(uiKeyLen);
    memcpy(pKref->key(), pucKey, uiKeyLen);
    pKref->key()[uiKeyLen] = 0;
    if (uiDataLen) {
      memcpy(pKref->data(), m_pCurrRSKey->ucData, uiDataLen);
    }
    if ((rc = m_pDb->refUpdate(m_pLFile, m_pIxd, pKref, false)) == TK_OK) {
      m_Progress.ui64NumProblemsFixed++;
      m_pDbInfo->m_ui64NumLogicalRepairs++;
    }
  }
  if (rc == DB_ERR_INDEX_OFFLINE) {
    rc = TK_OK;
  }
  // Runs after a failed repair as well, so that an update begun by startUpdate is ended. The
  // repair's own error takes precedence over one from here.
  RCODE rcEnd = chkEndUpdate();
  return rc != TK_OK ? rc : rcEnd;
}
