// Dictionary versions on real databases: the private copy of an update
// transaction, commit and abort, readers of old versions, freeing, the
// open and create skeleton, and the handle's dictionary slots.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/dom/dict.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/rfl.h"
#include "support/db_support.h"
#include "support/dict_support.h"
#include "support/reserved_trees.h"
#include "support/storage_fixture.h"

using dict_test::openHandle;
using dict_test::U16;
using storage_test::StorageFixture;
using storage_test::StorageOptions;

namespace {

class DictVersions : public ::testing::Test {
protected:
  // The fixture's database is open without recovery: its first transaction
  // builds the current version.
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_fx.setUp());
    F_Db *pDb = openHandle(m_fx);
    ASSERT_NE(nullptr, pDb);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0));
    ASSERT_EQ(TK_OK, pDb->transCommit());
    pDb->Release();
    ASSERT_NE(nullptr, head());
  }
  F_Database *db() { return m_fx.database(); }
  F_Dict *head() {
    f_mutexLock(db()->m_hMutex);
    F_Dict *p = db()->m_pDictList;
    f_mutexUnlock(db()->m_hMutex);
    return p;
  }
  // An update transaction that makes its private copy, changes a record in
  // it (a transaction without changes commits nothing) and commits.
  void commitACopy(F_Db *pDb) { commitACopyOn(pDb, &m_ui64NextNodeId); }
  static void commitACopyOn(F_Db *pDb, TKUINT64 *pui64NextNodeId) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    ASSERT_EQ(TK_OK, pDb->dictClone());
    ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, ++*pui64NextNodeId));
    ASSERT_EQ(TK_OK, pDb->transCommit());
  }
  StorageFixture m_fx;
  TKUINT64 m_ui64NextNodeId = 100;
};

class DictOpen : public DictVersions {};

// The private copy of an update transaction: the flag, the drop of the
// shared version, the link at commit and the drop at abort.
TEST_F(DictVersions, CloneCommitAndAbort) {
  F_Db *pDb = openHandle(m_fx);
  ASSERT_NE(nullptr, pDb);
  const TKUINT uiLive = F_Dict::liveVersions();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  F_Dict *pShared = pDb->m_pDict;
  ASSERT_EQ(pShared, head());
  const TKUINT64 ui64Seq = pShared->getDictSeq();
  const TKUINT uiUses = pShared->getUseCount();
  EXPECT_EQ(0u, pDb->m_uiFlags & DBF_DICT_UPDATED);
  ASSERT_EQ(TK_OK, pDb->dictClone());
  F_Dict *pCopy = pDb->m_pDict;
  EXPECT_NE(pShared, pCopy);
  EXPECT_EQ(DBF_DICT_UPDATED, pDb->m_uiFlags & DBF_DICT_UPDATED);
  EXPECT_EQ(nullptr, pCopy->getDatabase());
  EXPECT_EQ(1u, pCopy->getUseCount());
  EXPECT_EQ(uiUses - 1, pShared->getUseCount());
  EXPECT_EQ(uiLive + 1, F_Dict::liveVersions());
  // A second clone in the same transaction changes nothing.
  ASSERT_EQ(TK_OK, pDb->dictClone());
  EXPECT_EQ(pCopy, pDb->m_pDict);
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 500));

  ASSERT_EQ(TK_OK, pDb->transCommit());
  EXPECT_EQ(pCopy, head());
  EXPECT_EQ(db(), pCopy->getDatabase());
  EXPECT_EQ(ui64Seq + 1, pCopy->getDictSeq());
  EXPECT_EQ(0u, pDb->m_uiFlags & DBF_DICT_UPDATED);
  // Nobody used the old version: it left with the commit.
  EXPECT_EQ(nullptr, pCopy->getNext());
  EXPECT_EQ(uiLive, F_Dict::liveVersions());
  F_COLLECTION *pColl = nullptr;
  ASSERT_EQ(TK_OK, pCopy->getCollection(AMBX_DATA_COLLECTION, &pColl));
  EXPECT_EQ(500u, pColl->ui64NextNodeId);

  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, pDb->dictClone());
  EXPECT_NE(pCopy, pDb->m_pDict);
  EXPECT_EQ(uiLive + 1, F_Dict::liveVersions());
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 600));
  ASSERT_EQ(TK_OK, pDb->transAbort());
  EXPECT_EQ(pCopy, head());
  EXPECT_EQ(ui64Seq + 1, pCopy->getDictSeq());
  EXPECT_EQ(uiLive, F_Dict::liveVersions());
  pDb->Release();
}

// A reader that began before a commit keeps its version until it ends;
// then the old version leaves the list and is freed.
TEST_F(DictVersions, ReaderKeepsItsVersionUntilItEnds) {
  F_Db *pReader = openHandle(m_fx);
  F_Db *pWriter = openHandle(m_fx);
  ASSERT_TRUE(pReader && pWriter);
  const TKUINT uiLive = F_Dict::liveVersions();
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  F_Dict *pOld = pReader->m_pDict;
  commitACopy(pWriter);
  F_Dict *pNew = head();
  ASSERT_NE(pOld, pNew);
  EXPECT_EQ(pOld, pReader->m_pDict);
  EXPECT_EQ(pOld, pNew->getNext());
  EXPECT_EQ(pNew, pOld->getPrev());
  EXPECT_EQ(pOld->getDictSeq() + 1, pNew->getDictSeq());
  EXPECT_EQ(uiLive + 1, F_Dict::liveVersions());
  // The reader still reads its own version's records.
  F_COLLECTION *pColl = nullptr;
  ASSERT_EQ(TK_OK, pOld->getCollection(AMBX_DATA_COLLECTION, &pColl));
  EXPECT_NE(0u, pColl->lfInfo.ui32RootBlkAddr);
  ASSERT_EQ(TK_OK, pReader->transCommit());
  EXPECT_EQ(nullptr, pNew->getNext());
  EXPECT_EQ(uiLive, F_Dict::liveVersions());
  // Its next transaction sees the new version.
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(pNew, pReader->m_pDict);
  ASSERT_EQ(TK_OK, pReader->transCommit());
  pReader->Release();
  pWriter->Release();
}

// A reader killed by the checkpoint still holds its version; ending it
// frees the version.
TEST_F(DictVersions, KilledReaderGivesItsVersionBack) {
  F_Db *pReader = openHandle(m_fx);
  F_Db *pWriter = openHandle(m_fx);
  ASSERT_TRUE(pReader && pWriter);
  const TKUINT uiLive = F_Dict::liveVersions();
  const TKINT64 i64Now = 1700000000000000LL;
  f_timeSetNow(i64Now);
  commitACopy(pWriter);
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  F_Dict *pOld = pReader->m_pDict;
  commitACopy(pWriter);
  // A long rollback log: the checkpoint notes the idle reader, and kills it
  // once it has been idle for 300 s.
  f_mutexLock(db()->m_hMutex);
  db()->m_lastCommittedDbHdr.ui32RblEOF = ambBlockAddress(0, 11 * 1024 * 1024);
  f_mutexUnlock(db()->m_hMutex);
  ASSERT_EQ(TK_OK, pWriter->doCheckpoint(0));
  EXPECT_FALSE(pReader->transKilled());
  f_timeSetNow(i64Now + 301LL * 1000000);
  commitACopy(pWriter);
  ASSERT_EQ(TK_OK, pWriter->doCheckpoint(0));
  f_timeClearNow();
  ASSERT_TRUE(pReader->transKilled());
  EXPECT_EQ(pOld, pReader->m_pDict);
  EXPECT_EQ(uiLive + 1, F_Dict::liveVersions());
  ASSERT_EQ(TK_OK, pReader->transCommit());
  EXPECT_EQ(uiLive, F_Dict::liveVersions());
  pReader->Release();
  pWriter->Release();
}

// Open and close loops: readers hold old versions across several commits,
// a handle closes inside an update transaction that owns a private copy;
// when the database closes every version is gone.
TEST_F(DictVersions, OpenAndCloseLoops) {
  StorageFixture fx;
  StorageOptions opts;
  opts.bCreateOnly = true;
  ASSERT_EQ(TK_OK, fx.setUp(opts));
  const TKUINT uiLive = F_Dict::liveVersions();
  for (int iRound = 0; iRound < 3; iRound++) {
    SCOPED_TRACE(iRound);
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK,
              fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
    F_Db *pWriter = static_cast<F_Db *>(pIfDb);
    // The open's recovery checkpoint built the current version.
    EXPECT_EQ(uiLive + 1, F_Dict::liveVersions());
    std::vector<F_Db *> readers;
    for (int i = 0; i < 3; i++) {
      IF_Db *p = nullptr;
      ASSERT_EQ(TK_OK,
                fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &p));
      F_Db *pReader = static_cast<F_Db *>(p);
      ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
      readers.push_back(pReader);
      commitACopyOn(pWriter, &m_ui64NextNodeId);
    }
    // Three old versions held, the newest current.
    EXPECT_EQ(uiLive + 4, F_Dict::liveVersions());
    // One reader ends, one closes inside its transaction.
    ASSERT_EQ(TK_OK, readers[1]->transCommit());
    readers[2]->Release();
    EXPECT_EQ(uiLive + 2, F_Dict::liveVersions());
    // A handle closed inside an update transaction with its private copy.
    IF_Db *pUpd = nullptr;
    ASSERT_EQ(TK_OK,
              fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pUpd));
    pWriter->Release();
    ASSERT_EQ(TK_OK, pUpd->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
    ASSERT_EQ(TK_OK, static_cast<F_Db *>(pUpd)->dictClone());
    EXPECT_EQ(uiLive + 3, F_Dict::liveVersions());
    pUpd->Release();
    readers[0]->Release();
    readers[1]->Release();
    // Closed: the database went, and every version with it.
    EXPECT_EQ(uiLive, F_Dict::liveVersions());
  }
}

// A dictionary open that fails part-way (each allocation in turn) leaves
// the handle without a version and frees the partial one.
TEST_F(DictVersions, DictOpenFailingPartWay) {
  F_Db *pDb = openHandle(m_fx);
  ASSERT_NE(nullptr, pDb);
  const TKUINT uiLive = F_Dict::liveVersions();
  RCODE rc = TK_ERR_MEM;
  TKUINT64 uiFailAt = 1;
  for (; rc != TK_OK && uiFailAt < 400; uiFailAt++) {
    SCOPED_TRACE(uiFailAt);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0));
    ASSERT_NE(nullptr, pDb->m_pDict);
    f_allocFailureSet(uiFailAt, false);
    rc = pDb->dictOpen();
    f_allocFailureClear();
    if (rc != TK_OK) {
      EXPECT_EQ(nullptr, pDb->m_pDict);
      EXPECT_EQ(uiLive, F_Dict::liveVersions());
    } else {
      EXPECT_NE(nullptr, pDb->m_pDict);
      EXPECT_EQ(nullptr, pDb->m_pDict->getDatabase());
    }
    // The end of the transaction frees a version built outside the list.
    ASSERT_EQ(TK_OK, pDb->transCommit());
    EXPECT_EQ(uiLive, F_Dict::liveVersions());
  }
  EXPECT_EQ(TK_OK, rc);
  EXPECT_GT(uiFailAt, 5u);
  pDb->Release();
}

// ---------------------------------------------------------------------------
// The open and create skeleton
// ---------------------------------------------------------------------------

// A database created and opened again has all three collections and both
// indexes, each with the logical file its record describes.
TEST_F(DictOpen, ReservedLogicalFilesMatchTheirRecords) {
  StorageFixture fx;
  StorageOptions opts;
  opts.bCreateOnly = true;
  ASSERT_EQ(TK_OK, fx.setUp(opts));
  IF_Db *pIfDb = nullptr;
  ASSERT_EQ(TK_OK,
            fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0));
  F_Dict *pDict = nullptr;
  ASSERT_EQ(TK_OK, pDb->getDictionary(&pDict));
  ASSERT_NE(nullptr, pDict);
  struct Lf {
    bool bIndex;
    TKUINT uiNum;
  } files[] = {{false, AMBX_DATA_COLLECTION},
               {false, AMBX_DICT_COLLECTION},
               {true, AMBX_DICT_NUMBER_INDEX},
               {true, AMBX_DICT_NAME_INDEX},
               {false, AMBX_MAINT_COLLECTION}};
  // The create made them in this order, one record each from offset 32.
  TKUINT uiOffset = AMB_LFH_FIRST_RECORD;
  for (const Lf &lf : files) {
    SCOPED_TRACE(lf.uiNum);
    LFILE *pLFile = nullptr;
    F_COLLECTION *pColl = nullptr;
    if (lf.bIndex) {
      ASSERT_EQ(TK_OK, pDict->getIndex(lf.uiNum, &pLFile, nullptr, false));
    } else {
      ASSERT_EQ(TK_OK, pDict->getCollection(lf.uiNum, &pColl, false));
      pLFile = &pColl->lfInfo;
    }
    F_COLLECTION rec{};
    rec.lfInfo.ui32BlkAddress = pDb->m_pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
    rec.lfInfo.uiOffsetInBlk = uiOffset;
    ASSERT_EQ(TK_OK, pDb->m_pDatabase->lFileRead(pDb, &rec.lfInfo, &rec));
    EXPECT_EQ(rec.lfInfo.ui32RootBlkAddr, pLFile->ui32RootBlkAddr);
    EXPECT_NE(0u, pLFile->ui32RootBlkAddr);
    EXPECT_EQ(rec.lfInfo.ui32BlkAddress, pLFile->ui32BlkAddress);
    EXPECT_EQ(uiOffset, pLFile->uiOffsetInBlk);
    EXPECT_EQ(lf.uiNum, pLFile->uiLfNum);
    EXPECT_EQ(lf.bIndex ? AMB_LF_INDEX : AMB_LF_COLLECTION, pLFile->eLfType);
    EXPECT_EQ(0u, pLFile->uiEncDefId);
    if (pColl) {
      // The dictionary collection holds the next-number record (node 1).
      EXPECT_EQ(lf.uiNum == AMBX_DICT_COLLECTION ? 2u : 1u, pColl->ui64NextNodeId);
      EXPECT_EQ(rec.ui64NextNodeId, pColl->ui64NextNodeId);
      EXPECT_EQ(rec.ui64FirstDocId, pColl->ui64FirstDocId);
      EXPECT_EQ(rec.ui64LastDocId, pColl->ui64LastDocId);
    }
    uiOffset += AMB_LFH_RECORD_SIZE;
  }
  std::string detail;
  EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(pDb, &detail)) << detail;
  ASSERT_EQ(TK_OK, pDb->transCommit());
  pIfDb->Release();
}

// A header-block chain that loops, or that leads to a block of another
// type, makes the dictionary's open fail with 0xC022: the first
// transaction of an opened database and every lookup that needs it.
TEST_F(DictOpen, DamagedHeaderBlockChain) {
  struct Case {
    const char *pszWhat;
    bool bLoop;
  } cases[] = {{"chain comes back to its first block", true},
               {"chain leads to a B-tree block", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    StorageFixture fx;
    StorageOptions opts;
    opts.bCreateOnly = true;
    ASSERT_EQ(TK_OK, fx.setUp(opts));
    const TKUINT32 ui32Lfh = fx.header().ui32FirstLFBlkAddr;
    std::vector<TKBYTE> lfh;
    ASSERT_EQ(TK_OK, dict_test::readSetBlock(fx.dbPath(), fx.blockSize(), ui32Lfh, &lfh));
    AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(lfh.data());
    ASSERT_EQ(BLK_TYPE_LFH, pHdr->ui8BlkType);
    ASSERT_EQ(0u, pHdr->ui32NextBlkInChain);
    AmbLfHdrTag first;
    memcpy(&first, lfh.data() + AMB_LFH_FIRST_RECORD, sizeof(first));
    pHdr->ui32NextBlkInChain = c.bLoop ? ui32Lfh : first.ui32RootBlkAddr;
    ASSERT_EQ(TK_OK, dict_test::writeSetBlock(fx.dbPath(), fx.blockSize(), ui32Lfh, lfh));

    // The open's recovery ends with a checkpoint, whose transaction builds
    // the dictionary.
    IF_Db *pIfDb = nullptr;
    EXPECT_EQ(TK_ERR_DATA_ERROR,
              fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
    EXPECT_EQ(nullptr, pIfDb);
    // Without recovery the first transaction meets it.
    ASSERT_EQ(TK_OK, static_cast<F_DbSystem *>(fx.dbSystem())
                         ->openDb(fx.dbPath().c_str(), nullptr, nullptr, nullptr,
                                  AMBX_DONT_RECOVER | AMBX_ALLOW_LIMITED_MODE, &pIfDb));
    EXPECT_EQ(TK_ERR_DATA_ERROR, pIfDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    EXPECT_EQ(AMBX_NO_TRANS, pIfDb->getTransType());
    EXPECT_EQ(nullptr, static_cast<F_Db *>(pIfDb)->m_pDict);
    TKUINT uiType = 0;
    EXPECT_EQ(TK_ERR_DATA_ERROR, pIfDb->getDataType(ELM_ELEMENT_TAG, 0xFFFFFE02, &uiType));
    pIfDb->Release();
  }
}

// Storage's commit and abort pass over a collection the dictionary knows
// without a header entry: on a hand-built file set and on a temporary
// database an abort returns its own status, and a next node id cannot be
// raised on such a collection.
TEST_F(DictOpen, FileSetsWithoutReservedRecords) {
  struct Case {
    const char *pszWhat;
    bool bHandBuilt;
    bool bTemp;
  } cases[] = {{"hand-built file set", true, false}, {"temporary database", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    StorageFixture fx;
    StorageOptions opts;
    opts.bHandBuiltFiles = c.bHandBuilt;
    opts.bTempDb = c.bTemp;
    ASSERT_EQ(TK_OK, fx.setUp(opts));
    F_Db *pDb = fx.newDb();
    ASSERT_NE(nullptr, pDb);
    // The version knows the reserved collections, but none has a file.
    EXPECT_EQ(DB_ERR_BAD_COLLECTION, storage_test::checkReservedTrees(pDb));
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    F_COLLECTION *pColl = nullptr;
    ASSERT_EQ(TK_OK, pDb->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pColl));
    EXPECT_EQ(0u, pColl->lfInfo.ui32BlkAddress);
    EXPECT_EQ(TK_OK, pDb->transAbort());
    EXPECT_EQ(DB_ERR_BAD_COLLECTION, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 50));
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    pColl = nullptr;
    ASSERT_EQ(TK_OK, pDb->m_pDict->getCollection(AMBX_DICT_COLLECTION, &pColl));
    pColl->bNeedToUpdateNodes = true;
    EXPECT_EQ(TK_OK, pDb->transCommit());
  }
}

// getDataType answers from the transaction's version (a read transaction
// of its own without one); getDictionaryName from the name table of the
// handle's version or the database's newest, truncating to the buffer.
TEST_F(DictOpen, DataTypeAndDictionaryName) {
  F_Db *pDb = openHandle(m_fx);
  ASSERT_NE(nullptr, pDb);
  IF_Db *pIfDb = pDb;
  struct TypeCase {
    TKUINT uiDictType;
    TKUINT uiNum;
    RCODE rc;
    TKUINT uiType;
  } typeCases[] = {
      {ELM_ELEMENT_TAG, 0xFFFFFE09, TK_OK, TEXT_DATA_TYPE},
      {ELM_ELEMENT_TAG, 0xFFFFFE02, TK_OK, NO_DATA_TYPE},
      {ELM_ATTRIBUTE_TAG, 0xFFFFFE00, TK_OK, NUMBER_DATA_TYPE},
      {ELM_ATTRIBUTE_TAG, 0xFFFFFE27, TK_OK, BINARY_DATA_TYPE},
      {ELM_ELEMENT_TAG, 5, DB_ERR_BAD_ELEMENT_NUMBER, 0},
      {ELM_ELEMENT_TAG, 0xFFFFFE03, DB_ERR_BAD_ELEMENT_NUMBER, 0},
      {ELM_ATTRIBUTE_TAG, 0xFFFFFE2D, DB_ERR_BAD_ATTRIBUTE_NUMBER, 0},
  };
  for (const TypeCase &c : typeCases) {
    TKUINT uiType = 77;
    EXPECT_EQ(c.rc, pIfDb->getDataType(c.uiDictType, c.uiNum, &uiType)) << std::hex << c.uiNum;
    EXPECT_EQ(c.rc == TK_OK ? c.uiType : 77u, uiType) << std::hex << c.uiNum;
    EXPECT_EQ(AMBX_NO_TRANS, pIfDb->getTransType());
  }

  // Element "Index" in the reserved namespace, at the buffer edges.
  struct NameCase {
    bool bWide;
    TKUINT uiNameSize;
    TKUINT uiNsSize;
    const char *pszName;
    const char *pszNs;
  } nameCases[] = {
      {true, 2, 2, "", ""},
      {true, 3, 4, "", "u"},
      {true, 6, 8, "In", "urn"},
      {true, 12, 64, "Index", "urn:ambrox:dictionary"},
      {false, 1, 1, "", ""},
      {false, 3, 4, "In", "urn"},
      {false, 6, 22, "Index", "urn:ambrox:dictionary"},
  };
  for (const NameCase &c : nameCases) {
    SCOPED_TRACE(std::string(c.bWide ? "utf-16 " : "8-bit ") + std::to_string(c.uiNameSize));
    alignas(8) TKBYTE name[64];
    alignas(8) TKBYTE ns[64];
    memset(name, 0xAA, sizeof(name));
    memset(ns, 0xAA, sizeof(ns));
    TKUINT uiNameSize = c.uiNameSize;
    TKUINT uiNsSize = c.uiNsSize;
    if (c.bWide) {
      ASSERT_EQ(TK_OK, pIfDb->getDictionaryName(ELM_ELEMENT_TAG, 0xFFFFFE02,
                                                reinterpret_cast<TKUINT16 *>(name), &uiNameSize,
                                                reinterpret_cast<TKUINT16 *>(ns), &uiNsSize));
      EXPECT_EQ(U16(c.pszName).str(), dict_test::toU16(reinterpret_cast<TKUINT16 *>(name)));
      EXPECT_EQ(U16(c.pszNs).str(), dict_test::toU16(reinterpret_cast<TKUINT16 *>(ns)));
    } else {
      ASSERT_EQ(TK_OK, pIfDb->getDictionaryName(ELM_ELEMENT_TAG, 0xFFFFFE02,
                                                reinterpret_cast<char *>(name), &uiNameSize,
                                                reinterpret_cast<char *>(ns), &uiNsSize));
      EXPECT_STREQ(c.pszName, reinterpret_cast<char *>(name));
      EXPECT_STREQ(c.pszNs, reinterpret_cast<char *>(ns));
    }
    EXPECT_EQ(strlen(c.pszName), uiNameSize);
    EXPECT_EQ(strlen(c.pszNs), uiNsSize);
    for (TKUINT ui = c.uiNameSize; ui < sizeof(name); ui++) {
      ASSERT_EQ(0xAA, name[ui]);
    }
    for (TKUINT ui = c.uiNsSize; ui < sizeof(ns); ui++) {
      ASSERT_EQ(0xAA, ns[ui]);
    }
  }
  // Numbers the name table does not hold.
  char sz[16];
  TKUINT uiSize = sizeof(sz);
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            pIfDb->getDictionaryName(ELM_ELEMENT_TAG, 0xFFFFFE03, sz, &uiSize, nullptr, nullptr));
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            pIfDb->getDictionaryName(ELM_INDEX_TAG, 0xFFFF, sz, &uiSize, nullptr, nullptr));
  pDb->Release();
}

// A database opened without recovery has no version until a transaction
// builds one: the name table is missing until then. An open with recovery
// builds it in the recovery's checkpoint.
TEST_F(DictOpen, NameTableOfTheNewestVersion) {
  StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  F_Db *pDb = openHandle(fx);
  ASSERT_NE(nullptr, pDb);
  IF_Db *pIfDb = pDb;
  char sz[16];
  TKUINT uiSize = sizeof(sz);
  EXPECT_EQ(DB_ERR_NO_NAME_TABLE,
            pIfDb->getDictionaryName(ELM_ELEMENT_TAG, 0xFFFFFE02, sz, &uiSize, nullptr, nullptr));
  // Another handle's transaction builds the newest version; this handle,
  // outside any transaction, reads its name table.
  F_Db *pOther = openHandle(fx);
  ASSERT_NE(nullptr, pOther);
  ASSERT_EQ(TK_OK, pOther->transBegin(AMBX_READ_TRANS, 0, 0));
  uiSize = sizeof(sz);
  EXPECT_EQ(TK_OK,
            pIfDb->getDictionaryName(ELM_ELEMENT_TAG, 0xFFFFFE02, sz, &uiSize, nullptr, nullptr));
  EXPECT_STREQ("Index", sz);
  ASSERT_EQ(TK_OK, pOther->transCommit());
  pOther->Release();
  pDb->Release();

  // A full open of a closed file set.
  StorageFixture closed;
  StorageOptions opts;
  opts.bCreateOnly = true;
  ASSERT_EQ(TK_OK, closed.setUp(opts));
  ASSERT_EQ(TK_OK, closed.dbSystem()->dbOpen(closed.dbPath().c_str(), nullptr, nullptr, nullptr,
                                             true, &pIfDb));
  uiSize = sizeof(sz);
  EXPECT_EQ(TK_OK,
            pIfDb->getDictionaryName(ELM_ELEMENT_TAG, 0xFFFFFE02, sz, &uiSize, nullptr, nullptr));
  EXPECT_STREQ("Index", sz);
  pIfDb->Release();
}

// The handle's slots of the layers above that are still pending answer
// TK_ERR_UNSUPPORTED; the next work takes them over one by one.
TEST_F(DictOpen, PendingHandleSlots) {
  F_Db *pDb = openHandle(m_fx);
  ASSERT_NE(nullptr, pDb);
  IF_Db *p = pDb;
  TKUINT ui = 0;
  IF_DOMNode *pNode = nullptr;
  AMBX_INDEX_STATUS status;
  // The index slots reach the indexing layer: an index that does not exist
  // is refused by it, and a database without indexes lists none.
  struct Case {
    int iSlot;
    const char *pszName;
    std::function<RCODE()> call;
    RCODE rc;
  } cases[] = {
      {15, "indexStatus", [&] { return p->indexStatus(999, &status); }, DB_ERR_BAD_INDEX},
      {16, "indexGetNext", [&] { return p->indexGetNext(&ui); }, TK_ERR_EOF},
      {17, "indexSuspend", [&] { return p->indexSuspend(999); }, DB_ERR_BAD_INDEX},
      {18, "indexResume", [&] { return p->indexResume(999); }, DB_ERR_BAD_INDEX},
      // 65-67 (XML import and export) answer: their argument checks are
      // in XmlExport.FailuresEndTheExport and XmlImport.MissingArguments.
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, c.call()) << "slot " << c.iSlot << " " << c.pszName;
    EXPECT_EQ(nullptr, pNode) << "slot " << c.iSlot << " " << c.pszName;
  }
  pDb->Release();
}

} // namespace
