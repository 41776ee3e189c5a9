/*
 * Writes index definitions from a compact description, either as a DOM document in the dictionary
 * collection or as XML text, and reads back the tree entries and definition attributes that
 * result. Both writers walk the components depth first and leave out unset optional fields, so a
 * missing attribute stays distinct from an empty one. IxDb supplies the database: create must
 * succeed before elements or attributes are defined, and reopen uses the system that create
 * allocated.
 */
#include "support/ixdef_writer.h"

#include <cstring>

#include "ambrox/db/db.h"
#include "ambrox/query/datavector.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"

namespace ixdef_test {

namespace {

// Reserved names of index definitions.
constexpr TKUINT kElmComp = 0xFFFFFE04;
constexpr TKUINT kAttrComp = 0xFFFFFE05;
constexpr TKUINT kCollNum = 0xFFFFFE01;
constexpr TKUINT kCollName = 0xFFFFFE02;
constexpr TKUINT kLanguage = 0xFFFFFE07;
constexpr TKUINT kOptions = 0xFFFFFE08;
constexpr TKUINT kIndexOn = 0xFFFFFE09;
constexpr TKUINT kRequired = 0xFFFFFE0A;
constexpr TKUINT kLimit = 0xFFFFFE0B;
constexpr TKUINT kRules = 0xFFFFFE0C;
constexpr TKUINT kKey = 0xFFFFFE0D;
constexpr TKUINT kData = 0xFFFFFE0E;
constexpr TKUINT kLastDoc = 0xFFFFFE0F;

// An unset value counts as success without a DOM call, which lets callers chain all attributes in
// one condition. A set but empty string is still written.
RCODE setText(F_Db *pDb, IF_DOMNode *pNode, TKUINT uiAttr, const std::optional<std::string> &v) {
  if (!v) {
    return TK_OK;
  }
  return pNode->setAttributeValueUTF8(pDb, uiAttr, reinterpret_cast<const TKBYTE *>(v->c_str()),
                                      static_cast<TKUINT>(v->size()), 0);
}

// Tests whether the optional is set, not its number, so an explicit 0 is written as an attribute.
RCODE setNum(F_Db *pDb, IF_DOMNode *pNode, TKUINT uiAttr, const std::optional<TKUINT64> &v) {
  return v ? pNode->setAttributeValueUINT64(pDb, uiAttr, *v, 0) : TK_OK;
}

// Writes one component and, by recursion, its kids. Appending each as the last child keeps the
// document order equal to the order in the description.
RCODE writeComp(F_Db *pDb, IF_DOMNode *pParent, const IxComp &c) {
  IF_DOMNode *pNode = nullptr;
  TKUINT64 ui64Id = 0;
  RCODE rc = pParent->createNode(pDb, ELEMENT_NODE, c.bAttr ? kAttrComp : kElmComp, AMBX_LAST_CHILD,
                                 &pNode, &ui64Id);
  if (rc != TK_OK) {
    return rc;
  }
  // The chain stops at the first failure and rc keeps its status; kids are written only once all
  // of the parent's attributes are in place.
  if ((rc = setText(pDb, pNode, ATTR_NAME_TAG, c.name)) == TK_OK &&
      (rc = setText(pDb, pNode, ATTR_TARGET_NAMESPACE_TAG, c.ns)) == TK_OK &&
      (rc = setNum(pDb, pNode, ATTR_DICT_NUMBER_TAG, c.dictNum)) == TK_OK &&
      (rc = setText(pDb, pNode, kIndexOn, c.indexOn)) == TK_OK &&
      (rc = setText(pDb, pNode, kRules, c.compareRules)) == TK_OK &&
      (rc = setText(pDb, pNode, kRequired, c.required)) == TK_OK &&
      (rc = setNum(pDb, pNode, kLimit, c.limitVal)) == TK_OK &&
      (rc = setNum(pDb, pNode, kKey, c.keyNum)) == TK_OK &&
      (rc = setNum(pDb, pNode, kData, c.dataNum)) == TK_OK) {
    for (const IxComp &k : c.kids) {
      if ((rc = writeComp(pDb, pNode, k)) != TK_OK) {
        break;
      }
    }
  }
  // Reached on success and failure alike once the node exists, so each level of the recursion
  // drops its own reference.
  pNode->Release();
  return rc;
}

// The leading space separates the attribute from what precedes it: name set to abc appends
// d:name="abc" after one space, and an unset value appends nothing.
void xmlAttr(std::string *pOut, const char *pszName, const std::optional<std::string> &v) {
  if (v) {
    *pOut += std::string(" d:") + pszName + "=\"" + *v + "\"";
  }
}

void xmlAttr(std::string *pOut, const char *pszName, const std::optional<TKUINT64> &v) {
  if (v) {
    *pOut += std::string(" d:") + pszName + "=\"" + std::to_string(*v) + "\"";
  }
}

// Mirrors writeComp, with the same fields in the same order, so both forms describe the same
// definition. The d prefix used here is bound by the root that indexDefXml writes; a new field has
// to be added in both places.
void xmlComp(std::string *pOut, const IxComp &c) {
  const char *pszElm = c.bAttr ? "d:AttributeComponent" : "d:ElementComponent";
  *pOut += std::string("<") + pszElm;
  xmlAttr(pOut, "name", c.name);
  xmlAttr(pOut, "targetNameSpace", c.ns);
  xmlAttr(pOut, "DictNumber", c.dictNum);
  xmlAttr(pOut, "IndexOn", c.indexOn);
  xmlAttr(pOut, "CompareRules", c.compareRules);
  xmlAttr(pOut, "Required", c.required);
  xmlAttr(pOut, "Limit", c.limitVal);
  xmlAttr(pOut, "KeyComponent", c.keyNum);
  xmlAttr(pOut, "DataComponent", c.dataNum);
  *pOut += ">";
  for (const IxComp &k : c.kids) {
    xmlComp(pOut, k);
  }
  *pOut += std::string("</") + pszElm + ">";
}

} // namespace

// A null name leaves the attribute out altogether, while "" gives a component whose name is set
// and empty.
IxComp elm(const char *pszName) {
  IxComp c;
  if (pszName) {
    c.name = pszName;
  }
  return c;
}

IxComp attr(const char *pszName) {
  IxComp c = elm(pszName);
  c.bAttr = true;
  return c;
}

// Order matters: root, root attributes, components, then documentDone, which has to see the whole
// definition.
RCODE writeIndexDef(F_Db *pDb, const IxDesc &d, TKUINT64 *pui64DocId) {
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  RCODE rc = pDb->createRootElement(AMBX_DICT_COLLECTION, ELM_INDEX_TAG, &pRoot, &ui64Id);
  if (rc != TK_OK) {
    return rc;
  }
  // Handed out before the attributes are written, so the caller has the id even when a later step
  // fails.
  if (pui64DocId) {
    *pui64DocId = ui64Id;
  }
  if ((rc = setText(pDb, pRoot, ATTR_NAME_TAG, d.name)) == TK_OK &&
      (rc = setNum(pDb, pRoot, ATTR_DICT_NUMBER_TAG, d.dictNum)) == TK_OK &&
      (rc = setNum(pDb, pRoot, kCollNum, d.collNum)) == TK_OK &&
      (rc = setText(pDb, pRoot, kCollName, d.collName)) == TK_OK &&
      (rc = setText(pDb, pRoot, kLanguage, d.language)) == TK_OK &&
      (rc = setText(pDb, pRoot, kOptions, d.options)) == TK_OK &&
      (rc = setText(pDb, pRoot, ATTR_STATE_TAG, d.state)) == TK_OK &&
      (rc = setNum(pDb, pRoot, kLastDoc, d.lastDoc)) == TK_OK &&
      (rc = setNum(pDb, pRoot, ATTR_ENC_ID_TAG, d.encId)) == TK_OK) {
    for (const IxComp &c : d.comps) {
      if ((rc = writeComp(pDb, pRoot, c)) != TK_OK) {
        break;
      }
    }
  }
  // Skipped after a failure, so a half-written definition is not finished; the caller gets the
  // earlier status.
  if (rc == TK_OK) {
    rc = pDb->documentDone(pRoot);
  }
  pRoot->Release();
  return rc;
}

// Keep the attributes in step with writeIndexDef. The namespace declared on the root also covers
// the nested components.
std::string indexDefXml(const IxDesc &d) {
  std::string s = "<d:Index xmlns:d=\"urn:ambrox:dictionary\"";
  xmlAttr(&s, "name", d.name);
  xmlAttr(&s, "DictNumber", d.dictNum);
  xmlAttr(&s, "CollectionNumber", d.collNum);
  xmlAttr(&s, "CollectionName", d.collName);
  xmlAttr(&s, "Language", d.language);
  xmlAttr(&s, "IndexOptions", d.options);
  xmlAttr(&s, "State", d.state);
  xmlAttr(&s, "LastDocumentIndexed", d.lastDoc);
  xmlAttr(&s, "encId", d.encId);
  s += ">";
  for (const IxComp &c : d.comps) {
    xmlComp(&s, c);
  }
  s += "</d:Index>\n";
  return s;
}

RCODE indexEntries(F_Db *pDb, TKUINT uiIndexNum, Entries *pOut) {
  pOut->clear();
  // With a transaction already running the entries are read inside it and it is left open;
  // otherwise one is begun here and ended below.
  const bool bOwn = pDb->getTransType() == AMBX_NO_TRANS;
  RCODE rc;
  if (bOwn && (rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
    return rc;
  }
  IXD *pIxd = nullptr;
  F_Btree *pBtree = nullptr;
  IF_ResultSetCompare *pCompare = nullptr;
  // The pointers start as null and each stage runs only if the one before succeeded, so the
  // cleanup below can tell what was obtained.
  rc = pDb->m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true);
  if (rc == TK_OK) {
    rc = ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(pDb, pIxd, &pCompare);
  }
  if (rc == TK_OK && (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree)) == TK_OK) {
    rc = pBtree->btOpen(pDb, &pIxd->lfile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                        pIxd->dataIcdCount != 0, pCompare);
  }
  // The buffer keeps its full size for the whole walk because each call is told it has
  // MAX_KEY_BUF_SIZE bytes; only the first uiLen bytes are the current key.
  Bytes key(MAX_KEY_BUF_SIZE);
  TKUINT uiLen = 0;
  TKUINT uiDataLen = 0;
  if (rc == TK_OK) {
    rc = pBtree->btFirstEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen, &uiDataLen);
  }
  while (rc == TK_OK) {
    Bytes data(uiDataLen);
    TKUINT uiGot = 0;
    // An entry without data skips the read, leaving uiGot at 0 and an empty data part.
    if (uiDataLen && (rc = pBtree->btGetEntry(key.data(), MAX_KEY_BUF_SIZE, uiLen, data.data(),
                                              uiDataLen, &uiGot)) != TK_OK) {
      break;
    }
    data.resize(uiGot);
    pOut->emplace_back(Bytes(key.begin(), key.begin() + static_cast<long>(uiLen)), data);
    rc = pBtree->btNextEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen, &uiDataLen);
  }
  if (pBtree) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  }
  if (pCompare) {
    pCompare->Release();
  }
  if (bOwn) {
    (void)pDb->transAbort();
  }
  // Running off the end is how the walk normally finishes, so EOF becomes success. After another
  // error pOut still holds the entries read so far.
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

std::string defAttr(F_Db *pDb, TKUINT64 ui64DocId, TKUINT uiAttr) {
  F_DOMNode *pRoot = nullptr;
  std::string s;
  if (pDb->getNode(AMBX_DICT_COLLECTION, ui64DocId, &pRoot) != TK_OK) {
    return "?";
  }
  IF_DOMNode *pAttr = nullptr;
  if (pRoot->getAttribute(pDb, uiAttr, &pAttr) == TK_OK) {
    TKBYTE *psz = nullptr;
    if (pAttr->getUTF8(pDb, &psz) == TK_OK && psz) {
      // Copied into the string first, because the buffer is freed on the next line.
      s = reinterpret_cast<char *>(psz);
      f_free(&psz);
    }
    pAttr->Release();
  }
  pRoot->Release();
  return s;
}

// The handle goes before the system it was opened from.
IxDb::~IxDb() {
  close();
  if (m_pSys) {
    m_pSys->Release();
  }
}

// Call it once per object, as it sets m_pSys and m_pDb without releasing earlier ones. If dbCreate
// fails, the system stays in m_pSys for the destructor to release.
RCODE IxDb::create(const char *pszDictText) {
  RCODE rc;
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  m_path = m_dir / "ix.db";
  if ((rc = AmbAllocDbSystem(&m_pSys)) != TK_OK) {
    return rc;
  }
  IF_Db *pDb = nullptr;
  if ((rc = m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, pszDictText, nullptr,
                             &pDb)) != TK_OK) {
    return rc;
  }
  m_pDb = static_cast<F_Db *>(pDb);
  return TK_OK;
}

// Aborts a running transaction, so changes must be committed before close or reopen if they are to
// last. Clearing the pointer makes a second call harmless.
void IxDb::close() {
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
    m_pDb = nullptr;
  }
}

// When the open fails, the handle stays null, so check the status before using db().
RCODE IxDb::reopen() {
  close();
  IF_Db *pDb = nullptr;
  RCODE rc = m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb);
  if (rc == TK_OK) {
    m_pDb = static_cast<F_Db *>(pDb);
  }
  return rc;
}

// Returns 0 when the definition could not be created, so tests can check the number alone.
TKUINT IxDb::element(const char *pszName, TKUINT uiDataType) {
  TKUINT uiNum = 0;
  return m_pDb->createElementDef(nullptr, pszName, uiDataType, &uiNum, nullptr) == TK_OK ? uiNum
                                                                                         : 0;
}

TKUINT IxDb::attribute(const char *pszName, TKUINT uiDataType) {
  TKUINT uiNum = 0;
  return m_pDb->createAttributeDef(nullptr, pszName, uiDataType, &uiNum, nullptr) == TK_OK ? uiNum
                                                                                           : 0;
}

} // namespace ixdef_test
