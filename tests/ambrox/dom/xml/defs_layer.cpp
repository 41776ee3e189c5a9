// The definitions the XML tests need before definition documents exist:
// element, attribute and prefix definitions kept in the update
// transaction's private dictionary version (name table and item tables),
// so they live until the database is closed. The tests run each import in
// an update transaction of their own.
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nametable.h"
#include "ambrox/storage/database.h"
#include "ambrox/upper_impl.h"

#include <map>
#include <string>

namespace {

// Copies the input into UTF-16 units, stopping at the zero terminator. A null pointer gives the
// same empty string as an empty name, so code after this call cannot tell the two apart.
std::u16string wide(bool bUnicode, const void *pv) {
  std::u16string s;
  if (!pv) {
    return s;
  }
  if (bUnicode) {
    for (const TKUINT16 *puz = static_cast<const TKUINT16 *>(pv); *puz; puz++) {
      s.push_back(static_cast<char16_t>(*puz));
    }
  } else {
    for (const char *psz = static_cast<const char *>(pv); *psz; psz++) {
      // Going through unsigned char keeps high bytes from being sign-extended where char is
      // signed: 0xE9 becomes 0x00E9, not 0xFFE9. Bytes are widened one by one, not decoded, so the
      // pair 0xC3 0xA9 gives two units.
      s.push_back(static_cast<char16_t>(static_cast<unsigned char>(*psz)));
    }
  }
  return s;
}

// The result points into s, so s must outlive its use; callers therefore keep the wide strings in
// named locals. Empty turns into null, which makes an empty namespace and an absent one reach the
// name table alike.
const TKUINT16 *u16(const std::u16string &s) {
  return s.empty() ? nullptr : reinterpret_cast<const TKUINT16 *>(s.c_str());
}

class DefsLayer : public F_UpperLayers {
public:
  RCODE getElementNameId(F_Db *pDb, bool bUnicode, const void *pvNamespace, const void *pvName,
                         TKUINT *puiNameId) override {
    return lookup(pDb, ELM_ELEMENT_TAG, bUnicode, pvNamespace, pvName, puiNameId);
  }
  RCODE getAttributeNameId(F_Db *pDb, bool bUnicode, const void *pvNamespace, const void *pvName,
                           TKUINT *puiNameId) override {
    return lookup(pDb, ELM_ATTRIBUTE_TAG, bUnicode, pvNamespace, pvName, puiNameId);
  }
  RCODE getPrefixId(F_Db *pDb, bool bUnicode, const void *pvPrefix, TKUINT *puiPrefixNum) override {
    return lookup(pDb, ELM_PREFIX_TAG, bUnicode, nullptr, pvPrefix, puiPrefixNum);
  }
  RCODE createElemOrAttrDef(F_Db *pDb, bool bElement, bool bUnicode, const void *pvName,
                            const void *pvNamespace, TKUINT uiDataType, bool bUniqueChildElms,
                            TKUINT *puiNameId, F_DOMNode **ppDocumentNode) override {
    (void)ppDocumentNode;
    F_Dict *pDict = nullptr;
    RCODE rc;
    // Tested before the clone and the counter, so a refused call changes nothing and uses up no
    // number.
    if (pDb->getTransType() != AMBX_UPDATE_TRANS) {
      return DB_ERR_NO_TRANS_ACTIVE;
    }
    // The clone has to come first, so that getDictionary yields the version this transaction may
    // edit.
    if ((rc = pDb->dictClone()) != TK_OK || (rc = pDb->getDictionary(&pDict)) != TK_OK) {
      return rc;
    }
    const std::u16string name = wide(bUnicode, pvName);
    const std::u16string ns = wide(bUnicode, pvNamespace);
    // A missing map entry starts at 0, so the first number is 1. Elements and attributes share
    // this counter: an element given 1 is followed by an attribute given 2. A later failure does
    // not give the number back, which leaves a gap.
    const TKUINT uiNum = ++m_next[pDb->m_pDatabase];
    TKUINT uiFlags = uiDataType | ITEM_STATE_ACTIVE;
    if (bUniqueChildElms) {
      uiFlags |= ITEM_FLAG_UNIQUE_CHILDREN;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "xmlns:a" gets the flag, plain "xmlns" does not.
    if (!bElement && name.rfind(u"xmlns:", 0) == 0) {
      uiFlags |= ITEM_FLAG_NS_DECL;
    }
    // The item table takes the type combined with the flags, while the name table takes the bare
    // data type. Both use uiNum, which ties the name to its item.
    if ((rc = bElement ? pDict->setElementItem(uiNum, uiFlags)
                       : pDict->setAttributeItem(uiNum, uiFlags)) != TK_OK ||
        (rc = pDict->getNameTable()->addTag(bElement ? ELM_ELEMENT_TAG : ELM_ATTRIBUTE_TAG,
                                            u16(name), nullptr, uiNum, uiDataType, u16(ns),
                                            true)) != TK_OK) {
      return rc;
    }
    *puiNameId = uiNum;
    return linkAtCommit(pDict);
  }
  RCODE createPrefixDef(F_Db *pDb, bool bUnicode, const void *pvPrefixName,
                        TKUINT *puiPrefixNum) override {
    F_Dict *pDict = nullptr;
    F_PREFIX *pPrefix = nullptr;
    RCODE rc;
    if (pDb->getTransType() != AMBX_UPDATE_TRANS) {
      return DB_ERR_NO_TRANS_ACTIVE;
    }
    if ((rc = pDb->dictClone()) != TK_OK || (rc = pDb->getDictionary(&pDict)) != TK_OK) {
      return rc;
    }
    const std::u16string name = wide(bUnicode, pvPrefixName);
    // Prefixes count separately from elements and attributes, so the first prefix is 1 whatever
    // m_next has reached.
    const TKUINT uiNum = ++m_nextPrefix[pDb->m_pDatabase];
    // The record and its name come from the dictionary's pool because the dictionary keeps them
    // after this call, when the local string is gone.
    if ((rc = pDict->getPool()->poolCalloc(sizeof(F_PREFIX), &pPrefix)) != TK_OK ||
        (rc = pDict->poolName(u16(name), &pPrefix->puzPrefixName)) != TK_OK) {
      return rc;
    }
    // Must be set before setPrefixItem, which receives the number only through the record.
    pPrefix->uiPrefixNum = uiNum;
    if ((rc = pDict->setPrefixItem(pPrefix)) != TK_OK ||
        (rc = pDict->getNameTable()->addTag(ELM_PREFIX_TAG, u16(name), nullptr, uiNum, 0, nullptr,
                                            true)) != TK_OK) {
      return rc;
    }
    *puiPrefixNum = uiNum;
    return linkAtCommit(pDict);
  }

private:
  // A transaction that changed no block commits nothing: the collection
  // record is written again so that the new version is linked.
  static RCODE linkAtCommit(F_Dict *pDict) {
    F_COLLECTION *pColl = nullptr;
    RCODE rc = pDict->getCollection(AMBX_DATA_COLLECTION, &pColl);
    if (rc == TK_OK) {
      pColl->bNeedToUpdateNodes = true;
    }
    return rc;
  }
  RCODE lookup(F_Db *pDb, TKUINT uiType, bool bUnicode, const void *pvNamespace, const void *pvName,
               TKUINT *puiNum) {
    F_NameTable *pTable = nullptr;
    RCODE rc = pDb->getNameTable(&pTable);
    if (rc != TK_OK) {
      return rc;
    }
    const std::u16string name = wide(bUnicode, pvName);
    const std::u16string ns = wide(bUnicode, pvNamespace);
    rc = pTable->getFromTagTypeAndName(pDb, uiType, u16(name), nullptr, true, u16(ns), puiNum,
                                       nullptr);
    // Releases the reference from getNameTable whether or not the name was found; rc already holds
    // the lookup's result.
    pTable->Release();
    return rc;
  }

  // Numbers per database (a new database starts again at 1).
  std::map<const void *, TKUINT> m_next;
  std::map<const void *, TKUINT> m_nextPrefix;
};

} // namespace

// One instance serves every call, so the number counters carry on between calls. It is static, so
// callers must not delete it.
IF_UpperLayers *ambGetUpperLayers() {
  static DefsLayer s_layer;
  return &s_layer;
}
