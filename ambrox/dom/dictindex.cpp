// Index definitions: reading an "Index" document and its component tree,
// and applying it to a dictionary version (a new, changed or deleted index,
// with its logical file and its build).
#include "ambrox/dom/dict.h"
#include "ambrox/dom/maintdocs.h"
#include "ambrox/dom/refs.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"

#include <cstring>

namespace {

using ambx_refs::firstAttr;
using ambx_refs::kWordSize;
using ambx_refs::nextAttr;
using ambx_refs::NodeRef;
using ambx_refs::readWord;
using ambx_refs::Utf16Ref;
using ambx_refs::Utf8Ref;
using ambx_refs::VectorRef;

// Reserved names of index definition documents.
constexpr TKUINT ELM_ELEMENT_COMPONENT_TAG = 0xFFFFFE04;
constexpr TKUINT ELM_ATTRIBUTE_COMPONENT_TAG = 0xFFFFFE05;
constexpr TKUINT ATTR_COLLECTION_NUMBER_TAG = 0xFFFFFE01;
constexpr TKUINT ATTR_COLLECTION_NAME_TAG = 0xFFFFFE02;
constexpr TKUINT ATTR_LANGUAGE_TAG = 0xFFFFFE07;
constexpr TKUINT ATTR_INDEX_OPTIONS_TAG = 0xFFFFFE08;
constexpr TKUINT ATTR_INDEX_ON_TAG = 0xFFFFFE09;
constexpr TKUINT ATTR_REQUIRED_TAG = 0xFFFFFE0A;
constexpr TKUINT ATTR_LIMIT_TAG = 0xFFFFFE0B;
constexpr TKUINT ATTR_COMPARE_RULES_TAG = 0xFFFFFE0C;
constexpr TKUINT ATTR_KEY_COMPONENT_TAG = 0xFFFFFE0D;
constexpr TKUINT ATTR_DATA_COMPONENT_TAG = 0xFFFFFE0E;
constexpr TKUINT ATTR_LAST_DOC_INDEXED_TAG = 0xFFFFFE0F;

constexpr TKUINT kProtected = NODE_READ_ONLY | NODE_CANNOT_DELETE;
// Used for key components that give no limit of their own: 128 normally, 48 for substring keys.
constexpr TKUINT kDefaultLimit = 128;
constexpr TKUINT kDefaultSubstringLimit = 48;
// The five ways to index a value exclude one another. getIndexComponentDef clears this whole mask
// before it sets one of them.
constexpr TKUINT kIndexOnMask =
    ICD_ON_VALUE | ICD_ON_PRESENCE | ICD_ON_SUBSTRING | ICD_ON_EACHWORD | ICD_ON_METAPHONE;

// A whole text value as a NUL-ended copy the caller may cut up.
RCODE readText(F_DocumentDb *pDb, IF_DOMNode *pAttr, Utf8Ref &text) {
  RCODE rc = pAttr->getUTF8(pDb, &text.p);
  // A value without text becomes a single zero byte, so that callers can hand the pointer to
  // fdictGetOption without a null test.
  if (rc == TK_OK && !text.p) {
    rc = f_calloc(1, &text.p);
  }
  return rc;
}

// The number a definition of the kind has in the dictionary name index
// (data component 3; 0 when the key has none). TK_ERR_NOT_FOUND when the
// name index holds no such definition.
RCODE nameIndexNumber(F_DocumentDb *pDb, TKUINT uiKind, const TKUINT16 *puzName,
                      const TKUINT16 *puzNs, TKUINT *puiNum) {
  VectorRef search;
  VectorRef found;
  RCODE rc;
  *puiNum = 0;
  if ((rc = pDb->createIFDataVector(&search.p)) != TK_OK ||
      (rc = pDb->createIFDataVector(&found.p)) != TK_OK ||
      (rc = search.p->setUINT(0, uiKind)) != TK_OK ||
      (rc = search.p->setUnicode(1, puzName)) != TK_OK ||
      (puzNs && *puzNs && (rc = search.p->setUnicode(2, puzNs)) != TK_OK)) {
    return rc;
  }
  rc = pDb->keyRetrieve(AMBX_DICT_NAME_INDEX, search.p, SEARCH_EXACT, found.p);
  // The end-of-index codes mean the same as a miss here, so callers need to test for just one
  // code.
  if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    rc = TK_ERR_NOT_FOUND;
  }
  if (rc != TK_OK) {
    return rc;
  }
  // A key without a number still counts as found. getIndexComponentDef sees the 0 and turns to the
  // name table.
  if (found.p->getUINT(3, puiNum) != TK_OK) {
    *puiNum = 0;
  }
  return TK_OK;
}

// Adds one word to the settings: the eight rules in the table go into *puiRules, the two sort
// words into *puiFlags. Bits accumulate over calls, so "minspaces" then "nodashes" gives 0x02 |
// 0x10 = 0x12. Case does not matter, and an unknown word changes nothing.
RCODE compareRuleWord(const char *pszWord, TKUINT *puiRules, TKUINT *puiFlags) {
  static const struct {
    const char *pszWord;
    TKUINT uiRule;
  } kRules[] = {{"caseinsensitive", 0x01},
                {"minspaces", 0x02},
                {"nospaces", 0x04},
                {"nounderscores", 0x08},
                {"nodashes", 0x10},
                {"whitespaceasspace", 0x20},
                {"ignoreleadingspaces", 0x40},
                {"ignoretrailingspaces", 0x80}};
  for (const auto &rule : kRules) {
    if (f_stricmp(pszWord, rule.pszWord) == 0) {
      *puiRules |= rule.uiRule;
      return TK_OK;
    }
  }
  if (f_stricmp(pszWord, "sortdescending") == 0) {
    *puiFlags |= ICD_SORT_DESCENDING;
  } else if (f_stricmp(pszWord, "sortmissinghigh") == 0) {
    *puiFlags |= ICD_SORT_MISSING_HIGH;
  } else {
    return DB_ERR_BAD_COMPARE_RULE;
  }
  return TK_OK;
}

// Gives exactly one flag and, for an unknown word, leaves *puiFlag as it was. Replacing the
// earlier flag is up to the caller.
RCODE indexOnWord(const char *pszWord, TKUINT *puiFlag) {
  static const struct {
    const char *pszWord;
    TKUINT uiFlag;
  } kWords[] = {{"value", ICD_ON_VALUE},
                {"presence", ICD_ON_PRESENCE},
                {"substring", ICD_ON_SUBSTRING},
                {"eachword", ICD_ON_EACHWORD},
                {"metaphone", ICD_ON_METAPHONE}};
  for (const auto &word : kWords) {
    if (f_stricmp(pszWord, word.pszWord) == 0) {
      *puiFlag = word.uiFlag;
      return TK_OK;
    }
  }
  return DB_ERR_BAD_INDEX_ON;
}

// True for the one-character name "/" alone; a null pointer, an empty name or "/a" all give false.
bool isRootName(const TKUINT16 *puzName) {
  return puzName && puzName[0] == '/' && !puzName[1];
}

// Moves the handle on to the node's next sibling; null at the end.
RCODE stepNext(F_DocumentDb *pDb, NodeRef &node) {
  // The sibling is fetched into a separate pointer so that the current node stays valid during the
  // call, and stays in place if the call fails.
  IF_DOMNode *pNext = nullptr;
  RCODE rc = node.p->getNextSibling(pDb, &pNext);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    if (pNext) {
      pNext->Release();
    }
    node.reset();
    return TK_OK;
  }
  if (rc != TK_OK) {
    if (pNext) {
      pNext->Release();
    }
    return rc;
  }
  // The handle lets go of the old node and takes over the reference that getNextSibling gave out.
  node.take(pNext);
  return TK_OK;
}

// Whether the element node is an index component, and of which kind.
RCODE componentKind(F_DocumentDb *pDb, IF_DOMNode *pNode, TKUINT *puiKind) {
  *puiKind = 0;
  // Text, comments and other nodes are no error: they report kind 0 and the callers step over
  // them.
  if (pNode->getNodeType() != ELEMENT_NODE) {
    return TK_OK;
  }
  TKUINT uiNameId = 0;
  RCODE rc = pNode->getNameId(pDb, &uiNameId);
  if (rc == TK_OK &&
      (uiNameId == ELM_ELEMENT_COMPONENT_TAG || uiNameId == ELM_ATTRIBUTE_COMPONENT_TAG)) {
    *puiKind = uiNameId;
  }
  return rc;
}

// Whether any child element of the node is an index component.
RCODE hasComponentChild(F_DocumentDb *pDb, IF_DOMNode *pNode, bool *pbHas) {
  NodeRef child;
  *pbHas = false;
  RCODE rc = pNode->getFirstChild(pDb, &child.p);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return TK_OK;
  }
  // Remembers the nodes passed, so that sibling links leading in a circle end in an error instead
  // of an endless loop.
  F_WalkGuard<TKUINT64> guard;
  while (rc == TK_OK && child.p) {
    TKUINT uiKind = 0;
    if ((rc = ambNodeWalkStep(pDb, &guard, "the look for index components", child.p)) != TK_OK ||
        (rc = componentKind(pDb, child.p, &uiKind)) != TK_OK) {
      return rc;
    }
    // One component is enough for the answer, so the remaining children are not read.
    if (uiKind) {
      *pbHas = true;
      return TK_OK;
    }
    rc = stepNext(pDb, child);
  }
  return rc;
}

// The comparison that decides whether a re-applied definition changes the
// index: everything its keys depend on, its position excepted.
bool sameIcdTree(const ICD *pA, const ICD *pB) {
  while (pA && pB) {
    // Both trees are walked in step, so comparing whether the child and sibling links exist is
    // enough to prove the same shape; the pointers themselves always differ. The position is
    // compared too, which makes a moved component a change.
    if (pA->dictNum != pB->dictNum || pA->icdFlags != pB->icdFlags ||
        pA->position != pB->position || pA->keyComponent != pB->keyComponent ||
        pA->dataComponent != pB->dataComponent || pA->limit != pB->limit ||
        pA->compareRules != pB->compareRules || !pA->firstChild != !pB->firstChild ||
        !pA->nextSibling != !pB->nextSibling) {
      return false;
    }
    pA = F_Dict::nextIcdInTree(const_cast<ICD *>(pA));
    pB = F_Dict::nextIcdInTree(const_cast<ICD *>(pB));
  }
  // Equal only if both walks ended together; a tree with components left over differs.
  return !pA && !pB;
}

// Decides whether updateIndexDef may keep the existing index. The name and the last indexed
// document are left out, so a rename alone causes no rebuild. The state bits are part of ixdFlags,
// so a different state does count as a change.
bool sameIndex(const IXD *pOld, const IXD *pNew) {
  return pOld->collectionNum == pNew->collectionNum && pOld->icdCount == pNew->icdCount &&
         pOld->keyIcdCount == pNew->keyIcdCount && pOld->dataIcdCount == pNew->dataIcdCount &&
         pOld->ixdFlags == pNew->ixdFlags && pOld->language == pNew->language &&
         pOld->lfile.uiEncDefId == pNew->lfile.uiEncDefId &&
         sameIcdTree(pOld->icdTree, pNew->icdTree);
}

} // namespace

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::getIndexDef(TKUINT64 ui64DocId, TKUINT16 **ppuzName, TKUINT *puiIndexNum,
                                TKUINT *puiCollectionNum, TKUINT *puiLanguage, TKUINT *puiFlags,
                                TKUINT64 *pui64LastDocIndexed, TKUINT *puiEncId, F_DOMNode **ppRoot,
                                bool bOpening, bool bNoChange) {
  NodeRef root;
  NodeRef attr;
  NodeRef stateAttr;
  Utf16Ref name;
  bool bHaveNum = false;
  bool bHaveCollNum = false;
  bool bHaveCollName = false;
  bool bHaveLastDoc = false;
  TKUINT uiCollByName = 0;
  TKUINT64 ui64LastDoc = 0;
  char szWord[kWordSize];
  RCODE rc;

  *ppuzName = nullptr;
  *puiIndexNum = 0;
  *puiCollectionNum = AMBX_DATA_COLLECTION;
  *puiLanguage = m_pDatabase ? m_pDatabase->m_uiDefaultLanguage : 0;
  *puiFlags = 0;
  *pui64LastDocIndexed = 0;
  *puiEncId = 0;
  if (ppRoot) {
    *ppRoot = nullptr;
  }

  // Only an element named as an index definition is accepted; anything else in the dictionary
  // collection is an illegal operation for this reader.
  F_DOMNode *pRoot = nullptr;
  if ((rc = getNode(AMBX_DICT_COLLECTION, ui64DocId, &pRoot)) != TK_OK) {
    return rc;
  }
  root.p = pRoot;
  TKUINT uiNameId = 0;
  if (pRoot->getNodeType() != ELEMENT_NODE) {
    return TK_ERR_ILLEGAL_OP;
  }
  if ((rc = pRoot->getNameId(this, &uiNameId)) != TK_OK) {
    return rc;
  }
  if (uiNameId != ELM_INDEX_TAG) {
    return TK_ERR_ILLEGAL_OP;
  }

  bool bMore = firstAttr(this, pRoot, attr, &rc);
  // firstAttr returns false both for an error and for a root without attributes, and rc tells them
  // apart. With no attributes there can be no name.
  if (!bMore) {
    return rc != TK_OK ? rc : DB_ERR_INDEX_NAME_MISSING;
  }
  while (bMore) {
    TKUINT uiAttrId = 0;
    TKUINT64 ui64Num = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      return rc;
    }
    switch (uiAttrId) {
    case ATTR_NAME_TAG:
      name.reset();
      if ((rc = attr.p->getUnicode(this, &name.p)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_DICT_NUMBER_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // Valid numbers run from 1 to AMB_MAX_DICT_NUM; a larger value is refused here, before the
      // cast to 32 bits.
      if (!ui64Num || ui64Num > AMB_MAX_DICT_NUM) {
        return DB_ERR_ILLEGAL_INDEX_NUMBER;
      }
      *puiIndexNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
      break;
    case ATTR_COLLECTION_NUMBER_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // AMBX_DATA_COLLECTION is let through by name because the range test alone may refuse it.
      if (!ui64Num || (ui64Num > AMB_MAX_DICT_NUM && ui64Num != AMBX_DATA_COLLECTION)) {
        return DB_ERR_ILLEGAL_COLLECTION_NUMBER;
      }
      // Number and name may come in either order. Whichever is read second is compared with the
      // first, here and in the case for the name below.
      if (bHaveCollName && uiCollByName != ui64Num) {
        return DB_ERR_COLLECTION_NAME_MISMATCH;
      }
      *puiCollectionNum = static_cast<TKUINT>(ui64Num);
      bHaveCollNum = true;
      break;
    case ATTR_COLLECTION_NAME_TAG: {
      Utf16Ref collName;
      if ((rc = attr.p->getUnicode(this, &collName.p)) != TK_OK) {
        return rc;
      }
      static const TKUINT16 kEmpty[] = {0};
      // The name is looked up at once, and an unknown collection ends the read with
      // TK_ERR_NOT_FOUND.
      if ((rc = nameIndexNumber(this, ELM_COLLECTION_TAG, collName.p ? collName.p : kEmpty, nullptr,
                                &uiCollByName)) != TK_OK) {
        return rc;
      }
      if (bHaveCollNum && uiCollByName != *puiCollectionNum) {
        return DB_ERR_COLLECTION_NAME_MISMATCH;
      }
      *puiCollectionNum = uiCollByName;
      bHaveCollName = true;
      break;
    }
    case ATTR_LANGUAGE_TAG:
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK) {
        return rc;
      }
      *puiLanguage = f_languageToNum(szWord);
      break;
    case ATTR_INDEX_OPTIONS_TAG: {
      Utf8Ref text;
      if ((rc = readText(this, attr.p, text)) != TK_OK) {
        return rc;
      }
      char *pszCursor = reinterpret_cast<char *>(text.p);
      // The text is cut into words one at a time as the cursor moves on. "abspos" is the one
      // option known, and a single other word makes the definition invalid.
      while (const char *pszWord = fdictGetOption(&pszCursor)) {
        if (f_stricmp(pszWord, "abspos") != 0) {
          return DB_ERR_BAD_INDEX_OPTION;
        }
        *puiFlags |= IXD_OPT_ABSPOS;
      }
      break;
    }
    case ATTR_STATE_TAG: {
      TKUINT uiState = 0;
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK ||
          (rc = fdictGetIndexState(szWord, &uiState)) != TK_OK) {
        return rc;
      }
      *puiFlags = (*puiFlags & ~IXD_STATE_MASK) | uiState;
      // A second handle is needed because attr moves on to the next attribute, while the state
      // attribute is protected after the loop.
      if ((rc = pRoot->getAttribute(this, uiAttrId, &stateAttr.p)) != TK_OK) {
        return rc;
      }
      break;
    }
    case ATTR_LAST_DOC_INDEXED_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64LastDoc)) != TK_OK) {
        return rc;
      }
      // Kept aside for now, since the default for a missing value depends on the state, which may
      // not have been read yet.
      bHaveLastDoc = true;
      break;
    case ATTR_ENC_ID_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      if (!ui64Num || ui64Num > AMB_MAX_DICT_NUM) {
        return DB_ERR_ILLEGAL_ENCDEF_NUMBER;
      }
      *puiEncId = static_cast<TKUINT>(ui64Num);
      break;
    default:
      break;
    }
    bMore = nextAttr(this, attr, &rc);
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (!name.p || !*name.p) {
    return DB_ERR_INDEX_NAME_MISSING;
  }
  // The number must already be in the document. For a new definition checkDictDefInfo has written
  // it before the dictionary is updated.
  if (!bHaveNum) {
    return DB_ERR_INDEX_NUMBER_MISSING;
  }
  // Without a recorded document the value follows from the state bits: none set gives the highest
  // 64-bit value, as if all documents were indexed, and any set gives 0, as if none were.
  if (bHaveLastDoc) {
    *pui64LastDocIndexed = ui64LastDoc;
  } else {
    *pui64LastDocIndexed = (*puiFlags & IXD_STATE_MASK) ? 0 : ~static_cast<TKUINT64>(0);
  }
  // The document is changed only when the database is not being opened: a missing state is then
  // written as "online" and the attribute protected.
  if (!stateAttr.p) {
    if (!bOpening && !bNoChange) {
      static const TKBYTE kOnline[] = "online";
      if ((rc = pRoot->createAttribute(this, ATTR_STATE_TAG, &stateAttr.p)) != TK_OK ||
          (rc = stateAttr.p->setUTF8(this, kOnline, 6, true, 0)) != TK_OK ||
          (rc = stateAttr.f()->addModeFlags(this, kProtected)) != TK_OK) {
        return rc;
      }
    }
  } else if (!bOpening && (rc = stateAttr.f()->addModeFlags(this, kProtected)) != TK_OK) {
    return rc;
  }
  *ppuzName = name.p;
  // Ownership of the name passes to the caller, so the local reference is emptied to keep its
  // destructor from freeing the text. The root node is handed over in the same way when it is
  // asked for.
  name.p = nullptr;
  if (ppRoot) {
    *ppRoot = root.f();
    root.p = nullptr;
  }
  return TK_OK;
}

// Fills pIcd from one component element and, once all rules hold, adds it to the lists and counts
// of pIxd. Components read earlier must already be in those lists, because duplicate key and data
// numbers are looked for there.
RCODE F_DocumentDb::getIndexComponentDef(F_Dict *pDict, F_DOMNode *pNode, TKUINT uiKind, IXD *pIxd,
                                         ICD *pIcd) {
  const bool bAttr = uiKind == ELM_ATTRIBUTE_COMPONENT_TAG;
  NodeRef attr;
  Utf16Ref name;
  Utf16Ref ns;
  bool bHaveNum = false;
  bool bHaveIndexOn = false;
  bool bHaveRequired = false;
  bool bHaveLimit = false;
  bool bHaveRules = false;
  char szWord[kWordSize];
  RCODE rc;

  if (bAttr) {
    pIcd->icdFlags |= ICD_ATTRIBUTE;
  }
  bool bMore = firstAttr(this, pNode, attr, &rc);
  if (!bMore) {
    if (rc != TK_OK) {
      return rc;
    }
    return bAttr ? DB_ERR_ATTRIBUTE_NUMBER_MISSING : DB_ERR_ELEMENT_NUMBER_MISSING;
  }
  while (bMore) {
    TKUINT uiAttrId = 0;
    TKUINT64 ui64Num = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      return rc;
    }
    switch (uiAttrId) {
    case ATTR_DICT_NUMBER_TAG: {
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // Two ranges are valid: 1 up to the normal maximum, and the reserved numbers from
      // AMB_RESERVED_TAG_FIRST to the last one of the kind. Numbers between them are refused.
      const TKUINT64 ui64Max = bAttr ? AMB_MAX_ATTRIBUTE_NUM : AMB_MAX_ELEMENT_NUM;
      const TKUINT64 ui64ResLast = bAttr ? AMB_RESERVED_ATTRIBUTE_LAST : AMB_RESERVED_ELEMENT_LAST;
      if (!ui64Num ||
          (ui64Num > ui64Max && (ui64Num < AMB_RESERVED_TAG_FIRST || ui64Num > ui64ResLast))) {
        return bAttr ? DB_ERR_ILLEGAL_ATTRIBUTE_NUMBER : DB_ERR_ILLEGAL_ELEMENT_NUMBER;
      }
      pIcd->dictNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
      break;
    }
    case ATTR_NAME_TAG:
      name.reset();
      if ((rc = attr.p->getUnicode(this, &name.p)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_TARGET_NAMESPACE_TAG:
      ns.reset();
      if ((rc = attr.p->getUnicode(this, &ns.p)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_INDEX_ON_TAG: {
      TKUINT uiFlag = 0;
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK ||
          (rc = indexOnWord(szWord, &uiFlag)) != TK_OK) {
        return rc;
      }
      // The old choice is cleared first, so the flags never hold two ways of indexing at once.
      pIcd->icdFlags = (pIcd->icdFlags & ~kIndexOnMask) | uiFlag;
      bHaveIndexOn = true;
      break;
    }
    case ATTR_REQUIRED_TAG: {
      bool bYes = false;
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK) {
        return rc;
      }
      if (fdictGetYesNo(szWord, &bYes) != TK_OK) {
        return DB_ERR_BAD_REQUIRED_VALUE;
      }
      if (bYes) {
        pIcd->icdFlags |= ICD_REQUIRED;
      } else {
        pIcd->icdFlags &= ~ICD_REQUIRED;
      }
      // Set for "no" as well: on a component that is not a key, the mere presence of the attribute
      // is an error.
      bHaveRequired = true;
      break;
    }
    case ATTR_LIMIT_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // A limit too large for 32 bits becomes the largest one instead of wrapping round to a small
      // value.
      pIcd->limit = ui64Num > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<TKUINT>(ui64Num);
      bHaveLimit = true;
      break;
    case ATTR_COMPARE_RULES_TAG: {
      Utf8Ref text;
      if ((rc = readText(this, attr.p, text)) != TK_OK) {
        return rc;
      }
      char *pszCursor = reinterpret_cast<char *>(text.p);
      while (const char *pszWord = fdictGetOption(&pszCursor)) {
        if ((rc = compareRuleWord(pszWord, &pIcd->compareRules, &pIcd->icdFlags)) != TK_OK) {
          return rc;
        }
      }
      bHaveRules = true;
      break;
    }
    case ATTR_KEY_COMPONENT_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      if (!ui64Num) {
        return DB_ERR_ZERO_KEY_COMPONENT;
      }
      // Clamped for the same reason: 0x100000001 would wrap to 1 and pass as the first key,
      // whereas 0xFFFFFFFF shows up as a gap in checkWholeIndex.
      pIcd->keyComponent = ui64Num > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<TKUINT>(ui64Num);
      // This component is not in the list yet, as it is added at the end of the method, so it
      // cannot be taken for its own duplicate.
      for (ICD *p = pIxd->firstKeyIcd; p; p = p->nextKeyOrContext) {
        if (p->keyComponent == pIcd->keyComponent) {
          return DB_ERR_DUPLICATE_KEY_COMPONENT;
        }
      }
      break;
    case ATTR_DATA_COMPONENT_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      if (!ui64Num) {
        return DB_ERR_ZERO_DATA_COMPONENT;
      }
      pIcd->dataComponent = ui64Num > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<TKUINT>(ui64Num);
      // Data components are numbered apart from keys, so one component may be key 1 and data 1 at
      // once.
      for (ICD *p = pIxd->firstDataIcd; p; p = p->nextData) {
        if (p->dataComponent == pIcd->dataComponent) {
          return DB_ERR_DUPLICATE_DATA_COMPONENT;
        }
      }
      break;
    default:
      break;
    }
    bMore = nextAttr(this, attr, &rc);
  }
  if (rc != TK_OK) {
    return rc;
  }

  // The name, when given, decides the number.
  if (name.p && *name.p) {
    if (isRootName(name.p)) {
      if (bAttr) {
        return DB_ERR_ILLEGAL_NAME;
      }
      // Tested after the loop because the attributes for these settings may follow the name. The
      // root can be indexed for presence alone and cannot supply data.
      if (!(pIcd->icdFlags & ICD_ON_PRESENCE)) {
        return DB_ERR_ROOT_COMPONENT_NOT_PRESENCE;
      }
      if (pIcd->dataComponent) {
        return DB_ERR_ROOT_COMPONENT_IS_DATA;
      }
      pIcd->dictNum = ELM_ROOT_TAG;
      bHaveNum = true;
    } else {
      const TKUINT uiType = bAttr ? ELM_ATTRIBUTE_TAG : ELM_ELEMENT_TAG;
      const TKUINT16 *puzNs = ns.p && *ns.p ? ns.p : nullptr;
      TKUINT uiNum = 0;
      rc = nameIndexNumber(this, uiType, name.p, puzNs, &uiNum);
      // A miss in the name index is no error yet: the dictionary's name table is asked next, and
      // only a name missing there too is undefined.
      if (rc != TK_OK && rc != TK_ERR_NOT_FOUND) {
        return rc;
      }
      if (!uiNum) {
        const AmbTagInfoTag *pTag =
            pDict->getNameTable()->findTagByTypeAndName(uiType, name.p, nullptr, true, puzNs);
        if (!pTag) {
          return bAttr ? DB_ERR_UNDEFINED_ATTRIBUTE_NAME : DB_ERR_UNDEFINED_ELEMENT_NAME;
        }
        uiNum = pTag->uiTagNum;
      }
      // When both are given they must agree. A component with number 5 and a name that belongs to
      // 7 is refused.
      if (bHaveNum && uiNum != pIcd->dictNum) {
        return bAttr ? DB_ERR_ATTRIBUTE_NAME_MISMATCH : DB_ERR_ELEMENT_NAME_MISMATCH;
      }
      pIcd->dictNum = uiNum;
      bHaveNum = true;
    }
  }

  if (pIcd->keyComponent) {
    // One substring key is enough to mark the whole index.
    if (pIcd->icdFlags & ICD_ON_SUBSTRING) {
      pIxd->ixdFlags |= IXD_SUBSTRING_KEYS;
    }
    // An explicit limit, even 0, is kept; the defaults fill in just for a missing attribute.
    if (!bHaveLimit) {
      pIcd->limit = (pIcd->icdFlags & ICD_ON_SUBSTRING) ? kDefaultSubstringLimit : kDefaultLimit;
    }
  } else {
    // These four settings shape a key, so on a component that is data or context only they are
    // refused rather than ignored.
    if (bHaveRequired) {
      return DB_ERR_REQUIRED_ON_NON_KEY;
    }
    if (bHaveLimit) {
      return DB_ERR_LIMIT_ON_NON_KEY;
    }
    if (bHaveIndexOn) {
      return DB_ERR_INDEX_ON_NON_KEY;
    }
    if (bHaveRules) {
      return DB_ERR_COMPARE_RULES_ON_NON_KEY;
    }
  }
  if (!bHaveNum) {
    return bAttr ? DB_ERR_ATTRIBUTE_NUMBER_MISSING : DB_ERR_ELEMENT_NUMBER_MISSING;
  }
  // The root stands for no definition and has nothing to look up. Other components must exist in
  // the dictionary, whose data type is copied into the flags.
  if (pIcd->dictNum != ELM_ROOT_TAG) {
    F_AttrElmInfo info;
    rc = bAttr ? pDict->getAttribute(this, pIcd->dictNum, &info)
               : pDict->getElement(this, pIcd->dictNum, &info);
    if (rc != TK_OK) {
      return rc;
    }
    pIcd->icdFlags = (pIcd->icdFlags & ~ICD_DATA_TYPE_MASK) | (info.dataType & ICD_DATA_TYPE_MASK);
  }
  // Comes after the key and data numbers are final, since they decide which lists the component
  // belongs to. A component that is both raises both counts; one that is neither counts as
  // context.
  fdictAddIcdToLists(pIxd, pIcd);
  if (pIcd->keyComponent) {
    pIxd->keyIcdCount++;
  }
  if (pIcd->dataComponent) {
    pIxd->dataIcdCount++;
  }
  if (!pIcd->keyComponent && !pIcd->dataComponent) {
    pIxd->contextIcdCount++;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Applying
// ---------------------------------------------------------------------------

namespace {

// The component tree of an index document, read into pIxd: a walk of the
// root's descendants in document order that keeps to component elements
// (other children are skipped unseen). No recursion: a definition comes
// from outside and may be nested to any depth.
RCODE readComponentTree(F_DocumentDb *pDb, F_Dict *pDict, F_DOMNode *pRoot, IXD *pIxd) {
  NodeRef levelNode; // the element whose children are being read
  NodeRef cur;
  // pParentIcd belongs to levelNode and is null at the top level. pPrevIcd is the last component
  // read on the current level and null before the first.
  ICD *pParentIcd = nullptr;
  ICD *pPrevIcd = nullptr;
  RCODE rc;

  // levelNode releases what it holds, so it needs a reference of its own beside the caller's.
  pRoot->AddRef();
  levelNode.p = pRoot;
  rc = pRoot->getFirstChild(pDb, &cur.p);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    cur.reset();
    rc = TK_OK;
  }
  // Assumed at first and cleared once a component with children has a sibling. A parent with two
  // leaf children keeps the flag; give either of them a child and it goes.
  pIxd->ixdFlags |= IXD_LEAF_BRANCHING;
  // Each node of the definition is entered once (first child, next
  // sibling, or the next sibling of a finished component): links that lead
  // back to a node passed would read components for ever.
  F_WalkGuard<TKUINT64> entered;
  for (;;) {
    if (rc == TK_OK && cur.p) {
      rc = ambNodeWalkStep(pDb, &entered, "the read of an index's components", cur.p);
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (!cur.p) {
      // End of a level: back to the parent component's next sibling.
      if (!pParentIcd) {
        return TK_OK;
      }
      IF_DOMNode *pNext = nullptr;
      // The sibling has to be fetched before levelNode moves up to its parent. If there is none,
      // cur stays null and the next round climbs one level more.
      rc = levelNode.p->getNextSibling(pDb, &pNext);
      if (rc == TK_OK) {
        cur.p = pNext;
      } else if (rc == DB_ERR_DOM_NOT_FOUND) {
        rc = TK_OK;
      } else {
        return rc;
      }
      IF_DOMNode *pUp = nullptr;
      if ((rc = levelNode.p->getParentNode(pDb, &pUp)) != TK_OK) {
        return rc;
      }
      levelNode.take(pUp);
      // The finished parent becomes the previous sibling of whatever follows it on its own level.
      pPrevIcd = pParentIcd;
      pParentIcd = pParentIcd->parent;
      continue;
    }
    TKUINT uiKind = 0;
    if ((rc = componentKind(pDb, cur.p, &uiKind)) != TK_OK) {
      return rc;
    }
    if (uiKind) {
      ICD *pIcd = nullptr;
      if ((rc = pDict->allocIcd(pIxd, &pIcd)) != TK_OK) {
        return rc;
      }
      // Positions count from 0 in document order, and icdCount ends as the number of components.
      pIcd->position = pIxd->icdCount++;
      pIcd->parent = pParentIcd;
      // Three cases: a later sibling, the first child of a parent, or the first component of all,
      // which becomes the root of the tree. The links are set before the attributes are read.
      if (pPrevIcd) {
        if (pPrevIcd->firstChild) {
          pIxd->ixdFlags &= ~IXD_LEAF_BRANCHING;
        }
        pPrevIcd->nextSibling = pIcd;
        pIcd->prevSibling = pPrevIcd;
      } else if (pParentIcd) {
        if (pParentIcd->prevSibling) {
          pIxd->ixdFlags &= ~IXD_LEAF_BRANCHING;
        }
        pParentIcd->firstChild = pIcd;
      } else {
        pIxd->icdTree = pIcd;
      }
      if ((rc = pDb->getIndexComponentDef(pDict, cur.f(), uiKind, pIxd, pIcd)) != TK_OK) {
        return rc;
      }
      if (pIcd->dictNum == ELM_ROOT_TAG) {
        // The root component must be at the top level and come first there.
        if (pIcd->parent || pIcd->prevSibling) {
          return DB_ERR_ROOT_COMPONENT_SHAPE;
        }
      } else {
        for (ICD *pSib = pIcd->prevSibling; pSib; pSib = pSib->prevSibling) {
          // Siblings clash only if number and kind are both equal, so element 5 and attribute 5
          // may stand side by side.
          if (pSib->dictNum == pIcd->dictNum &&
              (pSib->icdFlags & ICD_ATTRIBUTE) == (pIcd->icdFlags & ICD_ATTRIBUTE)) {
            return DB_ERR_DUPLICATE_SIBLING_COMPONENT;
          }
        }
      }
      bool bHasChildren = false;
      if ((rc = hasComponentChild(pDb, cur.p, &bHasChildren)) != TK_OK) {
        return rc;
      }
      // The walk goes down only if a component is among the children; other content does not open
      // a level. Attribute components may not contain components.
      if (bHasChildren) {
        if (uiKind == ELM_ATTRIBUTE_COMPONENT_TAG) {
          return DB_ERR_BAD_INDEX_DEFINITION;
        }
        // Into the component's children.
        IF_DOMNode *pChild = nullptr;
        if ((rc = cur.p->getFirstChild(pDb, &pChild)) != TK_OK) {
          return rc;
        }
        // levelNode takes over the reference cur was holding, so cur.p can be overwritten without
        // a release. The child entered may itself be no component and is then skipped as usual.
        levelNode.take(cur.p);
        cur.p = pChild;
        pParentIcd = pIcd;
        pPrevIcd = nullptr;
        continue;
      }
      // Nodes that are not components leave pPrevIcd alone, so the links join components across
      // them.
      pPrevIcd = pIcd;
    }
    rc = stepNext(pDb, cur);
  }
}

// The rules over the whole index, in their order.
RCODE checkWholeIndex(IXD *pIxd) {
  TKUINT uiExpect = 1;
  bool bAnyRequired = false;
  for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext, uiExpect++) {
    // Key numbers must run 1, 2, 3 without a hole in list order. Keys 1 and 3 fail at the second
    // step, where 2 is expected.
    if (pIcd->keyComponent != uiExpect) {
      return DB_ERR_KEY_COMPONENT_GAP;
    }
    if (pIcd->icdFlags & ICD_REQUIRED) {
      pIcd->icdFlags |= ICD_KEY_NEEDED;
      bAnyRequired = true;
    }
  }
  if (!pIxd->firstKeyIcd) {
    return DB_ERR_BAD_INDEX_DEFINITION;
  }
  // If no key is marked as required, all of them are marked as needed; otherwise just the required
  // ones. Of three keys with only the second required, that one alone gets ICD_KEY_NEEDED.
  if (!bAnyRequired) {
    for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext) {
      pIcd->icdFlags |= ICD_KEY_NEEDED;
    }
  }
  uiExpect = 1;
  for (ICD *pIcd = pIxd->firstDataIcd; pIcd; pIcd = pIcd->nextData, uiExpect++) {
    if (pIcd->dataComponent != uiExpect) {
      return DB_ERR_DATA_COMPONENT_GAP;
    }
  }
  // A component that is neither key nor data has a use only as the way to others, so it must have
  // a child.
  for (ICD *pIcd = pIxd->firstContextIcd; pIcd; pIcd = pIcd->nextKeyOrContext) {
    if (!pIcd->firstChild) {
      return DB_ERR_NO_KEY_COMPONENT;
    }
  }
  return TK_OK;
}

} // namespace

// Loads, changes or deletes one index definition. When opening, the document is just read into the
// dictionary; otherwise the stored index is created, replaced or removed as well. A changed index
// is not patched: its old keys are deleted and it is built anew.
RCODE F_Dict::updateIndexDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiIndexNum,
                             bool bOpening, bool bDeleting) {
  const bool bReplaying = (pDb->m_uiFlags & DBF_REPLAYING_RFL) != 0;
  IXD *pOld = nullptr;
  RCODE rc;

  if (!bOpening && uiIndexNum) {
    rc = getIndex(uiIndexNum, nullptr, &pOld, true);
    // No such index means that the definition is new, or that there is nothing stored to delete;
    // other errors are real.
    if (rc == DB_ERR_BAD_INDEX) {
      pOld = nullptr;
    } else if (rc != TK_OK) {
      return rc;
    }
  }

  if (bDeleting) {
    // The stored keys go first, and the name and table entry last, so a failure returns with the
    // index still in the table. While the log is replayed, the stop list is left alone.
    if (pOld) {
      bool bCounts = false;
      bool bData = false;
      ixdTreeFlags(pOld, &bCounts, &bData);
      if ((rc = maintDeleteIndex(pDb, &pOld->lfile, bCounts, bData)) != TK_OK) {
        return rc;
      }
      pDb->dropIxStateRecord(uiIndexNum);
      if (!bReplaying && (rc = pDb->addToStopList(uiIndexNum)) != TK_OK) {
        return rc;
      }
      unlinkIcds(pOld->icdTree);
    }
    m_pNameTable->removeTag(ELM_INDEX_TAG, uiIndexNum);
    clearPtrItem(reinterpret_cast<void **>(m_ppIxdTbl), m_uiLowestIxNum, m_uiHighestIxNum,
                 uiIndexNum);
    return TK_OK;
  }

  // Whatever is taken from the pool after this mark can be dropped in one step, which is how a
  // failed or unchanged definition is undone.
  void *pvMark = m_dictPool.poolMark();
  // These variables are declared ahead of the first goto, which may not jump past their
  // initialization.
  bool bInTable = false;
  IXD *pIxd = nullptr;
  Utf16Ref name;
  NodeRef root;
  TKUINT uiDocNum = 0;
  TKUINT uiCollection = 0;
  TKUINT uiLanguage = 0;
  TKUINT uiFlags = 0;
  TKUINT64 ui64LastDoc = 0;
  TKUINT uiEncId = 0;
  F_DOMNode *pRoot = nullptr;

  if ((rc = allocIxd(&pIxd)) != TK_OK ||
      (rc = pDb->getIndexDef(ui64DocId, &name.p, &uiDocNum, &uiCollection, &uiLanguage, &uiFlags,
                             &ui64LastDoc, &uiEncId, &pRoot, bOpening, false)) != TK_OK) {
    goto Exit;
  }
  root.p = pRoot;
  // A caller that passes 0 gets the number from the document.
  if (!uiIndexNum) {
    uiIndexNum = uiDocNum;
  }
  pIxd->indexNum = uiIndexNum;
  pIxd->collectionNum = uiCollection;
  pIxd->language = uiLanguage;
  pIxd->ixdFlags = uiFlags;
  pIxd->lastDocIndexed = ui64LastDoc;
  pIxd->defDocId = ui64DocId;
  pIxd->lfile.uiLfNum = uiIndexNum;
  pIxd->lfile.eLfType = AMB_LF_INDEX;
  pIxd->lfile.uiEncDefId = uiEncId;
  if (!bOpening && uiEncId) {
    // A logical file naming an encryption definition that does not exist
    // could never have its blocks written.
    F_ENCDEF *pEncDef = nullptr;
    if ((rc = getEncDef(uiEncId, &pEncDef)) != TK_OK) {
      goto Exit;
    }
  }
  // Both must succeed before the name table or any stored keys are touched, so a bad definition
  // leaves the old index intact.
  if ((rc = readComponentTree(pDb, this, pRoot, pIxd)) != TK_OK ||
      (rc = checkWholeIndex(pIxd)) != TK_OK) {
    goto Exit;
  }
  if (!bOpening) {
    // The tag for this number is taken out first, so that a renamed index is not left with two
    // names.
    m_pNameTable->removeTag(ELM_INDEX_TAG, uiIndexNum);
  }
  if ((rc = m_pNameTable->addTag(ELM_INDEX_TAG, name.p, nullptr, uiIndexNum, 0, nullptr, false,
                                 !bOpening)) != TK_OK) {
    goto Exit;
  }
  if (!bOpening) {
    // The definition gives the same index, so the new records are dropped and the old ones, with
    // their keys, stay in use. A new name has already been entered above.
    if (pOld && sameIndex(pOld, pIxd)) {
      m_dictPool.poolReset(pvMark, false);
      return TK_OK;
    }
    if (pOld) {
      bool bCounts = false;
      bool bData = false;
      // Comes before the old keys are deleted, and is skipped during replay as in the deletion
      // above.
      if (!bReplaying && (rc = pDb->addToStopList(uiIndexNum)) != TK_OK) {
        goto Exit;
      }
      ixdTreeFlags(pOld, &bCounts, &bData);
      if ((rc = maintDeleteIndex(pDb, &pOld->lfile, bCounts, bData)) != TK_OK) {
        goto Exit;
      }
    }
    // The new logical file has the same number as the old one, so it can be created only after
    // that one is deleted. Its layout depends on "abspos" and on whether there are data
    // components.
    if ((rc = pDb->m_pDatabase->lFileCreate(pDb, &pIxd->lfile, nullptr, uiIndexNum, AMB_LF_INDEX,
                                            (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                                            pIxd->firstDataIcd != nullptr, uiEncId)) != TK_OK) {
      goto Exit;
    }
  }
  if ((rc = setIndexItem(pIxd)) != TK_OK) {
    goto Exit;
  }
  // From here on the table points to the new records, so the cleanup at the end may no longer free
  // them.
  bInTable = true;
  if (pOld) {
    unlinkIcds(pOld->icdTree);
  }
  // The build is given just the number and the state, so the index must be in the table first.
  // Opening builds nothing.
  if (!bOpening) {
    rc = pDb->buildIndex(uiIndexNum, pIxd->ixdFlags & IXD_STATE_MASK);
  }

Exit:
  // Records already in the table stay until the transaction's abort drops
  // the whole private copy: the table must never point into freed memory.
  if (rc != TK_OK && !bInTable) {
    m_dictPool.poolReset(pvMark, false);
  }
  return rc;
}
