// The documents layer's reserved numbers and flags, and the index key
// actions it hands the index layer (F_DocumentDb::updateIndexKeys). Only the
// documents layer and the layers above use them; storage knows only the
// reserved collections and indexes (storage/upperlayers.h).
#ifndef AMBROX_DOM_DOMDEFS_H
#define AMBROX_DOM_DOMDEFS_H

#include "ambrox/ambrox.h"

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

#endif // AMBROX_DOM_DOMDEFS_H
