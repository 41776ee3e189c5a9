// Definition documents: the word helpers, the readers that turn a definition
// document into the values of its kind, the updaters that apply one to a
// dictionary version, the reading of every definition of a kind at open, and
// the next-number record.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/refs.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/storage/cryptor.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

using ambx_refs::firstAttr;
using ambx_refs::kWordSize;
using ambx_refs::nextAttr;
using ambx_refs::NodeRef;
using ambx_refs::readWord;
using ambx_refs::Utf16Ref;
using ambx_refs::VectorRef;

// The position of each word is its data type value: fdictGetDataType hands back the index, and
// getElmAttrInfo compares it with NO_DATA_TYPE and TEXT_DATA_TYPE. The order must stay in step
// with those constants.
const char *const kDataTypeWords[] = {"nodata", "string", "integer", "binary"};

// Room for a word of a definition (a longer value never equals one).

// One counted node reference, released at the end of its scope.
// A block from f_alloc, freed at the end of its scope.
} // namespace

// ---------------------------------------------------------------------------
// Words
// ---------------------------------------------------------------------------

const char *fdictGetDataTypeStr(TKUINT uiDataType) {
  // A type outside 0 to 3 gives null, so a caller has to check before using the word.
  return uiDataType < 4 ? kDataTypeWords[uiDataType] : nullptr;
}

// Looks the word up in kDataTypeWords and returns its index, so "integer" gives 2. An unknown word
// returns the error and leaves *puiDataType as it was; getElmAttrInfo then keeps the value that
// resetInfo set.
RCODE fdictGetDataType(const char *pszWord, TKUINT *puiDataType) {
  for (TKUINT ui = 0; ui < 4; ui++) {
    if (f_stricmp(pszWord, kDataTypeWords[ui]) == 0) {
      *puiDataType = ui;
      return TK_OK;
    }
  }
  return DB_ERR_BAD_DATA_TYPE_NAME;
}

// Unlike the index state reader, this one has no default: an empty word matches none of the three
// and is refused. *puiState is written only on success.
RCODE fdictGetState(const char *pszWord, TKUINT *puiState) {
  if (f_stricmp(pszWord, "checking") == 0) {
    *puiState = ITEM_STATE_CHECKING;
  } else if (f_stricmp(pszWord, "purge") == 0) {
    *puiState = ITEM_STATE_PURGE;
  } else if (f_stricmp(pszWord, "active") == 0) {
    *puiState = ITEM_STATE_ACTIVE;
  } else {
    return DB_ERR_BAD_STATE_NAME;
  }
  return TK_OK;
}

// An empty word counts as online, so an index definition with a blank state is accepted rather
// than refused.
RCODE fdictGetIndexState(const char *pszWord, TKUINT *puiState) {
  if (f_stricmp(pszWord, "suspended") == 0) {
    *puiState = IXD_STATE_SUSPENDED;
  } else if (f_stricmp(pszWord, "offline") == 0) {
    *puiState = IXD_STATE_OFFLINE;
  } else if (!*pszWord || f_stricmp(pszWord, "online") == 0) {
    *puiState = IXD_STATE_ONLINE;
  } else {
    return DB_ERR_BAD_STATE_NAME;
  }
  return TK_OK;
}

// Cuts the next word out of a list separated by blanks, in place. It writes a terminator into the
// caller's buffer, so the text must be writable and the returned word lives only as long as that
// buffer. For " a b" the first call returns "a" and leaves the cursor at "b", the second returns
// "b", and the third returns null.
char *fdictGetOption(char **ppszCursor) {
  char *psz = *ppszCursor;
  while (*psz == ' ' || *psz == '\t' || *psz == '\n' || *psz == '\r') {
    psz++;
  }
  if (!*psz) {
    *ppszCursor = psz;
    return nullptr;
  }
  char *pszWord = psz;
  while (*psz && *psz != ' ' && *psz != '\t' && *psz != '\n' && *psz != '\r') {
    psz++;
  }
  // The cursor steps over the separator only when there was one. At the end of the text it stays
  // on the terminator, so the next call finds an empty string and returns null instead of reading
  // past the end.
  if (*psz) {
    *psz++ = 0;
  }
  *ppszCursor = psz;
  return pszWord;
}

// Has three outcomes: yes, no, or TK_ERR_NOT_FOUND for any other word, with *pbYes left untouched.
// getElmAttrInfo turns the last one into its own error code.
RCODE fdictGetYesNo(const char *pszWord, bool *pbYes) {
  static const char *const kYes[] = {"yes", "true", "1", "on", "enable"};
  static const char *const kNo[] = {"no", "false", "0", "off", "disable"};
  for (const char *pszYes : kYes) {
    if (f_stricmp(pszWord, pszYes) == 0) {
      *pbYes = true;
      return TK_OK;
    }
  }
  for (const char *pszNo : kNo) {
    if (f_stricmp(pszWord, pszNo) == 0) {
      *pbYes = false;
      return TK_OK;
    }
  }
  return TK_ERR_NOT_FOUND;
}

// Tells whether a name declares a namespace: "xmlns" alone or "xmlns:" followed by at least one
// character, with the first five letters in either case. "XMLNS:a" passes, while "xmlns:" and
// "xmlnsfoo" do not. A null name is simply not a declaration.
bool fdictIsXmlnsName(const TKUINT16 *puzName) {
  static const char kXmlns[] = "xmlns";
  if (!puzName) {
    return false;
  }
  for (TKUINT ui = 0; ui < 5; ui++) {
    // The test for the terminator comes first, so a name shorter than five characters ends the
    // loop before anything behind it is read.
    if (!puzName[ui] || f_uniToLower(puzName[ui]) != static_cast<TKUINT16>(kXmlns[ui])) {
      return false;
    }
  }
  // Index 5 can be read because the loop proved five characters before it. Index 6 is read only
  // when index 5 is a colon, so it is at worst the terminator.
  return !puzName[5] || (puzName[5] == ':' && puzName[6]);
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

namespace {

// A handle of its own on an attribute of the root (the walk's handle moves
// on).
RCODE ownHandle(F_DocumentDb *pDb, IF_DOMNode *pRoot, TKUINT uiAttr, F_DOMNode **ppAttr) {
  IF_DOMNode *pAttr = nullptr;
  RCODE rc = pRoot->getAttribute(pDb, uiAttr, &pAttr);
  if (rc == TK_OK) {
    // The old handle is released only after the new one was fetched. A failed fetch therefore
    // leaves *ppAttr as it was, and a repeated attribute does not leak the handle stored earlier.
    if (*ppAttr) {
      (*ppAttr)->Release();
    }
    *ppAttr = static_cast<F_DOMNode *>(pAttr);
  }
  return rc;
}

// Fetches the root of a definition document and checks that it is an element of the expected kind,
// so that a reader never interprets a document of another kind. The reference goes to root, which
// releases it on every path of the caller, the refusals below included.
RCODE readRoot(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiType, NodeRef &root) {
  F_DOMNode *pRoot = nullptr;
  RCODE rc = pDb->getNode(AMBX_DICT_COLLECTION, ui64DocId, &pRoot);
  if (rc != TK_OK) {
    return rc;
  }
  root.p = pRoot;
  TKUINT uiNameId = 0;
  if (pRoot->getNodeType() != ELEMENT_NODE) {
    return TK_ERR_ILLEGAL_OP;
  }
  if ((rc = pRoot->getNameId(pDb, &uiNameId)) != TK_OK) {
    return rc;
  }
  return uiNameId == uiType ? TK_OK : TK_ERR_ILLEGAL_OP;
}

} // namespace

// Reads an element or attribute definition in one walk over the root's attributes and checks the
// rules that need several of them afterwards, because attributes may come in any order. bOpening
// and bNoChange hold back the writes to the document: with bOpening set nothing is written, while
// bNoChange alone still lets the state attribute be protected.
RCODE F_DocumentDb::getElmAttrInfo(TKUINT uiType, TKUINT64 ui64DocId, F_AttrElmInfo *pInfo,
                                   bool bOpening, bool bNoChange) {
  const bool bAttr = uiType == ELM_ATTRIBUTE_TAG;
  NodeRef root;
  NodeRef attr;
  NodeRef stateAttr;
  NodeRef uniqueAttr;
  bool bHaveNum = false;
  bool bHaveUnique = false;
  bool bUnique = false;
  char szWord[kWordSize];
  RCODE rc;

  pInfo->resetInfo();
  if ((rc = readRoot(this, ui64DocId, uiType, root)) != TK_OK) {
    return rc;
  }
  // root gives up its reference at the end of the scope, so the node kept in pInfo needs one of
  // its own.
  root.p->AddRef();
  pInfo->defNode = root.f();

  // firstAttr and nextAttr return false both at the end of the attributes and on an error. Only rc
  // tells the two apart, which is why it is tested after the loop.
  bool bMore = firstAttr(this, root.p, attr, &rc);
  while (bMore) {
    TKUINT uiAttrId = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      return rc;
    }
    switch (uiAttrId) {
    case ATTR_NAME_TAG: {
      Utf16Ref name;
      if ((rc = attr.p->getUnicode(this, &name.p)) != TK_OK) {
        return rc;
      }
      // An empty name stores no node, so the check after the walk reports it in the same way as a
      // missing name.
      if (name.p && *name.p) {
        if ((rc = ownHandle(this, root.p, uiAttrId, &pInfo->nameNode)) != TK_OK) {
          return rc;
        }
        // Only attribute definitions may carry an xmlns name. The flag set here also drives the
        // later check that such an attribute holds text.
        if (fdictIsXmlnsName(name.p)) {
          if (!bAttr) {
            return DB_ERR_XMLNS_ON_ELEMENT;
          }
          pInfo->itemFlags |= ITEM_FLAG_NS_DECL;
        }
      }
      break;
    }
    case ATTR_TARGET_NAMESPACE_TAG:
      if ((rc = ownHandle(this, root.p, uiAttrId, &pInfo->nsNode)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_DICT_NUMBER_TAG: {
      TKUINT64 ui64Num = 0;
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // The range is checked on the 64-bit value, before the cast to TKUINT, so a large number
      // cannot be cut down to one that looks legal. Zero is refused too: the updaters use it to
      // mean "take the number from the document".
      if (!ui64Num || ui64Num > (bAttr ? AMB_MAX_ATTRIBUTE_NUM : AMB_MAX_ELEMENT_NUM)) {
        return bAttr ? DB_ERR_ILLEGAL_ATTRIBUTE_NUMBER : DB_ERR_ILLEGAL_ELEMENT_NUMBER;
      }
      pInfo->dictNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
      break;
    }
    case ATTR_TYPE_TAG:
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK ||
          (rc = fdictGetDataType(szWord, &pInfo->dataType)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_STATE_TAG:
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK ||
          (rc = fdictGetState(szWord, &pInfo->state)) != TK_OK) {
        return rc;
      }
      // A second handle is fetched because attr moves on with the walk, while the protection of
      // this attribute is applied only after all checks have passed.
      if ((rc = root.p->getAttribute(this, uiAttrId, &stateAttr.p)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_UNIQUE_SUB_ELEMENTS_TAG:
      if (bAttr) {
        return DB_ERR_BAD_UNIQUE_SUBELEMENTS;
      }
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK) {
        return rc;
      }
      if (fdictGetYesNo(szWord, &bUnique) != TK_OK) {
        return DB_ERR_BAD_UNIQUE_SUBELEMENTS;
      }
      // Only a yes sets the flag, but a no still counts as present through bHaveUnique, so no
      // default is written for it later.
      if (bUnique) {
        pInfo->itemFlags |= ITEM_FLAG_UNIQUE_CHILDREN;
      }
      bHaveUnique = true;
      if ((rc = root.p->getAttribute(this, uiAttrId, &uniqueAttr.p)) != TK_OK) {
        return rc;
      }
      break;
    default:
      break;
    }
    bMore = nextAttr(this, attr, &rc);
  }
  // Catches an error that ended the walk early, which would otherwise be reported as a missing
  // name or number.
  if (rc != TK_OK) {
    return rc;
  }

  if (!pInfo->nameNode) {
    return bAttr ? DB_ERR_ATTRIBUTE_NAME_MISSING : DB_ERR_ELEMENT_NAME_MISSING;
  }
  if (!bHaveNum) {
    return bAttr ? DB_ERR_ATTRIBUTE_NUMBER_MISSING : DB_ERR_ELEMENT_NUMBER_MISSING;
  }
  // An attribute always holds a value.
  if (bAttr && pInfo->dataType == NO_DATA_TYPE) {
    return DB_ERR_BAD_DATA_TYPE_NAME;
  }
  // The type is compared only now because it may follow the name in the document. This check also
  // applies while opening; only bNoChange skips it.
  if (!bNoChange && (pInfo->itemFlags & ITEM_FLAG_NS_DECL) && pInfo->dataType != TEXT_DATA_TYPE) {
    return DB_ERR_XMLNS_NOT_TEXT;
  }
  if (!bAttr && !bHaveUnique) {
    // An element without the setting gets an explicit "no" in its document, protected from change
    // and removal. While opening, or with bNoChange, the document stays as it is and the missing
    // attribute just means that the flag is not set.
    if (!bOpening && !bNoChange) {
      static const TKBYTE kNo[] = "no";
      if ((rc = root.p->createAttribute(this, ATTR_UNIQUE_SUB_ELEMENTS_TAG, &uniqueAttr.p)) !=
              TK_OK ||
          (rc = uniqueAttr.p->setUTF8(this, kNo, 2, true, 0)) != TK_OK ||
          (rc = uniqueAttr.f()->addModeFlags(this, NODE_READ_ONLY | NODE_CANNOT_DELETE)) != TK_OK) {
        return rc;
      }
    }
  } else if (bUnique && pInfo->dataType != NO_DATA_TYPE) {
    // Unique children and a data type exclude each other: an element that is "integer" with the
    // setting at "yes" is refused. Attributes cannot fail here, since the setting was already
    // refused for them in the walk and bUnique stayed false.
    return DB_ERR_UNIQUE_SUBELEMENTS_WITH_DATA;
  }
  // From here on the definition is accepted, so its identity is locked. The name can still be
  // changed but not deleted, while the unique setting can be neither changed nor deleted.
  if (!bOpening && !bNoChange) {
    if ((rc = pInfo->nameNode->addModeFlags(this, NODE_CANNOT_DELETE)) != TK_OK) {
      return rc;
    }
    if (uniqueAttr.p &&
        (rc = uniqueAttr.f()->addModeFlags(this, NODE_READ_ONLY | NODE_CANNOT_DELETE)) != TK_OK) {
      return rc;
    }
  }
  // This step depends on bOpening alone, so a stored state is protected even when bNoChange is
  // set.
  if (!bOpening && stateAttr.p &&
      (rc = stateAttr.f()->addModeFlags(this, NODE_READ_ONLY | NODE_CANNOT_DELETE)) != TK_OK) {
    return rc;
  }
  return TK_OK;
}

// Reads name, number and encryption number of a collection. On success the caller owns *ppuzName
// and must free it, unlike the prefix and encryption readers, whose names live in the dictionary's
// pool. The outputs count only when the result is TK_OK, because the numbers are filled in during
// the walk.
RCODE F_DocumentDb::getCollectionDef(TKUINT64 ui64DocId, TKUINT16 **ppuzName, TKUINT *puiNum,
                                     TKUINT *puiEncId) {
  NodeRef root;
  NodeRef attr;
  Utf16Ref name;
  bool bHaveNum = false;
  RCODE rc;
  *ppuzName = nullptr;
  *puiNum = 0;
  *puiEncId = 0;
  if ((rc = readRoot(this, ui64DocId, ELM_COLLECTION_TAG, root)) != TK_OK) {
    return rc;
  }
  bool bMore = firstAttr(this, root.p, attr, &rc);
  while (bMore) {
    TKUINT uiAttrId = 0;
    TKUINT64 ui64Num = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      return rc;
    }
    if (uiAttrId == ATTR_NAME_TAG) {
      // getUnicode stores a new buffer over the pointer, so one from an earlier name attribute has
      // to be freed first.
      if (name.p) {
        f_free(&name.p);
      }
      if ((rc = attr.p->getUnicode(this, &name.p)) != TK_OK) {
        return rc;
      }
    } else if (uiAttrId == ATTR_DICT_NUMBER_TAG) {
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // AMBX_DATA_COLLECTION is accepted by name next to the normal range from 1 to
      // AMB_MAX_DICT_NUM.
      if (!ui64Num || (ui64Num > AMB_MAX_DICT_NUM && ui64Num != AMBX_DATA_COLLECTION)) {
        return DB_ERR_ILLEGAL_COLLECTION_NUMBER;
      }
      *puiNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
    } else if (uiAttrId == ATTR_ENC_ID_TAG) {
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // An explicit zero is an error here, so a result of 0 in *puiEncId means that the document
      // names no encryption definition.
      if (!ui64Num || ui64Num > AMB_MAX_DICT_NUM) {
        return DB_ERR_ILLEGAL_ENCDEF_NUMBER;
      }
      *puiEncId = static_cast<TKUINT>(ui64Num);
    }
    bMore = nextAttr(this, attr, &rc);
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (!bHaveNum) {
    return DB_ERR_COLLECTION_NUMBER_MISSING;
  }
  if (!name.p || !*name.p) {
    return DB_ERR_COLLECTION_NAME_MISSING;
  }
  *ppuzName = name.p;
  // Ownership has passed to the caller. Without this line the destructor of name would free the
  // buffer just handed out.
  name.p = nullptr;
  return TK_OK;
}

// Works like the collection reader, but copies the name into the pool of pDict. The caller must
// not free it, and it goes away when that pool is reset to an earlier mark.
RCODE F_DocumentDb::getPrefixDef(F_Dict *pDict, TKUINT64 ui64DocId, TKUINT16 **ppuzName,
                                 TKUINT *puiNum) {
  NodeRef root;
  NodeRef attr;
  Utf16Ref name;
  bool bHaveNum = false;
  RCODE rc;
  *ppuzName = nullptr;
  *puiNum = 0;
  if ((rc = readRoot(this, ui64DocId, ELM_PREFIX_TAG, root)) != TK_OK) {
    return rc;
  }
  bool bMore = firstAttr(this, root.p, attr, &rc);
  while (bMore) {
    TKUINT uiAttrId = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      return rc;
    }
    if (uiAttrId == ATTR_NAME_TAG) {
      if (name.p) {
        f_free(&name.p);
      }
      if ((rc = attr.p->getUnicode(this, &name.p)) != TK_OK) {
        return rc;
      }
    } else if (uiAttrId == ATTR_DICT_NUMBER_TAG) {
      TKUINT64 ui64Num = 0;
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      if (!ui64Num || ui64Num > AMB_MAX_DICT_NUM) {
        return DB_ERR_ILLEGAL_PREFIX_NUMBER;
      }
      *puiNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
    }
    bMore = nextAttr(this, attr, &rc);
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (!bHaveNum) {
    return DB_ERR_PREFIX_NUMBER_MISSING;
  }
  if (!name.p || !*name.p) {
    return DB_ERR_PREFIX_NAME_MISSING;
  }
  // The copy is made last, so a definition that is refused takes no pool memory for its name. The
  // buffer from getUnicode is freed by name on return.
  return pDict->poolName(name.p, ppuzName);
}

// Reads an encryption definition, settles its key size and runs the key operation for it. A
// definition that stores no key may commit the caller's read transaction and begin another, so a
// caller must not count on one unbroken read transaction across this call.
RCODE F_DocumentDb::getEncDefDef(F_Dict *pDict, TKUINT64 ui64DocId, TKUINT16 **ppuzName,
                                 TKUINT *puiNum, TKUINT *puiKeySize) {
  NodeRef root;
  NodeRef attr;
  Utf16Ref name;
  bool bHaveNum = false;
  bool bHaveKey = false;
  // Minus one marks "no algorithm seen", which the check after the walk turns into its own error.
  TKINT iAlg = -1;
  TKUINT uiKeySize = 0;
  char szWord[kWordSize];
  RCODE rc;
  *ppuzName = nullptr;
  *puiNum = 0;
  *puiKeySize = 0;
  if ((rc = readRoot(this, ui64DocId, ELM_ENCDEF_TAG, root)) != TK_OK) {
    return rc;
  }
  bool bMore = firstAttr(this, root.p, attr, &rc);
  while (bMore) {
    TKUINT uiAttrId = 0;
    TKUINT64 ui64Num = 0;
    if ((rc = attr.p->getNameId(this, &uiAttrId)) != TK_OK) {
      return rc;
    }
    switch (uiAttrId) {
    case ATTR_NAME_TAG:
      if (name.p) {
        f_free(&name.p);
      }
      if ((rc = attr.p->getUnicode(this, &name.p)) != TK_OK) {
        return rc;
      }
      break;
    case ATTR_DICT_NUMBER_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      if (!ui64Num || ui64Num > AMB_MAX_DICT_NUM) {
        return DB_ERR_ILLEGAL_ENCDEF_NUMBER;
      }
      *puiNum = static_cast<TKUINT>(ui64Num);
      bHaveNum = true;
      break;
    case ATTR_TYPE_TAG:
      if ((rc = readWord(this, attr.p, szWord)) != TK_OK) {
        return rc;
      }
      // Only the first letters are compared, so a longer word that begins with "aes" or "des3"
      // selects the same algorithm. The size does not come from this word but from the key size
      // attribute.
      if (f_strnicmp(szWord, "aes", 3) == 0) {
        iAlg = static_cast<TKINT>(AMBX_ENC_AES);
      } else if (f_strnicmp(szWord, "des3", 4) == 0) {
        iAlg = static_cast<TKINT>(AMBX_ENC_DES3);
      } else {
        return DB_ERR_BAD_ENCDEF_ALGORITHM;
      }
      break;
    case ATTR_KEY_SIZE_TAG:
      if ((rc = attr.p->getUINT64(this, &ui64Num)) != TK_OK) {
        return rc;
      }
      // Clamping before the cast keeps a huge value from being cut down to a legal size. 0xFFFF is
      // not a legal size for either algorithm, so a clamped value fails the check below.
      uiKeySize = ui64Num > 0xFFFF ? 0xFFFF : static_cast<TKUINT>(ui64Num);
      break;
    case ATTR_KEY_TAG: {
      TKUINT uiLen = 0;
      if ((rc = attr.p->getDataLength(this, &uiLen)) != TK_OK) {
        return rc;
      }
      // A key attribute that is present but empty is bad data, not the same as no key. Only a
      // missing attribute leads to the generation of one.
      if (!uiLen) {
        return TK_ERR_DATA_ERROR;
      }
      bHaveKey = true;
      break;
    }
    default:
      break;
    }
    bMore = nextAttr(this, attr, &rc);
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (!name.p || !*name.p) {
    return DB_ERR_ENCDEF_NAME_MISSING;
  }
  if (!bHaveNum) {
    return DB_ERR_ENCDEF_NUMBER_MISSING;
  }
  if (iAlg < 0) {
    return DB_ERR_ENCDEF_NO_ALGORITHM;
  }
  // Zero and a missing attribute look the same here and take the default: 168 for DES3, 256 for
  // AES. Given sizes must match the algorithm exactly, so 168 with AES is refused.
  if (uiKeySize) {
    const bool bSizeOk = iAlg == static_cast<TKINT>(AMBX_ENC_DES3)
                             ? uiKeySize == 168
                             : uiKeySize == 128 || uiKeySize == 192 || uiKeySize == 256;
    if (!bSizeOk) {
      return DB_ERR_BAD_ENCDEF_KEY_SIZE;
    }
  } else {
    uiKeySize = iAlg == static_cast<TKINT>(AMBX_ENC_DES3) ? 168 : 256;
  }

  // The key object. Without a stored key one is made in an update
  // transaction: a read transaction is committed first and begun again at
  // the end, whatever happened.
  F_Cryptor *pCcs = f_new F_Cryptor;
  if (!pCcs) {
    return TK_ERR_MEM;
  }
  // The result is not tested at once. The transaction steps below run even after a failure, and
  // each later result is taken over only while rc is still TK_OK, so the first error is the one
  // returned.
  rc = pCcs->init(false, static_cast<TKUINT>(iAlg));
  if (!bHaveKey) {
    const bool bHadRead = m_eTransType == AMBX_READ_TRANS;
    bool bBegun = false;
    if (bHadRead) {
      (void)commitOwnTrans();
    }
    // True after the read transaction was committed, or when none was open at all. If the caller
    // already has an update transaction, the key is made inside it and bBegun stays false, so its
    // commit or abort is left to the caller.
    if (m_eTransType == AMBX_NO_TRANS) {
      RCODE rcBegin = beginOwnTrans(AMBX_UPDATE_TRANS);
      if (rc == TK_OK) {
        rc = rcBegin;
      }
      bBegun = rcBegin == TK_OK;
    }
    if (rc == TK_OK) {
      rc = pCcs->generateEncryptionKey(uiKeySize);
    }
    if (bBegun) {
      if (rc == TK_OK) {
        rc = commitOwnTrans();
      } else {
        (void)abortOwnTrans();
      }
    }
    // Runs after failures as well, so a caller that came in with a read transaction gets one back
    // unless beginning it fails.
    if (bHadRead) {
      RCODE rcBegin = beginOwnTrans(AMBX_READ_TRANS);
      if (rc == TK_OK) {
        rc = rcBegin;
      }
    }
  }
  pCcs->Release();
  if (rc != TK_OK) {
    return rc;
  }
  *puiKeySize = uiKeySize;
  return pDict->poolName(name.p, ppuzName);
}

RCODE F_Dict::getDefinitionDoc(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNum,
                               F_DOMNode **ppNode) {
  (void)this;
  return pDb->getDictionaryDefNode(uiDictType, uiDictNum, ppNode);
}

// ---------------------------------------------------------------------------
// Updaters
// ---------------------------------------------------------------------------

RCODE F_Dict::updateDict(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT64 ui64DocId, TKUINT uiDictNum,
                         bool bOpening, bool bDeleting) {
  RCODE rc;
  const bool bUpdate = pDb->getTransType() == AMBX_UPDATE_TRANS;
  if (bUpdate && (rc = pDb->keysCommit(false)) != TK_OK) {
    return rc;
  }
  switch (uiDictType) {
  case ELM_ELEMENT_TAG:
    rc = updateElementDef(pDb, ui64DocId, uiDictNum, bOpening, bDeleting);
    break;
  case ELM_ATTRIBUTE_TAG:
    rc = updateAttributeDef(pDb, ui64DocId, uiDictNum, bOpening, bDeleting);
    break;
  case ELM_INDEX_TAG:
    rc = updateIndexDef(pDb, ui64DocId, uiDictNum, bOpening, bDeleting);
    break;
  case ELM_COLLECTION_TAG:
    rc = updateCollectionDef(pDb, ui64DocId, uiDictNum, bOpening, bDeleting);
    break;
  case ELM_PREFIX_TAG:
    rc = updatePrefixDef(pDb, ui64DocId, uiDictNum, bOpening, bDeleting);
    break;
  case ELM_ENCDEF_TAG:
    // A database without its key (every database of this system) skips
    // them.
    if (m_bInLimitedMode || pDb->m_pDatabase->m_bInLimitedMode) {
      return TK_OK;
    }
    rc = updateEncDef(pDb, ui64DocId, uiDictNum, bOpening, bDeleting);
    break;
  default:
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  return bUpdate ? pDb->keysCommit(false) : TK_OK;
}

// Shared by elements and attributes; kind selects the tables. The definition is read and checked
// first, then the name table entry is replaced, and the flags are stored last. Deleting needs no
// document, only the number, and ui64DocId is not used for it.
RCODE F_Dict::updateItemDef(const ItemKind &kind, F_DocumentDb *pDb, TKUINT64 ui64DocId,
                            TKUINT uiDictNum, bool bOpening, bool bDeleting) {
  const TKUINT uiKind = kind.bAttr ? ELM_ATTRIBUTE_TAG : ELM_ELEMENT_TAG;
  RCODE rc;
  if (bDeleting) {
    m_pNameTable->removeTag(uiKind, uiDictNum);
    clearItem(kind, uiDictNum);
    return TK_OK;
  }
  F_AttrElmInfo info;
  Utf16Ref name;
  Utf16Ref ns;
  if ((rc = pDb->getElmAttrInfo(uiKind, ui64DocId, &info, bOpening, false)) != TK_OK ||
      (rc = info.nameNode->getUnicode(pDb, &name.p)) != TK_OK ||
      (info.nsNode && (rc = info.nsNode->getUnicode(pDb, &ns.p)) != TK_OK)) {
    return rc;
  }
  // An attribute cannot be named by a single slash; longer names that begin with one pass this
  // test.
  if (kind.bAttr && name.p && name.p[0] == '/' && !name.p[1]) {
    return DB_ERR_ILLEGAL_NAME;
  }
  // A caller that does not know the number passes 0, as dictReadDefs does, and the one in the
  // document is used.
  if (!uiDictNum) {
    uiDictNum = info.dictNum;
  }
  if (!bOpening) {
    // A defined number keeps its data type: stored values depend on it.
    // The extended range is checked the same way (its entry may be held by
    // the name table or by the extended cache).
    TKUINT uiOldType = 0;
    if (definedDataType(kind, uiDictNum, &uiOldType) && uiOldType != info.dataType) {
      return DB_ERR_DATA_TYPE_CHANGE_REFUSED;
    }
    // The old entry goes first, because the definition may come with a new name for the same
    // number. At opening there is no earlier entry to replace.
    m_pNameTable->removeTag(uiKind, uiDictNum);
  }
  if ((rc = m_pNameTable->addTag(uiKind, name.p, nullptr, uiDictNum, info.dataType,
                                 ns.p && *ns.p ? ns.p : nullptr, !bOpening, true)) != TK_OK) {
    return rc;
  }
  // Type, state and flags are packed into one word, so their constants must not share bits.
  const TKUINT uiItemFlags = info.dataType | info.state | info.itemFlags;
  // Numbers up to AMB_MAX_DENSE_NUM go to the table; those above it go to the extended store, so
  // the table need not stretch to them.
  if (uiDictNum > AMB_MAX_DENSE_NUM) {
    return setExtItem(kind, uiDictNum, uiItemFlags);
  }
  return setItem(kind, uiDictNum, uiItemFlags);
}

RCODE F_Dict::updateElementDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiElementNum,
                               bool bOpening, bool bDeleting) {
  return updateItemDef(elements(), pDb, ui64DocId, uiElementNum, bOpening, bDeleting);
}

RCODE F_Dict::updateAttributeDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiAttributeNum,
                                 bool bOpening, bool bDeleting) {
  return updateItemDef(attributes(), pDb, ui64DocId, uiAttributeNum, bOpening, bDeleting);
}

// Handles three cases: deletion, a change of a known collection and the creation of a new one.
// Whether the collection is known decides if its storage is kept or created, so the lookup has to
// come first.
RCODE F_Dict::updateCollectionDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiCollectionNum,
                                  bool bOpening, bool bDeleting) {
  RCODE rc;
  F_COLLECTION *pOld = nullptr;
  if (!bOpening && uiCollectionNum) {
    rc = getCollection(uiCollectionNum, &pOld, false);
    // An unknown number is no error. It means a new collection, or, when deleting, that there is
    // no storage to remove.
    if (rc == DB_ERR_BAD_COLLECTION) {
      pOld = nullptr;
    } else if (rc != TK_OK) {
      return rc;
    }
  }
  if (bDeleting) {
    if (pOld &&
        (rc = pDb->m_pDatabase->lFileDelete(pDb, pOld, &pOld->lfInfo, false, true)) != TK_OK) {
      return rc;
    }
    pDb->removeCollectionNodes(uiCollectionNum, pDb->getTransID());
    m_pNameTable->removeTag(ELM_COLLECTION_TAG, uiCollectionNum);
    clearPtrItem(reinterpret_cast<void **>(m_ppCollectionTbl), m_uiLowestCollectionNum,
                 m_uiHighestCollectionNum, uiCollectionNum);
    return TK_OK;
  }
  // Everything taken from the pool after this mark is given back at Exit on failure, so a refused
  // definition leaves no memory behind in the dictionary.
  void *pvMark = m_dictPool.poolMark();
  F_COLLECTION *pCollection = nullptr;
  Utf16Ref name;
  TKUINT uiDocNum = 0;
  TKUINT uiEncId = 0;
  if ((rc = allocCollection(&pCollection)) != TK_OK ||
      (rc = pDb->getCollectionDef(ui64DocId, &name.p, &uiDocNum, &uiEncId)) != TK_OK) {
    goto Exit;
  }
  if (!uiCollectionNum) {
    uiCollectionNum = uiDocNum;
  }
  if (!bOpening) {
    // A known collection keeps its storage: the new entry starts as a copy of the old one, and
    // only the name is registered again. Storage is created only when there was no entry.
    if (pOld) {
      *pCollection = *pOld;
    } else if ((rc = pDb->m_pDatabase->lFileCreate(pDb, &pCollection->lfInfo, pCollection,
                                                   uiCollectionNum, AMB_LF_COLLECTION, false, true,
                                                   uiEncId)) != TK_OK) {
      goto Exit;
    }
    m_pNameTable->removeTag(ELM_COLLECTION_TAG, uiCollectionNum);
  }
  pCollection->lfInfo.uiLfNum = uiCollectionNum;
  pCollection->lfInfo.eLfType = AMB_LF_COLLECTION;
  // Only opening takes the encryption number from the document here. A new collection passed it to
  // lFileCreate, and a changed one keeps what was copied from the old entry.
  if (bOpening) {
    pCollection->lfInfo.uiEncDefId = uiEncId;
  }
  rc = m_pNameTable->addTag(ELM_COLLECTION_TAG, name.p, nullptr, uiCollectionNum, 0, nullptr, false,
                            !bOpening);
  // A tag that is already there is accepted, and the entry is still put into the table. The prefix
  // updater has no such exception.
  if (rc == TK_ERR_EXISTS) {
    rc = TK_OK;
  }
  if (rc != TK_OK || (rc = setCollectionItem(pCollection)) != TK_OK) {
    goto Exit;
  }
Exit:
  if (rc != TK_OK) {
    m_dictPool.poolReset(pvMark, false);
  }
  return rc;
}

// Builds a fresh entry for both a new and a changed prefix; the old name tag is dropped before the
// new one is added. The name returned by getPrefixDef already lies in this pool, so entry and name
// share one lifetime.
RCODE F_Dict::updatePrefixDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiPrefixNum,
                              bool bOpening, bool bDeleting) {
  RCODE rc;
  if (bDeleting) {
    m_pNameTable->removeTag(ELM_PREFIX_TAG, uiPrefixNum);
    clearPtrItem(reinterpret_cast<void **>(m_ppPrefixTbl), m_uiLowestPrefixNum,
                 m_uiHighestPrefixNum, uiPrefixNum);
    return TK_OK;
  }
  void *pvMark = m_dictPool.poolMark();
  F_PREFIX *pPrefix = nullptr;
  TKUINT16 *puzName = nullptr;
  TKUINT uiDocNum = 0;
  if ((rc = m_dictPool.poolCalloc(sizeof(F_PREFIX), reinterpret_cast<void **>(&pPrefix))) !=
          TK_OK ||
      (rc = pDb->getPrefixDef(this, ui64DocId, &puzName, &uiDocNum)) != TK_OK) {
    goto Exit;
  }
  if (!uiPrefixNum) {
    uiPrefixNum = uiDocNum;
  }
  pPrefix->uiPrefixNum = uiPrefixNum;
  pPrefix->puzPrefixName = puzName;
  if (!bOpening) {
    m_pNameTable->removeTag(ELM_PREFIX_TAG, uiPrefixNum);
  }
  if ((rc = m_pNameTable->addTag(ELM_PREFIX_TAG, puzName, nullptr, uiPrefixNum, 0, nullptr, false,
                                 !bOpening)) != TK_OK ||
      (rc = setPrefixItem(pPrefix)) != TK_OK) {
    goto Exit;
  }
Exit:
  // Resetting to the mark gives back both the entry and its name, as both were taken after it.
  if (rc != TK_OK) {
    m_dictPool.poolReset(pvMark, false);
  }
  return rc;
}

RCODE F_Dict::updateEncDef(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT uiEncDefNum, bool bOpening,
                           bool bDeleting) {
  RCODE rc;
  if (bDeleting) {
    m_pNameTable->removeTag(ELM_ENCDEF_TAG, uiEncDefNum);
    clearPtrItem(reinterpret_cast<void **>(m_ppEncDefTbl), m_uiLowestEncDefNum,
                 m_uiHighestEncDefNum, uiEncDefNum);
    return TK_OK;
  }
  F_ENCDEF *pExisting = nullptr;
  // A definition that is already loaded stays as it is, so a later change to its document has no
  // effect on the dictionary through this call.
  if (!bOpening && uiEncDefNum && getEncDef(uiEncDefNum, &pExisting) == TK_OK) {
    return TK_OK;
  }
  void *pvMark = m_dictPool.poolMark();
  F_ENCDEF *pEncDef = nullptr;
  TKUINT16 *puzName = nullptr;
  TKUINT uiDocNum = 0;
  TKUINT uiKeySize = 0;
  if ((rc = m_dictPool.poolCalloc(sizeof(F_ENCDEF), reinterpret_cast<void **>(&pEncDef))) !=
          TK_OK ||
      (rc = pDb->getEncDefDef(this, ui64DocId, &puzName, &uiDocNum, &uiKeySize)) != TK_OK) {
    goto Exit;
  }
  // Not reached in this system: reading a definition needs a key object,
  // and every key operation fails.
  rc = DB_ERR_ENCRYPTION_UNAVAILABLE;
Exit:
  m_dictPool.poolReset(pvMark, false);
  return rc;
}

// ---------------------------------------------------------------------------
// Reading every definition of a kind
// ---------------------------------------------------------------------------

namespace {

// A data vector from the system, released at the end of its scope.
} // namespace

// Loads the definitions of one kind in two passes. The first walks the number index and collects
// numbers and documents, since the table size is known only at the end; the second allocates the
// table and applies each document through updateDict.
RCODE F_DocumentDb::dictReadDefs(TKUINT uiDictType) {
  VectorRef search;
  VectorRef found;
  RCODE rc;
  if ((rc = createIFDataVector(&search.p)) != TK_OK ||
      (rc = createIFDataVector(&found.p)) != TK_OK ||
      (rc = search.p->setUINT(0, uiDictType)) != TK_OK) {
    return rc;
  }
  // The numbers and documents of the kind in number order; the lowest and
  // highest size the table.
  struct Def {
    TKUINT uiNum;
    TKUINT64 ui64DocId;
  };
  Def *pDefs = nullptr;
  TKUINT uiCount = 0;
  TKUINT uiCap = 0;
  TKUINT uiLowest = 0;
  TKUINT uiHighest = 0;
  TKUINT uiFlags = SEARCH_INCLUSIVE;
  TKUINT uiPrevNum = 0;
  TKUINT64 ui64PrevDocId = 0;
  for (;;) {
    rc = retrieveKey(AMBX_DICT_NUMBER_INDEX, search.p, uiFlags, found.p);
    // These codes mean that the index holds no further key. That is the normal end of the walk, so
    // rc is cleared.
    if (rc == TK_ERR_EOF || rc == TK_ERR_NOT_FOUND || rc == TK_ERR_BOF) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    TKUINT uiKind = 0;
    TKUINT uiNum = 0;
    // Keys are ordered by kind first, so the first key of another kind ends the walk. rc is still
    // TK_OK here.
    if (found.p->getUINT(0, &uiKind) != TK_OK || uiKind != uiDictType) {
      break;
    }
    // A key of this kind without a readable number means a damaged index, and the load is given
    // up.
    if ((rc = found.p->getUINT(1, &uiNum)) != TK_OK) {
      rc = TK_ERR_BTREE_ERROR;
      goto Exit;
    }
    {
      // Each search starts after the key found before, read back from its
      // components: a stored key that does not read back as itself is found
      // again and again. The keys come in number order and a number's
      // documents in id order, so each must come after the one before.
      const TKUINT64 ui64DocId = found.p->getDocumentID();
      // After number 5 with document 10, a key with 5 and 12 goes on, while 5 and 10 again, or any
      // key with number 4, stops the walk. The first search has no predecessor and is exempt.
      // Without this test such an index would keep the loop running forever.
      if (uiFlags != SEARCH_INCLUSIVE &&
          (uiNum < uiPrevNum || (uiNum == uiPrevNum && ui64DocId <= ui64PrevDocId))) {
        rc = m_pDatabase->logWalkStopped(TK_ERR_BTREE_ERROR, "the read of the definitions",
                                         AMBX_DICT_NUMBER_INDEX, ui64DocId, true);
        goto Exit;
      }
      uiPrevNum = uiNum;
      ui64PrevDocId = ui64DocId;
    }
    // Zero marks "not set yet". As the keys rise, the first number is the lowest and the latest is
    // always the highest so far.
    if (!uiLowest) {
      uiLowest = uiNum;
    }
    uiHighest = uiNum;
    // Elements and attributes with extended numbers are not collected, so their documents are not
    // read at open. They still count towards uiHighest, which reveals below that some were left
    // out.
    const bool bExtended = (uiDictType == ELM_ELEMENT_TAG || uiDictType == ELM_ATTRIBUTE_TAG) &&
                           uiNum > AMB_MAX_DENSE_NUM;
    if (!bExtended) {
      if (uiCount == uiCap) {
        // The room starts at 64 entries and doubles when full, so 65 definitions lead to 128.
        const TKUINT uiNewCap = uiCap ? uiCap * 2 : 64;
        if ((rc = f_realloc(uiNewCap * sizeof(Def), &pDefs)) != TK_OK) {
          goto Exit;
        }
        uiCap = uiNewCap;
      }
      pDefs[uiCount++] = {uiNum, found.p->getDocumentID()};
    }
    // The next key after this one, its id tail included.
    IF_DataVector *pSwap = search.p;
    // Swapping the two vectors makes the key just found the next starting point without a copy,
    // and the old search key becomes the buffer for the next result.
    search.p = found.p;
    found.p = pSwap;
    uiFlags = SEARCH_EXCLUSIVE | SEARCH_MATCH_IDS;
  }
  // No definition of this kind was found, so no table is allocated.
  if (!uiHighest) {
    goto Exit;
  }
  switch (uiDictType) {
  case ELM_ELEMENT_TAG:
    rc = m_pDict->allocElementTable(uiLowest, uiHighest);
    break;
  case ELM_ATTRIBUTE_TAG:
    rc = m_pDict->allocAttributeTable(uiLowest, uiHighest);
    break;
  case ELM_PREFIX_TAG:
    rc = m_pDict->allocPrefixTable(uiLowest, uiHighest);
    break;
  case ELM_ENCDEF_TAG:
    rc = m_pDict->allocEncDefTable(uiLowest, uiHighest);
    break;
  case ELM_INDEX_TAG:
    rc = m_pDict->allocIndexTable(uiLowest, uiHighest);
    break;
  default:
    rc = m_pDict->allocCollectionTable(uiLowest, uiHighest);
    break;
  }
  if (rc != TK_OK) {
    goto Exit;
  }
  // The highest number alone shows that definitions were skipped. The name table is told, so that
  // it does not count as complete for this kind.
  if (uiHighest > AMB_MAX_DENSE_NUM) {
    if (uiDictType == ELM_ELEMENT_TAG) {
      m_pDict->getNameTable()->setNotAllElementsLoaded();
    } else if (uiDictType == ELM_ATTRIBUTE_TAG) {
      m_pDict->getNameTable()->setNotAllAttributesLoaded();
    }
  }
  for (TKUINT ui = 0; ui < uiCount; ui++) {
    // Number 0 makes the updater take the number from the document. The first failure ends the
    // load.
    if ((rc = m_pDict->updateDict(this, uiDictType, pDefs[ui].ui64DocId, 0, true, false)) !=
        TK_OK) {
      goto Exit;
    }
  }
Exit:
  if (pDefs) {
    f_free(&pDefs);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The next-number record
// ---------------------------------------------------------------------------

namespace {

// One row for each kind of definition that gets its numbers from a counter, tying the kind to its
// counter attribute, its limit and its error codes.
struct NumKind {
  TKUINT uiType;
  TKUINT uiCounterAttr;
  // The highest number that can be given out. The counter itself may stand one above it, which
  // means that the kind is used up.
  TKUINT uiMax;
  // Returned by allocNextDictNum when no number is left.
  RCODE rcExhausted;
  // Returned by setNextDictNum when a given number is above the limit.
  RCODE rcBad;
};

// createNextDictNums makes one counter per row, and the other two methods look their row up by
// kind. A kind without a row has no counter, and both treat it as a success without doing anything
// to the record.
const NumKind kNumKinds[] = {
    {ELM_ELEMENT_TAG, ATTR_NEXT_ELEMENT_NUM_TAG, AMB_MAX_ELEMENT_NUM,
     DB_ERR_NO_MORE_ELEMENT_NUMBERS, DB_ERR_BAD_ELEMENT_NUMBER},
    {ELM_ATTRIBUTE_TAG, ATTR_NEXT_ATTRIBUTE_NUM_TAG, AMB_MAX_ATTRIBUTE_NUM,
     DB_ERR_NO_MORE_ATTRIBUTE_NUMBERS, DB_ERR_BAD_ATTRIBUTE_NUMBER},
    {ELM_INDEX_TAG, ATTR_NEXT_INDEX_NUM_TAG, AMB_MAX_DICT_NUM, DB_ERR_NO_MORE_INDEX_NUMBERS,
     DB_ERR_BAD_INDEX},
    {ELM_COLLECTION_TAG, ATTR_NEXT_COLLECTION_NUM_TAG, AMB_MAX_DICT_NUM,
     DB_ERR_NO_MORE_COLLECTION_NUMBERS, DB_ERR_BAD_COLLECTION},
    {ELM_PREFIX_TAG, ATTR_NEXT_PREFIX_NUM_TAG, AMB_MAX_DICT_NUM, DB_ERR_NO_MORE_PREFIX_NUMBERS,
     DB_ERR_BAD_PREFIX},
    {ELM_ENCDEF_TAG, ATTR_NEXT_ENCDEF_NUM_TAG, AMB_MAX_DICT_NUM, DB_ERR_NO_MORE_ENCDEF_NUMBERS,
     DB_ERR_BAD_ENCDEF_NUMBER},
};

const NumKind *numKind(TKUINT uiType) {
  for (const NumKind &kind : kNumKinds) {
    if (kind.uiType == uiType) {
      return &kind;
    }
  }
  return nullptr;
}

// Node 1 of the dictionary collection: false with rc 0 when it does not
// exist.
bool readNumsRoot(F_DocumentDb *pDb, NodeRef &root, RCODE *pRc) {
  F_DOMNode *pRoot = nullptr;
  RCODE rc = pDb->getNode(AMBX_DICT_COLLECTION, 1, &pRoot);
  // A missing record is reported as false with TK_OK, so callers return success without a number
  // or a change.
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    *pRc = TK_OK;
    return false;
  }
  if (rc != TK_OK) {
    *pRc = rc;
    return false;
  }
  root.p = pRoot;
  *pRc = pRoot->getNodeType() == ELEMENT_NODE ? TK_OK : TK_ERR_DATA_ERROR;
  return *pRc == TK_OK;
}

// Writes a protected counter.
RCODE writeCounter(F_DocumentDb *pDb, F_DOMNode *pRoot, TKUINT uiAttr, TKUINT64 ui64Value) {
  NodeRef attr;
  RCODE rc;
  if ((rc = pRoot->getAttribute(pDb, uiAttr, &attr.p)) == TK_OK) {
    // The counter is stored read-only, so the protection has to come off before the value can be
    // set. It is put back after the write.
    if ((rc = attr.f()->removeModeFlags(pDb, NODE_READ_ONLY | NODE_CANNOT_DELETE)) != TK_OK) {
      return rc;
    }
  } else if (rc != DB_ERR_DOM_NOT_FOUND ||
             (rc = pRoot->createAttribute(pDb, uiAttr, &attr.p)) != TK_OK) {
    return rc;
  }
  if ((rc = attr.p->setUINT64(pDb, ui64Value, 0)) != TK_OK) {
    return rc;
  }
  return attr.f()->addModeFlags(pDb, NODE_READ_ONLY | NODE_CANNOT_DELETE);
}

} // namespace

// Creates the record that holds the counters. It must be the first node of the dictionary
// collection, because readNumsRoot looks it up under the fixed id 1.
RCODE F_Dict::createNextDictNums(F_DocumentDb *pDb) {
  F_DOMNode *pRoot = nullptr;
  TKUINT64 ui64NodeId = 0;
  RCODE rc = pDb->createRootNode(AMBX_DICT_COLLECTION, ELM_NEXT_DICT_NUMS_TAG, ELEMENT_NODE, &pRoot,
                                 &ui64NodeId);
  if (rc != TK_OK) {
    return rc;
  }
  NodeRef root;
  root.p = pRoot;
  if ((rc = pRoot->addModeFlags(pDb, NODE_READ_ONLY | NODE_CANNOT_DELETE)) != TK_OK) {
    return rc;
  }
  // Any id other than 1 means that the collection already held nodes, and the record could not be
  // found again.
  if (pRoot->getNodeType() != ELEMENT_NODE || ui64NodeId != 1) {
    return TK_ERR_DATA_ERROR;
  }
  for (const NumKind &kind : kNumKinds) {
    // Each counter holds the next free number, and 0 is not a legal number, so counting starts at
    // 1.
    if ((rc = writeCounter(pDb, pRoot, kind.uiCounterAttr, 1)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Hands out the counter's value and stores the one after it: a counter at 5 gives 5 and becomes 6.
// Without the record the call returns TK_OK and leaves *puiDictNum untouched, so callers should
// set it beforehand. A kind without a counter gives 0.
RCODE F_Dict::allocNextDictNum(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT *puiDictNum) {
  NodeRef root;
  RCODE rc;
  if (!readNumsRoot(pDb, root, &rc)) {
    return rc;
  }
  const NumKind *pKind = numKind(uiDictType);
  if (!pKind) {
    *puiDictNum = 0;
    return TK_OK;
  }
  TKUINT64 ui64Counter = 0;
  if ((rc = root.p->getAttributeValueUINT64(pDb, pKind->uiCounterAttr, &ui64Counter)) != TK_OK) {
    return rc;
  }
  // A counter never holds 0 in a sound record, so 0 is reported as bad data rather than handed
  // out.
  if (!ui64Counter) {
    return TK_ERR_DATA_ERROR;
  }
  // The limit itself can still be given out. Doing so moves the counter to uiMax + 1, and the next
  // call ends here.
  if (ui64Counter > pKind->uiMax) {
    *puiDictNum = 0;
    return pKind->rcExhausted;
  }
  *puiDictNum = static_cast<TKUINT>(ui64Counter);
  return writeCounter(pDb, root.f(), pKind->uiCounterAttr, ui64Counter + 1);
}

// Keeps the counter ahead of a number that was chosen elsewhere, so allocNextDictNum does not give
// it out again. With the counter at 5, number 7 moves it to 8, while number 3 leaves it alone.
RCODE F_Dict::setNextDictNum(F_DocumentDb *pDb, TKUINT uiDictType, TKUINT uiDictNum) {
  NodeRef root;
  RCODE rc;
  if (!readNumsRoot(pDb, root, &rc)) {
    return rc;
  }
  const NumKind *pKind = numKind(uiDictType);
  if (!pKind) {
    return TK_OK;
  }
  if (uiDictNum > pKind->uiMax) {
    return pKind->rcBad;
  }
  TKUINT64 ui64Counter = 0;
  if ((rc = root.p->getAttributeValueUINT64(pDb, pKind->uiCounterAttr, &ui64Counter)) != TK_OK) {
    return rc;
  }
  if (!ui64Counter) {
    return TK_ERR_DATA_ERROR;
  }
  // Equality counts as well: a number equal to the counter is the next one to be given out, so the
  // counter has to move past it. The sum is formed in 64 bits, so adding one cannot wrap.
  if (uiDictNum >= ui64Counter) {
    return writeCounter(pDb, root.f(), pKind->uiCounterAttr, static_cast<TKUINT64>(uiDictNum) + 1);
  }
  return TK_OK;
}
