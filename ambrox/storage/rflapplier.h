// How the log replay hands packets to the layers above storage.
//
// The replay (rflrecover.cpp) reads every packet, checks its frame and
// body, reports it to the restore status object, and applies what is
// storage's own (transactions, reductions, upgrades, keys, next node ids).
// A packet that changes documents or indexes is handed, decoded, to the
// applier registered for its type: the documents layer registers the node,
// value, document and chain-free packets, the indexing layer the index
// suspend and resume packets. Storage never applies those itself.
//
// Ownership: an applier is owned by whoever registered it and must outlive
// every replay that may use it; registering null removes it. The engine
// registers its appliers once, before any database opens: the seam
// implementation's constructor (F_UpperLayers, ambrox/upper_impl.h), the
// one place that knows every layer, does it.
//
// Threading: registration is for start-up (and for tests between cases);
// the table is read with atomic loads, so a replay never sees half an
// entry. A replay runs on the thread that opens or restores the database,
// holding its write lock; an applier is called on that thread, inside the
// replayed update transaction of the handle it gets.
//
// Errors: a packet whose type has no applier ends the replay with
// TK_ERR_UNSUPPORTED, before anything of it applied. An applier's failure
// ends the replay with that status: nothing after the packet is read or
// applied, and the transaction is aborted. A node the log names that does
// not exist is damage (DB_ERR_BAD_RFL_PACKET), as is a data packet missing
// or longer than what the value still owes.
#ifndef AMBROX_STORAGE_RFLAPPLIER_H
#define AMBROX_STORAGE_RFLAPPLIER_H

#include "ambrox/ambrox.h"

#include <vector>

class F_StorageDb;

// One decoded packet. uiType names which fields it fills; the others are 0.
// Every length and count has been checked against the packet's body, and
// pucValue points into the log's buffer (or the replay's own copy): valid
// until apply returns or reads a data packet, whichever comes first.
struct RFL_NODE_PACKET {
  TKUINT uiType = 0;
  TKUINT uiCollection = 0;
  // The node the packet names: the node itself, the element of an
  // attribute, the reference node of a create, the parent of an insert, the
  // root of a finished document, the "Delete" document of a chain free, or
  // the encryption definition whose key is set.
  TKUINT64 ui64NodeId = 0;
  // An attribute of the node (0: the node itself).
  TKUINT uiAttrName = 0;
  // The name of a created node or attribute, or of the children deleted.
  TKUINT uiNameId = 0;
  // Create: the id the original got, the node type and the location.
  TKUINT64 ui64NewNodeId = 0;
  TKUINT uiNodeType = 0;
  TKUINT uiLocation = 0;
  // Insert: the child moved and the child it goes before (0: last).
  TKUINT64 ui64ChildId = 0;
  TKUINT64 ui64RefChildId = 0;
  // Mode flags added (bAdd) or removed; a prefix id.
  TKUINT uiFlags = 0;
  bool bAdd = false;
  TKUINT uiPrefix = 0;
  // A number: the meta value, or a magnitude with its sign (bNegative,
  // never beyond what a 64-bit signed value holds).
  TKUINT64 ui64Number = 0;
  bool bNegative = false;
  // Chain free: the number of blocks freed and the chain's end address.
  TKUINT uiCount = 0;
  TKUINT uiEndAddr = 0;
  // Encryption definition key: the key's size in bits.
  TKUINT uiKeySize = 0;
  // Index suspend and resume: the index.
  TKUINT uiIndexNum = 0;
  // A value, the key of an encryption definition, or an attribute's stored
  // value (collected whole from its data packets, never encrypted).
  const TKBYTE *pucValue = nullptr;
  TKUINT uiValueLen = 0;
  // A node value or encrypted node record continued in data packets: its
  // whole length, which the applier reads with the data reader.
  bool bContinued = false;
};

// The data packets that follow a packet. Read only from inside apply, only
// for a packet that says it continues, and exactly up to its length.
class IF_RflDataReader {
public:
  virtual ~IF_RflDataReader() {}
  // The next data packet's bytes, at most uiRemaining of them (valid until
  // the next read). DB_ERR_BAD_RFL_PACKET when the log ends, another packet
  // comes, or the packet holds more than is owed; the reader's failures.
  virtual RCODE next(TKUINT uiRemaining, const TKBYTE **ppucData, TKUINT *puiLen) = 0;
  // Appends exactly uiLength bytes, from as many data packets as it takes.
  // Nothing is reserved ahead: the length comes from the log.
  RCODE collect(TKUINT uiLength, std::vector<TKBYTE> *pValue);
};

class IF_RflApplier {
public:
  virtual ~IF_RflApplier() {}
  // Applies the packet to the handle's update transaction. pData reads the
  // data packets a continued value brings.
  virtual RCODE apply(F_StorageDb *pDb, const RFL_NODE_PACKET &packet, IF_RflDataReader *pData) = 0;
};

// Registers the applier of a packet type (null removes it); types beyond
// the log's known ones are ignored.
void rflSetApplier(TKUINT uiPacketType, IF_RflApplier *pApplier);
// The registered applier, or null.
IF_RflApplier *rflGetApplier(TKUINT uiPacketType);

#endif // AMBROX_STORAGE_RFLAPPLIER_H
