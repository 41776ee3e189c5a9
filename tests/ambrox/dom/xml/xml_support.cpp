/*
 * Gives the XML tests a scratch database, text import and export, and trees that can be built,
 * read back and compared. A test creates an XmlDb, fills it through TreeBuilder or importText, and
 * turns documents into text with exportText. readTree copies a stored node and its subtree into
 * plain XNode values that need no database afterwards, and diffTrees names the first difference
 * between two of them. Functions that hand out an IF_DOMNode give the caller a reference to
 * release, except TreeBuilder, which holds its nodes until it is destroyed. TreeBuilder also
 * carries one result code, m_rc, through its calls, so a test can build a whole tree and check for
 * errors once at the end.
 */
#include "xml/xml_support.h"

#include <algorithm>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/storagesystem.h"

namespace xml_test {

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

RCODE XmlDb::create(bool bTemp, const char *pszDictBuf) {
  RCODE rc;
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  m_path = m_dir / "xml.db";
  // The database system is allocated once and kept for later calls, since reopen needs it after
  // the database has been closed.
  if (!m_pDbSystem && (rc = AmbAllocDbSystem(&m_pDbSystem)) != TK_OK) {
    return rc;
  }
  IF_Db *pDb = nullptr;
  if ((rc = static_cast<F_DbSystem *>(m_pDbSystem)
                ->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, pszDictBuf, nullptr, bTemp,
                           &pDb)) != TK_OK) {
    return rc;
  }
  m_pDb = static_cast<F_Db *>(pDb);
  return TK_OK;
}

// Needs an earlier create, which sets both m_path and m_pDbSystem. If the open fails, m_pDb stays
// null because close has already cleared it.
RCODE XmlDb::reopen() {
  close();
  IF_Db *pDb = nullptr;
  RCODE rc = m_pDbSystem->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb);
  if (rc == TK_OK) {
    m_pDb = static_cast<F_Db *>(pDb);
  }
  return rc;
}

// An open transaction is aborted first, so uncommitted work does not survive a close or reopen.
// Clearing m_pDb makes a second call do nothing. The database system stays allocated.
void XmlDb::close() {
  if (m_pDb) {
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    m_pDb->Release();
    m_pDb = nullptr;
  }
}

// The database goes before the system that opened it. After this, reopen cannot be used until
// create has allocated a system again.
void XmlDb::shutdown() {
  close();
  if (m_pDbSystem) {
    m_pDbSystem->Release();
    m_pDbSystem = nullptr;
  }
}

RCODE StringOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) {
  // A failAfter of 0 turns the simulated failure off and leaves writes uncounted. With failAfter
  // 3, writes one and two succeed, and the third and all later ones fail, appending nothing.
  if (failAfter && ++writes >= failAfter) {
    return TK_ERR_WRITE_FAILED;
  }
  text.append(static_cast<const char *>(pvBuffer), uiBytesToWrite);
  if (puiBytesWritten) {
    *puiBytesWritten = uiBytesToWrite;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Import and export
// ---------------------------------------------------------------------------

RCODE importText(F_Db *pDb, const std::string &text, AMBX_IMPORT_STATS *pStats, TKUINT uiCollection,
                 bool bInCallersTrans) {
  IF_PosIStream *pStream = nullptr;
  RCODE rc = AmbOpenBufferIStream(text.data(), text.size(), &pStream);
  if (rc != TK_OK) {
    return rc;
  }
  // With bInCallersTrans set, the caller must already hold an update transaction and decides
  // itself whether to commit. The round trip test uses this to abort each tree.
  if (!bInCallersTrans && (rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
    pStream->Release();
    return rc;
  }
  // The import's own error is what the caller gets: the result of the abort is dropped so it
  // cannot replace it.
  rc = pDb->import(pStream, uiCollection, nullptr, AMBX_LAST_CHILD, pStats);
  pStream->Release();
  if (!bInCallersTrans) {
    if (rc == TK_OK) {
      rc = pDb->transCommit(nullptr);
    } else {
      (void)pDb->transAbort();
    }
  }
  return rc;
}

RCODE importDocumentText(F_Db *pDb, const std::string &text, IF_DOMNode **ppDoc,
                         AMBX_IMPORT_STATS *pStats) {
  // Works like importText with a transaction of its own, but goes through importDocument, which
  // hands the document node back in ppDoc.
  IF_PosIStream *pStream = nullptr;
  RCODE rc = AmbOpenBufferIStream(text.data(), text.size(), &pStream);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
    pStream->Release();
    return rc;
  }
  rc = pDb->importDocument(pStream, AMBX_DATA_COLLECTION, ppDoc, pStats);
  pStream->Release();
  if (rc == TK_OK) {
    rc = pDb->transCommit(nullptr);
  } else {
    (void)pDb->transAbort();
  }
  return rc;
}

RCODE exportText(F_Db *pDb, IF_DOMNode *pNode, TKUINT uiFormat, std::string *pText) {
  StringOStream out;
  // The text is copied out even when the export fails, so a test can look at what was written
  // before the error.
  RCODE rc = pDb->exportXML(pNode, &out, uiFormat);
  *pText = out.text;
  return rc;
}

// Collects the documents in the order getNextDocument gives them. Each entry holds a reference, so
// the caller passes the vector to releaseAll. An empty collection gives an empty vector, and so
// does a failing first call.
std::vector<IF_DOMNode *> documents(F_Db *pDb, TKUINT uiCollection) {
  std::vector<IF_DOMNode *> docs;
  IF_DOMNode *pDoc = nullptr;
  if (pDb->getFirstDocument(uiCollection, &pDoc) != TK_OK) {
    return docs;
  }
  for (;;) {
    docs.push_back(pDoc);
    // A fresh pointer is used for each step because pDoc is already in the vector and its
    // reference must stay there.
    IF_DOMNode *pNext = nullptr;
    if (pDoc->getNextDocument(pDb, &pNext) != TK_OK) {
      break;
    }
    pDoc = pNext;
  }
  return docs;
}

void releaseAll(std::vector<IF_DOMNode *> &nodes) {
  for (IF_DOMNode *pNode : nodes) {
    pNode->Release();
  }
  // Emptying the vector leaves no released pointers behind and lets the caller use it again.
  nodes.clear();
}

// ---------------------------------------------------------------------------
// Trees
// ---------------------------------------------------------------------------

namespace {

std::u16string fromUni(const TKUINT16 *puz, TKUINT uiChars) {
  return std::u16string(reinterpret_cast<const char16_t *>(puz), uiChars);
}

// Reads the name in two calls: the first passes no buffer and only asks for the length, the second
// fills a buffer of that size. The buffer has one more unit for the terminator and its size is
// passed in bytes: "num" has 3 characters, so 4 units and 8 bytes.
RCODE nameOf(F_Db *pDb, IF_DOMNode *pNode, bool bNamespace, std::u16string *pOut) {
  TKUINT uiChars = 0;
  RCODE rc = bNamespace ? pNode->getNamespaceURI(pDb, static_cast<TKUINT16 *>(nullptr), 0, &uiChars)
                        : pNode->getLocalName(pDb, static_cast<TKUINT16 *>(nullptr), 0, &uiChars);
  if (rc != TK_OK) {
    return rc;
  }
  std::vector<TKUINT16> buf(uiChars + 1);
  rc = bNamespace ? pNode->getNamespaceURI(pDb, buf.data(), buf.size() * 2, &uiChars)
                  : pNode->getLocalName(pDb, buf.data(), buf.size() * 2, &uiChars);
  *pOut = fromUni(buf.data(), uiChars);
  return rc;
}

// getUnicode allocates the buffer, which is freed here with f_free. The length comes from
// f_unilen, so the text ends at the first zero unit. A null buffer gives an empty string, and the
// result code is still returned.
RCODE textOf(F_Db *pDb, IF_DOMNode *pNode, std::u16string *pOut) {
  TKUINT16 *puz = nullptr;
  RCODE rc = pNode->getUnicode(pDb, &puz);
  pOut->clear();
  if (puz) {
    *pOut = fromUni(puz, f_unilen(puz));
    f_free(&puz);
  }
  return rc;
}

} // namespace

// Drops the result code, so a failed read looks like an empty value. Use readTree where the
// difference matters.
std::u16string valueOf(F_Db *pDb, IF_DOMNode *pNode) {
  std::u16string s;
  (void)textOf(pDb, pNode, &s);
  return s;
}

// Reads a node and, by recursion, its children. The order of attributes and the way text is split
// into neighbouring nodes are evened out, so that trees with the same content compare equal. pTree
// should be a fresh XNode, as attributes and children are appended to it.
RCODE readTree(F_Db *pDb, IF_DOMNode *pNode, XNode *pTree) {
  RCODE rc;
  pTree->iType = pNode->getNodeType();
  if (pTree->iType == PROCESSING_INSTRUCTION_NODE) {
    return TK_OK; // no value to read
  }
  if (pTree->iType != ELEMENT_NODE) {
    pTree->bHasValue = true;
    return textOf(pDb, pNode, &pTree->value);
  }
  if ((rc = nameOf(pDb, pNode, false, &pTree->name)) != TK_OK ||
      (rc = nameOf(pDb, pNode, true, &pTree->ns)) != TK_OK) {
    return rc;
  }
  IF_DOMNode *pAttr = nullptr;
  rc = pNode->getFirstAttribute(pDb, &pAttr);
  // The loop leaves only with a code other than TK_OK. DB_ERR_DOM_NOT_FOUND is the normal end; any
  // other code is returned after the current attribute has been released.
  while (rc == TK_OK) {
    bool bDecl = false;
    std::u16string name;
    std::u16string ns;
    std::u16string value;
    if ((rc = pAttr->isNamespaceDecl(pDb, &bDecl)) != TK_OK ||
        (rc = nameOf(pDb, pAttr, false, &name)) != TK_OK ||
        (rc = nameOf(pDb, pAttr, true, &ns)) != TK_OK ||
        (rc = textOf(pDb, pAttr, &value)) != TK_OK) {
      break;
    }
    // Declarations go into a list of their own, which diffTrees does not compare. An ordinary
    // attribute x in urn:a with the value word becomes "{urn:a}x=word", the form attrOf in the
    // registry test searches for.
    if (bDecl) {
      pTree->decls.push_back(name + u"=" + value);
    } else {
      pTree->attrs.push_back(u"{" + ns + u"}" + name + u"=" + value);
    }
    rc = pAttr->getNextSibling(pDb, &pAttr);
  }
  if (pAttr) {
    pAttr->Release();
  }
  if (rc != DB_ERR_DOM_NOT_FOUND) {
    return rc;
  }
  // Sorting makes the comparison independent of the order in which the attributes are stored.
  std::sort(pTree->attrs.begin(), pTree->attrs.end());
  std::sort(pTree->decls.begin(), pTree->decls.end());
  bool bLocal = false;
  if ((rc = pNode->isDataLocalToNode(pDb, &bLocal)) != TK_OK) {
    return rc;
  }
  IF_DOMNode *pChild = nullptr;
  rc = pNode->getFirstChild(pDb, &pChild);
  bool bDataChild = false;
  while (rc == TK_OK) {
    XNode kid;
    if ((rc = readTree(pDb, pChild, &kid)) != TK_OK) {
      break;
    }
    bDataChild |= kid.iType == DATA_NODE;
    // Neighbouring CDATA or data nodes count as one: "ab" followed by "cd" becomes a single child
    // "abcd". This matters for CDATA text containing "]]>", which XML cannot hold in one section.
    // The check looks at the last child kept, and processing instructions are not kept, so data on
    // both sides of one is joined too.
    const bool bJoin = !pTree->kids.empty() && pTree->kids.back().iType == kid.iType &&
                       (kid.iType == CDATA_SECTION_NODE || kid.iType == DATA_NODE);
    if (bJoin) {
      pTree->kids.back().value += kid.value;
    } else if (kid.iType != PROCESSING_INSTRUCTION_NODE) {
      pTree->kids.push_back(kid);
    }
    rc = pChild->getNextSibling(pDb, &pChild);
  }
  if (pChild) {
    pChild->Release();
  }
  if (rc != DB_ERR_DOM_NOT_FOUND) {
    return rc;
  }
  // An element counts as having a value when it holds one itself or has a data child. Otherwise
  // bHasValue stays as it was and no text is read.
  if (bLocal || bDataChild) {
    pTree->bHasValue = true;
    if ((rc = textOf(pDb, pNode, &pTree->value)) != TK_OK) {
      return rc;
    }
  }
  if (bLocal) {
    // A value of the element's own is written before its children and
    // read back as its first data child.
    XNode data;
    // Makes an element with a value of its own compare equal to its imported copy, where the same
    // text is a data child.
    data.iType = DATA_NODE;
    data.bHasValue = true;
    data.value = pTree->value;
    pTree->kids.insert(pTree->kids.begin(), data);
  }
  return TK_OK;
}

// Encodes each 16-bit unit by itself in one to three bytes. U+00E9 gives C3 A9, and U+20AC gives
// E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are 0x02 and the low six are 0x2C.
std::string utf8(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The reverse of utf8 for one to three byte sequences: C3 A9 gives (3 << 6) | 0x29, which is 0xE9.
// Each branch moves i past what it has read. A sequence cut off at the end of the text stops the
// loop, and what was decoded so far is returned.
std::u16string u16(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      i++;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
      i += 2;
    } else if (i + 2 < text.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                          (text[i + 2] & 0x3F)));
      i += 3;
    } else {
      break;
    }
  }
  return out;
}

// Returns "" for equal trees, else a message for the first difference found, going depth first.
// The message starts with the path, such as "/e/f", in which nodes other than elements appear as
// their type number.
std::string diffTrees(const XNode &a, const XNode &b, const std::string &path) {
  const std::string here =
      path + "/" + (a.iType == ELEMENT_NODE ? utf8(a.name) : std::to_string(a.iType));
  if (a.iType != b.iType) {
    return here + ": node type " + std::to_string(a.iType) + " vs " + std::to_string(b.iType);
  }
  if (a.name != b.name || a.ns != b.ns) {
    return here + ": name {" + utf8(a.ns) + "}" + utf8(a.name) + " vs {" + utf8(b.ns) + "}" +
           utf8(b.name);
  }
  if (a.attrs != b.attrs) {
    std::string msg = here + ": attributes differ:";
    for (const auto &s : a.attrs) {
      msg += " [" + utf8(s) + "]";
    }
    msg += " vs";
    for (const auto &s : b.attrs) {
      msg += " [" + utf8(s) + "]";
    }
    return msg;
  }
  // Values are compared before children, so a changed data child is usually reported at the
  // element that contains it.
  if (a.bHasValue != b.bHasValue || a.value != b.value) {
    return here + ": value [" + utf8(a.value) + "] vs [" + utf8(b.value) + "]";
  }
  if (a.kids.size() != b.kids.size()) {
    return here + ": " + std::to_string(a.kids.size()) + " vs " + std::to_string(b.kids.size()) +
           " children";
  }
  for (size_t i = 0; i < a.kids.size(); i++) {
    std::string d = diffTrees(a.kids[i], b.kids[i], here);
    if (!d.empty()) {
      return d;
    }
  }
  return "";
}

// Writes a tree on one line for failure messages, for example "<{urn:a}e {}x=1>" followed by the
// value in brackets, the children and "</>". Text in a data child shows up twice, as the element's
// value and as the child. Declarations are left out.
std::string render(const XNode &tree) {
  std::string out;
  if (tree.iType != ELEMENT_NODE) {
    return "(" + std::to_string(tree.iType) + ":" + utf8(tree.value) + ")";
  }
  out = "<{" + utf8(tree.ns) + "}" + utf8(tree.name);
  for (const auto &s : tree.attrs) {
    out += " " + utf8(s);
  }
  out += ">";
  if (tree.bHasValue) {
    out += "[" + utf8(tree.value) + "]";
  }
  for (const auto &kid : tree.kids) {
    out += render(kid);
  }
  return out + "</>";
}

// ---------------------------------------------------------------------------
// TreeBuilder
// ---------------------------------------------------------------------------

namespace {

// An empty string becomes a null pointer, which is how the builder passes "no namespace". The
// result points into s, so s must outlive the call that uses it.
const TKUINT16 *uz(const std::u16string &s) {
  return s.empty() ? nullptr : reinterpret_cast<const TKUINT16 *>(s.c_str());
}

} // namespace

TreeBuilder::~TreeBuilder() {
  releaseAll(m_nodes);
}

// Takes over the caller's reference. Nodes returned by the builder therefore must not be released
// by the test, nor used once the builder is gone.
IF_DOMNode *TreeBuilder::keep(IF_DOMNode *pNode) {
  if (pNode) {
    m_nodes.push_back(pNode);
  }
  return pNode;
}

// Looks the name up and defines it if it is not there yet. Only the code left after that goes to
// step, so a missing name is not an error in itself. uiType counts only for a new definition; an
// existing one keeps its type. Returns 0 once m_rc holds an error.
TKUINT TreeBuilder::elementId(const std::u16string &ns, const std::u16string &name, TKUINT uiType) {
  TKUINT uiId = 0;
  if (m_rc != TK_OK) {
    return 0;
  }
  RCODE rc = m_pDb->getElementNameId(uz(ns), uz(name), &uiId);
  if (rc == TK_ERR_NOT_FOUND) {
    uiId = 0; // in/out: 0 asks for the next number
    rc = m_pDb->createElementDef(uz(ns), uz(name), uiType, &uiId, nullptr);
  }
  return step(rc) ? uiId : 0;
}

TKUINT TreeBuilder::attributeId(const std::u16string &ns, const std::u16string &name,
                                TKUINT uiType) {
  // Follows the same steps as elementId, for attribute definitions.
  TKUINT uiId = 0;
  if (m_rc != TK_OK) {
    return 0;
  }
  RCODE rc = m_pDb->getAttributeNameId(uz(ns), uz(name), &uiId);
  if (rc == TK_ERR_NOT_FOUND) {
    uiId = 0;
    rc = m_pDb->createAttributeDef(uz(ns), uz(name), uiType, &uiId, nullptr);
  }
  return step(rc) ? uiId : 0;
}

IF_DOMNode *TreeBuilder::root(const std::u16string &ns, const std::u16string &name, TKUINT uiType) {
  const TKUINT uiId = elementId(ns, name, uiType);
  IF_DOMNode *pNode = nullptr;
  // m_rc is checked after the lookup because a failed elementId returns 0, which must not be used
  // as a name number.
  if (m_rc != TK_OK ||
      !step(m_pDb->createRootElement(AMBX_DATA_COLLECTION, uiId, &pNode, nullptr))) {
    return nullptr;
  }
  return keep(pNode);
}

IF_DOMNode *TreeBuilder::element(IF_DOMNode *pParent, const std::u16string &ns,
                                 const std::u16string &name, TKUINT uiType) {
  const TKUINT uiId = elementId(ns, name, uiType);
  IF_DOMNode *pNode = nullptr;
  // A null parent, as returned by an earlier failed call, is passed over quietly. New nodes go in
  // as the last child, so the order of calls is the order in the document.
  if (m_rc != TK_OK || !pParent ||
      !step(pParent->createNode(m_pDb, ELEMENT_NODE, uiId, AMBX_LAST_CHILD, &pNode, nullptr))) {
    return nullptr;
  }
  return keep(pNode);
}

IF_DOMNode *TreeBuilder::node(IF_DOMNode *pParent, eDomNodeType eType, const std::u16string &text) {
  IF_DOMNode *pNode = nullptr;
  if (m_rc != TK_OK || !pParent ||
      !step(pParent->createNode(m_pDb, eType, 0, AMBX_LAST_CHILD, &pNode, nullptr))) {
    return nullptr;
  }
  keep(pNode);
  // With empty text the node is created but no value is set. dataNumber and dataBinary rely on
  // this to store a typed value in it afterwards.
  if (!text.empty()) {
    step(pNode->setUnicode(m_pDb, uz(text), 0, true, 0));
  }
  return pNode;
}

// Sets the value on the element itself, where dataText adds a child node for it. readTree shows
// both as a data child.
void TreeBuilder::localText(IF_DOMNode *pElement, const std::u16string &text) {
  if (m_rc == TK_OK && pElement) {
    step(pElement->setUnicode(m_pDb, uz(text), 0, true, 0));
  }
}

void TreeBuilder::dataText(IF_DOMNode *pElement, const std::u16string &text) {
  node(pElement, DATA_NODE, text);
}

void TreeBuilder::dataNumber(IF_DOMNode *pElement, TKINT64 i64Value) {
  IF_DOMNode *pNode = node(pElement, DATA_NODE, u"");
  if (pNode) {
    // Only negative numbers take the signed call: -5 goes through setINT64, while 0 and 7 go
    // through setUINT64.
    step(i64Value < 0 ? pNode->setINT64(m_pDb, i64Value, 0)
                      : pNode->setUINT64(m_pDb, static_cast<TKUINT64>(i64Value), 0));
  }
}

void TreeBuilder::dataBinary(IF_DOMNode *pElement, const std::string &bytes) {
  IF_DOMNode *pNode = node(pElement, DATA_NODE, u"");
  if (pNode) {
    step(pNode->setBinary(m_pDb, bytes.data(), bytes.size(), true, 0));
  }
}

void TreeBuilder::attr(IF_DOMNode *pElement, const std::u16string &ns, const std::u16string &name,
                       const std::u16string &value) {
  const TKUINT uiId = attributeId(ns, name);
  IF_DOMNode *pAttr = nullptr;
  // The attribute node is needed only to set its value, so it is released here and not handed to
  // keep. An empty value still leaves the attribute in place.
  if (m_rc == TK_OK && pElement && step(pElement->createAttribute(m_pDb, uiId, &pAttr))) {
    if (!value.empty()) {
      step(pAttr->setUnicode(m_pDb, uz(value), 0, true, 0));
    }
    pAttr->Release();
  }
}

void TreeBuilder::numberAttr(IF_DOMNode *pElement, const std::u16string &name, TKUINT64 ui64Value) {
  // Numbers and bytes get attribute definitions of their own type, in no namespace, and are set
  // through the element by name number.
  const TKUINT uiId = attributeId(u"", name, NUMBER_DATA_TYPE);
  if (m_rc == TK_OK && pElement) {
    step(pElement->setAttributeValueUINT64(m_pDb, uiId, ui64Value, 0));
  }
}

void TreeBuilder::binaryAttr(IF_DOMNode *pElement, const std::u16string &name,
                             const std::string &bytes) {
  const TKUINT uiId = attributeId(u"", name, BINARY_DATA_TYPE);
  if (m_rc == TK_OK && pElement) {
    step(pElement->setAttributeValueBinary(m_pDb, uiId, bytes.data(), bytes.size(), 0));
  }
}

void TreeBuilder::decl(IF_DOMNode *pElement, const std::u16string &prefix,
                       const std::u16string &uri) {
  TKUINT uiId = 0xFFFFFE17; // the reserved "xmlns"
  if (!prefix.empty()) {
    // A prefix such as a is stored as an attribute named "xmlns:a" in no namespace; an empty
    // prefix keeps the reserved number for the default declaration.
    uiId = attributeId(u"", u"xmlns:" + prefix);
  }
  IF_DOMNode *pAttr = nullptr;
  if (m_rc == TK_OK && pElement && step(pElement->createAttribute(m_pDb, uiId, &pAttr))) {
    // An empty uri leaves the declaration without a value. The random trees use this for a default
    // declaration on an element in no namespace.
    if (!uri.empty()) {
      step(pAttr->setUnicode(m_pDb, uz(uri), 0, true, 0));
    }
    pAttr->Release();
  }
}

} // namespace xml_test
