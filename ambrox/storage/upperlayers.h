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
struct LFILE;

// Types of the documents and dictionary layer.
class F_DOMNode;
class IF_DOMNode;
class F_CachedNode;
class F_NodeBufferIStream;
class F_Dict;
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

  // ---- Node cache ----
  // The node cache as the cache budget's client (storage/cachemgr.h). The
  // same object for the life of the process; never null.
  virtual IF_CacheBudgetClient *cacheBudgetClient() = 0;

  // ---- Dictionary ----
  // The directory of logical files (storage/lfiledir.h): the same object
  // for the life of the process; never null. Storage finds, walks and
  // copies the dictionary's logical files through it alone.
  virtual IF_LFileDirectory *lfileDirectory() = 0;
};

// The implementation linked into this program. Defined by the layers above
// (or by the storage tests' minimal implementation); never null.
IF_UpperLayers *ambGetUpperLayers();

#endif // AMBROX_STORAGE_UPPERLAYERS_H
