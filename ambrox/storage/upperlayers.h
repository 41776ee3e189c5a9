// The seam between storage and the layers above it (documents and
// dictionary; indexing, query and verification). Storage calls those layers
// only through IF_UpperLayers, so it never includes their headers; their
// types appear here as incomplete declarations that they complete.
//
// Selection is made when the program is linked: the engine library links
// the layers above, which define ambGetUpperLayers(); storage tests link a
// minimal implementation instead (tests/ambrox/storage/support). There is
// no switch at run time.
//
// Threading: each call states the mutex its caller holds. Every call may
// come from any thread; the implementation keeps no per-thread state.
#ifndef AMBROX_STORAGE_UPPERLAYERS_H
#define AMBROX_STORAGE_UPPERLAYERS_H

#include "ambrox/ambrox.h"

// Storage-owned types the calls take (completed by later storage code).
class IF_CacheBudgetClient;
class IF_LFileDirectory;
class F_StorageDb;
class F_Database;
class F_StorageSystem;
struct LFILE;

// Types of the documents and dictionary layer.
class F_DOMNode;
class IF_DOMNode;
class F_CachedNode;
class F_NodeBufferIStream;
class F_Dict;
class F_NodeList;
class F_AttrElmInfo;
class F_AttrItem;
struct F_COLLECTION;
struct F_ENCDEF;

// Types of the indexing and query layer.
struct IXD;
struct AMBX_INDEX_STATUS;
struct AMBX_IMPORT_STATS;
struct AMBX_LFILE_STATS;
struct AMBX_BLOCKIO_STATS;
class IF_ResultSetCompare;

// Reserved collection and index numbers that every dictionary knows.
inline constexpr TKUINT AMBX_DICT_COLLECTION = 0xFFFF;
inline constexpr TKUINT AMBX_DATA_COLLECTION = 0xFFFE;
inline constexpr TKUINT AMBX_MAINT_COLLECTION = 0xFFFD;
inline constexpr TKUINT AMBX_DICT_NUMBER_INDEX = 0xFFFE;
inline constexpr TKUINT AMBX_DICT_NAME_INDEX = 0xFFFF;

// Index key actions of updateIndexKeys.
enum IxActionTag {
  IX_DEL_NODE = 0,
  IX_ADD_NODE = 1,
  IX_DEL_VALUE = 2,
  IX_ADD_VALUE = 3,
  IX_NEW_ATTR = 4
};

// Reserved dictionary names of the maintenance documents in collection
// 0xFFFD: "Delete" (one per deleted index) with one "BlockChain" child per
// block chain still to free, each holding the chain's next block in its
// "address" attribute; and "Sweep", a request for a dictionary sweep whose
// "Transaction" attribute names the transaction that asked for it.
inline constexpr TKUINT AMBX_DELETE_TAG = 0xFFFFFE16;
inline constexpr TKUINT AMBX_BLOCK_CHAIN_TAG = 0xFFFFFE17;
inline constexpr TKUINT AMBX_SWEEP_TAG = 0xFFFFFE19;
inline constexpr TKUINT AMBX_ADDRESS_ATTR = 0xFFFFFE25;
inline constexpr TKUINT AMBX_TRANSACTION_ATTR = 0xFFFFFE28;
// The definition type of attributes, as getDataType takes it.
inline constexpr TKUINT AMBX_ATTRIBUTE_DICT_TYPE = 0xFFFFFE01;
// Reserved attributes of an encryption definition: its wrapped key and the
// key's size in bits.
inline constexpr TKUINT AMBX_KEY_ATTR = 0xFFFFFE27;
inline constexpr TKUINT AMBX_KEY_SIZE_ATTR = 0xFFFFFE2B;
// Node mode flags: read-only, and the pair that protects maintenance
// documents (read-only and no-delete).
inline constexpr TKUINT AMBX_MODE_READ_ONLY = 0x01;
inline constexpr TKUINT AMBX_MODE_PROTECTED = 0x03;
// Match flags of getNode and getDocument.
inline constexpr TKUINT AMBX_DOC_INCL = 0x10;
inline constexpr TKUINT AMBX_NODE_EXACT = 0x40;

class IF_UpperLayers {
public:
  virtual ~IF_UpperLayers() {}

  // ---- Handles ----
  // A new handle on no database (the open links it), of the engine's full
  // handle class, so that the layers above find their part of every handle
  // storage makes. Null when memory runs out.
  virtual F_StorageDb *newDbHandle() = 0;
  // The system object, of the engine's full class (null when memory runs
  // out). AmbAllocDbSystem makes it once per start.
  virtual F_StorageSystem *newDbSystem() = 0;

  // ---- Node cache ----
  // The node cache as the cache budget's client (storage/cachemgr.h). The
  // same object for the life of the process; never null.
  virtual IF_CacheBudgetClient *cacheBudgetClient() = 0;

  // ---- Close ----
  // Frees every cached node version of the database.
  virtual void freeNodeCache(F_Database *pDatabase) = 0;
  // The database's changed-document list, made with the database object
  // (TK_ERR_MEM fails the open or create) and released in its teardown
  // (null does nothing; the pointer is cleared).
  virtual RCODE allocChangedDocList(F_NodeList **ppList) = 0;
  virtual void releaseChangedDocList(F_NodeList **ppList) = 0;

  // ---- The maintenance thread's work ----
  // One walk over the maintenance documents of collection 0xFFFD on the
  // thread's handle (pThread), which has no transaction when called and
  // none when the call returns: the walk runs its own background
  // transactions, and ends when no document is left ahead of it or the
  // thread is told to stop. *pbWorked tells whether a document was worked
  // on (the thread then walks again at once; else it sleeps until woken).
  // A failure (returned) makes the thread start over with a new handle.
  virtual RCODE maintenanceWalk(F_StorageDb *pDb, IF_Thread *pThread, bool *pbWorked) = 0;

  // ---- Dictionary ----
  // Makes the reserved logical files and an empty dictionary inside the
  // create's update transaction; imports the optional definitions.
  virtual RCODE dictCreate(F_StorageDb *pDb, const char *pszDictPath, const char *pszDictBuf) = 0;
  // The directory of logical files (storage/lfiledir.h): the same object
  // for the life of the process; never null. Storage finds, walks and
  // copies the dictionary's logical files through it alone.
  virtual IF_LFileDirectory *lfileDirectory() = 0;
  // At a handle's close and the database's teardown, under the database's
  // mutex: a version out of the database's list (releasing the list's
  // reference), and the use counts.
  virtual void dictUnlinkFromDatabase(F_Dict *pDict) = 0;
  virtual TKUINT dictGetUseCount(F_Dict *pDict) = 0;
  virtual void dictDecrUseCount(F_Dict *pDict) = 0;
  virtual F_Database *dictGetDatabase(F_Dict *pDict) = 0;

  // ---- Index hooks ----
  // At open: a build for every offline, not suspended index.
  virtual RCODE startBackgroundIndexing(F_StorageDb *pDb) = 0;

  // ---- Saved queries ----
  // Trims the saved-query list to its maximum. Takes the saved-query mutex
  // unless bMutexHeld; always releases it before returning.
  virtual void freeSavedQueries(bool bMutexHeld) = 0;
  // At database destruction: clears every query's link to the database.
  virtual void detachQueries(F_Database *pDatabase) = 0;
};

// The implementation linked into this program. Defined by the layers above
// (or by the storage tests' minimal implementation); never null.
IF_UpperLayers *ambGetUpperLayers();

#endif // AMBROX_STORAGE_UPPERLAYERS_H
