// Sorted key and data entries kept in B-trees of a scratch database, for the
// database check: one tree of the set's own, ordered bytewise, and one tree
// per index, ordered exactly as that index's B-tree (the index's key
// comparison with both id tails).
//
// The set's own tree is a collection of the scratch database made by the
// check (F_DbCheck::getBtResultSet) and handed in with setOwnTree. An
// index's tree is made on its first use: an index logical file of the
// scratch database, without counts, with data, numbered by a generator
// seeded with the index number (100-65500, drawn again while the number is
// taken).
//
// Every operation takes the scratch handle (its transaction is the caller's
// affair; a temporary database needs none) and the index definition, or
// null for the own tree. The reading operations accept an open tree from
// getBTree, which they then keep positioned; without one they reserve a tree
// from the pool and return it before they come back.
//
// Threading: one thread at a time.
#ifndef AMBROX_QUERY_CHECKSETS_H
#define AMBROX_QUERY_CHECKSETS_H

#include "ambrox/query/indexdb.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/lfile.h"

class F_IndexDb;
struct IXD;
class IF_ResultSetCompare;

class F_BtResultSet : public F_Object {
public:
  // pBtPool and pResultSetDb outlive the set.
  F_BtResultSet(F_IndexDb *pResultSetDb, F_BtPool *pBtPool)
      : m_pBtPool(pBtPool), m_pResultSetDb(pResultSetDb) {}
  // Frees every per-index record and its comparer. The trees stay in the
  // scratch database, which goes with it.
  ~F_BtResultSet() override;
  F_BtResultSet(const F_BtResultSet &) = delete;
  F_BtResultSet &operator=(const F_BtResultSet &) = delete;

  // The own tree: a collection of the scratch database.
  void setOwnTree(const LFILE &lfile) { m_LFile = lfile; }
  LFILE *ownTree() { return &m_LFile; }

  // Opens the tree of pIxd (making it on first use), or the own tree, on a
  // tree reserved from the pool; the caller returns it with
  // btpReturnBtree. TK_ERR_MEM; lFileCreate's and btOpen's failures
  // (TK_ERR_FAILURE: no own tree was set).
  RCODE getBTree(F_IndexDb *pDb, IXD *pIxd, F_Btree **ppBTree);

  // The first, last, next or previous entry: the key goes to pucKey (its
  // length to *puiKeyLen), and the data to pucData when it is given (its
  // length to *puiDataLen). getNext and getPrev need the current key in
  // pucKey. TK_ERR_EOF past the end (getFirst, getLast and getNext on an
  // empty set), TK_ERR_BOF before the start; TK_ERR_BUFFER_OVERFLOW (0xC01C)
  // for a key or data that does not fit; the tree's failures.
  RCODE getFirst(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                 TKUINT *puiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen);
  RCODE getLast(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                TKUINT *puiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen);
  RCODE getNext(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                TKUINT *puiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen);
  RCODE getPrev(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                TKUINT *puiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen);
  // The data of a key (exact). TK_ERR_NOT_FOUND (0xC006) when absent;
  // TK_ERR_BUFFER_OVERFLOW.
  RCODE getCurrent(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData,
                   TKUINT uiDataBufSize, TKUINT *puiDataLen);
  // Exact lookup: the data goes to pucData, or only its length when
  // pucData is null. TK_ERR_NOT_FOUND when absent.
  RCODE findEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiKeyLen,
                  TKBYTE *pucData, TKUINT uiDataBufSize, TKUINT *puiDataLen);
  // Inserts an entry; a key already present is left as it is and counts as
  // success. TK_ERR_ILLEGAL_OP for an empty key; TK_ERR_KEY_TOO_LARGE.
  RCODE addEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData,
                 TKUINT uiDataLen);
  // Replaces the data of a present key. TK_ERR_NOT_FOUND when absent.
  RCODE modifyEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData,
                    TKUINT uiDataLen);
  // Removes a key. TK_ERR_NOT_FOUND when absent.
  RCODE deleteEntry(F_IndexDb *pDb, IXD *pIxd, TKBYTE *pucKey, TKUINT uiKeyLen);

  // The scratch logical-file number of an index's tree (0 while it has
  // none).
  TKUINT indexTreeNumber(TKUINT uiIndexNum);

private:
  struct IxRecord {
    TKUINT uiIndexNum;
    TKUINT uiLfNum;
    LFILE lfInfo;
    IxRecord *pNext;
    IF_ResultSetCompare *pCompare;
  };
  static constexpr TKUINT BUCKETS = 256;

  // The record of pIxd's tree, made (with its tree) on first use.
  RCODE getIxRecord(F_IndexDb *pDb, IXD *pIxd, IxRecord **ppRec);
  // A reserved tree of the caller's, or one opened here (*pbOwn).
  RCODE useTree(F_IndexDb *pDb, IXD *pIxd, F_Btree *pGiven, F_Btree **ppBTree, bool *pbOwn);
  void doneTree(F_Btree **ppBTree, bool bOwn);
  // Copies the current entry's data (or measures it).
  RCODE readData(F_Btree *pBTree, const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData,
                 TKUINT uiDataBufSize, TKUINT uiDataLen, TKUINT *puiDataLen);
  RCODE step(F_IndexDb *pDb, IXD *pIxd, F_Btree *pBTree, int iHow, TKBYTE *pucKey,
             TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize,
             TKUINT *puiDataLen);

  F_BtPool *m_pBtPool;
  F_IndexDb *m_pResultSetDb;
  LFILE m_LFile{};
  IxRecord *m_ppBuckets[BUCKETS] = {};
};

#endif // AMBROX_QUERY_CHECKSETS_H
