// Byte-hash tables and the generic hash table of reference-counted objects.
#include "umbo/base/checksum.h"
#include "umbo/base/services.h"
#include "umbo/base/time.h"

// ---------------------------------------------------------------------------
// Byte hashing
// ---------------------------------------------------------------------------

RCODE f_allocHashTable(TKUINT uiHashTblSize, F_BUCKET **ppHashTblRV) {
  RCODE rc;
  F_BUCKET *pHashTbl = nullptr;
  IF_RandomGenerator *pRandGen = nullptr;

  *ppHashTblRV = nullptr;
  // Until the last step `*ppHashTblRV` stays null, so a caller that gets an error holds no table.
  // On success the caller owns the array.
  if ((rc = f_calloc(uiHashTblSize * sizeof(F_BUCKET), &pHashTbl)) != TK_OK) {
    return rc;
  }
  for (TKUINT uiCnt = 0; uiCnt < uiHashTblSize; uiCnt++) {
    // The values start in order and wrap at 256: in a table of 300, entry 255 holds 255, entry 256
    // holds 0 and entry 299 holds 43. A table of one bucket or of more than 256 keeps this order,
    // as the shuffle below skips it.
    pHashTbl[uiCnt].uiHashValue = uiCnt & 0xFF;
  }

  // A private generator with a fixed seed: every process must build the
  // same table, and the shared generator's sequence belongs to its users.
  if (uiHashTblSize > 1 && uiHashTblSize <= 256) {
    if ((rc = AmbAllocRandomGenerator(&pRandGen)) != 0) {
      f_free(&pHashTbl);
      return rc;
    }
    pRandGen->setSeed(1);
    for (TKUINT uiCnt = 0; uiCnt < uiHashTblSize - 1; uiCnt++) {
      TKUINT uiRandVal =
          static_cast<TKUINT>(pRandGen->getUINT32(static_cast<TKUINT32>(uiCnt),
                                                  static_cast<TKUINT32>(uiHashTblSize - 1))) &
          0xFF;
      // The shuffle only exchanges entries, so a table of up to 256 buckets still holds each value
      // from 0 to size - 1 exactly once, in an order fixed by the seed.
      TKUINT uiTmp = pHashTbl[uiCnt].uiHashValue;
      pHashTbl[uiCnt].uiHashValue = pHashTbl[uiRandVal].uiHashValue;
      pHashTbl[uiRandVal].uiHashValue = uiTmp;
    }
    pRandGen->Release();
  }
  *ppHashTblRV = pHashTbl;
  return 0;
}

// Every step is reduced modulo the bucket count, so tables of any size stay
// in range; for 128 to 256 buckets this is the single subtraction the
// stored hash values were designed around.
TKUINT f_strHashBucket(const char *pszStr, const F_BUCKET *pHashTbl, TKUINT uiNumBuckets) {
  // Read as unsigned bytes, so that characters from 0x80 up cannot turn into negative values and
  // index before the table.
  const TKBYTE *pucStr = reinterpret_cast<const TKBYTE *>(pszStr);
  if (!uiNumBuckets || !*pucStr) {
    return 0;
  }
  // The first byte picks the starting entry, and the loop then mixes the same byte in again.
  TKUINT uiHashIndex = *pucStr % uiNumBuckets;
  for (; *pucStr; pucStr++) {
    TKUINT uiChar = *pucStr;
    if (uiChar >= 'a' && uiChar <= 'z') {
      uiChar = uiChar - 'a' + 'A';
    }
    // Each step looks up the current bucket's value, XORs the character in and reduces the result.
    // With 200 buckets, a value of 144 and the character 0x70 give 224, which becomes bucket 24.
    uiHashIndex = (pHashTbl[uiHashIndex].uiHashValue ^ uiChar) % uiNumBuckets;
  }
  return uiHashIndex;
}

// The same walk as f_strHashBucket, but driven by a length and without case folding: zero bytes
// take part like any others. An empty buffer gives bucket 0.
TKUINT f_binHashBucket(const void *pBuf, TKUINT uiBufLen, const F_BUCKET *pHashTbl,
                       TKUINT uiNumBuckets) {
  const TKBYTE *pucBuf = static_cast<const TKBYTE *>(pBuf);
  if (!uiNumBuckets || !uiBufLen) {
    return 0;
  }
  TKUINT uiHashIndex = *pucBuf % uiNumBuckets;
  for (TKUINT uiLoop = 0; uiLoop < uiBufLen; uiLoop++) {
    uiHashIndex = (pHashTbl[uiHashIndex].uiHashValue ^ pucBuf[uiLoop]) % uiNumBuckets;
  }
  return uiHashIndex;
}

// ---------------------------------------------------------------------------
// F_HashTable
// ---------------------------------------------------------------------------

F_HashObject::F_HashObject()
    : m_pNextInBucket(nullptr), m_pPrevInBucket(nullptr), m_pNextInGlobal(nullptr),
      m_pPrevInGlobal(nullptr), m_uiHashBucket(~static_cast<TKUINT>(0)), m_ui32TimeAdded(0),
      m_ui32KeyCRC(0) {}

F_HashObject::~F_HashObject() {}

// A new table has no buckets and cannot be used until setupHashTable succeeds: before that,
// addObject returns TK_ERR_ILLEGAL_OP and getObject TK_ERR_NOT_FOUND.
F_HashTable::F_HashTable()
    : m_hMutex(F_MUTEX_NULL), m_pMRUObject(nullptr), m_pLRUObject(nullptr), m_ppHashTable(nullptr),
      m_uiBuckets(0), m_uiObjects(0), m_uiMaxObjects(0) {}

// Drops the table's reference on each object; those still referenced elsewhere live on with their
// links cleared. No lock is taken, so no other thread may be using the table by now.
F_HashTable::~F_HashTable() {
  while (m_pMRUObject) {
    F_HashObject *pObject = m_pMRUObject;
    unlinkObject(pObject);
    pObject->Release();
  }
  if (m_ppHashTable) {
    f_free(&m_ppHashTable);
  }
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexDestroy(&m_hMutex);
  }
}

// Does nothing in a table set up without bMultithreaded, whose mutex stays F_MUTEX_NULL; the
// callers need not tell the two cases apart.
void F_HashTable::lock() {
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexLock(m_hMutex);
  }
}

void F_HashTable::unlock() {
  if (m_hMutex != F_MUTEX_NULL) {
    f_mutexUnlock(m_hMutex);
  }
}

// Works once per table: a second call is refused, since replacing the bucket array would lose the
// objects chained from it. A uiMaxObjects of 0 lets addObject grow the table without limit.
RCODE F_HashTable::setupHashTable(bool bMultithreaded, TKUINT uiNumBuckets, TKUINT uiMaxObjects) {
  RCODE rc;
  if (m_ppHashTable) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!uiNumBuckets) {
    return TK_ERR_INVALID_PARM;
  }
  if ((rc = f_calloc(uiNumBuckets * sizeof(F_HashObject *), &m_ppHashTable)) != TK_OK) {
    return rc;
  }
  m_uiBuckets = uiNumBuckets;
  m_uiMaxObjects = uiMaxObjects;
  if (bMultithreaded) {
    if ((rc = f_mutexCreate(&m_hMutex)) != 0) {
      f_free(&m_ppHashTable);
      m_uiBuckets = 0;
      return rc;
    }
  }
  return 0;
}

// The CRC starts at 0 and the bucket is its remainder, so the CRC table must be built and
// m_uiBuckets must not be 0. Callers check m_ppHashTable first for that reason.
TKUINT F_HashTable::getHashBucket(const void *pvKey, TKUINT uiLen, TKUINT32 *pui32KeyCRC) {
  TKUINT32 ui32CRC = 0;
  f_updateCRC(pvKey, uiLen, &ui32CRC);
  if (pui32KeyCRC) {
    *pui32KeyCRC = ui32CRC;
  }
  return ui32CRC % m_uiBuckets;
}

// Takes neither the mutex nor a reference: the caller holds the lock and must call AddRef before
// letting go if it keeps the object. Among duplicates the newest is found, because linkObject puts
// new objects at the head of the chain.
RCODE F_HashTable::findObject(const void *pvKey, TKUINT uiKeyLen, F_HashObject **ppObject) {
  TKUINT32 ui32CRC;
  TKUINT uiBucket = getHashBucket(pvKey, uiKeyLen, &ui32CRC);
  *ppObject = nullptr;
  for (F_HashObject *pObject = m_ppHashTable[uiBucket]; pObject;
       pObject = pObject->m_pNextInBucket) {
    // The stored CRC rules out most of the chain cheaply. Length and bytes still have to match:
    // keys of one and of two zero bytes both have CRC 0 and share bucket 0.
    if (pObject->m_ui32KeyCRC == ui32CRC && pObject->getKeyLength() == uiKeyLen &&
        f_memcmp(pObject->getKey(), pvKey, uiKeyLen) == 0) {
      *ppObject = pObject;
      return 0;
    }
  }
  return TK_ERR_NOT_FOUND;
}

// Puts the object at the head of its bucket chain and of the global list. The caller holds the
// mutex and has already taken the table's reference. Lookups do not move an object, so the global
// list runs from newest to oldest by time added, which eviction and ageing rely on.
void F_HashTable::linkObject(F_HashObject *pObject, TKUINT uiBucket) {
  pObject->m_uiHashBucket = uiBucket;
  pObject->m_pPrevInBucket = nullptr;
  pObject->m_pNextInBucket = m_ppHashTable[uiBucket];
  if (m_ppHashTable[uiBucket]) {
    m_ppHashTable[uiBucket]->m_pPrevInBucket = pObject;
  }
  m_ppHashTable[uiBucket] = pObject;

  pObject->m_pPrevInGlobal = nullptr;
  pObject->m_pNextInGlobal = m_pMRUObject;
  if (m_pMRUObject) {
    m_pMRUObject->m_pPrevInGlobal = pObject;
  } else {
    m_pLRUObject = pObject;
  }
  m_pMRUObject = pObject;
  pObject->m_ui32TimeAdded = AMB_GET_TIMER();
  m_uiObjects++;
}

// Takes a linked object out of both lists without releasing it: the table's reference passes to
// the caller, who must release it or hand it on. The bucket comes from the object itself, so the
// object must be linked; an unlinked one holds an out-of-range bucket number.
void F_HashTable::unlinkObject(F_HashObject *pObject) {
  TKUINT uiBucket = pObject->m_uiHashBucket;
  if (pObject->m_pPrevInBucket) {
    pObject->m_pPrevInBucket->m_pNextInBucket = pObject->m_pNextInBucket;
  } else {
    m_ppHashTable[uiBucket] = pObject->m_pNextInBucket;
  }
  if (pObject->m_pNextInBucket) {
    pObject->m_pNextInBucket->m_pPrevInBucket = pObject->m_pPrevInBucket;
  }

  if (pObject->m_pPrevInGlobal) {
    pObject->m_pPrevInGlobal->m_pNextInGlobal = pObject->m_pNextInGlobal;
  } else {
    m_pMRUObject = pObject->m_pNextInGlobal;
  }
  if (pObject->m_pNextInGlobal) {
    pObject->m_pNextInGlobal->m_pPrevInGlobal = pObject->m_pPrevInGlobal;
  } else {
    m_pLRUObject = pObject->m_pPrevInGlobal;
  }

  // Cleared links make a walk that is standing on this object end here instead of following stale
  // pointers.
  pObject->m_pNextInBucket = nullptr;
  pObject->m_pPrevInBucket = nullptr;
  pObject->m_pNextInGlobal = nullptr;
  pObject->m_pPrevInGlobal = nullptr;
  pObject->m_uiHashBucket = ~static_cast<TKUINT>(0);
  m_uiObjects--;
}

RCODE F_HashTable::addObject(F_HashObject *pObject, bool bAllowDuplicates) {
  F_HashObject *pEvicted = nullptr;

  if (!m_ppHashTable) {
    return TK_ERR_ILLEGAL_OP;
  }
  TKUINT32 ui32CRC;
  TKUINT uiBucket = getHashBucket(pObject->getKey(), pObject->getKeyLength(), &ui32CRC);
  lock();
  if (!bAllowDuplicates) {
    F_HashObject *pExisting;
    if (findObject(pObject->getKey(), pObject->getKeyLength(), &pExisting) == 0) {
      unlock();
      return TK_ERR_EXISTS;
    }
  }
  pObject->m_ui32KeyCRC = ui32CRC;
  // This reference is the table's own; the caller keeps the one it had. On TK_ERR_EXISTS none is
  // taken.
  pObject->AddRef();
  linkObject(pObject, uiBucket);

  // Objects over the limit leave oldest first. They are chained through
  // their (now unused) bucket link and released once the mutex is free, so
  // a destructor may call back into the table.
  while (m_uiMaxObjects && m_uiObjects > m_uiMaxObjects) {
    // The new object sits at the other end of the list, so with a limit of 1 or more it is never
    // the one evicted.
    F_HashObject *pOldest = m_pLRUObject;
    unlinkObject(pOldest);
    pOldest->m_pNextInBucket = pEvicted;
    pEvicted = pOldest;
  }
  unlock();
  releaseChain(pEvicted);
  return 0;
}

void F_HashTable::releaseChain(F_HashObject *pChain) {
  while (pChain) {
    // The next link is read before Release, which may destroy the object.
    F_HashObject *pNext = pChain->m_pNextInBucket;
    pChain->m_pNextInBucket = nullptr;
    pChain->Release();
    pChain = pNext;
  }
}

// Without bRemove the caller gets a new reference; with it, the table's own. When bRemove is set
// and ppObject is null, the object is unlinked and released here. With neither, the call only
// tests whether the key exists.
RCODE F_HashTable::getObject(const void *pvKey, TKUINT uiKeyLen, F_HashObject **ppObject,
                             bool bRemove) {
  F_HashObject *pObject;
  F_HashObject *pToRelease = nullptr;

  if (ppObject) {
    *ppObject = nullptr;
  }
  if (!m_ppHashTable) {
    return TK_ERR_NOT_FOUND;
  }
  lock();
  if (findObject(pvKey, uiKeyLen, &pObject) != 0) {
    unlock();
    return TK_ERR_NOT_FOUND;
  }
  if (bRemove) {
    unlinkObject(pObject);
    if (ppObject) {
      *ppObject = pObject; // the table's reference passes to the caller
    } else {
      pToRelease = pObject;
    }
  } else if (ppObject) {
    pObject->AddRef();
    *ppObject = pObject;
  }
  unlock();
  // Released only after the unlock, so that a destructor which calls back into the table does not
  // meet a held mutex.
  if (pToRelease) {
    pToRelease->Release();
  }
  return 0;
}

// Passes no output pointer, so getObject itself releases the table's reference. TK_ERR_NOT_FOUND
// means that no object has this key.
RCODE F_HashTable::removeObject(F_HashObject *pObject) {
  return getObject(pObject->getKey(), pObject->getKeyLength(), nullptr, true);
}

RCODE F_HashTable::removeObject(const void *pvKey, TKUINT uiKeyLen) {
  return getObject(pvKey, uiKeyLen, nullptr, true);
}

// Steps from newest to oldest. A null `*ppObject` starts the walk; otherwise the caller's
// reference on the old object is given up in exchange for one on the next. At the end `*ppObject`
// is null and nothing is left to release, but a caller that stops early must release the object it
// holds.
RCODE F_HashTable::getNextObjectInGlobal(F_HashObject **ppObject) {
  F_HashObject *pOld = *ppObject;
  F_HashObject *pNext;

  lock();
  pNext = pOld ? pOld->m_pNextInGlobal : m_pMRUObject;
  if (pNext) {
    // The next object is referenced under the lock, before the old one is released, so it cannot
    // vanish in between.
    pNext->AddRef();
  }
  unlock();
  if (pOld) {
    pOld->Release();
  }
  *ppObject = pNext;
  return pNext ? 0 : TK_ERR_EOF;
}

// Trades references as getNextObjectInGlobal does, but has no way to start from null: the caller
// brings a referenced object from the chain.
RCODE F_HashTable::getNextObjectInBucket(F_HashObject **ppObject) {
  F_HashObject *pOld = *ppObject;
  F_HashObject *pNext = nullptr;

  if (!pOld) {
    return TK_ERR_EOF;
  }
  lock();
  pNext = pOld->m_pNextInBucket;
  if (pNext) {
    pNext->AddRef();
  }
  unlock();
  pOld->Release();
  *ppObject = pNext;
  return pNext ? 0 : TK_ERR_EOF;
}

// Takes one object per lock, so each Release runs with the mutex free. The loop ends when it finds
// the table empty, so objects added meanwhile go too.
void F_HashTable::removeAllObjects() {
  for (;;) {
    lock();
    F_HashObject *pObject = m_pMRUObject;
    if (pObject) {
      unlinkObject(pObject);
    }
    unlock();
    if (!pObject) {
      return;
    }
    pObject->Release();
  }
}

// Works from the oldest end and stops at the first object that is too young, as those ahead of it
// were added later. With a limit of 60 and ages of 90, 60 and 20 seconds, the first two leave. A
// limit of 0 removes everything.
void F_HashTable::removeAgedObjects(TKUINT uiMaxAge) {
  for (;;) {
    lock();
    F_HashObject *pObject = m_pLRUObject;
    if (pObject) {
      TKUINT32 ui32Now = AMB_GET_TIMER();
      TKUINT uiAge = AMB_TIMER_UNITS_TO_SECS(AMB_ELAPSED_TIME(ui32Now, pObject->m_ui32TimeAdded));
      if (uiAge >= uiMaxAge) {
        unlinkObject(pObject);
      } else {
        pObject = nullptr;
      }
    }
    unlock();
    if (!pObject) {
      return;
    }
    pObject->Release();
  }
}

void F_HashTable::setMaxObjects(TKUINT uiMaxObjects) {
  lock();
  m_uiMaxObjects = uiMaxObjects;
  unlock();
  for (;;) {
    // Count and limit are read again under the lock on each pass, so changes by other threads are
    // respected. Lowering the limit to 7 with 10 objects present drops the three oldest.
    lock();
    F_HashObject *pObject = nullptr;
    if (m_uiObjects > m_uiMaxObjects) {
      pObject = m_pLRUObject;
      unlinkObject(pObject);
    }
    unlock();
    if (!pObject) {
      return;
    }
    pObject->Release();
  }
}

TKUINT F_HashTable::getMaxObjects() {
  lock();
  TKUINT uiMax = m_uiMaxObjects;
  unlock();
  return uiMax;
}

// A snapshot: in a shared table the count may have changed by the time the caller uses it.
TKUINT F_HashTable::getObjectCount() {
  lock();
  TKUINT uiCount = m_uiObjects;
  unlock();
  return uiCount;
}
