/*
 * Prepares databases for the tree tests and lets tests reach below the DOM calls, to raw node
 * values and logged packets. TreeDb's create and reopen both end in installTreeDefs, which adds
 * the element definitions and names in one update transaction. treePackets turns the current log
 * file into TreePacket records, and describe prints them for comparison or messages.
 */
#include "support/tree_support.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nametable.h"
#include "support/rfl_env.h"

#include <cstring>
#include <sstream>

namespace tree_test {

namespace {

// A name that exists already counts as success, so the definitions can be installed again on a
// database that has them.
RCODE addName(F_NameTable *pTable, TKUINT uiType, const std::string &name, TKUINT uiNum) {
  static const TKUINT16 uzNamespace[] = {'u', 'r', 'n', ':', 't', 0};
  RCODE rc =
      pTable->addTag(uiType, nullptr, name.c_str(), uiNum, TEXT_DATA_TYPE, uzNamespace, true);
  return rc == TK_ERR_EXISTS ? TK_OK : rc;
}

} // namespace

RCODE installTreeDefs(F_Db *pDb) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  F_Dict *pDict = nullptr;
  F_COLLECTION *pColl = nullptr;
  F_NameTable *pTable = nullptr;
  // dictClone comes first, so the pointer fetched next is the one that holds after the clone. The
  // chain stops at the first failure with its code in rc, and the transaction is aborted.
  if ((rc = pDb->dictClone()) != TK_OK || (rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->setElementItem(ELM_NODATA, NO_DATA_TYPE | ITEM_STATE_ACTIVE)) != TK_OK ||
      (rc = pDict->setElementItem(ELM_UNIQUE2, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE |
                                                   ITEM_FLAG_UNIQUE_CHILDREN)) != TK_OK ||
      (rc = pDict->getCollection(COLL, &pColl)) != TK_OK) {
    (void)pDb->transAbort();
    return rc;
  }
  pTable = pDict->getNameTable();
  for (TKUINT uiNum = 1; pTable && rc == TK_OK && uiNum <= 20; uiNum++) {
    rc = addName(pTable, ELM_ELEMENT_TAG, "e" + std::to_string(uiNum), uiNum);
  }
  if (pTable && rc == TK_OK) {
    rc = addName(pTable, ELM_ELEMENT_TAG, "unique", ELM_UNIQUE);
  }
  for (TKUINT uiNum = 1; pTable && rc == TK_OK && uiNum <= 5; uiNum++) {
    rc = addName(pTable, ELM_ATTRIBUTE_TAG, "a" + std::to_string(uiNum), uiNum);
  }
  if (rc != TK_OK) {
    (void)pDb->transAbort();
    return rc;
  }
  pColl->bNeedToUpdateNodes = true;
  return pDb->transCommit(nullptr);
}

RCODE TreeDb::create(bool bTemp) {
  RCODE rc = DocDb::create(bTemp);
  return rc == TK_OK ? installTreeDefs(db()) : rc;
}

RCODE TreeDb::reopen() {
  RCODE rc = DocDb::reopen();
  return rc == TK_OK ? installTreeDefs(db()) : rc;
}

// Returns 0 both for a null node and for a failed read.
TKUINT64 idOf(F_Db *pDb, IF_DOMNode *pNode) {
  TKUINT64 ui64Id = 0;
  if (!pNode || pNode->getNodeId(pDb, &ui64Id) != TK_OK) {
    return 0;
  }
  return ui64Id;
}

// The error code is reduced to null. A node that is returned must be released by the caller.
F_DOMNode *nodeOf(F_Db *pDb, TKUINT64 ui64Id) {
  F_DOMNode *pNode = nullptr;
  if (pDb->getNode(COLL, ui64Id, &pNode) != TK_OK) {
    return nullptr;
  }
  return pNode;
}

// Writes the stored bytes directly into the cached node. pIfNode must really be an F_DOMNode, as
// the cast is unchecked. m_pCachedNode is read only after makeWriteCopy, so the bytes go into the
// version that call left in place.
RCODE setRawValue(F_Db *pDb, IF_DOMNode *pIfNode, const std::vector<TKBYTE> &stored,
                  TKUINT uiDataType) {
  F_DOMNode *pNode = static_cast<F_DOMNode *>(pIfNode);
  RCODE rc;
  if ((rc = pNode->syncFromDb(pDb)) != TK_OK || (rc = pNode->makeWriteCopy(pDb)) != TK_OK) {
    return rc;
  }
  F_CachedNode *pCached = pNode->m_pCachedNode;
  if ((rc = pCached->resizeDataBuffer(static_cast<TKUINT>(stored.size()), false)) != TK_OK) {
    return rc;
  }
  if (!stored.empty()) {
    memcpy(pCached->m_pucData, stored.data(), stored.size());
  }
  pCached->m_nodeInfo.ui64DataLength = stored.size();
  pCached->m_nodeInfo.ui64DataType = uiDataType;
  return pDb->updateNode(pCached, 0);
}

std::vector<TreePacket> treePackets(doc_test::DocDb &db) {
  std::vector<TreePacket> out;
  if (!db.database() || !db.database()->m_pRfl) {
    return out;
  }
  const TKUINT uiFileNum = db.database()->m_pRfl->getCurrFileNum();
  const std::vector<TKBYTE> file = storage_test::readFileBytes(db.rflFile(uiFileNum));
  for (const storage_test::RflPacket &p : storage_test::parsePackets(file)) {
    TKUINT uiNums = 0;
    // How many leading numbers to decode for each packet type; other types are left out of the
    // result.
    switch (p.uiType) {
    case 11:
      uiNums = 2;
      break;
    case 12:
      uiNums = 3;
      break;
    case 13:
    case 15:
      uiNums = 4;
      break;
    default:
      continue;
    }
    TreePacket tp{p.uiType, {}, {}};
    const TKBYTE *puc = p.body.data();
    const TKBYTE *pucEnd = puc + p.body.size();
    for (TKUINT ui = 0; ui < uiNums; ui++) {
      TKUINT64 ui64 = 0;
      // A body that ends early still gives a record, with fewer numbers.
      if (f_decodeSEN64(&puc, pucEnd, &ui64) != TK_OK) {
        break;
      }
      tp.nums.push_back(ui64);
    }
    tp.tail.assign(puc, pucEnd);
    out.push_back(tp);
  }
  return out;
}

// A packet of type 11 with numbers 5 and 9 and one tail byte 3 prints as "[11: 5 9 b3]".
std::string describe(const std::vector<TreePacket> &packets) {
  std::ostringstream s;
  for (const TreePacket &p : packets) {
    s << "[" << p.uiType << ":";
    for (TKUINT64 n : p.nums) {
      s << " " << n;
    }
    for (TKBYTE b : p.tail) {
      s << " b" << static_cast<unsigned>(b);
    }
    s << "]";
  }
  return s.str();
}

} // namespace tree_test
