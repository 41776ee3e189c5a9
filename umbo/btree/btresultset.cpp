// The B-tree result set: every operation forwards to a toolkit B-tree that
// the set owns.
#include "umbo/btree/resultset.h"
#include "umbo/btree/tkbtree.h"

namespace {

// The larger of the engine's block sizes: keys of up to 1024 bytes split
// its leaves less often.
constexpr TKUINT kResultSetBlockSize = 8192;

} // namespace

// The set holds one reference each on the tree, the block manager and the comparator. The tree is
// closed and released first because it reaches its blocks through the block manager. The
// comparator may be null, as a set can be made without one.
F_BTreeResultSet::~F_BTreeResultSet() {
  if (m_pBTree) {
    m_pBTree->btClose();
    m_pBTree->Release();
  }
  if (m_pBlockMgr) {
    m_pBlockMgr->Release();
  }
  if (m_pCompare) {
    m_pCompare->Release();
  }
}

// The tree takes no insert or replace while it stands on an entry: the
// set's current entry is given up first, as a removal does.
RCODE F_BTreeResultSet::addEntry(const TKBYTE *pucKey, TKUINT uiKeyLength, const TKBYTE *pucEntry,
                                 TKUINT uiEntryLength) {
  m_pBTree->btResetBtree();
  RCODE rc = m_pBTree->btInsertEntry(pucKey, uiKeyLength, uiKeyLength, pucEntry, uiEntryLength, 1,
                                     1, nullptr, nullptr);
  // Adding a key that is already there counts as success, so the caller cannot tell a duplicate
  // from a new entry.
  return rc == TK_ERR_NOT_UNIQUE ? TK_OK : rc;
}

// Unlike addEntry, this passes every status of the tree up unchanged.
RCODE F_BTreeResultSet::modifyEntry(const TKBYTE *pucKey, TKUINT uiKeyLength,
                                    const TKBYTE *pucEntry, TKUINT uiEntryLength) {
  m_pBTree->btResetBtree();
  return m_pBTree->btReplaceEntry(pucKey, uiKeyLength, uiKeyLength, pucEntry, uiEntryLength, 1, 1,
                                  1, nullptr, nullptr);
}

// Does no positioning of its own; it makes the same read that readValue makes after a positioning
// call.
RCODE F_BTreeResultSet::getCurrent(const TKBYTE *pucKey, TKUINT uiKeyLength, TKBYTE *pucBuffer,
                                   TKUINT uiBufferLength, TKUINT *puiReturnLength) {
  return m_pBTree->btGetEntry(pucKey, uiKeyLength, pucBuffer, uiBufferLength, puiReturnLength);
}

// After a positioning call: the value's first bytes when a buffer is given
// (*puiReturnLength holds the value's length on entry). An empty value has
// nothing to read.
RCODE F_BTreeResultSet::readValue(RCODE rc, const TKBYTE *pucKey, TKUINT uiKeyLength,
                                  TKBYTE *pucBuffer, TKUINT uiBufferLength,
                                  TKUINT *puiReturnLength) {
  // A failed positioning call comes back as it is, so the key length passed along with it is not
  // used. Without a buffer the caller still gets the key and the value's length: for a 300-byte
  // value, TK_OK with *puiReturnLength at 300 and nothing read.
  if (rc != TK_OK || !pucBuffer || !*puiReturnLength) {
    return rc;
  }
  return m_pBTree->btGetEntry(pucKey, uiKeyLength, pucBuffer, uiBufferLength, puiReturnLength);
}

RCODE F_BTreeResultSet::getNext(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                                TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) {
  // Starts at 0 so that *puiReturnLength is defined even when the step fails without setting a
  // length.
  TKUINT uiDataLen = 0;
  RCODE rc =
      m_pBTree->btNextEntry(pucKey, uiKeyBufLength, puiKeyLength, &uiDataLen, nullptr, nullptr);
  *puiReturnLength = uiDataLen;
  // *puiKeyLength is read only after a successful step, since a failed one may have left it unset.
  return readValue(rc, pucKey, rc == TK_OK ? *puiKeyLength : 0, pucBuffer, uiBufferLength,
                   puiReturnLength);
}

RCODE F_BTreeResultSet::getPrev(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                                TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) {
  TKUINT uiDataLen = 0;
  RCODE rc =
      m_pBTree->btPrevEntry(pucKey, uiKeyBufLength, puiKeyLength, &uiDataLen, nullptr, nullptr);
  *puiReturnLength = uiDataLen;
  return readValue(rc, pucKey, rc == TK_OK ? *puiKeyLength : 0, pucBuffer, uiBufferLength,
                   puiReturnLength);
}

RCODE F_BTreeResultSet::getFirst(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                                 TKBYTE *pucBuffer, TKUINT uiBufferLength,
                                 TKUINT *puiReturnLength) {
  TKUINT uiDataLen = 0;
  // The position held so far is given up before the tree goes to its first entry.
  m_pBTree->btResetBtree();
  RCODE rc =
      m_pBTree->btFirstEntry(pucKey, uiKeyBufLength, puiKeyLength, &uiDataLen, nullptr, nullptr);
  *puiReturnLength = uiDataLen;
  return readValue(rc, pucKey, rc == TK_OK ? *puiKeyLength : 0, pucBuffer, uiBufferLength,
                   puiReturnLength);
}

RCODE F_BTreeResultSet::getLast(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                                TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) {
  TKUINT uiDataLen = 0;
  RCODE rc =
      m_pBTree->btLastEntry(pucKey, uiKeyBufLength, puiKeyLength, &uiDataLen, nullptr, nullptr);
  *puiReturnLength = uiDataLen;
  return readValue(rc, pucKey, rc == TK_OK ? *puiKeyLength : 0, pucBuffer, uiBufferLength,
                   puiReturnLength);
}

RCODE F_BTreeResultSet::findEntry(TKBYTE *pucKey, TKUINT uiKeyLength, TKUINT *puiKeyLength,
                                  TKBYTE *pucBuffer, TKUINT uiBufferLength,
                                  TKUINT *puiReturnLength) {
  // Preset to the caller's length, so it holds a defined value whatever the search does. Here
  // puiKeyLength may be null, which the stepping methods do not allow.
  TKUINT uiKeyLen = uiKeyLength;
  TKUINT uiDataLen = 0;
  RCODE rc = m_pBTree->btLocateEntry(pucKey, uiKeyLength, &uiKeyLen, MATCH_EXACT, nullptr,
                                     &uiDataLen, nullptr, nullptr);
  if (puiKeyLength) {
    *puiKeyLength = uiKeyLen;
  }
  *puiReturnLength = uiDataLen;
  return readValue(rc, pucKey, uiKeyLen, pucBuffer, uiBufferLength, puiReturnLength);
}

// Needs no btResetBtree first, because a removal gives up the current entry itself.
RCODE F_BTreeResultSet::deleteEntry(const TKBYTE *pucKey, TKUINT uiKeyLength) {
  return m_pBTree->btRemoveEntry(pucKey, uiKeyLength, uiKeyLength);
}

// On success the caller owns the new set through *ppBTreeResultSet; on failure that pointer is not
// written. pCompare may be null.
RCODE AmbAllocBTreeResultSet(IF_ResultSetCompare *pCompare, IF_BTreeResultSet **ppBTreeResultSet) {
  IF_BlockMgr *pBlockMgr = nullptr;
  IF_BTree *pBTree = nullptr;
  TKUINT32 ui32Root = 0;
  RCODE rc = AmbAllocBlockMgr(kResultSetBlockSize, &pBlockMgr);
  if (rc != TK_OK) {
    return rc;
  }
  // Made without a comparator (an empty tree has no keys to order), then
  // reopened with the set's.
  if ((rc = AmbAllocBTree(pBlockMgr, &pBTree)) != TK_OK ||
      (rc = pBTree->btCreate(0, 0, 1, &ui32Root)) != TK_OK) {
    goto Exit;
  }
  // The root address that btCreate returned leads the reopening to the same tree.
  pBTree->btClose();
  if ((rc = pBTree->btOpen(ui32Root, 0, 1, pCompare)) != TK_OK) {
    goto Exit;
  }
  {
    // The enclosing braces end pSet's scope before Exit, since C++ forbids a goto past an
    // initialised variable into its scope.
    F_BTreeResultSet *pSet = f_new F_BTreeResultSet(pBlockMgr, pBTree, pCompare);
    if (!pSet) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    // Balances the destructor's Release. It is taken only once the set exists, so the failure path
    // has no comparator reference to drop. The tree and block manager need no AddRef: the
    // references made here pass to the set, which is why success returns before Exit.
    if (pCompare) {
      pCompare->AddRef();
    }
    *ppBTreeResultSet = pSet;
    return TK_OK;
  }
Exit:
  // Null when making the tree itself failed. The block manager is held on every path that gets
  // here.
  if (pBTree) {
    pBTree->Release();
  }
  pBlockMgr->Release();
  return rc;
}
