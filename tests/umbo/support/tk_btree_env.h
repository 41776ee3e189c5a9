// A toolkit B-tree on a test block manager, with the calls the tests make
// most often wrapped for std::string.
#ifndef TESTS_UMBO_SUPPORT_TK_BTREE_ENV_H
#define TESTS_UMBO_SUPPORT_TK_BTREE_ENV_H

#include <string>
#include <utility>
#include <vector>

#include "tk_block_mgr.h"

namespace tk_test {

// Lets tests drive a B-tree with std::string keys and values. The constructor allocates the tree
// on a new block manager, creates it and leaves the outcome in rcCreate, which has to be looked at
// first because the wrappers use pTree without a null check. Writes go straight to the tree, whole
// or in pieces. Reads first position the tree, by locating a key or stepping through the entries,
// and then collect the value through readCurrent.
inline const TKBYTE *kp(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}
inline TKUINT len(const std::string &s) {
  return static_cast<TKUINT>(s.size());
}

struct TreeEnv {
  // If the allocation fails, pTree stays null and rcCreate keeps its initial TK_ERR_FAILURE, so
  // both kinds of failure show in rcCreate.
  TreeEnv(TKUINT uiBlockSize, bool bCounts, bool bData) : pMgr(new TestBlockMgr(uiBlockSize)) {
    IF_BTree *pIf = nullptr;
    if (AmbAllocBTree(pMgr, &pIf) == TK_OK) {
      pTree = static_cast<F_ToolkitBtree *>(pIf);
      rcCreate = pTree->btCreate(7, bCounts, bData, &ui32Root);
    }
  }
  ~TreeEnv() {
    // The tree goes before the block manager it was allocated on.
    if (pTree) {
      pTree->Release();
    }
    pMgr->Release();
  }
  // A copy would release the same tree and manager a second time.
  TreeEnv(const TreeEnv &) = delete;
  TreeEnv &operator=(const TreeEnv &) = delete;

  RCODE insert(const std::string &key, const std::string &value) {
    // The two 1s mark the value as both its first and its last piece.
    return pTree->btInsertEntry(kp(key), len(key), len(key), kp(value), len(value), 1, 1, nullptr,
                                nullptr);
  }
  // Streamed in the given pieces (at least one).
  RCODE insertStreamed(const std::string &key, const std::vector<std::string> &pieces) {
    RCODE rc = TK_OK;
    // The first failure ends the loop. An empty vector makes no call at all and returns TK_OK.
    for (size_t i = 0; i < pieces.size() && rc == TK_OK; i++) {
      // Three pieces pass the first/last flags 1,0 then 0,0 then 0,1.
      rc = pTree->btInsertEntry(kp(key), len(key), len(key), kp(pieces[i]), len(pieces[i]), i == 0,
                                i + 1 == pieces.size(), nullptr, nullptr);
    }
    return rc;
  }
  RCODE replace(const std::string &key, const std::string &value, bool bTruncate = true) {
    return pTree->btReplaceEntry(kp(key), len(key), len(key), kp(value), len(value), 1, 1,
                                 bTruncate, nullptr, nullptr);
  }
  RCODE replaceStreamed(const std::string &key, const std::vector<std::string> &pieces,
                        bool bTruncate) {
    RCODE rc = TK_OK;
    for (size_t i = 0; i < pieces.size() && rc == TK_OK; i++) {
      rc = pTree->btReplaceEntry(kp(key), len(key), len(key), kp(pieces[i]), len(pieces[i]), i == 0,
                                 i + 1 == pieces.size(), bTruncate, nullptr, nullptr);
    }
    return rc;
  }
  RCODE remove(const std::string &key) { return pTree->btRemoveEntry(kp(key), len(key), len(key)); }
  // Locates the key exactly and reads its whole value in chunks.
  RCODE read(const std::string &key, std::string *pValue, TKUINT uiChunk = 1000) {
    // The locate call takes a writable key buffer, so it gets a copy.
    std::string k = key;
    TKUINT uiKeyLen = len(k);
    TKUINT uiDataLen = 0;
    RCODE rc = pTree->btLocateEntry(reinterpret_cast<TKBYTE *>(&k[0]), len(k), &uiKeyLen,
                                    MATCH_EXACT, nullptr, &uiDataLen, nullptr, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
    return readCurrent(key, uiDataLen, pValue, uiChunk);
  }
  // The tree must already stand on this key. A 2500-byte value read in full chunks of 1000 arrives
  // as 1000, 1000 and 500 bytes, and then the end is reported.
  RCODE readCurrent(const std::string &key, TKUINT uiDataLen, std::string *pValue,
                    TKUINT uiChunk = 1000) {
    pValue->clear();
    std::vector<TKBYTE> buf(uiChunk);
    for (;;) {
      TKUINT uiGot = 0;
      RCODE rc = pTree->btGetEntry(kp(key), len(key), buf.data(), uiChunk, &uiGot);
      if (rc == TK_ERR_EOF) {
        break;
      }
      if (rc != TK_OK) {
        return rc;
      }
      pValue->append(reinterpret_cast<const char *>(buf.data()), uiGot);
    }
    // The bytes collected must match the length that the positioning call announced.
    return pValue->size() == uiDataLen ? TK_OK : TK_ERR_DATA_ERROR;
  }
  // Every key and value in order through first/next.
  RCODE scan(std::vector<std::pair<std::string, std::string>> *pAll) {
    pAll->clear();
    std::vector<TKBYTE> key(BT_MAX_KEY_SIZE);
    TKUINT uiKeyLen = 0;
    TKUINT uiDataLen = 0;
    RCODE rc =
        pTree->btFirstEntry(key.data(), BT_MAX_KEY_SIZE, &uiKeyLen, &uiDataLen, nullptr, nullptr);
    while (rc == TK_OK) {
      std::string k(reinterpret_cast<const char *>(key.data()), uiKeyLen);
      std::string v;
      if ((rc = readCurrent(k, uiDataLen, &v, 777)) != TK_OK) {
        return rc;
      }
      pAll->emplace_back(k, v);
      rc = pTree->btNextEntry(key.data(), BT_MAX_KEY_SIZE, &uiKeyLen, &uiDataLen, nullptr, nullptr);
    }
    // Running off the end is the normal finish, also for a tree with no entries.
    return rc == TK_ERR_EOF ? TK_OK : rc;
  }
  RCODE check(BTREE_ERR_STRUCT *pErr = nullptr) {
    BTREE_ERR_STRUCT err;
    RCODE rc = pTree->btCheck(pErr ? pErr : &err);
    return rc;
  }

  TestBlockMgr *pMgr;
  F_ToolkitBtree *pTree = nullptr;
  TKUINT32 ui32Root = 0;
  RCODE rcCreate = TK_ERR_FAILURE;
};

} // namespace tk_test

#endif // TESTS_UMBO_SUPPORT_TK_BTREE_ENV_H
