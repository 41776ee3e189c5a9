// The definition hook of the dictionary collection's documents: a finished
// (or deleted) definition document is checked, numbered and applied to the
// transaction's private dictionary copy.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/refs.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"

namespace {

using ambx_refs::NodeRef;
using ambx_refs::VectorRef;

// Both flags go together on attributes that later edits must neither change nor remove. A
// definition's name gets NODE_CANNOT_DELETE alone.
constexpr TKUINT kProtected = NODE_READ_ONLY | NODE_CANNOT_DELETE;

bool isElmOrAttr(TKUINT uiType) {
  return uiType == ELM_ELEMENT_TAG || uiType == ELM_ATTRIBUTE_TAG;
}

// The highest number outside the reserved range. checkDictDefInfo treats a tag above it as
// reserved; collections, indexes and prefixes share the default.
TKUINT maxNum(TKUINT uiType) {
  switch (uiType) {
  case ELM_ELEMENT_TAG:
    return AMB_MAX_ELEMENT_NUM;
  case ELM_ATTRIBUTE_TAG:
    return AMB_MAX_ATTRIBUTE_NUM;
  default:
    return AMB_MAX_DICT_NUM;
  }
}

// The default stands for prefixes: checkDictDefInfo has turned away all but five types before it
// asks for this code.
RCODE nameMissing(TKUINT uiType) {
  switch (uiType) {
  case ELM_ELEMENT_TAG:
    return DB_ERR_ELEMENT_NAME_MISSING;
  case ELM_ATTRIBUTE_TAG:
    return DB_ERR_ATTRIBUTE_NAME_MISSING;
  case ELM_COLLECTION_TAG:
    return DB_ERR_COLLECTION_NAME_MISSING;
  case ELM_INDEX_TAG:
    return DB_ERR_INDEX_NAME_MISSING;
  default:
    return DB_ERR_PREFIX_NAME_MISSING;
  }
}

RCODE duplicateName(TKUINT uiType) {
  switch (uiType) {
  case ELM_ELEMENT_TAG:
    return DB_ERR_DUPLICATE_ELEMENT_NAME;
  case ELM_ATTRIBUTE_TAG:
    return DB_ERR_DUPLICATE_ATTRIBUTE_NAME;
  case ELM_COLLECTION_TAG:
    return DB_ERR_DUPLICATE_COLLECTION_NAME;
  case ELM_INDEX_TAG:
    return DB_ERR_DUPLICATE_INDEX_NAME;
  default:
    return DB_ERR_DUPLICATE_PREFIX_NAME;
  }
}

// Prefixes have no case here because the caller skips the number check for them, which leaves the
// default to collections.
RCODE duplicateNumber(TKUINT uiType) {
  switch (uiType) {
  case ELM_ELEMENT_TAG:
    return DB_ERR_DUPLICATE_ELEMENT_NUMBER;
  case ELM_ATTRIBUTE_TAG:
    return DB_ERR_DUPLICATE_ATTRIBUTE_NUMBER;
  case ELM_INDEX_TAG:
    return DB_ERR_DUPLICATE_INDEX_NUMBER;
  default:
    return DB_ERR_DUPLICATE_COLLECTION_NUMBER;
  }
}

// Whether an index holds a second key equal to the search key: the first
// is looked up exactly (none found: the definition's own key is missing,
// TK_ERR_DATA_ERROR), then the key after it that still matches.
RCODE secondKey(F_DocumentDb *pDb, TKUINT uiIndexNum, IF_DataVector *pSearch, bool *pbSecond) {
  VectorRef found;
  RCODE rc = pDb->createIFDataVector(&found.p);
  *pbSecond = false;
  if (rc != TK_OK) {
    return rc;
  }
  // The definition's own key has to be in the index by now, which is why dictDocumentDone commits
  // the keys before the checks run.
  rc = pDb->retrieveKey(uiIndexNum, pSearch, SEARCH_EXACT, found.p);
  if (rc == TK_ERR_NOT_FOUND || rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    return TK_ERR_DATA_ERROR;
  }
  if (rc != TK_OK) {
    return rc;
  }
  // The key just found is the starting point, and pSearch receives the next one. The caller's
  // search vector is therefore overwritten and must be filled again before another lookup.
  rc = pDb->retrieveKey(uiIndexNum, found.p, SEARCH_EXCLUSIVE | SEARCH_KEY_EXACT | SEARCH_MATCH_IDS,
                        pSearch);
  // Running out of keys is the good outcome: the definition's own key is the sole match, so
  // *pbSecond stays false.
  if (rc == TK_ERR_NOT_FOUND || rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    return TK_OK;
  }
  if (rc == TK_OK) {
    *pbSecond = true;
  }
  return rc;
}

// Writes a protected number attribute (its protection lifted first).
RCODE writeProtectedNumber(F_DocumentDb *pDb, IF_DOMNode *pRoot, TKUINT uiAttr,
                           TKUINT64 ui64Value) {
  NodeRef attr;
  RCODE rc = pRoot->getAttribute(pDb, uiAttr, &attr.p);
  if (rc == TK_OK) {
    // A number that is already protected would refuse the new value, so the flags come off here
    // and go back on after the write. If a step between fails, they stay off and the caller's
    // error ends the transaction.
    rc = attr.f()->removeModeFlags(pDb, kProtected);
  } else if (rc == DB_ERR_DOM_NOT_FOUND) {
    rc = pRoot->createAttribute(pDb, uiAttr, &attr.p);
  }
  if (rc == TK_OK) {
    rc = attr.p->setUINT64(pDb, ui64Value, 0);
  }
  if (rc == TK_OK) {
    rc = attr.f()->addModeFlags(pDb, kProtected);
  }
  return rc;
}

} // namespace

// Runs the checks, then applies the result. A type of 0 means the document is no definition, and a
// number of 0 means there is nothing to apply; in both cases the dictionary is left alone and
// TK_OK comes back.
RCODE F_DocumentDb::dictDocumentDone(TKUINT64 ui64DocumentId, bool bDeleting,
                                     TKUINT *puiRootNameId) {
  if (puiRootNameId) {
    *puiRootNameId = 0;
  }
  // The next-number record is no definition.
  if (ui64DocumentId == 1) {
    return TK_OK;
  }
  TKUINT uiType = 0;
  TKUINT uiNum = 0;
  RCODE rc;
  if ((rc = keysCommit(false, true)) == TK_OK &&
      (rc = checkDictDefInfo(ui64DocumentId, bDeleting, &uiType, &uiNum)) == TK_OK && uiType &&
      uiNum) {
    // The clone comes before updateDict so that the change lands in this transaction's own
    // dictionary and not in one that others share.
    if ((rc = dictClone()) == TK_OK) {
      rc = m_pDict->updateDict(this, uiType, ui64DocumentId, uiNum, false, bDeleting);
    }
  }
  // By this point keys may be committed and attributes rewritten, so an error cannot simply be
  // returned: the whole transaction is marked for abort.
  if (rc != TK_OK) {
    setMustAbortTrans(rc);
    return rc;
  }
  if (puiRootNameId) {
    *puiRootNameId = uiType;
  }
  return TK_OK;
}

// Gives the type and number through the out parameters, both 0 at first. It also edits the
// document unless bDeleting is set: it fills in a missing number or state and protects attributes.
RCODE F_DocumentDb::checkDictDefInfo(TKUINT64 ui64DocId, bool bDeleting, TKUINT *puiDictType,
                                     TKUINT *puiDictNum) {
  NodeRef root;
  NodeRef attr;
  TKUINT16 *puzName = nullptr;
  TKUINT16 *puzNamespace = nullptr;
  TKUINT uiType = 0;
  TKUINT uiNum = 0;
  bool bHaveNum = false;
  bool bGivenNum = false;
  bool bHaveState = false;
  bool bAttrs = false;
  RCODE rc;
  F_DOMNode *pRoot = nullptr;

  *puiDictType = 0;
  *puiDictNum = 0;
  if ((rc = getNode(AMBX_DICT_COLLECTION, ui64DocId, &pRoot)) != TK_OK) {
    return rc;
  }
  root.p = pRoot;
  // A root that is not an element is accepted as no definition as long as it carries no
  // attributes.
  if (pRoot->getNodeType() != ELEMENT_NODE) {
    bool bHasAttrs = false;
    if ((rc = pRoot->hasAttributes(this, &bHasAttrs)) != TK_OK) {
      return rc;
    }
    return bHasAttrs ? TK_ERR_DATA_ERROR : TK_OK;
  }
  if ((rc = pRoot->getNameId(this, &uiType)) != TK_OK) {
    return rc;
  }
  switch (uiType) {
  case ELM_ELEMENT_TAG:
  case ELM_ATTRIBUTE_TAG:
  case ELM_COLLECTION_TAG:
  case ELM_PREFIX_TAG:
  case ELM_INDEX_TAG:
    break;
  case ELM_ENCDEF_TAG:
    return DB_ERR_DB_NOT_ENCRYPTED;
  default:
    return TK_OK; // no definition
  }
  *puiDictType = uiType;

  // The root's attributes.
  rc = pRoot->getFirstAttribute(this, &attr.p);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return TK_OK; // nothing to apply
  }
  if (rc != TK_OK) {
    return rc;
  }
  bAttrs = true;
  // Attributes may come in any order, so the loop just collects values and flags; rules that need
  // several of them wait until it ends.
  while (attr.p) {
    TKUINT uiAttrId = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      goto Exit;
    }
    switch (uiAttrId) {
    case ATTR_DICT_NUMBER_TAG: {
      TKUINT64 ui64Num = 0;
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        goto Exit;
      }
      // Tested before the cast to 32 bits, which would otherwise turn 0x100000001 into the valid
      // number 1.
      if (ui64Num > 0xFFFFFFFF) {
        rc = (uiType == ELM_ELEMENT_TAG     ? DB_ERR_ILLEGAL_ELEMENT_NUMBER
              : uiType == ELM_ATTRIBUTE_TAG ? DB_ERR_ILLEGAL_ATTRIBUTE_NUMBER
              : uiType == ELM_PREFIX_TAG    ? DB_ERR_ILLEGAL_PREFIX_NUMBER
              : uiType == ELM_INDEX_TAG     ? DB_ERR_ILLEGAL_INDEX_NUMBER
                                            : DB_ERR_ILLEGAL_COLLECTION_NUMBER);
        goto Exit;
      }
      uiNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
      if (!bDeleting) {
        // A number given in the document is passed to setNextDictNum and later checked for
        // duplicates. A 0 asks for a new number, which is written back over the 0 and needs no
        // duplicate check.
        if (uiNum) {
          bGivenNum = true;
          if ((rc = F_Dict::setNextDictNum(this, uiType, uiNum)) != TK_OK) {
            goto Exit;
          }
        } else {
          if ((rc = F_Dict::allocNextDictNum(this, uiType, &uiNum)) != TK_OK) {
            goto Exit;
          }
          // A database whose next-number record is gone cannot number it.
          if (!uiNum) {
            rc = TK_ERR_DATA_ERROR;
            goto Exit;
          }
          if ((rc = writeProtectedNumber(this, pRoot, ATTR_DICT_NUMBER_TAG, uiNum)) != TK_OK) {
            goto Exit;
          }
        }
      }
      break;
    }
    case ATTR_NAME_TAG:
      // Frees the text of an earlier attribute of the same name, so that a repeated one does not
      // leak.
      if (puzName) {
        f_free(&puzName);
      }
      if ((rc = attr.p->getUnicode(this, &puzName)) != TK_OK ||
          (!bDeleting && (rc = attr.f()->addModeFlags(this, NODE_CANNOT_DELETE)) != TK_OK)) {
        goto Exit;
      }
      break;
    case ATTR_TARGET_NAMESPACE_TAG:
      if (puzNamespace) {
        f_free(&puzNamespace);
      }
      if ((rc = attr.p->getUnicode(this, &puzNamespace)) != TK_OK) {
        goto Exit;
      }
      break;
    case ATTR_TYPE_TAG:
      if (!bDeleting && (rc = attr.f()->addModeFlags(this, kProtected)) != TK_OK) {
        goto Exit;
      }
      break;
    case ATTR_STATE_TAG: {
      // Room for 20 characters of at most four UTF-8 bytes each, plus the closing NUL: 20 * 4 + 1
      // = 81.
      char szState[81];
      TKUINT uiChars = 0;
      TKUINT uiBytes = 0;
      TKUINT uiState = 0;
      szState[0] = 0;
      if ((rc = attr.p->getUTF8(this, reinterpret_cast<TKBYTE *>(szState), sizeof(szState), 0, 20,
                                &uiChars, &uiBytes)) != TK_OK) {
        goto Exit;
      }
      // The state is read here just to reject unknown words; uiState itself is not used further.
      // For collections and prefixes the attribute is ignored.
      if (isElmOrAttr(uiType)) {
        if ((rc = fdictGetState(szState, &uiState)) != TK_OK ||
            (!bDeleting && (rc = attr.f()->addModeFlags(this, kProtected)) != TK_OK)) {
          goto Exit;
        }
        bHaveState = true;
      } else if (uiType == ELM_INDEX_TAG) {
        if ((rc = fdictGetIndexState(szState, &uiState)) != TK_OK ||
            (!bDeleting && (rc = attr.f()->addModeFlags(this, kProtected)) != TK_OK)) {
          goto Exit;
        }
      }
      break;
    }
    case ATTR_STATE_CHANGE_COUNT_TAG:
      if (isElmOrAttr(uiType) && !bDeleting &&
          (rc = attr.f()->addModeFlags(this, kProtected)) != TK_OK) {
        goto Exit;
      }
      break;
    default:
      break;
    }
    // An attribute handle moves on to the next attribute in place.
    rc = attr.p->getNextSibling(this, &attr.p);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
  }

  // No number attribute at all is handled like a 0. When deleting, uiNum stays 0 instead, and the
  // caller then applies nothing.
  if (!bHaveNum && !bDeleting) {
    if ((rc = F_Dict::allocNextDictNum(this, uiType, &uiNum)) != TK_OK) {
      goto Exit;
    }
    if (!uiNum) {
      rc = TK_ERR_DATA_ERROR;
      goto Exit;
    }
    if ((rc = writeProtectedNumber(this, pRoot, ATTR_DICT_NUMBER_TAG, uiNum)) != TK_OK) {
      goto Exit;
    }
  }

  if (bDeleting) {
    // Elements and attributes that have a number can be deleted only under DBF_DICT_OVERRIDE.
    if (isElmOrAttr(uiType) && uiNum && !(m_uiFlags & DBF_DICT_OVERRIDE)) {
      rc = uiType == ELM_ELEMENT_TAG ? DB_ERR_ELEMENT_DELETE_REFUSED
                                     : DB_ERR_ATTRIBUTE_DELETE_REFUSED;
      goto Exit;
    }
    // A collection must pass the dictionary's reference check before it may go.
    if (uiType == ELM_COLLECTION_TAG && uiNum) {
      F_Dict *pDict = nullptr;
      if ((rc = getDictionary(&pDict)) != TK_OK ||
          (rc = pDict->checkCollectionReferences(uiNum)) != TK_OK) {
        goto Exit;
      }
    }
    *puiDictNum = uiNum;
    // A deletion leaves here, before the name and duplicate rules, which concern definitions that
    // stay.
    goto Exit;
  }

  if (!puzName || !*puzName) {
    rc = nameMissing(uiType);
    goto Exit;
  }
  {
    // Namespaces count for elements and attributes alone. The braces end the scope of these
    // variables before the Exit label, since a goto may not jump into the scope of an initialized
    // variable.
    const bool bNs = isElmOrAttr(uiType) && puzNamespace && *puzNamespace;
    // A reserved name is taken by definitions of every database.
    F_NameTable *pNameTable = nullptr;
    if ((rc = getNameTable(&pNameTable)) != TK_OK) {
      goto Exit;
    }
    const AmbTagInfoTag *pTag = pNameTable->findTagByTypeAndName(
        uiType, puzName, nullptr, isElmOrAttr(uiType), bNs ? puzNamespace : nullptr);
    // A tag within the normal range does not count here, as it may be this very definition;
    // clashes among those are left to the index lookup below. The answer is worked out before
    // Release because pTag points into the table.
    const bool bReserved = pTag && pTag->uiTagNum > maxNum(uiType);
    pNameTable->Release();
    if (bReserved) {
      rc = duplicateName(uiType);
      goto Exit;
    }
    // The key is type, name and, if there is one, namespace. The same name may thus serve an
    // element and an attribute, or two namespaces.
    VectorRef search;
    bool bSecond = false;
    if ((rc = createIFDataVector(&search.p)) != TK_OK ||
        (rc = search.p->setUINT(0, uiType)) != TK_OK ||
        (rc = search.p->setUnicode(1, puzName)) != TK_OK ||
        (bNs && (rc = search.p->setUnicode(2, puzNamespace)) != TK_OK) ||
        (rc = secondKey(this, AMBX_DICT_NAME_INDEX, search.p, &bSecond)) != TK_OK) {
      goto Exit;
    }
    if (bSecond) {
      rc = duplicateName(uiType);
      goto Exit;
    }
    if (uiType == ELM_ATTRIBUTE_TAG && bNs && fdictIsXmlnsName(puzName)) {
      rc = DB_ERR_XMLNS_WITH_NAMESPACE;
      goto Exit;
    }
    if (bGivenNum && uiType != ELM_PREFIX_TAG) {
      // Needed because secondKey left its last found key in this vector.
      search.p->reset();
      if ((rc = search.p->setUINT(0, uiType)) != TK_OK ||
          (rc = search.p->setUINT(1, uiNum)) != TK_OK ||
          (rc = secondKey(this, AMBX_DICT_NUMBER_INDEX, search.p, &bSecond)) != TK_OK) {
        goto Exit;
      }
      if (bSecond) {
        rc = duplicateNumber(uiType);
        goto Exit;
      }
    }
  }
  // Elements and attributes without a state become "active"; the length 6 leaves out the NUL. An
  // index without one is given its state later, by getIndexDef.
  if (isElmOrAttr(uiType) && !bHaveState) {
    static const TKBYTE kActive[] = "active";
    NodeRef state;
    if ((rc = pRoot->createAttribute(this, ATTR_STATE_TAG, &state.p)) != TK_OK ||
        (rc = state.p->setUTF8(this, kActive, 6, true, 0)) != TK_OK ||
        (rc = state.f()->addModeFlags(this, kProtected)) != TK_OK) {
      goto Exit;
    }
  }
  *puiDictNum = uiNum;

// Success and failure both end here, since the two texts are plain pointers and must be freed by
// hand; the node references release themselves.
Exit:
  (void)bAttrs;
  if (puzName) {
    f_free(&puzName);
  }
  if (puzNamespace) {
    f_free(&puzNamespace);
  }
  return rc;
}
