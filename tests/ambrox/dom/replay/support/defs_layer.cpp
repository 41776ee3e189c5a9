// The seam layer of the documents-layer replay programs: the library's own,
// with the tests' element, attribute and prefix numbers put into every
// dictionary an open reads. The node workloads use those numbers without
// definition documents, and the replay runs inside the open, before a test
// could install anything; the definition replay keeps its numbers clear of
// them.
//
// The crash harness's storage vehicles make their test collections
// (numbers 100-199) with lFileCreate, without definitions: every
// dictionary an open reads gets them from their header records too, so
// the kill -9 acceptance can run them beside a documents writer.
#include "ambrox/db/db.h"
#include "ambrox/db/upper_impl.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfile.h"
#include "support/doc_db.h"

#include <cstring>
#include <vector>

namespace {

constexpr TKUINT kFirstTestColl = 100;
constexpr TKUINT kLastTestColl = 199;

// The test collections of the logical-file header chain that the handle's
// new version does not know.
RCODE addTestCollections(F_Db *pDb) {
  F_Dict *pDict = pDb->m_pDict;
  F_Database *pDatabase = pDb->m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  TKUINT32 ui32BlkAddr = pDb->getTransType() == AMBX_UPDATE_TRANS
                             ? pDatabase->m_uncommittedDbHdr.ui32FirstLFBlkAddr
                             : pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
  f_mutexUnlock(pDatabase->m_hMutex);
  RCODE rc = TK_OK;
  // The dictionary's own open has walked this chain and found it sound.
  while (ui32BlkAddr && RC_OK(rc)) {
    std::vector<F_COLLECTION> recs;
    F_CachedBlock *pSCache = nullptr;
    if (RC_BAD(rc = pDatabase->getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pSCache))) {
      break;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(pucBlk);
    const LfhUsedPart used = lfhUsedPart(pHdr, pDatabase->getBlockSize());
    for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= used.uiUsed;
         uiOffset += AMB_LFH_RECORD_SIZE) {
      AmbLfHdrTag rec;
      memcpy(&rec, pucBlk + uiOffset, sizeof(rec));
      if (rec.ui32LfType != AMB_LF_COLLECTION || rec.ui32LfNumber < kFirstTestColl ||
          rec.ui32LfNumber > kLastTestColl) {
        continue;
      }
      F_COLLECTION coll{};
      coll.lfInfo.ui32RootBlkAddr = rec.ui32RootBlkAddr;
      coll.lfInfo.ui32BlkAddress = ui32BlkAddr;
      coll.lfInfo.uiOffsetInBlk = uiOffset;
      coll.lfInfo.uiLfNum = rec.ui32LfNumber;
      coll.lfInfo.eLfType = AMB_LF_COLLECTION;
      coll.lfInfo.uiEncDefId = rec.ui32EncDefId;
      coll.ui64NextNodeId = rec.ui64NextNodeId;
      coll.ui64FirstDocId = rec.ui64FirstDocId;
      coll.ui64LastDocId = rec.ui64LastDocId;
      recs.push_back(coll);
    }
    ui32BlkAddr = pHdr->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
    for (const F_COLLECTION &rec : recs) {
      if (pDict->getCollection(rec.lfInfo.uiLfNum, nullptr, true) != DB_ERR_BAD_COLLECTION) {
        continue;
      }
      F_COLLECTION *pColl = nullptr;
      if (RC_OK(rc = pDict->allocCollection(&pColl))) {
        *pColl = rec;
        rc = pDict->setCollectionItem(pColl);
      }
      if (RC_BAD(rc)) {
        break;
      }
    }
  }
  return rc;
}

// Every version the handle builds for a transaction carries the test
// definitions and collections; the version is the handle's alone until it
// is linked.
class DefsDb : public F_Db {
public:
  DefsDb() : F_Db(nullptr) {}
  RCODE readDictionary() override {
    RCODE rc = dictOpen();
    if (rc == TK_OK && m_pDict) {
      rc = doc_test::addTestDefs(m_pDict);
      if (rc == TK_OK) {
        rc = addTestCollections(this);
      }
      if (rc != TK_OK) {
        if (m_pDict) {
          m_pDict->Release();
          m_pDict = nullptr;
        }
      }
    }
    if (rc == TK_OK) {
      linkNewDictVersion();
    }
    return rc;
  }
};

} // namespace

// Every handle the system object makes is a DefsDb.
F_StorageDb *ambNewDbHandle() {
  return new DefsDb;
}

IF_UpperLayers *ambGetUpperLayers() {
  static F_UpperLayers s_layer;
  return &s_layer;
}
