// The dictionary's open steps through the number index, each search
// starting after the key found before as read back from its components. A
// stored key with bytes after its id tail reads back shorter than it is:
// the search from what was read finds the same key again. The open must
// end with a B-tree error, not go round for ever; the check of such a
// database says so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/btree.h"
#include "support/damaged_db.h"

using check_test::DbCopy;

namespace {

// Replaces a number-index key of the kind (its first) by the same key with
// three bytes after it, its value kept; the tree stays sound.
RCODE lengthenNumberKey(F_Db *pDb, TKUINT uiKind) {
  return check_test::changeTree(pDb, AMBX_DICT_NUMBER_INDEX, true, [&](F_Btree *pBTree, IXD *) {
    TKBYTE ucKey[BT_MAX_KEY_SIZE];
    TKUINT uiKeyLen = 0;
    TKUINT uiDataLen = 0;
    RCODE rc = pBTree->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen, &uiDataLen);
    // The kind is the key's first component: a length word, then the
    // number in four bytes, high byte first.
    const TKBYTE ucKind[4] = {static_cast<TKBYTE>(uiKind >> 24), static_cast<TKBYTE>(uiKind >> 16),
                              static_cast<TKBYTE>(uiKind >> 8), static_cast<TKBYTE>(uiKind)};
    while (rc == TK_OK && !(uiKeyLen > 6 && !memcmp(ucKey + 2, ucKind, sizeof(ucKind)))) {
      rc = pBTree->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen, &uiDataLen);
    }
    if (rc != TK_OK) {
      return rc;
    }
    std::vector<TKBYTE> data(uiDataLen + 1);
    TKUINT uiGot = 0;
    if (uiDataLen && (rc = pBTree->btGetEntry(ucKey, sizeof(ucKey), uiKeyLen, data.data(),
                                              uiDataLen, &uiGot)) != TK_OK) {
      return rc;
    }
    if ((rc = pBTree->btRemoveEntry(ucKey, uiKeyLen)) != TK_OK) {
      return rc;
    }
    const TKBYTE ucTail[] = {0x0D, 0x00, 0x04};
    memcpy(ucKey + uiKeyLen, ucTail, sizeof(ucTail));
    return pBTree->btInsertEntry(ucKey, uiKeyLen + sizeof(ucTail), data.data(), uiGot, true, true);
  });
}

} // namespace

TEST(DictWalk, ANumberKeyThatReadsBackShorterEndsTheOpen) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(check_test::DbKind::Tiny);
  ASSERT_NE(nullptr, pHealthy);
  for (TKUINT uiKind : {ELM_ELEMENT_TAG, ELM_ATTRIBUTE_TAG}) {
    SCOPED_TRACE(uiKind == ELM_ELEMENT_TAG ? "an element's key" : "an attribute's key");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    {
      check_test::CopyHandle handle(copy);
      ASSERT_EQ(TK_OK, handle.rc);
      ASSERT_EQ(TK_OK, lengthenNumberKey(handle.db(), uiKind));
    }
    IF_Db *pDb = nullptr;
    EXPECT_EQ(TK_ERR_BTREE_ERROR, check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr,
                                                                 nullptr, nullptr, false, &pDb));
    if (pDb) {
      pDb->Release();
    }
    // The check opens the database first: it fails the same way.
    IF_DbInfo *pInfo = nullptr;
    EXPECT_EQ(TK_ERR_BTREE_ERROR,
              check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr,
                                              AMBX_CHECK_INDEX_KEYS, &pInfo, nullptr));
    if (pInfo) {
      pInfo->Release();
    }
  }
}
