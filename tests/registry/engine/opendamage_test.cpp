// A registry database whose dictionary index holds a key with three bytes
// after its end, every checksum sound (what a torn or stray write leaves,
// written again by the engine): opening it read the dictionary's
// definitions for ever. The engine's start must fail and say that the
// database is damaged, as it does for a bad checksum, and the tool's check
// must name the damage.
#include "config.h"
#include "engine.h"
#include "regdb_env.h"
#include "regengine.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The first element definition's key in the dictionary's number index gets
// three more bytes; its value stays. The tree stays sound.
void LengthenADictionaryKey(const std::string &dbPath) {
  IF_DbSystem *pSystem = nullptr;
  ASSERT_EQ(AmbAllocDbSystem(&pSystem), TK_OK);
  IF_Db *pIfDb = nullptr;
  ASSERT_EQ(pSystem->dbOpen(dbPath.c_str(), nullptr, nullptr, nullptr, false, &pIfDb), TK_OK);
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  ASSERT_EQ(pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr), TK_OK);
  IXD *pIxd = nullptr;
  LFILE *pLFile = nullptr;
  F_Btree *pBTree = nullptr;
  RCODE rc = pDb->m_pDict->getIndex(AMBX_DICT_NUMBER_INDEX, &pLFile, &pIxd, true);
  if (rc == TK_OK) {
    rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree);
  }
  if (rc == TK_OK) {
    IXKeyCompare compare(pDb, pIxd);
    compare.setCompareDocId(true);
    compare.setCompareNodeIds(true);
    TKBYTE ucKey[BT_MAX_KEY_SIZE];
    TKUINT uiKeyLen = 0;
    TKUINT uiDataLen = 0;
    std::vector<TKBYTE> data;
    TKUINT uiGot = 0;
    if ((rc = pBTree->btOpen(pDb, pLFile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                             pIxd->dataIcdCount != 0, &compare)) == TK_OK &&
        (rc = pBTree->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen, &uiDataLen)) == TK_OK) {
      data.resize(uiDataLen + 1);
      if (uiDataLen) {
        rc = pBTree->btGetEntry(ucKey, sizeof(ucKey), uiKeyLen, data.data(), uiDataLen, &uiGot);
      }
    }
    if (rc == TK_OK && (rc = pBTree->btRemoveEntry(ucKey, uiKeyLen)) == TK_OK) {
      const TKBYTE ucTail[] = {0x0D, 0x00, 0x04};
      memcpy(ucKey + uiKeyLen, ucTail, sizeof(ucTail));
      rc = pBTree->btInsertEntry(ucKey, uiKeyLen + sizeof(ucTail), data.data(), uiGot, true, true);
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  }
  EXPECT_EQ(rc, TK_OK);
  EXPECT_EQ(rc == TK_OK ? pDb->transCommit(nullptr) : pDb->transAbort(), TK_OK);
  pIfDb->Release();
  pSystem->Release();
}

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(OpenDamage, ADictionaryKeyLongerThanItReadsStopsTheStartAndTheCheckNamesIt) {
  cvtest::RegScratch reg;
  ASSERT_EQ(reg.import(cvtest::EmptyRoots()), 0u);
  ASSERT_NO_FATAL_FAILURE(LengthenADictionaryKey(reg.dbPath()));

  EXPECT_NE(RegInitialize(), 0);
  char why[1024];
  RegDescribeStartFailure(why, sizeof why);
  EXPECT_TRUE(Has(why, reg.dbPath() + " did not open: 0xC012 TK_ERR_BTREE_ERROR")) << why;
  EXPECT_TRUE(Has(why, "damaged: run 'cvregtool check' (with cvregd stopped)")) << why;

  std::vector<std::string> lines;
  const RegToolCallbacks callbacks = {&lines,
                                      [](void *pv, int, const char *pszText) {
                                        static_cast<std::vector<std::string> *>(pv)->push_back(
                                            pszText);
                                      },
                                      nullptr};
  EXPECT_NE(RegToolCheck(reg.dir().c_str(), &callbacks), 0u);
  const std::string said = ::testing::PrintToString(lines);
  EXPECT_TRUE(Has(said, "0xC012 TK_ERR_BTREE_ERROR")) << said;
  // The check's own line sends the user to a backup, not to the check; the
  // database engine's line before it says where its read stopped.
  EXPECT_TRUE(Has(said, "the database check of " + reg.dbPath() +
                            " failed: 0xC012 TK_ERR_BTREE_ERROR (a B-tree block is inconsistent: "
                            "the database is damaged); the registry database is damaged: restore "
                            "a backup (cvregtool import of an export)"))
      << said;
  EXPECT_FALSE(Has(said, "run 'cvregtool check'")) << said;
  EXPECT_TRUE(Has(said, "CVRegEng -database- Database (" + reg.dbPath() +
                            ") is damaged: the read of the definitions of logical file "))
      << said;
}

} // namespace
