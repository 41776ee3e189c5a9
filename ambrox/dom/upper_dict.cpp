// The seam's dictionary calls: storage reaches dictionary versions, their
// collections and indexes, and the handle's dictionary slots through these.
// A null version (a handle outside any transaction) knows no logical file.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/storage/lfiledir.h"

// ---- IF_Db slots ----

RCODE ambGetDictionaryName(F_DocumentDb *pDb, bool bUnicode, TKUINT uiDictType, TKUINT uiDictNum,
                           void *pvName, TKUINT *puiNameBufSize, void *pvNamespace,
                           TKUINT *puiNamespaceBufSize) {
  // A caller's reference on the name table is taken here and given back after the lookup, whether
  // or not the lookup succeeds. If getNameTable fails there is nothing to release.
  F_NameTable *pNameTable = nullptr;
  RCODE rc = pDb->getNameTable(&pNameTable);
  if (rc != TK_OK) {
    return rc;
  }
  // Element and attribute names are looked up with a namespace. For other types, such as the index
  // and collection names asked for by F_LFileDirectory::name, the namespace buffers and their size
  // go down as null.
  const bool bNamespace = uiDictType == ELM_ELEMENT_TAG || uiDictType == ELM_ATTRIBUTE_TAG;
  // At most one of the two name pointers is passed, chosen by bUnicode, so pvName must point to
  // TKUINT16 units when bUnicode is true and to char otherwise. The namespace buffer follows the
  // same choice.
  rc = pNameTable->getFromTagTypeAndNum(
      pDb, uiDictType, uiDictNum, bUnicode ? static_cast<TKUINT16 *>(pvName) : nullptr,
      bUnicode ? nullptr : static_cast<char *>(pvName), puiNameBufSize, nullptr,
      bNamespace && bUnicode ? static_cast<TKUINT16 *>(pvNamespace) : nullptr,
      bNamespace && !bUnicode ? static_cast<char *>(pvNamespace) : nullptr,
      bNamespace ? puiNamespaceBufSize : nullptr, true);
  pNameTable->Release();
  return rc;
}

RCODE ambGetDataType(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiNameId, TKUINT *puiDataType) {
  // The version a lookup sees is a transaction's: without one the call runs
  // in a read transaction of its own.
  RCODE rc;
  // Remembers who opened the transaction, so that a transaction the caller already had is left
  // open at the end.
  const bool bOwnTrans = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwnTrans && (rc = pDb->beginOwnTrans(AMBX_READ_TRANS)) != TK_OK) {
    return rc;
  }
  F_Dict *pDict = nullptr;
  if ((rc = pDb->getDictionary(&pDict)) == TK_OK) {
    F_AttrElmInfo info;
    // Any type other than ELM_ELEMENT_TAG is looked up as an attribute, so callers must pass one
    // of those two kinds.
    rc = uiDictType == ELM_ELEMENT_TAG ? pDict->getElement(pDb, uiNameId, &info)
                                       : pDict->getAttribute(pDb, uiNameId, &info);
    if (rc == TK_OK) {
      *puiDataType = info.dataType;
    }
  }
  // The transaction only read, so aborting it loses nothing. Its result is dropped to keep the rc
  // of the lookup.
  if (bOwnTrans) {
    (void)pDb->abortOwnTrans();
  }
  return rc;
}

// ---- The directory of logical files ----

namespace {

// The entry points into the dictionary's own collection rather than copying it, so it must not be
// used after that dictionary version is gone. pIxd stays null, which tells a collection's entry
// from an index's.
void fillCollection(F_COLLECTION *pCollection, AMB_LFILE_ENTRY *pEntry) {
  *pEntry = AMB_LFILE_ENTRY{};
  pEntry->pLFile = &pCollection->lfInfo;
  pEntry->pCollection = pCollection;
}

// As for a collection, the entry borrows from the dictionary. It adds what the index's tree needs:
// the two flags from ixdTreeFlags and the number of key components.
void fillIndex(IXD *pIxd, AMB_LFILE_ENTRY *pEntry) {
  *pEntry = AMB_LFILE_ENTRY{};
  pEntry->pLFile = &pIxd->lfile;
  pEntry->pIxd = pIxd;
  ixdTreeFlags(pIxd, &pEntry->bCounts, &pEntry->bData);
  pEntry->uiKeyComponents = pIxd->keyIcdCount;
}

// The directory of logical files over the dictionary versions: its lookups,
// walks, names, encryption answers and an update transaction's own copy; the
// key order comes through the handle's hook from the index layer.
class F_LFileDirectory final : public IF_LFileDirectory {
public:
  RCODE lookup(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override;
  bool next(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override;
  RCODE encDefId(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, TKUINT *puiEncDefId) override;
  RCODE encDefExists(F_Dict *pDict, TKUINT uiEncDefId) override;
  RCODE name(F_StorageDb *pDb, bool bIndex, TKUINT uiLfNum, char *pszName,
             TKUINT *puiBufSize) override;
  RCODE allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
  RCODE ownCopy(F_StorageDb *pDb) override;
};

} // namespace

// One directory serves all callers. It is made on the first call, which C++ guarantees happens
// once even with several threads, and it is never deleted.
IF_LFileDirectory *ambLFileDirectory() {
  static IF_LFileDirectory *const s_pDirectory = new F_LFileDirectory;
  return s_pDirectory;
}

RCODE F_LFileDirectory::lookup(F_Dict *pDict, bool bIndex, TKUINT uiLfNum,
                               AMB_LFILE_ENTRY *pEntry) {
  *pEntry = AMB_LFILE_ENTRY{};
  // The entry has been cleared before this test, so a caller that gets an error sees null pointers
  // and not those of an earlier lookup.
  if (!pDict) {
    return bIndex ? DB_ERR_BAD_INDEX : DB_ERR_BAD_COLLECTION;
  }
  RCODE rc;
  if (bIndex) {
    IXD *pIxd = nullptr;
    if ((rc = pDict->getIndex(uiLfNum, nullptr, &pIxd, true)) == TK_OK) {
      fillIndex(pIxd, pEntry);
    }
  } else {
    F_COLLECTION *pCollection = nullptr;
    if ((rc = pDict->getCollection(uiLfNum, &pCollection, true)) == TK_OK) {
      fillCollection(pCollection, pEntry);
    }
  }
  return rc;
}

// Walks by number: the caller passes the last number it got, and false with a cleared entry ends
// the walk. A null dictionary ends it at once, without an error.
bool F_LFileDirectory::next(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) {
  *pEntry = AMB_LFILE_ENTRY{};
  if (!pDict) {
    return false;
  }
  if (bIndex) {
    IXD *pIxd = pDict->getNextIndex(uiLfNum, true);
    if (pIxd) {
      fillIndex(pIxd, pEntry);
    }
    return pIxd != nullptr;
  }
  F_COLLECTION *pCollection = pDict->getNextCollection(uiLfNum, true);
  if (pCollection) {
    fillCollection(pCollection, pEntry);
  }
  return pCollection != nullptr;
}

// The output is set to 0 first, so it is defined on failure too. The id comes from the logical
// file's own record for both kinds.
RCODE F_LFileDirectory::encDefId(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, TKUINT *puiEncDefId) {
  *puiEncDefId = 0;
  if (!pDict) {
    return bIndex ? DB_ERR_BAD_INDEX : DB_ERR_BAD_COLLECTION;
  }
  RCODE rc;
  if (bIndex) {
    LFILE *pLFile = nullptr;
    if ((rc = pDict->getIndex(uiLfNum, &pLFile, nullptr, true)) == TK_OK) {
      *puiEncDefId = pLFile->uiEncDefId;
    }
  } else {
    F_COLLECTION *pCollection = nullptr;
    if ((rc = pDict->getCollection(uiLfNum, &pCollection, true)) == TK_OK) {
      *puiEncDefId = pCollection->lfInfo.uiEncDefId;
    }
  }
  return rc;
}

RCODE F_LFileDirectory::encDefExists(F_Dict *pDict, TKUINT uiEncDefId) {
  if (!pDict) {
    return DB_ERR_BAD_ENCDEF_NUMBER;
  }
  F_ENCDEF *pEncDef = nullptr;
  // The definition found is not handed out; the return code alone answers the question.
  return pDict->getEncDef(uiEncDefId, &pEncDef);
}

RCODE F_LFileDirectory::name(F_StorageDb *pDb, bool bIndex, TKUINT uiLfNum, char *pszName,
                             TKUINT *puiBufSize) {
  return ambGetDictionaryName(ambDocumentDb(pDb), false,
                              bIndex ? ELM_INDEX_TAG : ELM_COLLECTION_TAG, uiLfNum, pszName,
                              puiBufSize, nullptr, nullptr);
}

RCODE F_LFileDirectory::ownCopy(F_StorageDb *pDb) {
  // The copy belongs to the handle, so the work is passed to the document handle behind pDb.
  return ambDocumentDb(pDb)->dictClone();
}

// The key order is the index layer's: the handle's chain reaches it.
RCODE F_LFileDirectory::allocKeyCompare(F_StorageDb *pDb, IXD *pIxd,
                                        IF_ResultSetCompare **ppCompare) {
  return ambDocumentDb(pDb)->allocIxKeyCompare(pIxd, ppCompare);
}
