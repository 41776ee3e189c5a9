// The store a query keeps its results in when it sorts them or keeps
// positions: one entry per document, as the key of a B-tree with counts in
// a temporary database of its own, so that entries come back in key order
// and every entry has an absolute position (its ordinal).
//
// Entries (keys without data):
//   - sorted (the query has sort keys): the document's lowest sort key in
//     the index key layout with its id tail; a document without a key gets
//     one zero length word per key component, its id as a SEN number and
//     one zero byte per key component (node ids 0);
//   - unsorted: a 4-byte big-endian sequence number (entries before it +
//     1), then the document id as a SEN number: arrival order.
//
// The temporary database is "%x.db" in the directory getTempDir names, or
// else in the directory of the query's database control file. The number
// starts at the low 32 bits of the store's address and goes down by 10 for
// each name that is taken (DB_ERR_FILE_EXISTS) or refused
// (TK_ERR_ACCESS_DENIED); after 64 names the last failure is returned. The
// database and its files are removed when the store is destroyed.
//
// Threading: one thread fills the store while others read it. Every
// operation takes the store's mutex for its whole run (also once the store
// is complete: readers of one query share the one B-tree object and the
// one current position). lock()/unlock() give the mutex to the query for
// the fields it guards there (builder, waiters, counts); a store operation
// is never called with the mutex held.
#ifndef AMBROX_QUERY_QUERYRSET_H
#define AMBROX_QUERY_QUERYRSET_H

#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/lfile.h"

class F_Btree;
class F_IndexDb;
class F_DataVector;
struct IXD;

// Room for one entry: a key of the index key layout.
inline constexpr TKUINT RS_KEY_BUF_SIZE = 1024;

// A thread waiting for the build (lives on the waiter's stack; linked into
// the query's list under the store's mutex).
struct RS_WAITER {
  F_THREAD_ID uiThreadId;
  F_SEM hSem;
  RCODE *pRc;
  TKUINT32 uiStartTime;
  TKUINT uiTimeLimit; // timer units, 0: none
  TKUINT uiNumWanted;
  bool bLinked;
  RS_WAITER *pNext;
  RS_WAITER *pPrev;
};

class F_QueryResultSet : public F_Object {
public:
  F_QueryResultSet();
  // Closes the tree, aborts a transaction of the temporary handle,
  // releases it and removes the temporary database with its files.
  ~F_QueryResultSet() override;
  F_QueryResultSet(const F_QueryResultSet &) = delete;
  F_QueryResultSet &operator=(const F_QueryResultSet &) = delete;

  // Creates the mutex, the temporary database (in pszDir, "" for the
  // working directory) and its index with counts, and opens the tree (with
  // the key comparer when bSorted). ui32FirstNum: the first name's number.
  // DB_ERR_ENCRYPTION_UNAVAILABLE with bEncrypt (no cipher in this build);
  // TK_ERR_MEM; the mutex's, dbCreate's (after the retries), lFileCreate's
  // and btOpen's statuses.
  RCODE initResultSet(bool bSorted, bool bEncrypt, const char *pszDir, TKUINT32 ui32FirstNum);

  // Points the comparer at a handle and the sort definition (the handle
  // reads values a key holds cut short). Under the mutex.
  void setIxInfo(F_IndexDb *pDb, IXD *pIxd);

  // Inserts one entry. pDb: the handle for the comparer (sorted stores).
  // The tree's statuses (TK_ERR_NOT_UNIQUE for an entry present).
  RCODE addEntry(F_IndexDb *pDb, const TKBYTE *pucKey, TKUINT uiKeyLen);

  // Read an entry into pucKey (RS_KEY_BUF_SIZE bytes) and make it current.
  // getNext/getPrev without a current entry act as getFirst/getLast; once
  // a walk ran off an end there is no current entry, the same direction
  // answers the same end again and the other starts at that end.
  // TK_ERR_EOF past the end (also on an empty store), TK_ERR_BOF before
  // the start; getCurrent without a current entry TK_ERR_BOF; the tree's
  // statuses.
  RCODE getFirst(TKBYTE *pucKey, TKUINT *puiKeyLen);
  RCODE getLast(TKBYTE *pucKey, TKUINT *puiKeyLen);
  RCODE getNext(TKBYTE *pucKey, TKUINT *puiKeyLen);
  RCODE getPrev(TKBYTE *pucKey, TKUINT *puiKeyLen);
  RCODE getCurrent(TKBYTE *pucKey, TKUINT *puiKeyLen);
  // The entry at an ordinal; DB_ERR_Q_POSITION_BEYOND_END (0xD323) at or
  // past the count.
  RCODE positionToEntry(TKUINT uiPosition, TKBYTE *pucKey, TKUINT *puiKeyLen);
  // The entry a search key finds (sorted stores), with key retrieval's
  // flags: 0x100 first, 0x200 last (no vector and neither: first);
  // otherwise 0x40 exact, 0x20 exclusive, else inclusive; 0x400 document
  // and node ids must match, 0x800 the document id; 0x80 the components
  // must match. TK_ERR_NOT_FOUND (exact), TK_ERR_EOF; outputKey's
  // statuses. pDb: the handle for the comparer.
  RCODE positionToEntry(F_IndexDb *pDb, IXD *pIxd, F_DataVector *pSearchKey, TKUINT uiFlags,
                        TKBYTE *pucKey, TKUINT *puiKeyLen);

  // The entry count and the current ordinal (all ones: none); each takes
  // the mutex.
  TKUINT getCount();
  TKUINT getCurrPos();
  // With the mutex held by the caller.
  TKUINT countLocked() const { return m_uiCount; }

  void lock() { f_mutexLock(m_hMutex); }
  void unlock() { f_mutexUnlock(m_hMutex); }

  const char *fileName() const { return m_szFileName; }
  bool isSorted() const { return m_bSorted; }

private:
  RCODE createDb(const char *pszDir, TKUINT32 ui32FirstNum);
  RCODE step(int iHow, TKBYTE *pucKey, TKUINT *puiKeyLen);
  void setCurrent(TKUINT uiPos, const TKBYTE *pucKey, TKUINT uiKeyLen);
  // Reopens the tree (a read position must end before an insert).
  RCODE reopenTree();

  char m_szFileName[300];
  F_IndexDb *m_pDb;
  F_Btree *m_pBTree;
  LFILE m_lfile;
  F_IndexDb *m_pCompareDb;
  IXD *m_pCompareIxd;
  IXKeyCompare m_compare;
  TKUINT m_uiCurrPos;
  // With no current entry: 1 a walk went past the end, -1 before the
  // start, 0 neither.
  int m_iEdge = 0;
  TKBYTE m_ucCurrKey[RS_KEY_BUF_SIZE]; // the current entry while m_bPositioned
  TKUINT m_uiCurrKeyLen = 0;
  TKUINT m_uiCount;
  bool m_bPositioned;
  bool m_bSorted;
  F_MUTEX m_hMutex;
};

// The document id of an entry: with a sort definition past one component
// word and body per key component, else past the sequence number.
// DB_ERR_BAD_COLLATED_KEY (0xD126) for a key too short.
RCODE fqGetDocId(IXD *pSortIxd, const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT64 *pui64DocId);

// Whether index pIxd delivers the order of sort definition pSortIxd: the
// same language and number of key components, and for every sort component
// a counterpart with the same number and attribute bit (for a key
// component also the same key number, order flags and compare rules) whose
// children match in turn; below a sort component without children the
// index may hold no key component.
bool fqSortIndexMatches(IXD *pSortIxd, IXD *pIxd);

#endif // AMBROX_QUERY_QUERYRSET_H
