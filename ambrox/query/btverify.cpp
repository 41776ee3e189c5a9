// The database check's B-tree phase: every logical file's tree level by
// level, the data-only chains of long values, each node's header, the DOM
// links between the nodes of a collection, and the index keys regenerated
// from the documents.
//
// Every number read from a block is bounded by the image before it is
// used: a damaged or crafted file gives findings, never a read outside a
// block, and a block is walked at most once per pass over a logical file,
// so entries that name a subtree again cannot multiply the work.
#include "ambrox/query/dbcheck.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nametable.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/ixbuild.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/btree/btformat.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Stands for "no expectation" where a neighbour's address is wanted: a level whose previous block
// is unknown, or a block whose next link is not judged yet. It must stay apart from 0, which says
// that there is no neighbour at all, as for the root's next link.
constexpr TKUINT32 ALL_ONES = 0xFFFFFFFF;
// The longest key the check takes. entryKey and ambVerifyElement turn down longer ones before any
// memcpy, so the buffers for neighbour keys, resume keys and the slices of m_pucKeyBufs can share
// this one size.
constexpr TKUINT KEY_BUF_SIZE = 1024;
// Level 0 is the leaf level and the root stands at uiNumLevels - 1. m_levels and m_pucKeyBufs are
// indexed by level up to this bound, so getLfInfo must not let a larger height through.
constexpr TKUINT MAX_LEVELS = 8;
// Tag types of the name table's lookups.
constexpr TKUINT TAG_ELEMENT = 0xFFFFFE00;
constexpr TKUINT TAG_ATTRIBUTE = 0xFFFFFE01;
constexpr TKUINT TAG_PREFIX = 0xFFFFFE07;

// Stored size of the entry at an offset of a block of a type, or 0 when
// its fixed part or its whole length runs past the block.
TKUINT entrySizeInBlock(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiOffset, TKUINT uiType) {
  // This test comes first because the subtraction below would wrap for an offset past the end, and
  // because the leaf-data case reads the entry's first byte.
  if (uiOffset >= uiBlkSize) {
    return 0;
  }
  const TKUINT uiRoom = uiBlkSize - uiOffset;
  const TKBYTE *pucEntry = pucBlk + uiOffset;
  TKUINT uiFixed;
  switch (uiType) {
  case BLK_TYPE_BT_LEAF:
  case BLK_TYPE_BT_NON_LEAF:
  case BLK_TYPE_BT_NON_LEAF_COUNTS:
    // The fixed part of these entries ends with the two-byte key length, so both bytes have to be
    // inside the block before the length can be read.
    uiFixed = btKeyLenOffset(uiType) + 2;
    break;
  case BLK_TYPE_BT_LEAF_DATA:
    uiFixed = btLeafDataPrefix(pucEntry[0]);
    break;
  default:
    return 0;
  }
  // btStoredEntrySize takes lengths out of the fixed part, so that part must fit first. With
  // 4096-byte blocks, an entry at offset 4090 has 6 bytes of room, and a fixed part of 8 gives 0
  // here without the length being read.
  if (uiFixed > uiRoom) {
    return 0;
  }
  const TKUINT uiSize = btStoredEntrySize(pucEntry, uiType);
  // The lengths come from the block itself and may claim more than is there. Returning 0 lets
  // callers treat a cut fixed part and an oversized body as the same finding.
  return uiSize <= uiRoom ? uiSize : 0;
}

// The key of entry i of a block whose slot array lies inside it; false when
// the entry does not fit the block or its key is too long.
bool entryKey(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex, const TKBYTE **ppucKey,
              TKUINT *puiKeyLen, TKBYTE *pucFlags) {
  const TKUINT uiType = btBlkType(pucBlk);
  const TKUINT uiSlot = btArrayStart(pucBlk) + 2 * uiIndex;
  // The slot array may be placed so that this slot runs past the block, and the slot has to be
  // readable before its offset can be judged.
  if (uiSlot + 2 > uiBlkSize) {
    return false;
  }
  const TKUINT uiOffset = btGetU16(pucBlk + uiSlot);
  if (!entrySizeInBlock(pucBlk, uiBlkSize, uiOffset, uiType)) {
    return false;
  }
  const TKBYTE *pucEntry = pucBlk + uiOffset;
  *puiKeyLen = btEntryKeyLength(pucEntry, uiType, ppucKey);
  // Block types other than leaf data have no flags byte in their entries. They report 0, so a
  // caller's test for set flag bits passes for them without asking for the type.
  if (pucFlags) {
    *pucFlags = uiType == BLK_TYPE_BT_LEAF_DATA ? pucEntry[0] : 0;
  }
  // The key pointer leads into the block and is good only while the block is held. On false the
  // length may already have been written, which is why callers set it back to 0 themselves.
  return *puiKeyLen <= KEY_BUF_SIZE;
}

// The node id a collection key stands for; false when it is none.
bool keyToNodeId(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT64 *pui64NodeId) {
  TKUINT64 ui64Num = 0;
  bool bNeg = false;
  TKUINT uiUsed = 0;
  // A node id is a positive number that uses up the whole key. An empty key (the end marker), a
  // negative number, zero or trailing bytes after the number all give false, and the output is
  // left as it was.
  if (!uiKeyLen || ambCollation2Number(uiKeyLen, pucKey, &ui64Num, &bNeg, &uiUsed) != TK_OK ||
      bNeg || uiUsed != uiKeyLen || !ui64Num) {
    return false;
  }
  *pui64NodeId = ui64Num;
  return true;
}

// Compares over the shorter of the two lengths and nothing beyond. A key that is the beginning of
// the other gives 0, as does an empty key against anything, so the resume logic in verifySubTree
// tests the lengths for emptiness itself.
TKINT compareBytes(const TKBYTE *puc1, TKUINT uiLen1, const TKBYTE *puc2, TKUINT uiLen2) {
  const TKUINT uiLen = uiLen1 < uiLen2 ? uiLen1 : uiLen2;
  return uiLen ? memcmp(puc1, puc2, uiLen) : 0;
}

// Tells which block type a level must have. Collections keep data in their leaves; an index does
// so when it has data components, and its upper blocks carry counts under IXD_OPT_ABSPOS. Without
// an index definition the plain types are expected.
TKUINT expectedBlkType(bool bCollection, IXD *pIxd, TKUINT uiLevel) {
  if (bCollection) {
    return uiLevel ? BLK_TYPE_BT_NON_LEAF : BLK_TYPE_BT_LEAF_DATA;
  }
  if (!uiLevel) {
    return pIxd && pIxd->dataIcdCount ? BLK_TYPE_BT_LEAF_DATA : BLK_TYPE_BT_LEAF;
  }
  return pIxd && (pIxd->ixdFlags & IXD_OPT_ABSPOS) ? BLK_TYPE_BT_NON_LEAF_COUNTS
                                                   : BLK_TYPE_BT_NON_LEAF;
}

// Nodes of the DOM-link phase between two looks at the clock for a yield
// (a power of two).
constexpr TKUINT64 DOM_NODES_PER_YIELD = 1024;

// The presence bits in the order their ids are stored.
constexpr TKUINT g_linkBits[7] = {NRS_HAS_ROOT,      NRS_HAS_PARENT,      NRS_HAS_PREV_SIB,
                                  NRS_HAS_NEXT_SIB,  NRS_HAS_FIRST_CHILD, NRS_HAS_LAST_CHILD,
                                  NRS_HAS_ANNOTATION};

// finalize files a link under the position of its bit in g_linkBits, while linkSlot works the
// position out from the bit's value. The two agree only if bit i is 1 << i, so a renumbered
// constant stops the build here instead of mixing up links.
constexpr bool linkBitsAreSlots() {
  for (TKUINT i = 0; i < 7; i++) {
    if (g_linkBits[i] != (1u << i)) {
      return false;
    }
  }
  return true;
}
static_assert(linkBitsAreSlots(), "a presence bit is 1 << its slot");

// The slot of a presence bit (0 for anything else): the phase asks for a
// link many times per node.
inline TKUINT linkSlot(TKUINT uiBit) {
  // One bit below 1 << 7 gives its position: 0x10 gives 4, the first-child slot. Zero has to be
  // kept away from __builtin_ctz, whose result is undefined for it, and the test with uiBit - 1
  // turns away masks of several bits.
  return uiBit && uiBit < (1u << 7) && !(uiBit & (uiBit - 1))
             ? static_cast<TKUINT>(__builtin_ctz(static_cast<unsigned>(uiBit)))
             : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Node-link entries
// ---------------------------------------------------------------------------

TKUINT64 getLinkVal(TKUINT uiPresenceBit, const NODE_RS_ENTRY *pEntry) {
  // 0 means that the node has no such link. That is unambiguous because finalize sets a presence
  // bit only for an id other than 0.
  return (pEntry->ui16Present & uiPresenceBit) ? pEntry->ui64Links[linkSlot(uiPresenceBit)] : 0;
}

// ---------------------------------------------------------------------------
// F_NodeVerifier
// ---------------------------------------------------------------------------

F_NodeVerifier::~F_NodeVerifier() = default;

void F_NodeVerifier::Reset(State_Info *pStateInfo) {
  // Only the first m_uiBufUsed bytes are ever read, and finalize fills
  // the whole node information.
  m_uiBufUsed = 0;
  m_bFinalized = false;
  // 0 means that no piece has arrived yet: the next AddData adopts whatever id it is given.
  m_ui64NodeId = 0;
  // Taken from the entry the state stands on, so Reset has to run while that entry is the value's
  // first one. Without a state the length is 0.
  m_ui64ExpectedLen = pStateInfo ? pStateInfo->uiElmOADataLen : 0;
}

// Collects the start of one node's value from its entries or from the first block of its data-only
// chain. Reset begins a value, any number of calls append to it, and finalize decodes what was
// kept.
RCODE F_NodeVerifier::AddData(TKUINT64 ui64NodeId, const void *pvData, TKUINT uiDataLen) {
  if (!m_ui64NodeId) {
    m_ui64NodeId = ui64NodeId;
  } else if (m_ui64NodeId != ui64NodeId) {
    // A piece with another id means that the entries of two nodes ran together without a Reset
    // between them. Decoding the mixture would blame the wrong node, so it is a failure.
    return TK_ERR_FAILURE;
  }
  // Bytes beyond the buffer are dropped without an error, since finalize decodes just the node
  // information at the front. A piece of 5000 bytes with 100 bytes of room left adds 100, and
  // later pieces add nothing.
  const TKUINT uiRoom = sizeof(m_ucBuf) - m_uiBufUsed;
  const TKUINT uiCopy = uiDataLen < uiRoom ? uiDataLen : uiRoom;
  if (uiCopy) {
    memcpy(m_ucBuf + m_uiBufUsed, pvData, uiCopy);
    m_uiBufUsed += uiCopy;
  }
  return TK_OK;
}

bool F_NodeVerifier::knownId(F_NameTable *pNameTable, TKUINT uiTag, TKUINT uiId) {
  // The remembered ids are good for one name table. When another table comes in, they are
  // forgotten and the answer is false, so the id is looked up in the new table.
  if (pNameTable != m_pKnownTable) {
    forgetKnownIds();
    m_pKnownTable = pNameTable;
    return false;
  }
  // Direct-mapped: an id has one possible slot, and the mask works as a remainder only while
  // KNOWN_IDS is a power of two. Before masking, element name 5 ends in 0x05 and attribute name 5
  // in 0x15. Tag and id are both compared, so a collision is just a miss.
  const KnownId &k = m_knownIds[(uiId ^ (uiTag << 4)) & (KNOWN_IDS - 1)];
  return k.uiTag == uiTag && k.uiId == uiId;
}

void F_NodeVerifier::rememberId(TKUINT uiTag, TKUINT uiId) {
  // Overwrites whatever shared the slot. The id pushed out costs one more lookup the next time it
  // is met.
  KnownId &k = m_knownIds[(uiId ^ (uiTag << 4)) & (KNOWN_IDS - 1)];
  k.uiTag = uiTag;
  k.uiId = uiId;
}

// Reports through two channels: a bad name or node type goes to *piErrCode with TK_OK, so the walk
// goes on, while a failed lookup is the return value and ends it. A name id of 0 means that the
// node has no name, and it passes.
RCODE F_NodeVerifier::verifyNameId(F_IndexDb *pDb, eDomNodeType eNodeType, TKUINT uiNameId,
                                   F_NameTable *pNameTable, TKINT *piErrCode) {
  if (!uiNameId) {
    return TK_OK;
  }
  const TKUINT uiType = static_cast<TKUINT>(eNodeType);
  // Processing instructions carry a name like the other node kinds whose
  // names are element names.
  if ((uiType < DOCUMENT_NODE || uiType > PROCESSING_INSTRUCTION_NODE) &&
      uiType != ATTRIBUTE_NODE) {
    *piErrCode = UNSUPPORTED_NODE_TYPE;
    return TK_OK;
  }
  if (!pNameTable) {
    return TK_OK;
  }
  const TKUINT uiTag = uiType == ATTRIBUTE_NODE ? TAG_ATTRIBUTE : TAG_ELEMENT;
  if (knownId(pNameTable, uiTag, uiNameId)) {
    return TK_OK;
  }
  TKUINT uiSize = 0;
  // Asks for the size alone and passes no buffers for the name. Whether the id exists is what
  // matters here, which is why the buffer-overflow status below counts as found, just like
  // success.
  RCODE rc = pNameTable->getFromTagTypeAndNum(pDb, uiTag, uiNameId, nullptr, nullptr, &uiSize,
                                              nullptr, nullptr, nullptr, nullptr, true);
  if (rc == TK_ERR_NOT_FOUND || rc == DB_ERR_BAD_ELEMENT_NUMBER ||
      rc == DB_ERR_BAD_ATTRIBUTE_NUMBER) {
    *piErrCode = BAD_INVALID_NAME_ID;
    return TK_OK;
  }
  if (rc == TK_OK || rc == TK_ERR_BUFFER_OVERFLOW) {
    // Remembered after the table has confirmed it. An unknown id is not kept, so a bad name is
    // looked up and reported again at the next node that uses it.
    rememberId(uiTag, uiNameId);
    return TK_OK;
  }
  return rc;
}

RCODE F_NodeVerifier::verifyPrefixId(F_IndexDb *pDb, TKUINT uiPrefixId, F_NameTable *pNameTable,
                                     TKINT *piErrCode) {
  // Unlike names, prefixes need no test of the node type: a prefix id of 0, or a dictionary
  // without a name table, passes at once.
  if (!uiPrefixId || !pNameTable) {
    return TK_OK;
  }
  if (knownId(pNameTable, TAG_PREFIX, uiPrefixId)) {
    return TK_OK;
  }
  TKUINT uiSize = 0;
  RCODE rc = pNameTable->getFromTagTypeAndNum(pDb, TAG_PREFIX, uiPrefixId, nullptr, nullptr,
                                              &uiSize, nullptr, nullptr, nullptr, nullptr, true);
  // Not found is the one status that makes a finding here. Other failures go back to the caller,
  // because they say nothing about the prefix.
  if (rc == TK_ERR_NOT_FOUND) {
    *piErrCode = BAD_INVALID_PREFIX_ID;
    return TK_OK;
  }
  if (rc == TK_OK || rc == TK_ERR_BUFFER_OVERFLOW) {
    rememberId(TAG_PREFIX, uiPrefixId);
    return TK_OK;
  }
  return rc;
}

RCODE F_NodeVerifier::finalize(F_IndexDb *pDb, F_Dict *pDict, TKUINT uiCollection,
                               TKUINT64 ui64NodeId, bool bSkipDOMLinkCheck, TKINT *piErrCode) {
  *piErrCode = 0;
  // Once a value has been finished, a second call does nothing until the next Reset, so its links
  // and its document are not recorded twice.
  if (m_bFinalized) {
    return TK_OK;
  }
  // Straight from the kept bytes: a stream object per node cost the plain
  // check about a tenth of its time.
  TKUINT uiFlags = 0;
  bool bFixed = false;
  RCODE rc = ambDecodeNodeInfoFields(uiCollection, ui64NodeId, m_ucBuf, m_uiBufUsed,
                                     m_ui64ExpectedLen, &m_nodeInfo, &uiFlags, &bFixed);
  if (rc != TK_OK) {
    // Running out of bytes inside the node information means a cut or damaged value. It is handed
    // on as a data error, because an end-of-data status would read like a normal end.
    return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
  }
  const F_NODE_INFO &ni = m_nodeInfo;
  TKINT iErr = 0;
  // Child elements can be counted by element nodes alone, and a count above 0 needs children. A
  // text node with a count gives BAD_NODE_TYPE; an element that counts 2 child elements but has no
  // children gives BAD_CHILD_ELM_COUNT.
  if ((uiFlags & NSF_HAVE_CELM_LIST) || ni.ui64ChildElmCount) {
    // The fixed header form keeps no children bit: its first-child id
    // tells the same.
    const bool bChildren = bFixed ? ni.ui64FirstChildId != 0 : (uiFlags & NSF_HAVE_CHILDREN) != 0;
    if (ni.eNodeType != ELEMENT_NODE) {
      iErr = BAD_NODE_TYPE;
    } else if (ni.ui64ChildElmCount && !bChildren) {
      iErr = BAD_CHILD_ELM_COUNT;
    }
  }
  F_NameTable *pNameTable = pDict ? pDict->getNameTable() : nullptr;
  // The first finding wins: name and prefix are looked up only while none has been made, so a node
  // gives at most one code here.
  if (!iErr && (rc = verifyNameId(pDb, ni.eNodeType, static_cast<TKUINT>(ni.ui64NameId), pNameTable,
                                  &iErr)) != TK_OK) {
    return rc;
  }
  if (!iErr && (rc = verifyPrefixId(pDb, static_cast<TKUINT>(ni.ui64PrefixId), pNameTable,
                                    &iErr)) != TK_OK) {
    return rc;
  }
  *piErrCode = iErr;

  // The links are recorded even when the node has a finding. Leaving the node out would make
  // verifyNodePointers report it as missing for every neighbour that points at it.
  if (!bSkipDOMLinkCheck && m_pNodeRS) {
    NODE_RS_ENTRY entry;
    // Also clears the reached bits, which verifyNodePointers fills in later and which have to
    // start empty.
    memset(&entry, 0, sizeof(entry));
    entry.ui64NodeId = ui64NodeId;
    // The number of the view the node was read in. verifyNodePointers compares links only between
    // nodes of the same view.
    entry.ui32View = m_ui32View;
    const TKUINT64 ui64Ids[7] = {ni.ui64DocumentId,  ni.ui64ParentId,     ni.ui64PrevSibId,
                                 ni.ui64NextSibId,   ni.ui64FirstChildId, ni.ui64LastChildId,
                                 ni.ui64AnnotationId};
    // The order of ui64Ids has to match g_linkBits. A node with a document id and a parent gets
    // the bits 1 << 0 and 1 << 1, with the ids in slots 0 and 1.
    for (TKUINT i = 0; i < 7; i++) {
      if (ui64Ids[i]) {
        entry.ui16Present = static_cast<TKUINT16>(entry.ui16Present | g_linkBits[i]);
        entry.ui64Links[i] = ui64Ids[i];
      }
    }
    if ((rc = m_pNodeRS->add(entry)) != TK_OK) {
      *piErrCode = -1;
      return rc;
    }
  }
  // Set only after the set has taken the entry, so a failed add leaves the node unfinished.
  m_bFinalized = true;
  if (m_pIxDocs) {
    return checkForIndexes(pDb, pDict, uiCollection);
  }
  return TK_OK;
}

// Notes which documents must be indexed again to get the expected keys, as triples of index,
// collection and document. buildIndexKeyList reads them once the collections have been walked.
RCODE F_NodeVerifier::checkForIndexes(F_IndexDb *pDb, F_Dict *pDict, TKUINT uiCollection) {
  const F_NODE_INFO &ni = m_nodeInfo;
  // A node without a document has nothing to re-index; the DOM-link phase
  // reports it.
  if (!ni.ui64NameId || !ni.ui64DocumentId || !pDict) {
    return TK_OK;
  }
  F_AttrElmInfo info;
  RCODE rc;
  const TKUINT uiType = static_cast<TKUINT>(ni.eNodeType);
  if (uiType >= DOCUMENT_NODE && uiType <= PROCESSING_INSTRUCTION_NODE) {
    rc = pDict->getElement(pDb, static_cast<TKUINT>(ni.ui64NameId), &info);
  } else if (uiType == ATTRIBUTE_NODE) {
    rc = pDict->getAttribute(pDb, static_cast<TKUINT>(ni.ui64NameId), &info);
  } else {
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  XREF_DOC doc = {0, uiCollection, ni.ui64DocumentId};
  // Appends one triple unless it equals the last one. This catches neighbours only; duplicates
  // further apart go out when buildIndexKeyList sorts the lists.
  const auto addTo = [&](std::vector<XREF_DOC> *pDocs, TKUINT uiIndex) -> RCODE {
    doc.ui64Index = uiIndex;
    // A root names its indexes and then its own components name them
    // again; a document's nodes mostly come one after another.
    if (!pDocs->empty() && pDocs->back() == doc) {
      return TK_OK;
    }
    try {
      pDocs->push_back(doc);
    } catch (const std::bad_alloc &) {
      // The exception is turned into a status here, because the callers work with return codes.
      return TK_ERR_MEM;
    }
    return TK_OK;
  };
  const auto add = [&](TKUINT uiIndex) { return addTo(m_pIxDocs, uiIndex); };
  // Two side lists tell how much of a document an index can match: one for nodes below the root,
  // one for the root itself. buildIndexKeyList uses them to index the root alone, or to pass over
  // the document. A null list is not filled.
  std::vector<XREF_DOC> *pNamed = ni.ui64DocumentId != ni.ui64NodeId ? m_pDeepDocs : m_pNamedRoots;
  if (pNamed) {
    // Any component naming the node, whatever its flags: the document's
    // walk would match the node against it.
    for (ICD *pIcd = info.firstIcd; pIcd; pIcd = pIcd->nextInChain) {
      // A component without an index definition attached stays in: noting a document too many
      // costs time, while leaving one out would lose expected keys.
      if (pIcd->ixd && pIcd->ixd->collectionNum != uiCollection) {
        continue;
      }
      if ((rc = addTo(pNamed, pIcd->indexNum)) != TK_OK) {
        return rc;
      }
    }
  }
  if (ni.ui64DocumentId == ni.ui64NodeId) {
    // Attributes live inside their element's record and never reach this
    // check as nodes of their own: an index on attributes alone would miss
    // every document. A document root therefore names every index of its
    // collection.
    for (IXD *pIxd = pDict->getNextIndex(0, true); pIxd;
         pIxd = pDict->getNextIndex(pIxd->indexNum, true)) {
      if (pIxd->collectionNum != uiCollection) {
        continue;
      }
      if ((rc = add(pIxd->indexNum)) != TK_OK) {
        return rc;
      }
    }
  }
  for (ICD *pIcd = info.firstIcd; pIcd; pIcd = pIcd->nextInChain) {
    // Here the flags do matter, unlike in the loop for the side lists: a component that is neither
    // required nor needed for the key does not by itself put the document on the list.
    if (!pIcd->ixd || pIcd->ixd->collectionNum != uiCollection ||
        !(pIcd->icdFlags & (ICD_REQUIRED | ICD_KEY_NEEDED))) {
      continue;
    }
    if ((rc = add(pIcd->indexNum)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_KeyCollector
// ---------------------------------------------------------------------------

RCODE F_KeyCollector::addKey(F_IndexDb *pDb, IXD *pIxd, Kref_Entry *pKref) {
  // Stands in for the normal key writer while buildIndexKeyList runs: keys made from a document go
  // to the check's expected set and not into the index. Without an owning check there is nowhere
  // to put them, hence the failure.
  if (!m_pDbCheck) {
    return TK_ERR_FAILURE;
  }
  // A key without data is passed on with one zero byte as its data, so the set does not get a
  // length of 0. The byte lives on the stack, and the pointer to it is good for this call alone.
  TKBYTE ucZero = 0;
  const TKUINT uiDataLen = static_cast<TKUINT>(pKref->ui64DataLen);
  RCODE rc =
      m_pDbCheck->addExpectedKey(pDb, pIxd, pKref->key(), pKref->ui16KeyLen,
                                 uiDataLen ? pKref->data() : &ucZero, uiDataLen ? uiDataLen : 1);
  // Counts accepted keys only. buildIndexKeyList hands this number on as the total.
  if (rc == TK_OK) {
    m_ui64TotalKeys++;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Logical-file table
// ---------------------------------------------------------------------------

RCODE F_DbCheck::getLfInfo(LF_HDR *pLogicalFile, LFILE *pLFile) {
  // Fills one row of the table from the root block's real height. It runs again after each new
  // view, because the root and the number of levels may have changed between two transactions.
  pLogicalFile->ui64LfNumber = pLFile->uiLfNum;
  pLogicalFile->eLfType = pLFile->eLfType;
  pLogicalFile->ui32RootBlkAddress = pLFile->ui32RootBlkAddr;

  AmbBlockHdrTag *pBlkHdr = nullptr;
  F_CachedBlock *pSCache = nullptr;
  TKINT iErr = 0;
  // The contents of this block are not looked at. The read finds out whether the block that holds
  // the logical file's header is readable, and a fault is reported at its own address.
  RCODE rc = blkRead(pLFile->ui32BlkAddress, &pBlkHdr, &pSCache, &iErr);
  if (rc != TK_OK) {
    if (iErr) {
      (void)chkReportError(iErr, CORRUPT_LOCALE_LFH_LIST, 0, 0, 255, pLFile->ui32BlkAddress, 0, 0,
                           0);
    }
    releaseBlock(&pBlkHdr, &pSCache);
    return rc;
  }
  rc = blkRead(pLFile->ui32RootBlkAddr, &pBlkHdr, &pSCache, &iErr);
  if (rc != TK_OK) {
    if (iErr) {
      (void)chkReportError(iErr, CORRUPT_LOCALE_B_TREE, pLFile->uiLfNum, pLFile->eLfType, 255,
                           pLFile->ui32RootBlkAddr, 0, 0, 0);
    }
    releaseBlock(&pBlkHdr, &pSCache);
    return rc;
  }
  // The root's level counts from 0, so a root at level 2 makes a tree of 3 levels.
  TKUINT uiLevels = btLevel(reinterpret_cast<const TKBYTE *>(pBlkHdr)) + 1;
  releaseBlock(&pBlkHdr, &pSCache);
  // A damaged root may claim any height, and m_levels holds MAX_LEVELS. A claim of level 200 is
  // reported with that number, and the tree is then walked as if the root were its only level,
  // which keeps the array index in range.
  if (uiLevels > MAX_LEVELS) {
    if ((rc = chkReportError(BAD_BLK_HDR_LEVEL, CORRUPT_LOCALE_B_TREE, pLFile->uiLfNum,
                             pLFile->eLfType, uiLevels - 1, pLFile->ui32RootBlkAddr, 0, 0, 0)) !=
        TK_OK) {
      return rc;
    }
    uiLevels = 1;
  }
  // The array is kept when the tree is no higher than before, and replaced when it has grown or
  // does not exist yet.
  if (uiLevels > pLogicalFile->uiNumLevels || !pLogicalFile->pLevelInfo) {
    f_free(&pLogicalFile->pLevelInfo);
    if ((rc = f_calloc(sizeof(LF_LEVEL_INFO) * uiLevels, &pLogicalFile->pLevelInfo)) != TK_OK) {
      // The old array is gone by now, so the count must not go on promising levels.
      pLogicalFile->uiNumLevels = 0;
      return rc;
    }
  }
  pLogicalFile->uiNumLevels = uiLevels;
  return TK_OK;
}

RCODE F_DbCheck::setupLfTable() {
  m_pDbInfo->freeLogicalFiles();
  F_Dict *pDict = m_pDb->m_pDict;
  // Without a dictionary there are no logical files to list. verifyBTrees sees a count of 0 and
  // finishes.
  if (!pDict) {
    return TK_OK;
  }
  TKUINT uiIndexes = 0;
  TKUINT uiCollections = 0;
  for (IXD *pIxd = pDict->getNextIndex(0, true); pIxd;
       pIxd = pDict->getNextIndex(pIxd->indexNum, true)) {
    uiIndexes++;
  }
  for (F_COLLECTION *pColl = pDict->getNextCollection(0, true); pColl;
       pColl = pDict->getNextCollection(pColl->lfInfo.uiLfNum, true)) {
    uiCollections++;
  }
  const TKUINT uiTotal = uiIndexes + uiCollections;
  m_Progress.ui64NumLFs = uiTotal;
  if (!uiTotal) {
    return TK_OK;
  }
  RCODE rc = f_calloc(sizeof(LF_HDR) * uiTotal, &m_pDbInfo->m_pLogicalFiles);
  if (rc != TK_OK) {
    return rc;
  }
  // Stored as soon as the array exists, so that freeLogicalFiles knows its extent even if a later
  // getLfInfo fails.
  m_pDbInfo->m_uiNumLogicalFiles = uiTotal;
  m_pDbInfo->m_uiNumIndexes = uiIndexes;
  m_pDbInfo->m_uiNumCollections = uiCollections;

  TKUINT uiLf = 0;
  F_COLLECTION *pColl = nullptr;
  // Collections take the front of the table and indexes the end. verifyLogicalFile builds the
  // expected keys at the first index from documents that the collection walks have noted, so an
  // index in front of a collection would miss that collection's keys.
  for (TKUINT uiNum : {0xFFFFu, 0xFFFEu, 0xFFFDu}) {
    if (pDict->getCollection(uiNum, &pColl, true) == TK_OK && uiLf < uiTotal) {
      if ((rc = getLfInfo(&m_pDbInfo->m_pLogicalFiles[uiLf++], &pColl->lfInfo)) != TK_OK) {
        return rc;
      }
    }
  }
  for (pColl = pDict->getNextCollection(0, false); pColl && uiLf < uiTotal;
       pColl = pDict->getNextCollection(pColl->lfInfo.uiLfNum, false)) {
    if ((rc = getLfInfo(&m_pDbInfo->m_pLogicalFiles[uiLf++], &pColl->lfInfo)) != TK_OK) {
      return rc;
    }
  }
  for (IXD *pIxd = pDict->getNextIndex(0, true); pIxd && uiLf < uiTotal;
       pIxd = pDict->getNextIndex(pIxd->indexNum, true)) {
    if ((rc = getLfInfo(&m_pDbInfo->m_pLogicalFiles[uiLf++], &pIxd->lfile)) != TK_OK) {
      return rc;
    }
  }
  // Only the logical files found count.
  m_pDbInfo->m_uiNumLogicalFiles = uiLf;
  m_Progress.ui64NumLFs = uiLf;
  return TK_OK;
}

// Prepares one pass over the indexes. It reads the logical-file table, so it has to follow
// setupLfTable.
RCODE F_DbCheck::setupIxInfo() {
  RCODE rc;
  // The expected keys are gathered afresh in every pass: in memory, and
  // in a set of the scratch database only once they outgrow the budget.
  clearExpectedKeys();
  if (m_pRSet) {
    m_pRSet->Release();
    m_pRSet = nullptr;
  }
  m_bKeysInMemory = keyMemoryBudget() != 0;
  if (!m_bKeysInMemory) {
    // The scratch database is created once and kept for later passes; just the result set inside
    // it is new each time.
    if (!m_pResultSetDb && (rc = createAndOpenResultSetDb()) != TK_OK) {
      return rc;
    }
    if ((rc = getBtResultSet(&m_pRSet)) != TK_OK) {
      return rc;
    }
  }
  // The documents to re-index are gathered afresh in every pass.
  m_ixDocs.clear();
  m_deepDocs.clear();
  m_namedRoots.clear();
  m_bWalkRestarted = false;
  // The old array goes first, as the number of indexes may differ from the last pass.
  f_free(&m_puiIxArray);
  m_uiIxCount = 0;
  const TKUINT uiIndexes = m_pDbInfo->m_uiNumIndexes;
  if (uiIndexes) {
    if ((rc = f_calloc(sizeof(TKUINT) * uiIndexes, &m_puiIxArray)) != TK_OK) {
      return rc;
    }
    for (TKUINT i = 0; i < m_pDbInfo->m_uiNumLogicalFiles && m_uiIxCount < uiIndexes; i++) {
      if (m_pDbInfo->m_pLogicalFiles[i].eLfType == AMB_LF_INDEX) {
        m_puiIxArray[m_uiIxCount++] =
            static_cast<TKUINT>(m_pDbInfo->m_pLogicalFiles[i].ui64LfNumber);
      }
    }
  }
  // Puts the reading of expected keys back to the start: no position yet, and the next request has
  // to fetch a key.
  m_bRSetPositioned = false;
  m_bGetNextRSKey = true;
  m_bRSetEmpty = false;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Block structure and entries
// ---------------------------------------------------------------------------

RCODE F_DbCheck::verifyBlockStructure(TKUINT uiBlockSize, const TKBYTE *pucBlk) {
  const TKUINT uiCount = btKeyCount(pucBlk);
  const TKUINT uiArrayStart = btArrayStart(pucBlk);
  // Worked out in 64 bits so that a large count cannot wrap round and seem to fit.
  if (uiArrayStart + 2 * static_cast<TKUINT64>(uiCount) > uiBlockSize) {
    return TK_ERR_BTREE_ERROR;
  }
  // One entry has nothing to overlap with. Its offset and length are still checked by
  // ambVerifyElement.
  if (uiCount < 2) {
    return TK_OK;
  }
  if (uiCount > m_uiBlkEntryArraySize) {
    // Room for 200 more than needed saves a new allocation for each slightly fuller block. The old
    // contents are not copied, because the loop below fills the array again.
    const TKUINT uiNewSize = uiCount + 200;
    BlkSpan *pNew = nullptr;
    RCODE rc = f_calloc(sizeof(BlkSpan) * uiNewSize, &pNew);
    if (rc != TK_OK) {
      return rc;
    }
    f_free(&m_pBlkEntries);
    m_pBlkEntries = pNew;
    m_uiBlkEntryArraySize = uiNewSize;
  }
  const TKUINT uiType = btBlkType(pucBlk);
  for (TKUINT i = 0; i < uiCount; i++) {
    const TKUINT uiOffset = btEntryOffset(pucBlk, i);
    if (uiOffset >= uiBlockSize) {
      return TK_ERR_BTREE_ERROR;
    }
    TKUINT64 ui64End = uiOffset;
    const TKBYTE *pucEntry = pucBlk + uiOffset;
    const TKUINT uiRoom = uiBlockSize - uiOffset;
    switch (uiType) {
    case BLK_TYPE_BT_LEAF:
    case BLK_TYPE_BT_NON_LEAF:
    case BLK_TYPE_BT_NON_LEAF_COUNTS: {
      const TKUINT uiKeyLenOff = btKeyLenOffset(uiType);
      ui64End += uiKeyLenOff + 2;
      // If the length field itself runs past the block, the span stops at the fixed part. The
      // entry's own length is judged later, in ambVerifyElement; here it must merely not be read.
      if (uiKeyLenOff + 2 <= uiRoom) {
        ui64End += btGetU16(pucEntry + uiKeyLenOff);
      }
      break;
    }
    case BLK_TYPE_BT_LEAF_DATA: {
      const TKUINT uiPrefix = btLeafDataPrefix(pucEntry[0]);
      ui64End += uiPrefix;
      // The lengths of a leaf-data entry sit in its prefix, so the full size is asked for only
      // when the prefix is inside the block.
      if (uiPrefix <= uiRoom) {
        ui64End = uiOffset + static_cast<TKUINT64>(btStoredEntrySize(pucEntry, uiType));
      }
      break;
    }
    default:
      break;
    }
    m_pBlkEntries[i].ui64Start = uiOffset;
    m_pBlkEntries[i].ui64End = ui64End;
  }
  // Entries are mostly laid out in slot order or against it: such a block
  // needs no sort.
  bool bAscending = true;
  bool bDescending = true;
  for (TKUINT i = 1; i < uiCount && (bAscending || bDescending); i++) {
    bAscending = bAscending && m_pBlkEntries[i - 1].ui64Start <= m_pBlkEntries[i].ui64Start;
    bDescending = bDescending && m_pBlkEntries[i - 1].ui64Start >= m_pBlkEntries[i].ui64Start;
  }
  // Offsets that fall from slot to slot need only be turned round, which is cheaper than a sort.
  // When they are equal, both flags hold, and the test below finds the overlap without any
  // reordering.
  if (bDescending && !bAscending) {
    std::reverse(m_pBlkEntries, m_pBlkEntries + uiCount);
  } else if (!bAscending) {
    std::sort(m_pBlkEntries, m_pBlkEntries + uiCount,
              [](const BlkSpan &a, const BlkSpan &b) { return a.ui64Start < b.ui64Start; });
  }
  // After the sort, comparing neighbours is enough. An entry from 100 to 120 followed by one at
  // 118 is an error; one that starts at 120 is fine, since the end is exclusive.
  for (TKUINT i = 1; i < uiCount; i++) {
    if (m_pBlkEntries[i].ui64Start < m_pBlkEntries[i - 1].ui64End) {
      return TK_ERR_BTREE_ERROR;
    }
  }
  return TK_OK;
}

// Fetches the last key of the previous block or the first key of the next one, for the order check
// at a block's edge. The key is copied, as the neighbour is released before the comparison.
RCODE F_DbCheck::neighbourKey(State_Info *pStateInfo, TKUINT32 ui32BlkAddr, bool bLast,
                              TKBYTE *pucKey, TKUINT *puiKeyLen, bool *pbCompare) {
  *puiKeyLen = 0;
  *pbCompare = false;
  AmbBlockHdrTag *pBlkHdr = nullptr;
  F_CachedBlock *pSCache = nullptr;
  TKINT iErr = 0;
  RCODE rc = blkRead(ui32BlkAddr, &pBlkHdr, &pSCache, &iErr);
  // A block that fails its checksum but was still delivered is used all the same, with its header
  // checked below. After other read failures the comparison is left out.
  if (rc != TK_OK && !(iErr == BAD_BLK_CHECKSUM && pBlkHdr)) {
    releaseBlock(&pBlkHdr, &pSCache);
    // A block that cannot be read is reported when the walk reaches it.
    return rc == DB_ERR_OLD_VIEW ? rc : TK_OK;
  }
  const TKUINT uiBlockSize = m_pDb->m_pDatabase->getBlockSize();
  const TKBYTE *pucBlk = reinterpret_cast<const TKBYTE *>(pBlkHdr);
  const TKBYTE *pucThis = reinterpret_cast<const TKBYTE *>(pStateInfo->pBlkHdr);
  // A neighbour of another kind, or whose header is damaged, is not
  // compared: its own turn reports it.
  if (btBlkType(pucBlk) == btBlkType(pucThis) && btCheckBlkHdr(pucBlk, uiBlockSize) == TK_OK) {
    *pbCompare = true;
    // From here on the comparison is wanted. An empty neighbour block, or an entry that does not
    // fit, leaves the length at 0, and ambVerifyElement takes that as an order failure.
    const TKUINT uiCount = btKeyCount(pucBlk);
    const TKBYTE *pucNKey = nullptr;
    TKUINT uiLen = 0;
    TKBYTE ucFlags = 0;
    if (uiCount &&
        entryKey(pucBlk, uiBlockSize, bLast ? uiCount - 1 : 0, &pucNKey, &uiLen, &ucFlags)) {
      if (!bLast && (ucFlags & 0x03)) {
        // The flags of a next entry must be clear: a damaged entry.
        uiLen = 0;
      } else {
        memcpy(pucKey, pucNKey, uiLen);
        *puiKeyLen = uiLen;
      }
    }
  }
  releaseBlock(&pBlkHdr, &pSCache);
  return TK_OK;
}

// Loads one entry into the level's state after checking its slot, offset, size and key length in
// turn, then its order against both neighbours. A finding with TK_OK lets the walk go on; an order
// failure also returns an error, which makes verifySubTree stop the check after reporting it.
RCODE F_DbCheck::ambVerifyElement(State_Info *pStateInfo, LFILE *pLFile, IXD *pIxd,
                                  TKINT *piErrCode) {
  *piErrCode = 0;
  State_Info *s = pStateInfo;
  // The level's key stays the last one taken until this entry's order is
  // known: a lost view on the way resumes from the entry before.
  s->bValidKey = false;
  s->pucElm = nullptr;
  s->uiElmLen = 0;
  s->uiElmDataLen = 0;
  s->pucElmData = nullptr;
  s->uiElmOADataLen = 0;
  s->ui64ElmNodeId = 0;

  const TKUINT uiBlockSize = m_pDb->m_pDatabase->getBlockSize();
  TKBYTE *pucBlk = reinterpret_cast<TKBYTE *>(s->pBlkHdr);
  const TKUINT uiType = btBlkType(pucBlk);
  const TKUINT uiCount = btKeyCount(pucBlk);
  const TKUINT i = s->uiElmOffset;
  const TKUINT uiArrayEnd = btArrayStart(pucBlk) + 2 * uiCount;
  const TKUINT uiSlot = btArrayStart(pucBlk) + 2 * i;
  if (uiSlot + 2 > uiBlockSize) {
    *piErrCode = BAD_ELM_OFFSET;
    s->uiElmKeyLen = 0;
    return TK_OK;
  }
  const TKUINT uiOffset = btGetU16(pucBlk + uiSlot);
  // Entries lie behind the slot array. An offset inside the array would read slots as an entry, so
  // it is refused like one past the block.
  if (uiOffset >= uiBlockSize || uiOffset < uiArrayEnd) {
    *piErrCode = BAD_ELM_OFFSET;
    s->uiElmKeyLen = 0;
    return TK_OK;
  }
  if (!btIsTreeType(uiType)) {
    *piErrCode = BAD_BLK_TYPE;
    s->uiElmKeyLen = 0;
    return TK_OK;
  }
  const TKUINT uiSize = entrySizeInBlock(pucBlk, uiBlockSize, uiOffset, uiType);
  if (!uiSize) {
    *piErrCode = BAD_ELM_LEN;
    s->uiElmKeyLen = 0;
    return TK_OK;
  }
  TKBYTE *pucElm = pucBlk + uiOffset;
  const TKBYTE *pucKey = nullptr;
  const TKUINT uiKeyLen = btEntryKeyLength(pucElm, uiType, &pucKey);
  if (uiKeyLen > KEY_BUF_SIZE) {
    *piErrCode = BAD_ELM_KEY_SIZE;
    s->uiElmKeyLen = 0;
    return TK_OK;
  }
  // Set only once the whole entry is known to lie inside the block. verifySubTree tests this
  // pointer before it reads flags or a child address.
  s->pucElm = pucElm;
  s->uiElmLen = uiSize;
  // Copies the key into the level's own buffer, which outlives the block. This is what lets a walk
  // resume after its block has been given back.
  const auto takeKey = [&]() {
    s->uiElmKeyLen = uiKeyLen;
    if (uiKeyLen) {
      memcpy(s->pucElmKey, pucKey, uiKeyLen);
    }
  };
  if (uiType == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucData = nullptr;
    TKUINT uiOverall = 0;
    // Gives the bytes stored in this entry and, apart from that, the length of the whole value,
    // which may be spread over several entries. Reset passes the second on as the expected length.
    s->uiElmDataLen = btGetEntryDataLength(pucElm, &pucData, &uiOverall, nullptr);
    s->pucElmData = const_cast<TKBYTE *>(pucData);
    s->uiElmOADataLen = uiOverall;
  }
  const bool bCollection = s->pCollection != nullptr;
  // The level the block stands at in the walk, not the one it claims.
  const bool bCollLeaf = bCollection && s->uiLevel == 0 && btIsLeafType(uiType);
  bool bNodeId = false;
  TKUINT64 ui64NodeId = 0;
  if (bCollLeaf) {
    // Known early so that an order report names the node.
    bNodeId = keyToNodeId(pucKey, uiKeyLen, &ui64NodeId);
  }
  // Takes the key so that the report can name the entry and its node, yet leaves bValidKey false,
  // so the key is not compared with the parent's.
  const auto orderFailure = [&](RCODE rcFail) {
    takeKey();
    s->ui64ElmNodeId = ui64NodeId;
    *piErrCode = BAD_ELM_KEY_ORDER;
    return rcFail;
  };

  // Key order against both neighbours.
  TKBYTE ucNKey[KEY_BUF_SIZE];
  TKUINT uiNKeyLen = 0;
  bool bCompare = false;
  RCODE rc;
  const TKBYTE *pucNKey = nullptr;
  // Collections are ordered by plain bytes, indexes by their own rules through ixKeyCompare. If
  // that comparison itself fails, the pair counts as out of order and the failure replaces the
  // data error.
  const auto orderFails = [&](const TKBYTE *pucLow, TKUINT uiLowLen, const TKBYTE *pucHigh,
                              TKUINT uiHighLen, RCODE *pRc) -> bool {
    if (bCollection || !pIxd) {
      return compareBytes(pucLow, uiLowLen, pucHigh, uiHighLen) > 0;
    }
    TKINT iCmp = 0;
    RCODE rcCmp = ixKeyCompare(m_pDb, pIxd, nullptr, nullptr, nullptr, true, true, pucLow, uiLowLen,
                               pucHigh, uiHighLen, &iCmp);
    if (rcCmp != TK_OK) {
      *pRc = rcCmp;
      return true;
    }
    return iCmp > 0;
  };

  // A neighbour in this block is compared where it lies; one in another
  // block is copied out before that block goes back.
  const TKBYTE *pucCmp = ucNKey;
  // Entry i - 1 has already been compared with its successor. After entry 4 passes against entry 5
  // this holds 5, and entry 5 skips the backward look. 0 can mean "none", because the first entry
  // has no predecessor in the block.
  const bool bOrderedBefore = s->uiOrderedElm == i;
  s->uiOrderedElm = 0;
  if (i > 0) {
    // The entry before passed its comparison with this one: the same
    // comparison again would find the same (it needed a key on both
    // sides, so no empty-key finding is passed over either).
    bCompare = !bOrderedBefore;
    if (bCompare) {
      if (entryKey(pucBlk, uiBlockSize, i - 1, &pucNKey, &uiNKeyLen, nullptr)) {
        pucCmp = pucNKey;
      } else {
        uiNKeyLen = 0;
      }
    }
  } else if (btPrevBlk(pucBlk) && pLFile && s->bPrevBlkClean) {
    // Reached only when the previous block of this level had no finding. Comparing against a
    // damaged block would blame this one for its neighbour's fault.
    if ((rc = neighbourKey(s, btPrevBlk(pucBlk), true, ucNKey, &uiNKeyLen, &bCompare)) != TK_OK) {
      return rc;
    }
  }
  if (bCompare) {
    RCODE rcOrder = TK_ERR_DATA_ERROR;
    // An empty key is the end marker and has nothing after it, so an entry behind one is out of
    // order.
    if (!uiNKeyLen) {
      return orderFailure(TK_ERR_DATA_ERROR);
    }
    // In an index, an empty key is the end marker and is in order after whatever stands before it,
    // so ixKeyCompare is not asked.
    if ((bCollection || uiKeyLen) && orderFails(pucCmp, uiNKeyLen, pucKey, uiKeyLen, &rcOrder)) {
      return orderFailure(rcOrder);
    }
  }

  bCompare = false;
  uiNKeyLen = 0;
  pucCmp = ucNKey;
  const bool bHasNextBlk = btNextBlk(pucBlk) != 0;
  const bool bNextHere = i + 1 < uiCount;
  if (bNextHere) {
    bCompare = true;
    TKBYTE ucFlags = 0;
    if (entryKey(pucBlk, uiBlockSize, i + 1, &pucNKey, &uiNKeyLen, &ucFlags)) {
      if (ucFlags & 0x03) {
        return orderFailure(TK_ERR_DATA_ERROR);
      }
      pucCmp = pucNKey;
    } else {
      uiNKeyLen = 0;
    }
  } else if (bHasNextBlk && pLFile) {
    if ((rc = neighbourKey(s, btNextBlk(pucBlk), false, ucNKey, &uiNKeyLen, &bCompare)) != TK_OK) {
      return rc;
    }
  }
  if (bCompare) {
    RCODE rcOrder = TK_ERR_DATA_ERROR;
    if (!uiNKeyLen) {
      // The end marker as the block's last entry: a next link beside it is
      // the level's last block linking on, reported once the level ends.
      const bool bEndMarker = i + 2 == uiCount;
      if (bHasNextBlk && !bEndMarker) {
        return orderFailure(TK_ERR_DATA_ERROR);
      }
    } else if (bCollection || uiKeyLen) {
      if (orderFails(pucKey, uiKeyLen, pucCmp, uiNKeyLen, &rcOrder)) {
        return orderFailure(rcOrder);
      }
      // Noted only for a pair inside this block with a key on both sides. Across blocks the next
      // block's first entry makes its own comparison.
      if (bNextHere && uiKeyLen) {
        s->uiOrderedElm = i + 1;
      }
    }
  }

  // From here the entry counts as the last one taken on this level. An earlier exit for a lost
  // view leaves the previous key in the buffer, and the walk resumes from there.
  takeKey();
  s->ui64ElmNodeId = ui64NodeId;
  s->bValidKey = true;
  if (!bCollLeaf) {
    return TK_OK;
  }
  // In a collection's leaves an empty key may stand in the last block alone, and other keys must
  // decode to a node id. The order was fine, so this is a finding and not a stop.
  if ((!uiKeyLen && bHasNextBlk) || (uiKeyLen && !bNodeId)) {
    *piErrCode = BAD_ELM_KEY;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Data-only chains
// ---------------------------------------------------------------------------

RCODE F_DbCheck::verifyDOChain(State_Info *pStateInfo, TKUINT32 ui32DOAddr, TKINT *piErrCode) {
  *piErrCode = 0;
  // Only leaf entries hold values, so a chain that hangs from an upper level is reported without
  // being followed.
  if (pStateInfo->uiLevel != 0) {
    *piErrCode = BAD_ELM_INVALID_LEVEL;
    return TK_OK;
  }
  F_NodeVerifier *pVerifier = static_cast<F_NodeVerifier *>(pStateInfo->pNodeVerifier);
  if (pVerifier) {
    pVerifier->Reset(pStateInfo);
  }
  const TKUINT uiBlockSize = m_pDb->m_pDatabase->getBlockSize();
  const TKUINT32 ui32Limit = chainLimit();
  const TKUINT32 ui32Leaf = pStateInfo->ui32BlkAddress;
  const TKUINT uiLfNum = m_pLFile ? m_pLFile->uiLfNum : 0;
  const TKUINT uiLfType = m_pLFile ? m_pLFile->eLfType : 0;
  AmbBlockHdrTag *pBlkHdr = nullptr;
  F_CachedBlock *pSCache = nullptr;
  // The bytes this chain has added to the progress. When the view is lost the leaf entry is walked
  // again, so they are taken off and not counted twice.
  TKUINT64 ui64Counted = 0;
  TKUINT32 ui32Prev = 0;
  TKUINT32 ui32Blocks = 0;
  F_BtChainGuard guard;
  RCODE rc = TK_OK;
  for (TKUINT32 ui32Addr = ui32DOAddr; ui32Addr;) {
    // A chain that loops or runs longer than the file would never end.
    if (guard.visit(ui32Addr) || ++ui32Blocks > ui32Limit) {
      *piErrCode = BAD_DATA_BLOCK_COUNT;
      break;
    }
    yieldNowAndThen();
    TKINT iErr = 0;
    if ((rc = blkRead(ui32Addr, &pBlkHdr, &pSCache, &iErr)) != TK_OK) {
      if (rc == DB_ERR_OLD_VIEW) {
        if (pVerifier) {
          pVerifier->Reset(pStateInfo);
        }
        m_Progress.ui64BytesExamined -= ui64Counted;
        (void)chkCallProgFunc();
        break;
      }
      if (iErr) {
        (void)chkReportError(iErr, CORRUPT_LOCALE_B_TREE, uiLfNum, uiLfType, 0, ui32Addr, ui32Leaf,
                             0, 0);
      }
      break;
    }
    m_Progress.ui64BytesExamined += uiBlockSize;
    ui64Counted += uiBlockSize;
    if ((rc = chkCallProgFunc()) != TK_OK) {
      break;
    }
    // Each chain block gets a state of its own, so that the leaf's state, which the walk still
    // needs, is not overwritten. The figures go to the leaf level's BlockInfo.
    State_Info chain;
    ambInitReadState(&chain, m_pDb, nullptr, 0, BLK_TYPE_DATA_ONLY, nullptr);
    chain.ui32BlkAddress = ui32Addr;
    chain.pBlkHdr = pBlkHdr;
    TKINT iHdrErr =
        ambVerifyBlockHeader(&chain, &pStateInfo->BlockInfo, uiBlockSize, ALL_ONES, ui32Prev, true);
    // A damaged header is reported and the chain is followed further; the loop ends only if the
    // report asks for it.
    if (iHdrErr) {
      if ((rc = chkReportError(iHdrErr, CORRUPT_LOCALE_B_TREE, uiLfNum, uiLfType, 0, ui32Addr,
                               ui32Leaf, 0, 0)) != TK_OK) {
        break;
      }
    }
    const TKBYTE *pucBlk = reinterpret_cast<const TKBYTE *>(pBlkHdr);
    const TKUINT32 ui32Next = btNextBlk(pucBlk);
    // A chain fills its blocks one after another, so free space is allowed in the last block
    // alone. Room left in a block with a successor means that bytes are missing from the value.
    if (ui32Next && btBytesAvail(pucBlk)) {
      *piErrCode = AMB_BAD_AVAIL_SIZE;
      break;
    }
    // The first block alone goes to the verifier, which decodes the node information at the front
    // of the value. Later blocks are checked for their headers and links.
    if (!ui32Prev) {
      TKUINT uiValueBytes = 0;
      TKUINT uiDataOffset = 0;
      if (btCheckDataOnlyBlk(pucBlk, uiBlockSize, true, &uiValueBytes, &uiDataOffset) != TK_OK) {
        *piErrCode = AMB_BAD_AVAIL_SIZE;
        break;
      }
      if (pVerifier && (rc = pVerifier->AddData(pStateInfo->ui64ElmNodeId, pucBlk + uiDataOffset,
                                                uiValueBytes)) != TK_OK) {
        break;
      }
    }
    ui32Prev = ui32Addr;
    ui32Addr = ui32Next;
  }
  // All ways out of the loop come through here, so the block read last is released on success,
  // finding and failure alike.
  releaseBlock(&pBlkHdr, &pSCache);
  return rc;
}

// ---------------------------------------------------------------------------
// One block and its subtree
// ---------------------------------------------------------------------------

void F_DbCheck::resetLevels(State_Info *pStateInfo) {
  // Works from the leaf level up to and including the given one. After a finding the links and
  // keys noted there may come from damaged data, so the next blocks are met without expectations
  // instead of giving follow-on reports.
  for (State_Info *s = m_levels; s <= pStateInfo && s < m_levels + MAX_LEVELS; s++) {
    s->ui32NextBlkAddr = ALL_ONES;
    s->ui32LastChildAddr = ALL_ONES;
    s->bValidKey = false;
    s->bPrevBlkClean = false;
  }
}

RCODE F_DbCheck::reportEntry(State_Info *pStateInfo, TKINT iErrCode, TKUINT32 ui32ParentAddr,
                             TKUINT *puiReports) {
  (*puiReports)++;
  pStateInfo->BlockInfo.i32LastError = iErrCode;
  return chkReportError(iErrCode, CORRUPT_LOCALE_B_TREE, m_pLFile->uiLfNum, m_pLFile->eLfType,
                        pStateInfo->uiLevel, pStateInfo->ui32BlkAddress, ui32ParentAddr,
                        pStateInfo->uiElmOffset, pStateInfo->ui64ElmNodeId);
}

// Checks one block and, for each entry of an upper block, the child's subtree one level lower.
// While *piResumeKeyLen is 0 or more the walk is on its way back to where an earlier view stopped;
// -1 means normal walking. The return value ends the walk, whereas m_LastStatusRc stops the loops
// at all levels but lets this block finish its figures.
RCODE F_DbCheck::verifySubTree(State_Info *pParentState, State_Info *pStateInfo,
                               TKUINT32 ui32BlkAddress, TKBYTE *pucResumeKey, TKINT *piResumeKeyLen,
                               TKUINT64 *pui64ResumeNodeId) {
  State_Info *s = pStateInfo;
  const TKUINT uiLevel = s->uiLevel;
  const TKUINT uiBlockSize = m_pDb->m_pDatabase->getBlockSize();
  const TKUINT32 ui32ParentAddr = pParentState ? pParentState->ui32BlkAddress : 0;
  const TKUINT uiLfNum = m_pLFile->uiLfNum;
  const TKUINT uiLfType = m_pLFile->eLfType;
  AmbBlockHdrTag *pBlkHdr = nullptr;
  F_CachedBlock *pSCache = nullptr;
  TKUINT uiReports = 0;
  TKINT iLastCode = 0;
  bool bNoDescend = false;
  bool bRevisit = false;
  TKINT iErr = 0;
  RCODE rc = TK_OK;

  // A block met again (damaged upper levels naming a subtree twice) has its
  // header checked once more and nothing else; a third meeting reads
  // nothing.
  try {
    // Counts meetings of this address since the last clear. The map may allocate here, hence the
    // handler for bad_alloc.
    TKUINT &uiVisits = m_visited[ui32BlkAddress];
    if (uiVisits >= 2) {
      return TK_OK;
    }
    bRevisit = uiVisits++ > 0;
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }

  const auto report = [&](TKINT iCode, TKUINT uiElm, TKUINT64 ui64NodeId) -> RCODE {
    uiReports++;
    iLastCode = iCode;
    return chkReportError(iCode, CORRUPT_LOCALE_B_TREE, uiLfNum, uiLfType, uiLevel, ui32BlkAddress,
                          ui32ParentAddr, uiElm, ui64NodeId);
  };

  if ((rc = blkRead(ui32BlkAddress, &pBlkHdr, &pSCache, &iErr)) != TK_OK) {
    // No finding code, or no block to look at: there is nothing to report or check, and the status
    // goes up as it is.
    if (!iErr || !pBlkHdr) {
      goto Exit;
    }
    if ((rc = report(iErr, 0, 0)) != TK_OK) {
      goto Exit;
    }
    // There is no usable block, so the error is counted here and uiReports set back, or the exit
    // code would add it again. The report has left rc at TK_OK, so the parent goes on with its
    // next entry.
    if (iErr == COULD_NOT_SYNC_BLK) {
      s->BlockInfo.i32LastError = iErr;
      s->BlockInfo.ui64NumErrors++;
      uiReports = 0;
      resetLevels(s);
      goto Exit;
    }
    // The block arrived but is damaged. Its entries are still checked, but its child addresses are
    // not followed.
    bNoDescend = true;
  }
  s->ui32BlkAddress = ui32BlkAddress;
  s->pBlkHdr = pBlkHdr;
  // The note belongs to the previous block of this level; kept, it would skip a comparison in this
  // one.
  s->uiOrderedElm = 0;

  {
    const bool bResumeHeld = *piResumeKeyLen >= 0;
    // A block on the way to the resume key was counted in the earlier view, and a block met again
    // was counted the first time. Neither may add to the figures.
    const bool bCountBlock = !bResumeHeld && !bRevisit;
    if (bCountBlock) {
      m_Progress.ui64BytesExamined += uiBlockSize;
    }
    if ((rc = chkCallProgFunc()) != TK_OK) {
      goto Exit;
    }
    // The previous link has to name the child the parent's level walked last, even when that child
    // hung from another parent block. The root has no parent and no neighbours, so it must have 0
    // on both sides.
    const TKUINT32 ui32ExpPrev = pParentState ? pParentState->ui32LastChildAddr : 0;
    const TKUINT32 ui32ExpNext = pParentState ? ALL_ONES : 0;
    // Read before the header check, while it still holds the next link of the block walked before
    // on this level. Together with the previous link this tests the chain in both directions.
    const TKUINT32 ui32LevelNext = s->ui32NextBlkAddr;
    iErr = ambVerifyBlockHeader(s, bCountBlock ? &s->BlockInfo : nullptr, uiBlockSize, ui32ExpNext,
                                ui32ExpPrev, true);
    // Before the link is called wrong, the expected predecessor is read again, because another
    // handle may have changed the tree since.
    if (iErr == BAD_BLK_HDR_PREV && ui32ExpPrev != ALL_ONES && ui32ExpPrev) {
      // A previous block freed meanwhile is no finding; one that cannot be
      // read is reported by what its read found.
      AmbBlockHdrTag *pPrevHdr = nullptr;
      F_CachedBlock *pPrevCache = nullptr;
      TKINT iPrevErr = 0;
      RCODE rcPrev = blkRead(ui32ExpPrev, &pPrevHdr, &pPrevCache, &iPrevErr);
      if (rcPrev == TK_OK) {
        if (pPrevHdr->ui8BlkType == BLK_TYPE_FREE) {
          iErr = 0;
        }
      } else if (iPrevErr) {
        iErr = iPrevErr;
      } else {
        releaseBlock(&pPrevHdr, &pPrevCache);
        // The predecessor could not be read and there is no finding to name, so the failure itself
        // ends the walk.
        rc = rcPrev;
        goto Exit;
      }
      releaseBlock(&pPrevHdr, &pPrevCache);
    }
    if (iErr) {
      if ((rc = report(iErr, 0, 0)) != TK_OK) {
        goto Exit;
      }
    } else if (!bResumeHeld && !bRevisit && ui32LevelNext != ALL_ONES &&
               ui32LevelNext != ui32BlkAddress) {
      if ((rc = report(BAD_PREV_BLK_NEXT, 0, 0)) != TK_OK) {
        goto Exit;
      }
    }
    if (bRevisit) {
      goto Exit;
    }

    const TKBYTE *pucBlk = reinterpret_cast<const TKBYTE *>(pBlkHdr);
    rc = verifyBlockStructure(uiBlockSize, pucBlk);
    if (rc == TK_ERR_BTREE_ERROR) {
      if ((rc = report(BAD_BLOCK_STRUCTURE, 0, 0)) != TK_OK) {
        goto Exit;
      }
      // Overlapping or stray entries make the rest of the block unreliable, so it is not walked.
      // The parent goes on with its next child.
      goto BlockDone;
    }
    if (rc != TK_OK) {
      goto Exit;
    }

    const TKUINT uiBlkType = btBlkType(pucBlk);
    const bool bLeafData = uiBlkType == BLK_TYPE_BT_LEAF_DATA;
    const bool bIndexLeaf = !uiLevel && (btTreeFlags(pucBlk) & BT_FLAG_INDEX) != 0;
    const bool bUpper = uiLevel > 0 && (uiBlkType == BLK_TYPE_BT_NON_LEAF ||
                                        uiBlkType == BLK_TYPE_BT_NON_LEAF_COUNTS);
    const TKUINT uiCount = btKeyCount(pucBlk);
    F_NodeVerifier *pVerifier = static_cast<F_NodeVerifier *>(s->pNodeVerifier);
    for (TKUINT i = 0; i < uiCount && m_LastStatusRc == TK_OK; i++) {
      s->uiElmOffset = i;
      const bool bResume = *piResumeKeyLen >= 0;
      // The level's figures before this entry. They are put back below when an earlier view
      // already counted the entry, so meeting it again leaves no trace.
      const TKUINT64 ui64SaveKeyCount = s->ui64KeyCount;
      const TKUINT64 ui64SaveKeyRefs = s->ui64KeyRefs;
      const BLOCK_INFO saveInfo = s->BlockInfo;

      iErr = 0;
      RCODE rcElm = ambVerifyElement(s, m_pLFile, m_pIxd, &iErr);
      // The key buffer still holds the entry before this one, so leaving now lets
      // verifyLogicalFile resume from the right place.
      if (rcElm == DB_ERR_OLD_VIEW) {
        rc = rcElm;
        goto Exit;
      }
      if (iErr && (rc = report(iErr, i, s->ui64ElmNodeId)) != TK_OK) {
        goto Exit;
      }
      if (rcElm != TK_OK) {
        // An order failure stops the check once it is reported.
        m_LastStatusRc = rcElm;
        break;
      }

      bool bProcess = true;
      bool bCount = true;
      // Finds the way back to the resume key. With a leaf resume key of 50, entries 10 to 40 are
      // passed over; 50 is processed, but counted only in an index; 60 ends the resume and is
      // walked normally. In upper blocks the first entry at or above the key is followed, because
      // an upper key is the last key of its child.
      if (bResume) {
        if (!s->bValidKey) {
          bProcess = bCount = false;
        } else {
          const TKUINT uiT = s->uiElmKeyLen;
          const TKUINT uiM = static_cast<TKUINT>(*piResumeKeyLen);
          const TKINT iCmp = compareBytes(s->pucElmKey, uiT, pucResumeKey, uiM);
          if ((uiT && iCmp < 0) || (!uiM && uiT)) {
            bProcess = bCount = false;
          } else if (uiT && iCmp == 0) {
            bCount = m_pIxd != nullptr;
          } else if (!uiLevel) {
            *piResumeKeyLen = -1;
          } else {
            bCount = false;
          }
        }
      }

      if (bCount && s->pucElm) {
        s->BlockInfo.ui64ElementCount++;
        const TKBYTE ucFlags = bLeafData ? s->pucElm[0] : 0;
        // A value spread over three leaf entries is one key: just the one with BTE_FIRST is
        // counted, and the other two go to the continuation figures. In upper blocks and in leaves
        // without data each entry is a key.
        if (uiLevel || !bLeafData || (ucFlags & BTE_FIRST)) {
          s->ui64KeyCount++;
        }
        if (*piResumeKeyLen < 0) {
          if (bLeafData && !(ucFlags & BTE_FIRST)) {
            s->BlockInfo.ui64ContElementCount++;
            s->BlockInfo.ui64ContElmBytes += s->uiElmLen;
          }
          // Only an entry without a finding is compared with the expected keys; the end marker has
          // no key and is passed over.
          if (bIndexLeaf && s->uiElmKeyLen && s->bValidKey && !iErr) {
            // Remembered so that a repair made inside verifyIXRefs can be noticed: it changes the
            // transaction, and this block then belongs to a view that is gone.
            const TKUINT64 ui64TransId = m_pDb->m_ui64CurrTransID;
            if ((rc = verifyIXRefs(s, *pui64ResumeNodeId)) != TK_OK) {
              goto Exit;
            }
            if (m_pDb->m_ui64CurrTransID != ui64TransId) {
              // A repair was committed: the walk goes on from here in a
              // fresh view.
              if (m_bPhysicalCorruption) {
                m_bPhysicalCorruption = false;
                m_uiFlags |= AMBX_CHECK_INDEX_KEYS;
              }
              // A signal to verifyLogicalFile and no finding: it clears the status again, begins a
              // new read transaction and resumes at the last key.
              m_LastStatusRc = DB_ERR_BROKEN_NODE_LINK;
              rc = DB_ERR_BROKEN_NODE_LINK;
              goto Exit;
            }
          }
        }
      }

      if (bProcess && s->bValidKey && s->uiElmKeyLen && !uiLevel && s->pCollection) {
        // Noted even when the entry has a finding. The run says how far this view has looked, so a
        // link to an id inside it that is not in the set is really broken.
        noteWalked(s->ui64ElmNodeId);
      }
      if (bProcess && !iErr && s->bValidKey && s->uiElmKeyLen && !uiLevel && s->pCollection &&
          bLeafData && s->pucElm) {
        const TKBYTE ucFlags = s->pucElm[0];
        TKINT iNodeErr = 0;
        if (ucFlags & BTE_DATA_ONLY) {
          // The entry holds the address of the chain's first block in place of the value, so it
          // needs at least 4 bytes.
          if (s->uiElmDataLen < 4) {
            iNodeErr = BAD_ELM_LEN;
          } else if ((rc = verifyDOChain(s, btGetU32(s->pucElmData), &iNodeErr)) != TK_OK) {
            goto Exit;
          }
        } else if (pVerifier) {
          // A value in three entries goes through as Reset and AddData, then AddData, then AddData
          // and finalize. The first-entry flag must clear the verifier, or bytes of the node
          // before would be decoded with this one.
          if (ucFlags & BTE_FIRST) {
            pVerifier->Reset(s);
          }
          if ((rc = pVerifier->AddData(s->ui64ElmNodeId, s->pucElmData, s->uiElmDataLen)) !=
              TK_OK) {
            goto Exit;
          }
        }
        // The node is decoded only after its last entry, and not when its chain already had a
        // finding.
        if (!iNodeErr && (ucFlags & BTE_LAST) && pVerifier) {
          if ((rc = pVerifier->finalize(m_pDb, m_pDb->m_pDict, s->pCollection->lfInfo.uiLfNum,
                                        s->ui64ElmNodeId, m_bSkipDOMLinkCheck, &iNodeErr)) !=
              TK_OK) {
            goto Exit;
          }
        }
        if (iNodeErr) {
          if ((rc = report(iNodeErr, i, s->ui64ElmNodeId)) != TK_OK) {
            goto Exit;
          }
          // These codes concern the storage of the chain and not the node, and they end the walk
          // with a failure after the report. Other node findings let it go on.
          if (iNodeErr == BAD_ELM_INVALID_LEVEL || iNodeErr == BAD_DATA_BLOCK_COUNT ||
              iNodeErr == AMB_BAD_AVAIL_SIZE) {
            rc = TK_ERR_FAILURE;
            goto Exit;
          }
        }
      }

      if (bUpper && s->pucElm) {
        const TKUINT32 ui32Child = btChildBlkAddr(s->pucElm);
        if (bProcess && !bNoDescend && ui32Child) {
          State_Info *pChild = &m_levels[uiLevel - 1];
          // Each level resumes at its own last key. Before going down, the key the child level had
          // reached takes the place of this level's, so that the search there is exact and not
          // just inside the right subtree.
          if (*piResumeKeyLen >= 0 && pChild->uiElmKeyLen) {
            memcpy(pucResumeKey, pChild->pucElmKey, pChild->uiElmKeyLen);
            *piResumeKeyLen = static_cast<TKINT>(pChild->uiElmKeyLen);
            *pui64ResumeNodeId = pChild->ui64ElmNodeId;
          }
          rc = verifySubTree(s, pChild, ui32Child, pucResumeKey, piResumeKeyLen, pui64ResumeNodeId);
          if (rc != TK_OK) {
            goto Exit;
          }
          // The check has been stopped below. The last child is still noted, and the remaining
          // entries are left alone.
          if (m_LastStatusRc != TK_OK) {
            s->ui32LastChildAddr = ui32Child;
            break;
          }
          *piResumeKeyLen = -1;
        }
        // Also set for entries passed over or not followed, so that the next child's previous link
        // is compared with its real neighbour.
        s->ui32LastChildAddr = ui32Child;
      }

      if (!bCount) {
        s->ui64KeyCount = ui64SaveKeyCount;
        s->ui64KeyRefs = ui64SaveKeyRefs;
        s->BlockInfo = saveInfo;
      }
      if ((rc = chkCallProgFunc()) != TK_OK) {
        goto Exit;
      }
    }

    // A parent entry carries the last key of its child: a child with 10, 20 and 30 hangs from the
    // entry with key 30. This is compared only when this block had no finding and both keys were
    // taken, since otherwise the difference would be a consequence and not a fault of its own.
    if (!uiReports && pParentState && s->bValidKey && pParentState->bValidKey &&
        m_LastStatusRc == TK_OK &&
        compareBytes(s->pucElmKey, s->uiElmKeyLen, pParentState->pucElmKey,
                     pParentState->uiElmKeyLen) != 0) {
      if ((rc = report(BAD_PARENT_KEY, 0, 0)) != TK_OK) {
        goto Exit;
      }
    }
  }

BlockDone:
Exit:
  // Reports are added up here once per block, and the levels up to this one forget what they
  // expected from their neighbours.
  if (uiReports) {
    s->BlockInfo.i32LastError = iLastCode;
    s->BlockInfo.ui64NumErrors += uiReports;
    resetLevels(s);
  } else if (!bRevisit) {
    s->bPrevBlkClean = true;
  }
  // These pointers lead into the block that is about to be released. The key in pucElmKey is a
  // copy and stays, as the parent comparison and the resume need it.
  s->pBlkHdr = nullptr;
  s->pucElm = nullptr;
  s->pucElmData = nullptr;
  releaseBlock(&pBlkHdr, &pSCache);
  return rc;
}

// ---------------------------------------------------------------------------
// Index references and keys
// ---------------------------------------------------------------------------

RCODE F_DbCheck::verifyIXRefs(State_Info *pStateInfo, TKUINT64 ui64ResumeNodeId) {
  RCODE rc = TK_OK;
  // The expected keys are compared only when the key check is on, the list has been built and no
  // physical damage is known. The reference count below grows in either case, so the level's
  // figures do not depend on the check's options.
  if ((!ui64ResumeNodeId || ui64ResumeNodeId >= pStateInfo->ui64ElmNodeId) &&
      !m_bPhysicalCorruption && (m_uiFlags & AMBX_CHECK_INDEX_KEYS) && m_bKeyListBuilt &&
      haveKeySet() && m_pIxd) {
    rc = verifyIXRSet(pStateInfo);
  }
  pStateInfo->ui64KeyRefs++;
  return rc;
}

namespace {

// A component at the top of the index that is an attribute takes the
// attribute of any element, named or not.
bool topAttributeComponent(const IXD *pIxd) {
  for (const ICD *pIcd = pIxd->icdTree; pIcd; pIcd = pIcd->nextSibling) {
    if (pIcd->icdFlags & ICD_ATTRIBUTE) {
      return true;
    }
  }
  return false;
}

// A component at the top of the index that takes every document's root.
bool topRootComponent(const IXD *pIxd) {
  for (const ICD *pIcd = pIxd->icdTree; pIcd; pIcd = pIcd->nextSibling) {
    if (!(pIcd->icdFlags & ICD_ATTRIBUTE) && pIcd->dictNum == ELM_ROOT_TAG) {
      return true;
    }
  }
  return false;
}

// The first pass meets the nodes of each collection in id order: the list
// comes in long runs already in order, which are merged pairwise.
void sortDocs(std::vector<XREF_DOC> *pDocs) {
  std::vector<size_t> runs;
  try {
    // Holds the start of each ascending run, with the list's length as a closing mark. The list 1
    // 4 7 2 9 3 gives 0, 3, 5, 6.
    runs.push_back(0);
    for (size_t i = 1; i < pDocs->size(); i++) {
      if ((*pDocs)[i] < (*pDocs)[i - 1]) {
        runs.push_back(i);
      }
    }
    runs.push_back(pDocs->size());
  } catch (const std::bad_alloc &) {
    // Without memory for the run table the list is sorted in the ordinary way; the result is the
    // same.
    std::sort(pDocs->begin(), pDocs->end());
    return;
  }
  const auto at = [&](size_t uiPos) { return pDocs->begin() + static_cast<std::ptrdiff_t>(uiPos); };
  // Each round merges neighbouring runs and keeps their outer marks: 0, 3, 5, 6 becomes 0, 5, 6
  // and then 0, 6. Two marks mean one run, so an empty or already ordered list does no work.
  while (runs.size() > 2) {
    size_t uiOut = 1;
    for (size_t j = 0; j + 1 < runs.size(); j += 2) {
      if (j + 2 < runs.size()) {
        std::inplace_merge(at(runs[j]), at(runs[j + 1]), at(runs[j + 2]));
      }
      // An odd run at the end has no partner and is carried over by the min. Writing into the same
      // vector is fine, because the write position stays behind the marks still to be read.
      runs[uiOut++] = runs[std::min(j + 2, runs.size() - 1)];
    }
    runs.resize(uiOut);
  }
}

} // namespace

// Indexes the noted documents again and collects the resulting keys as the expected set. On
// success it leaves a fresh read transaction open, and after a failure it tries to begin one. No
// document to index gives TK_ERR_EOF, which the caller turns into success.
RCODE F_DbCheck::buildIndexKeyList(TKUINT64 *pui64TotalKeys) {
  *pui64TotalKeys = 0;
  m_Progress.ui64Phase = CHECK_PHASE_INDEX_KEYS;
  m_Progress.ui64StartFlag = 1;
  F_KeyCollector *pCollector = f_new F_KeyCollector(this);
  if (!pCollector) {
    return TK_ERR_MEM;
  }
  F_DOMNode *pNode = nullptr;
  RCODE rc = TK_OK;
  bool bAny = false;
  // From now on keys made on this handle go to the collector. It has to be taken off again on
  // every way out, which happens at Done.
  m_pDb->m_pKeyColl = pCollector;
  if (m_pDb->getTransType() == AMBX_READ_TRANS) {
    m_pDb->krefCntrlFree();
    (void)m_pDb->transAbort();
  }
  // A read transaction: the keys go to the collector, nothing is written,
  // and an update transaction would hold the write lock against every
  // writer for the whole build. Writers committing meanwhile are what the
  // second look at each difference is for.
  if (m_pDb->getTransType() == AMBX_NO_TRANS &&
      (rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) != TK_OK) {
    goto Exit;
  }
  {
    // Document order within each index: the nodes are read in the order
    // they are stored.
    for (std::vector<XREF_DOC> *pDocs : {&m_ixDocs, &m_deepDocs, &m_namedRoots}) {
      sortDocs(pDocs);
      // unique removes equal neighbours only, so the sort has to come first.
      pDocs->erase(std::unique(pDocs->begin(), pDocs->end()), pDocs->end());
    }
    // The three lists are in one order: each is searched from where the
    // last document left it.
    size_t uiDeepPos = 0;
    size_t uiNamedPos = 0;
    // Searches forward from the last position and does not go back, so the whole build passes over
    // each side list once. This depends on the three lists having the same order.
    const auto holds = [](const std::vector<XREF_DOC> &docs, size_t *puiPos, const XREF_DOC &d) {
      while (*puiPos < docs.size() && docs[*puiPos] < d) {
        (*puiPos)++;
      }
      return *puiPos < docs.size() && docs[*puiPos] == d;
    };
    for (const XREF_DOC &doc : m_ixDocs) {
      bAny = true;
      const TKUINT uiIndexNum = static_cast<TKUINT>(doc.ui64Index);
      const TKUINT uiColl = static_cast<TKUINT>(doc.ui64Collection);
      const TKUINT64 ui64DocId = doc.ui64DocId;
      bool bSkipped = false;
      // Every node of the collection was decoded in one view: a document
      // none of whose nodes below the root an index names gives the keys
      // of its root alone, and one whose root it does not name either
      // gives none, unless the index takes any root or attribute.
      const bool bRootOnly = !m_bWalkRestarted && !holds(m_deepDocs, &uiDeepPos, doc);
      if (bRootOnly && !holds(m_namedRoots, &uiNamedPos, doc)) {
        IXD *pIxd = nullptr;
        RCODE rcIx = m_pDb->m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, false);
        // An offline index has no complete set of keys to compare with, so its documents are left
        // out.
        if (rcIx == DB_ERR_INDEX_OFFLINE) {
          continue;
        }
        if (rcIx != TK_OK) {
          rc = rcIx;
          goto Exit;
        }
        if (!topAttributeComponent(pIxd) && !topRootComponent(pIxd)) {
          // Until the build ends this figure counts documents and not keys; verifyLogicalFile
          // replaces it afterwards. A document known to give no keys still counts as done.
          m_Progress.ui64NumKeys++;
          if ((rc = chkCallProgFunc()) != TK_OK) {
            goto Exit;
          }
          continue;
        }
      }
      RCODE rcNode = m_pDb->getNode(uiColl, ui64DocId, 0x40, &pNode);
      if (rcNode == DB_ERR_DOM_NOT_FOUND) {
        // Gone meanwhile (another handle deleted the document).
        bSkipped = true;
      } else if (rcNode != TK_OK) {
        rc = rcNode;
        goto Exit;
      } else {
        TKUINT64 ui64NodeId = 0;
        TKUINT64 ui64Doc = 0;
        if ((rc = pNode->getNodeId(m_pDb, &ui64NodeId)) != TK_OK ||
            (rc = pNode->getDocumentId(m_pDb, &ui64Doc)) != TK_OK) {
          goto Exit;
        }
        // Keys are built from whole documents, so a node that is no longer its own document's root
        // is passed over.
        if (ui64NodeId == ui64Doc) {
          IXD *pIxd = nullptr;
          RCODE rcIx = m_pDb->m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, false);
          if (rcIx == DB_ERR_INDEX_OFFLINE) {
            bSkipped = true;
          } else if (rcIx != TK_OK) {
            rc = rcIx;
            goto Exit;
          } else {
            // The root alone is indexed when no noted node below it can match. An attribute
            // component at the top can match an attribute of any element, so then the whole
            // document is walked.
            if ((rc = bRootOnly && !topAttributeComponent(pIxd)
                          ? kyIndexDocumentRoot(m_pDb, pIxd, pNode)
                          : m_pDb->indexDocument(pIxd, pNode)) != TK_OK) {
              goto Exit;
            }
            m_Progress.ui64NumKeys++;
          }
        }
      }
      if (!bSkipped && (rc = chkCallProgFunc()) != TK_OK) {
        goto Exit;
      }
    }
  }
  if (pNode) {
    pNode->Release();
    pNode = nullptr;
  }
  // The last batch of keys: a read transaction's commit leaves pending
  // keys alone, where an update transaction's applied them.
  if ((rc = m_pDb->keysCommit(true, true)) != TK_OK ||
      (rc = m_pDb->transCommit(nullptr)) != TK_OK) {
    goto Exit;
  }
  // The caller goes on to read the index, so a new read transaction has to be open when this
  // returns.
  rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
  *pui64TotalKeys = pCollector->getKeyCount();
  if (rc == TK_OK && !bAny) {
    rc = TK_ERR_EOF;
  }
  goto Done;

Exit:
  if (pNode) {
    pNode->Release();
    pNode = nullptr;
  }
  // The collected key references are freed before the transaction is given up. rc keeps the first
  // failure; the results of the abort and of the new transaction are dropped.
  if (m_pDb->getTransType() != AMBX_NO_TRANS) {
    m_pDb->krefCntrlFree();
    (void)m_pDb->transAbort();
  }
  (void)m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);

Done:
  // Detached before the collector is released, or the handle would keep a pointer to a freed
  // object.
  m_pDb->m_pKeyColl = nullptr;
  pCollector->Release();
  m_Progress.ui64StartFlag = 1;
  return rc;
}

// ---------------------------------------------------------------------------
// DOM links
// ---------------------------------------------------------------------------

RCODE F_DbCheck::verifyNodePointers(State_Info *pStateInfo, TKINT *piErrCode) {
  *piErrCode = 0;
  // Checks the links of one collection in a single pass over the set, comparing each link with the
  // node it names. A reached bit on the target notes that a role has been taken, so a second node
  // claiming the same first child, for example, is found without a second pass. Without a set
  // there is nothing to check.
  if (!m_pNodeRS) {
    return TK_OK;
  }
  const TKUINT uiLfNum = m_pLFile->uiLfNum;
  const TKUINT uiLfType = m_pLFile->eLfType;
  NODE_RS_ENTRY n;
  // Closes the set for adding; the lookups by id and by position come after this.
  RCODE rc = m_pNodeRS->seal();
  (void)pStateInfo;

  // A node found in the set: N itself is served from its own copy, whose
  // marks are written back at its end. A node read in another view than N,
  // or missing where N's view did not walk, says nothing about N's links in
  // N's view (the database changed between the two): that link's check is
  // left out, neither passed nor reported.
  enum class Found { Yes, No, OtherView };
  // The set's position of the node the last find copied out (NOT_FOUND for
  // N and for a node not found): its marks are written there.
  size_t uiFoundPos = F_NodeLinkSet::NOT_FOUND;
  const auto find = [&](TKUINT64 ui64Id, NODE_RS_ENTRY *pOut, Found *peFound) -> RCODE {
    *peFound = Found::No;
    uiFoundPos = F_NodeLinkSet::NOT_FOUND;
    // A node may name itself. Its working copy carries marks not yet stored, so the copy is the
    // right answer and the set's version would be out of date.
    if (ui64Id == n.ui64NodeId) {
      *pOut = n;
      *peFound = Found::Yes;
      return TK_OK;
    }
    NODE_RS_ENTRY *pSlot = nullptr;
    RCODE rcFind = m_pNodeRS->find(ui64Id, &uiFoundPos, &pSlot);
    if (rcFind != TK_OK) {
      return rcFind;
    }
    if (uiFoundPos == F_NodeLinkSet::NOT_FOUND) {
      // The id is missing. If the view of N walked past that id, the node does not exist and the
      // link is broken; if it did not, the node may simply not have been seen.
      if (!walkedIn(n.ui32View, ui64Id)) {
        *peFound = Found::OtherView;
      }
      return TK_OK;
    }
    *pOut = *pSlot;
    *peFound = pOut->ui32View == n.ui32View ? Found::Yes : Found::OtherView;
    return TK_OK;
  };
  // Writes a reached bit for the node the last find returned. uiFoundPos belongs to that find, so
  // no other find may come between it and this call.
  const auto mark = [&](NODE_RS_ENTRY *pX, TKUINT uiBit) -> RCODE {
    pX->ui16Reached = static_cast<TKUINT16>(pX->ui16Reached | uiBit);
    if (pX->ui64NodeId == n.ui64NodeId) {
      n.ui16Reached = pX->ui16Reached;
      return TK_OK;
    }
    NODE_RS_ENTRY *pSlot = nullptr;
    if (uiFoundPos == F_NodeLinkSet::NOT_FOUND) {
      return TK_ERR_FAILURE;
    }
    RCODE rcMark = m_pNodeRS->at(uiFoundPos, &pSlot, true);
    if (rcMark != TK_OK) {
      return rcMark;
    }
    // The position must still hold the same node, or the mark would land on a stranger.
    if (pSlot->ui64NodeId != pX->ui64NodeId) {
      return TK_ERR_FAILURE;
    }
    pSlot->ui16Reached = pX->ui16Reached;
    return TK_OK;
  };
  bool bNodeBroken = false;
  // Counts the link as verified or broken and reports a broken one under the id of N. The links
  // live in no particular entry here, so the entry number is given as all ones.
  const auto verdict = [&](bool bOk, TKINT iCode) -> RCODE {
    if (bOk) {
      m_Progress.ui64NumDomLinksVerified++;
      return TK_OK;
    }
    m_Progress.ui64NumBrokenDomLinks++;
    bNodeBroken = true;
    return chkReportError(iCode, CORRUPT_LOCALE_B_TREE, uiLfNum, uiLfType, 0, 0, 0,
                          ~static_cast<TKUINT>(0), n.ui64NodeId);
  };
  // The roles that only a node with a parent can have. A root, or a node without a parent, must
  // not have been reached in one of them.
  constexpr TKUINT REACHED_CHILD =
      NRS_REACHED_FIRST_CHILD | NRS_REACHED_LAST_CHILD | NRS_REACHED_ANNOTATION;

  for (size_t uiPos = 0; rc == TK_OK && uiPos < m_pNodeRS->size(); uiPos++) {
    NODE_RS_ENTRY *pN = nullptr;
    if ((rc = m_pNodeRS->at(uiPos, &pN, false)) != TK_OK) {
      break;
    }
    n = *pN;
    bNodeBroken = false;
    const TKUINT64 ui64Self = n.ui64NodeId;
    const TKUINT64 r = getLinkVal(NRS_HAS_ROOT, &n);
    const TKUINT64 p = getLinkVal(NRS_HAS_PARENT, &n);
    const TKUINT64 ui64RootOrSelf = r ? r : ui64Self;
    NODE_RS_ENTRY x;
    Found eFound = Found::No;

    // 1. Root.
    if (!r) {
      rc = verdict(true, 0);
    } else if (r == ui64Self) {
      // A node that is its own root has no parent and is nobody's child. A node later in the set
      // that claims it as a child is caught at its own turn, because the child must name it as
      // parent.
      const bool bOk = !(n.ui16Present & NRS_HAS_PARENT) && !(n.ui16Reached & REACHED_CHILD);
      if ((rc = verdict(bOk, BAD_ROOT_LINK)) == TK_OK) {
        n.ui16Reached = static_cast<TKUINT16>(n.ui16Reached | NRS_REACHED_ROOT);
      }
    } else if ((rc = find(r, &x, &eFound)) == TK_OK && eFound != Found::OtherView) {
      if (eFound == Found::No) {
        rc = verdict(false, BAD_ROOT_LINK);
      } else if (x.ui16Present & NRS_HAS_PARENT) {
        // The target exists but has a parent itself, so it is no root. This has a code of its own,
        // apart from a root link that leads nowhere.
        rc = verdict(false, BAD_ROOT_PARENT);
      } else if (x.ui16Reached & REACHED_CHILD) {
        rc = verdict(false, BAD_ROOT_LINK);
      } else if ((rc = verdict(true, 0)) == TK_OK) {
        rc = mark(&x, NRS_REACHED_ROOT);
      }
    }
    if (rc != TK_OK) {
      break;
    }

    // 2. Parent.
    if (!p) {
      rc = verdict(!(n.ui16Reached & REACHED_CHILD), BAD_PARENT_LINK);
    } else if (p == ui64Self) {
      rc = verdict(false, BAD_PARENT_LINK);
    } else if ((rc = find(p, &x, &eFound)) == TK_OK && eFound != Found::OtherView) {
      bool bOk = eFound == Found::Yes;
      if (bOk) {
        const TKUINT64 ui64PRoot = getLinkVal(NRS_HAS_ROOT, &x);
        // Parent and child belong to one document. With root 10, a parent 12 passes if its root is
        // 10 too; a parent without a root link passes only if it is the root, so it must be 10.
        bOk = (x.ui16Present & NRS_HAS_ROOT) ? ui64PRoot == r : p == r;
      }
      if ((rc = verdict(bOk, BAD_PARENT_LINK)) == TK_OK && bOk) {
        rc = mark(&x, NRS_REACHED_PARENT);
      }
    }
    if (rc != TK_OK) {
      break;
    }

    // 3 and 4. First and last child.
    for (TKUINT uiWhich = 0; uiWhich < 2 && rc == TK_OK; uiWhich++) {
      const TKUINT uiBit = uiWhich ? NRS_HAS_LAST_CHILD : NRS_HAS_FIRST_CHILD;
      const TKUINT uiOther = uiWhich ? NRS_HAS_FIRST_CHILD : NRS_HAS_LAST_CHILD;
      const TKUINT uiReachedBit = uiWhich ? NRS_REACHED_LAST_CHILD : NRS_REACHED_FIRST_CHILD;
      const TKINT iCode = uiWhich ? BAD_LAST_CHILD_LINK : BAD_FIRST_CHILD_LINK;
      const TKUINT64 c = getLinkVal(uiBit, &n);
      if (!c) {
        // Having no first child is wrong if there is a last child, and the other way round. It is
        // also wrong if a node has already named N as its parent, unless N has an annotation,
        // which names N as parent as well.
        const bool bBad = (n.ui16Present & uiOther) || ((n.ui16Reached & NRS_REACHED_PARENT) &&
                                                        !(n.ui16Present & NRS_HAS_ANNOTATION));
        rc = verdict(!bBad, iCode);
      } else if (c == ui64Self) {
        rc = verdict(false, iCode);
      } else if ((rc = find(c, &x, &eFound)) == TK_OK && eFound != Found::OtherView) {
        // The child must share the root (N itself when N has no root link), name N as its parent,
        // and not have been taken in this role by another node.
        bool bOk = eFound == Found::Yes && getLinkVal(NRS_HAS_ROOT, &x) == ui64RootOrSelf &&
                   !(x.ui16Reached & uiReachedBit) && getLinkVal(NRS_HAS_PARENT, &x) == ui64Self;
        if ((rc = verdict(bOk, iCode)) == TK_OK && bOk) {
          rc = mark(&x, uiReachedBit);
        }
      }
    }
    if (rc != TK_OK) {
      break;
    }

    // 5 and 6. Previous and next sibling.
    for (TKUINT uiWhich = 0; uiWhich < 2 && rc == TK_OK; uiWhich++) {
      const bool bPrev = uiWhich == 0;
      const TKUINT uiBit = bPrev ? NRS_HAS_PREV_SIB : NRS_HAS_NEXT_SIB;
      const TKUINT uiBackBit = bPrev ? NRS_HAS_NEXT_SIB : NRS_HAS_PREV_SIB;
      const TKUINT uiReachedAs = bPrev ? NRS_REACHED_NEXT_SIB : NRS_REACHED_PREV_SIB;
      const TKUINT uiMarkBit = bPrev ? NRS_REACHED_PREV_SIB : NRS_REACHED_NEXT_SIB;
      const TKUINT uiEndChild = bPrev ? NRS_HAS_FIRST_CHILD : NRS_HAS_LAST_CHILD;
      const TKINT iCode = bPrev ? BAD_PREV_SIBLING_LINK : BAD_NEXT_SIBLING_LINK;
      const TKUINT64 sib = getLinkVal(uiBit, &n);
      if (!sib) {
        // Without a previous sibling, N must not have been reached as the next sibling of another
        // node, and must be its parent's first child or annotation. The same holds for the other
        // end with the roles swapped.
        bool bOk = !(n.ui16Reached & uiReachedAs);
        if (bOk && p) {
          if ((rc = find(p, &x, &eFound)) != TK_OK) {
            break;
          }
          if (eFound == Found::OtherView) {
            // The parent was read in another view, so this direction is left out and the loop goes
            // on with the other sibling.
            continue;
          }
          bOk = eFound == Found::Yes && (getLinkVal(uiEndChild, &x) == ui64Self ||
                                         getLinkVal(NRS_HAS_ANNOTATION, &x) == ui64Self);
        }
        rc = verdict(bOk, iCode);
      } else if ((rc = find(sib, &x, &eFound)) == TK_OK && eFound != Found::OtherView) {
        bool bOk = eFound == Found::Yes;
        // Siblings may have different roots only at the top, where neither has a parent. Below a
        // parent, both must belong to the same document.
        if (bOk && getLinkVal(NRS_HAS_ROOT, &x) != r) {
          bOk = !p && !(x.ui16Present & NRS_HAS_PARENT);
        }
        // The link has to come back: if 20 names 30 as its next sibling, 30 must name 20 as its
        // previous one. 30 is then marked, so another node that names it as next sibling fails.
        bOk = bOk && !(x.ui16Reached & uiMarkBit) && getLinkVal(uiBackBit, &x) == ui64Self;
        if ((rc = verdict(bOk, iCode)) == TK_OK && bOk) {
          rc = mark(&x, uiMarkBit);
        }
      }
    }
    if (rc != TK_OK) {
      break;
    }

    // 7. Annotation.
    const TKUINT64 a = getLinkVal(NRS_HAS_ANNOTATION, &n);
    if (!a) {
      rc = verdict(true, 0);
    } else if ((rc = find(a, &x, &eFound)) == TK_OK && eFound != Found::OtherView) {
      // An annotation is tested like a child: not N itself, the same root, N as its parent, and
      // not already the annotation of another node.
      const bool bOk =
          eFound == Found::Yes && a != ui64Self && getLinkVal(NRS_HAS_ROOT, &x) == ui64RootOrSelf &&
          !(x.ui16Reached & NRS_REACHED_ANNOTATION) && getLinkVal(NRS_HAS_PARENT, &x) == ui64Self;
      if ((rc = verdict(bOk, BAD_ANNOTATION_LINK)) == TK_OK && bOk) {
        rc = mark(&x, NRS_REACHED_ANNOTATION);
      }
    }
    if (rc != TK_OK) {
      break;
    }
    // The loop has worked on a copy, so the slot is fetched again for writing. Without this the
    // marks that N received on itself would be lost for later nodes.
    if ((rc = m_pNodeRS->at(uiPos, &pN, true)) != TK_OK) {
      break;
    }
    *pN = n;
    (void)bNodeBroken;
    if ((rc = chkCallProgFunc()) != TK_OK) {
      break;
    }
    // Other threads get the processor now and then, not at every node:
    // a yield costs more than a node's links.
    if ((++m_Progress.ui64NumDomNodes & (DOM_NODES_PER_YIELD - 1)) == 0) {
      yieldNowAndThen();
    }
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The phase
// ---------------------------------------------------------------------------

void F_DbCheck::startWalkedRuns() {
  // The first view walks from the start: no node id lies below its first.
  m_walkedRuns.assign(1, WalkedRun{0, 0, false});
  m_pNodeVerifier->setView(0);
}

void F_DbCheck::newWalkedRun() {
  // Opens the run of a new view and gives the verifier its number, which is the run's index. Nodes
  // finalized from now on carry that number.
  m_walkedRuns.push_back(WalkedRun{0, 0, false});
  m_pNodeVerifier->setView(static_cast<TKUINT32>(m_walkedRuns.size() - 1));
}

void F_DbCheck::noteWalked(TKUINT64 ui64NodeId) {
  WalkedRun &run = m_walkedRuns.back();
  // A resumed view begins in the middle of the collection, so its lower end is the first id it
  // met. The first view keeps 0 as its lower end. If view 0 stops at 900 and view 1 starts there,
  // the runs are 0 to 900 and 900 upwards.
  if (!run.bAny && m_walkedRuns.size() > 1) {
    run.ui64Lo = ui64NodeId;
  }
  run.bAny = true;
  // Ids come in ascending order from the leaves, so the latest one is the upper end.
  run.ui64Hi = ui64NodeId;
}

bool F_DbCheck::walkedIn(TKUINT32 ui32View, TKUINT64 ui64NodeId) const {
  if (ui32View >= m_walkedRuns.size()) {
    return false;
  }
  const WalkedRun &run = m_walkedRuns[ui32View];
  // Both ends are included, and a view that met no node covers nothing. Used for ids missing from
  // the set, to tell "not there" from "not seen".
  return run.bAny && run.ui64Lo <= ui64NodeId && ui64NodeId <= run.ui64Hi;
}

void F_DbCheck::initLevelStates(LF_HDR *pLogicalFile) {
  const TKUINT uiLevels = pLogicalFile->uiNumLevels;
  m_uiNumLevels = uiLevels;
  // Sets up all MAX_LEVELS states and not just those of this tree, because the tree may have grown
  // when the walk resumes. Each level gets its own slice of the key buffer, level 2 starting at
  // byte 2048.
  for (TKUINT l = 0; l < MAX_LEVELS; l++) {
    ambInitReadState(&m_levels[l], m_pDb, m_pLFile, l,
                     expectedBlkType(m_pCollection != nullptr, m_pIxd, l),
                     m_pucKeyBufs + l * KEY_BUF_SIZE);
    m_levels[l].uiRootLevel = uiLevels ? uiLevels - 1 : 0;
    m_levels[l].pCollection = m_pCollection;
    m_levels[l].uiCurrLf = static_cast<TKUINT>(m_Progress.ui64CurrLF);
    // 0 says that the first child of a level has no block before it, so its previous link must be
    // empty.
    m_levels[l].ui32LastChildAddr = 0;
    m_levels[l].bPrevBlkClean = false;
  }
  m_levels[0].pNodeRS = m_pNodeRS;
  // Node values exist in collections only. For an index the verifier stays null, and verifySubTree
  // then skips the decoding.
  m_levels[0].pNodeVerifier = m_pCollection ? m_pNodeVerifier : nullptr;
}

// Runs one logical file through its steps: the expected keys if this is the first index, the tree
// walk with its restarts, the DOM links of a collection, the figures of each level, and last the
// expected keys an index still lacks. *pbStartOver asks for the whole check to be repeated in a
// new view.
RCODE F_DbCheck::verifyLogicalFile(TKUINT uiLf, bool *pbStartOver) {
  LF_HDR *pLf = &m_pDbInfo->m_pLogicalFiles[uiLf];
  const TKUINT uiNum = static_cast<TKUINT>(pLf->ui64LfNumber);
  const bool bCollection = pLf->eLfType == AMB_LF_COLLECTION;
  RCODE rc;
  m_Progress.ui64CurrLF = uiLf + 1;
  m_pCollection = nullptr;
  m_pIxd = nullptr;
  m_pLFile = nullptr;

  // Called again after each new transaction, because the pointers come from the dictionary and
  // must fit the view that is being read.
  const auto lookUp = [&]() -> RCODE {
    if (bCollection) {
      RCODE rcLook = m_pDb->m_pDict->getCollection(uiNum, &m_pCollection, true);
      m_pLFile = m_pCollection ? &m_pCollection->lfInfo : nullptr;
      return rcLook;
    }
    return m_pDb->m_pDict->getIndex(uiNum, &m_pLFile, &m_pIxd, true);
  };

  if (!bCollection && !m_bPhysicalCorruption && (m_uiFlags & AMBX_CHECK_INDEX_KEYS) &&
      !m_bKeyListBuilt) {
    TKUINT64 ui64Keys = 0;
    rc = buildIndexKeyList(&ui64Keys);
    // Set before the result is looked at, so that the long build is not tried again for the next
    // index.
    m_bKeyListBuilt = true;
    if (rc == TK_ERR_EOF && !ui64Keys) {
      rc = TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    // During the build this figure counted documents. 120 documents that gave 100 keys leave 100
    // as the number of keys and 20 as duplicates.
    const TKUINT64 ui64Docs = m_Progress.ui64NumKeys;
    m_Progress.ui64NumKeys = ui64Keys;
    if (ui64Docs > ui64Keys) {
      m_Progress.ui64NumDuplicateKeys = ui64Docs - ui64Keys;
    }
  }
  if ((rc = lookUp()) != TK_OK || !m_pLFile) {
    return rc != TK_OK ? rc : TK_ERR_FAILURE;
  }
  // The view may be newer than the table's (the key list began one).
  if ((rc = getLfInfo(pLf, m_pLFile)) != TK_OK) {
    return rc;
  }

  m_Progress.ui64Phase = CHECK_PHASE_B_TREE;
  m_Progress.ui64StartFlag = 1;
  m_Progress.ui64LfNumber = uiNum;
  m_Progress.ui64LfType = pLf->eLfType;
  if ((rc = chkCallProgFunc()) != TK_OK) {
    return rc;
  }
  m_Progress.ui64StartFlag = 0;
  yieldNowAndThen();

  m_nodeLinks.clear();
  m_pNodeRS = bCollection ? &m_nodeLinks : nullptr;
  // Documents are noted only when index keys are checked. With a null list finalize stops after
  // the DOM links.
  if (m_uiFlags & AMBX_CHECK_INDEX_KEYS) {
    m_pNodeVerifier->setSets(m_pNodeRS, &m_ixDocs, &m_deepDocs, &m_namedRoots);
  } else {
    m_pNodeVerifier->setSets(m_pNodeRS, nullptr);
  }
  m_pNodeVerifier->Reset(nullptr);
  startWalkedRuns();
  initLevelStates(pLf);
  m_visited.clear();

  TKBYTE ucResumeKey[KEY_BUF_SIZE];
  // -1 starts a normal walk. 0 would mean a resume at the end marker, whose key is empty.
  TKINT iResumeKeyLen = -1;
  TKUINT64 ui64ResumeNodeId = 0;
  for (;;) {
    State_Info *pRoot = &m_levels[m_uiNumLevels - 1];
    rc = verifySubTree(nullptr, pRoot, m_pLFile->ui32RootBlkAddr, ucResumeKey, &iResumeKeyLen,
                       &ui64ResumeNodeId);
    // Two statuses ask for another round in a new view: a repair was committed, or the old view is
    // no longer available. Anything else ends the loop.
    if (rc != DB_ERR_BROKEN_NODE_LINK && rc != DB_ERR_OLD_VIEW) {
      break;
    }
    if (rc == DB_ERR_BROKEN_NODE_LINK) {
      m_LastStatusRc = TK_OK;
    }
    // From here on the noted documents may come from different views, and buildIndexKeyList stops
    // drawing conclusions from what is missing.
    m_bWalkRestarted = true;
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      m_pDb->krefCntrlFree();
      (void)m_pDb->transAbort();
    }
    if ((rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, TRANS_FLAG_KEEP_CACHE_ORDER, nullptr)) !=
        TK_OK) {
      return rc;
    }
    // The root's last key shows how far the walk came; verifySubTree takes the exact keys of the
    // lower levels from m_levels on its way down. It is copied, since the state's buffer is
    // overwritten by the next walk.
    const bool bHaveKey = pRoot->bValidKey;
    if (bHaveKey) {
      if (pRoot->uiElmKeyLen) {
        memcpy(ucResumeKey, pRoot->pucElmKey, pRoot->uiElmKeyLen);
      }
      iResumeKeyLen = static_cast<TKINT>(pRoot->uiElmKeyLen);
      ui64ResumeNodeId = pRoot->ui64ElmNodeId;
    }
    const TKUINT uiOldLevels = pLf->uiNumLevels;
    if ((rc = lookUp()) != TK_OK) {
      // The collection or index was dropped in the meantime. There is nothing left to check, so
      // this is success.
      return rc == DB_ERR_BAD_COLLECTION || rc == DB_ERR_BAD_INDEX ? TK_OK : rc;
    }
    if ((rc = getLfInfo(pLf, m_pLFile)) != TK_OK) {
      return rc;
    }
    // If the height has changed, the states no longer stand for the same levels and their keys
    // cannot guide a resume.
    if (!bHaveKey || pLf->uiNumLevels != uiOldLevels) {
      // Nothing to resume from: the logical file is walked again from the
      // start, its figures too.
      iResumeKeyLen = -1;
      ui64ResumeNodeId = 0;
      m_nodeLinks.clear();
      startWalkedRuns();
      initLevelStates(pLf);
    } else {
      // The walk goes down again to the resume key in the new view. The
      // root's first child is the first block of its level in any view;
      // every other level's last child came from the old view, where the
      // blocks before the resume key may have merged, split or been freed
      // and reused, so the first block each level meets again has no
      // expected predecessor.
      for (TKUINT l = 0; l < MAX_LEVELS; l++) {
        m_levels[l].pCollection = m_pCollection;
        m_levels[l].ui32LastChildAddr = l + 1 == m_uiNumLevels ? 0 : ALL_ONES;
      }
      newWalkedRun();
    }
    // The new view legitimately goes through the same upper blocks again. With the old counts they
    // would be taken for subtrees named twice and be skipped.
    m_visited.clear();
  }
  if (rc != TK_OK) {
    return rc;
  }

  if (bCollection) {
    // The last view walked on to the end of the collection.
    m_walkedRuns.back().bAny = true;
    // The highest possible id: a link to an id above the last node found is then a broken one and
    // not one that was left unseen.
    m_walkedRuns.back().ui64Hi = ~static_cast<TKUINT64>(0);
    m_Progress.ui64Phase = CHECK_PHASE_DOM_LINKS;
    m_Progress.ui64StartFlag = 1;
    if ((rc = chkCallProgFunc()) != TK_OK) {
      return rc;
    }
    m_Progress.ui64StartFlag = 0;
    yieldNowAndThen();
    TKINT iErr = 0;
    rc = verifyNodePointers(&m_levels[0], &iErr);
    if (rc != TK_OK && m_LastStatusRc == TK_OK) {
      m_LastStatusRc = rc;
    }
    m_nodeLinks.clear();
    m_pNodeRS = nullptr;
    m_levels[0].pNodeRS = nullptr;
    // The phase is over, so the verifier gets no set and no lists to write to until the next
    // logical file.
    m_pNodeVerifier->setSets(nullptr, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
  }

  // After a stop the figures are incomplete, so they are not stored, and the last blocks are not
  // judged.
  if (m_LastStatusRc == TK_OK) {
    for (TKUINT l = 0; l < m_uiNumLevels && l < pLf->uiNumLevels; l++) {
      State_Info *s = &m_levels[l];
      pLf->pLevelInfo[l].ui64KeyCount = s->ui64KeyCount;
      pLf->pLevelInfo[l].BlockInfo = s->BlockInfo;
      // The last block of a level must not link on. A next link is read once more before it is
      // reported.
      if (s->ui32NextBlkAddr && s->ui32NextBlkAddr != ALL_ONES) {
        AmbBlockHdrTag *pBlkHdr = nullptr;
        F_CachedBlock *pSCache = nullptr;
        TKINT iErr = 0;
        rc = blkRead(s->ui32BlkAddress, &pBlkHdr, &pSCache, &iErr);
        if (rc != TK_OK) {
          if (iErr) {
            (void)chkReportError(iErr, CORRUPT_LOCALE_B_TREE, uiNum, pLf->eLfType, l,
                                 s->ui32BlkAddress, 0, 0, 0);
          }
          releaseBlock(&pBlkHdr, &pSCache);
          if (rc == DB_ERR_OLD_VIEW) {
            *pbStartOver = true;
            return TK_OK;
          }
          return rc;
        }
        const bool bNext = pBlkHdr->ui32NextBlkInChain != 0;
        releaseBlock(&pBlkHdr, &pSCache);
        if (bNext && (rc = chkReportError(BAD_LAST_BLK_NEXT, CORRUPT_LOCALE_B_TREE, uiNum,
                                          pLf->eLfType, l, 0, 0, 0, 0)) != TK_OK) {
          return rc;
        }
      }
    }
  }

  if (m_pIxd && (m_uiFlags & AMBX_CHECK_INDEX_KEYS) && !m_bPhysicalCorruption && m_bKeyListBuilt &&
      haveKeySet()) {
    // Runs after the leaves have been walked: the expected keys the set still gives have no entry
    // in the index, and each goes to resolveIXMissingKey until the set has no more.
    for (;;) {
      // A key that was fetched during the walk but not used up is handled first; reading on here
      // would lose it.
      if (m_bGetNextRSKey || m_bRSetEmpty) {
        rc = chkGetNextRSKey();
        if (rc == TK_ERR_EOF || rc == TK_ERR_NOT_FOUND) {
          rc = TK_OK;
          break;
        }
        if (rc != TK_OK) {
          return rc;
        }
      }
      if ((rc = resolveIXMissingKey(&m_levels[0])) != TK_OK) {
        return rc;
      }
      // Resolved keys leave the set, or the next read would find them
      // again.
      if ((rc = dropCurrentRSKey()) != TK_OK) {
        return rc;
      }
      m_bGetNextRSKey = true;
    }
  }
  // Leaves the reader ready to fetch a fresh key for the next index.
  m_bGetNextRSKey = true;
  m_bRSetEmpty = false;
  return TK_OK;
}

// Runs the phase over all logical files. A lost view is turned into *pbStartOver with a good
// status, so the caller can tell "again in a new view" from a failure.
RCODE F_DbCheck::verifyBTrees(bool *pbStartOver) {
  if (*pbStartOver) {
    return TK_OK;
  }
  RCODE rc = setupLfTable();
  if (rc == DB_ERR_OLD_VIEW) {
    *pbStartOver = true;
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  m_bKeyListBuilt = false;
  // Has to follow setupLfTable, whose table it reads, and to come before the first collection,
  // whose walk fills the lists it clears.
  if ((m_uiFlags & AMBX_CHECK_INDEX_KEYS) && (rc = setupIxInfo()) != TK_OK) {
    return rc;
  }
  if (!m_pDbInfo->m_uiNumLogicalFiles) {
    return m_LastStatusRc;
  }
  if (!m_pucKeyBufs && (rc = f_calloc(KEY_BUF_SIZE * MAX_LEVELS, &m_pucKeyBufs)) != TK_OK) {
    return rc;
  }
  if (!m_pNodeVerifier && !(m_pNodeVerifier = f_new F_NodeVerifier)) {
    return TK_ERR_MEM;
  }
  for (TKUINT uiLf = 0; uiLf < m_pDbInfo->m_uiNumLogicalFiles; uiLf++) {
    rc = verifyLogicalFile(uiLf, pbStartOver);
    if (rc == DB_ERR_OLD_VIEW) {
      *pbStartOver = true;
      rc = TK_OK;
    }
    // Three ways to stop: a failure, a wish to start over, and a status such as an order failure
    // that stops the check after its report. All of them pass through the cleanup below.
    if (rc != TK_OK || *pbStartOver || m_LastStatusRc != TK_OK) {
      break;
    }
  }
  m_nodeLinks.clear();
  m_pNodeRS = nullptr;
  m_levels[0].pNodeRS = nullptr;
  if (m_pNodeVerifier) {
    m_pNodeVerifier->Release();
    m_pNodeVerifier = nullptr;
  }
  f_free(&m_pucKeyBufs);
  f_free(&m_puiIxArray);
  m_uiIxCount = 0;
  clearExpectedKeys();
  // A failure of this phase goes before the status that a finding has left behind.
  return rc != TK_OK ? rc : m_LastStatusRc;
}
