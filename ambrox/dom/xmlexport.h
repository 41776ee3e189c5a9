// The XML exporter: writes the subtree of an element as UTF-8 XML text,
// with prefixes derived from the namespace declarations in scope.
//
// Output rules (what the importer and other XML tools rely on):
// - No XML declaration and no document type declaration; names are raw
//   UTF-8 (a non-ASCII name does not survive an import in byte mode).
// - In escaped text (data and attribute values): < > & ' " as the five
//   predefined entities, '\' as "&#92;" (the importer reads backslash
//   sequences), CR as "&#13;", every character above 0x7F as a hexadecimal
//   character reference ("&#xE9;"), and in a data value each white-space
//   character of a leading or trailing run as its reference (the importer
//   trims literal white space only). Other control characters are written
//   as they are.
// - Binary values of binary-typed elements and attributes are pairs of
//   lower-case hexadecimal digits.
// - Comments and CDATA are written unescaped; a CDATA text holding "]]>" is
//   split into two sections ("]]]]><![CDATA[>").
// - A declaration is used for a prefix only when no nearer declaration
//   rebinds its prefix (or, for an unprefixed element, the default
//   namespace); otherwise the element gets a generated prefix
//   ("prfx" and digits) or xmlns="".
// - An element's namespace declarations are written first, the default one
//   before the others in prefix order, then its other attributes.
// With these rules import(export(x)) gives x back at layout levels 0 to 2.
//
// Threading: one export runs on the caller's thread with the caller's
// handle and transaction (or read transactions of each read); no lock.
#ifndef AMBROX_DOM_XMLEXPORT_H
#define AMBROX_DOM_XMLEXPORT_H

#include "ambrox/ambrox.h"
#include "ambrox/dom/documentdb.h"

#include <cstring>

class F_DocumentDb;
class F_XMLExport;
class F_Element;

// A growable 16-bit string that starts in the object.
class F_UniText {
public:
  F_UniText() = default;
  ~F_UniText() { freeText(); }
  F_UniText(const F_UniText &) = delete;
  F_UniText &operator=(const F_UniText &) = delete;

  // Makes room for uiChars characters and a terminator. TK_ERR_MEM.
  RCODE reserve(TKUINT uiChars);
  RCODE set(const TKUINT16 *puzText, TKUINT uiChars);
  RCODE setAscii(const char *pszText);
  RCODE append(const TKUINT16 *puzText, TKUINT uiChars);
  TKUINT16 *get() { return m_puzText; }
  const TKUINT16 *get() const { return m_puzText; }
  TKUINT length() const { return m_uiLen; }
  // Characters that fit without growing (the terminator aside).
  TKUINT capacity() const { return m_uiCapacity; }
  void setLength(TKUINT uiLen) {
    m_uiLen = uiLen;
    m_puzText[uiLen] = 0;
  }
  void clear() { setLength(0); }
  void freeText();

private:
  TKUINT16 m_uzInline[48] = {};
  TKUINT16 *m_puzText = m_uzInline;
  TKUINT m_uiCapacity = 47;
  TKUINT m_uiLen = 0;
};

class F_Attribute : public F_Object {
public:
  F_Attribute() = default;
  ~F_Attribute() override {}
  F_Attribute(const F_Attribute &) = delete;
  F_Attribute &operator=(const F_Attribute &) = delete;

  // Reads the attribute handle: whether it is a namespace declaration, its
  // local name, namespace URI (not for declarations) and value (binary
  // values as hexadecimal text). DB_ERR_BAD_NAMESPACE_DECL for a
  // declaration named other than "xmlns" or "xmlns:" and a prefix.
  RCODE setupAttribute(F_DocumentDb *pDb, IF_DOMNode *pAttrNode);
  // The prefix of an attribute in a namespace (none for declarations and
  // for attributes without a namespace).
  RCODE setPrefix();
  // A space, the qualified name, '=', the escaped value in quotes.
  RCODE outputAttr();

  bool m_bNamespaceDecl = false;
  bool m_bDefaultDecl = false;
  F_UniText m_localName; // "xmlns" or "xmlns:" and the prefix for declarations
  F_UniText m_namespaceURI;
  F_UniText m_value;
  const TKUINT16 *m_puzPrefix = nullptr;
  TKUINT m_uiPrefixLen = 0;
  F_Element *m_pElement = nullptr;
  F_Attribute *m_pNext = nullptr;

  // For a declaration: the prefix it binds (after "xmlns:"), or null.
  const TKUINT16 *declPrefix() const { return m_bDefaultDecl ? nullptr : m_localName.get() + 6; }
};

class F_Element : public F_Object {
public:
  explicit F_Element(F_XMLExport *pExport) : m_pExport(pExport) {}
  ~F_Element() override;
  F_Element(const F_Element &) = delete;
  F_Element &operator=(const F_Element &) = delete;

  // Reads the element's names and attributes, then finds the prefixes of
  // the element and of each attribute.
  RCODE setupElement(F_DocumentDb *pDb, IF_DOMNode *pNode);
  // A tag: start tag (bStartTag) or end tag; a start tag closed with "/>"
  // when bEndOrEmpty; line end and TABs before it when bLineEnd (see the
  // layout rules in xmlexport.cpp).
  RCODE outputElem(bool bStartTag, bool bEndOrEmpty, bool bLineEnd);
  // The element's own value (it holds its data itself).
  RCODE outputLocalData(IF_DOMNode *pNode, F_DocumentDb *pDb, TKUINT uiLevel, TKUINT uiNestLevel);
  RCODE allocAttr(F_Attribute **ppAttr);
  RCODE saveAttribute(F_DocumentDb *pDb, IF_DOMNode *pAttrNode);
  // The prefix for a namespace URI: *ppuzPrefix null and length 0 for none.
  RCODE findPrefix(const TKUINT16 *puzURI, TKUINT uiURILen, bool bElement,
                   const TKUINT16 **ppuzPrefix, TKUINT *puiPrefixLen);
  // A prefix "prfx" and digits that no declaration in scope uses.
  RCODE genPrefix(TKUINT16 *puzPrefix, TKUINT *puiLen);
  // Puts an attribute in the list: declarations first (the default one,
  // then by prefix), then the others in the order they are given.
  void linkAttr(F_Attribute *pAttr);
  // A declaration put in the attribute list.
  RCODE addNamespaceDecl(const TKUINT16 *puzPrefix, TKUINT uiPrefixLen, const TKUINT16 *puzURI,
                         TKUINT uiURILen, F_Attribute **ppAttr);
  // Gives every attribute back to the export's free list.
  void releaseAttrs(bool bDeclarationsToo);

  F_UniText m_localName;
  F_UniText m_namespaceURI;
  const TKUINT16 *m_puzPrefix = nullptr;
  TKUINT m_uiPrefixLen = 0;
  F_Attribute *m_pFirstAttr = nullptr;
  F_Attribute *m_pLastAttr = nullptr;
  F_Element *m_pParent = nullptr;
  // The nearest enclosing element that has namespace declarations (its
  // declarations stand first in its list, and stay until it leaves).
  F_Element *m_pDeclScope = nullptr;
  TKUINT m_uiNestLevel = 0;
  bool m_bTop = false;
  bool m_bLineEnd = false;
  F_Element *m_pNextFree = nullptr;
  F_XMLExport *m_pExport;
};

// One export: the stream and its output buffer, the layout level, the
// generated-prefix counter, the free lists and the value buffer.
class F_XMLExport {
public:
  F_XMLExport(IF_OStream *pOStream, TKUINT uiFormat) : m_pOStream(pOStream), m_uiFormat(uiFormat) {}
  ~F_XMLExport();
  F_XMLExport(const F_XMLExport &) = delete;
  F_XMLExport &operator=(const F_XMLExport &) = delete;

  // The walk over the subtree of pStartNode (an element, else
  // TK_ERR_ILLEGAL_OP).
  RCODE exportTree(F_DocumentDb *pDb, IF_DOMNode *pStartNode);

  RCODE write(const void *pvBytes, TKUINT uiLen);
  RCODE writeAscii(const char *psz) { return put(psz, static_cast<TKUINT>(strlenAscii(psz))); }
  // write() for the common case of room in the buffer, inline.
  RCODE put(const void *pvBytes, TKUINT uiLen) {
    if (m_pucOut && OUT_BUFFER_SIZE - m_uiOutLen >= uiLen) {
      memcpy(m_pucOut + m_uiOutLen, pvBytes, uiLen);
      m_uiOutLen += uiLen;
      return TK_OK;
    }
    return write(pvBytes, uiLen);
  }
  RCODE writeTabs(TKUINT uiCount);
  RCODE flush();
  RCODE allocElement(F_Element **ppElement);
  void freeElement(F_Element *pElement);
  RCODE allocAttribute(F_Attribute **ppAttr);
  void freeAttribute(F_Attribute *pAttr);
  // A node's value as text into m_value: 16-bit text, or hexadecimal
  // digits for a binary value.
  RCODE readValue(F_DocumentDb *pDb, IF_DOMNode *pNode, F_UniText *pText);
  RCODE writeNodeValue(F_DocumentDb *pDb, IF_DOMNode *pNode, bool bEscape, bool bDataValue,
                       TKUINT uiTabs);
  TKUINT format() const { return m_uiFormat; }
  // The local name and namespace URI of an element (bAttr false) or
  // attribute name id, read from the handle on the first use in this
  // export and kept for the later ones. The names of a document repeat
  // over and over, and each read from a handle costs a round in the
  // node cache and a name table search.
  RCODE getNames(F_DocumentDb *pDb, IF_DOMNode *pNode, bool bAttr, bool bWantURI,
                 F_UniText *pLocalName, F_UniText *pNamespaceURI);

  TKUINT m_uiPrefixCounter = 0;
  F_UniText m_value;

private:
  static TKUINT strlenAscii(const char *psz) {
    TKUINT uiLen = 0;
    while (psz[uiLen]) {
      uiLen++;
    }
    return uiLen;
  }
  RCODE writeCData(const TKUINT16 *puz, TKUINT uiChars);

  IF_OStream *m_pOStream;
  TKUINT m_uiFormat;
  // The stream gets the text in blocks of this size, the rest at the end
  // of the walk: few and large writes, whatever stream it is.
  static constexpr TKUINT OUT_BUFFER_SIZE = 64 * 1024;
  TKBYTE *m_pucOut = nullptr; // made at the first write
  TKUINT m_uiOutLen = 0;
  F_Element *m_pFreeElements = nullptr;
  F_Attribute *m_pFreeAttrs = nullptr;

  // Direct-mapped by name id: a fixed size, so a document with very many
  // names costs re-reads, never memory.
  struct NameSlot {
    bool bUsed = false;
    bool bAttr = false;
    bool bHasURI = false;
    TKUINT uiNameId = 0;
    F_UniText localName;
    F_UniText namespaceURI;
  };
  static constexpr TKUINT NAME_SLOTS = 64;
  NameSlot m_nameSlots[NAME_SLOTS];
};

// Writes uiChars characters (or up to a NUL) as UTF-8. With bEscape the
// escaped-text rules above apply; with bDataValue too the white space of a
// leading or trailing run goes out as references. After each LF written
// as it is, uiTabs TABs follow.
RCODE exportUniValue(F_XMLExport *pExport, const TKUINT16 *puzChars, TKUINT uiChars, bool bEscape,
                     bool bDataValue, TKUINT uiTabs);

// The database entry point (the IF_Db slot exportXML).
RCODE ambExportXML(F_DocumentDb *pDb, IF_DOMNode *pStartNode, IF_OStream *pOStream,
                   TKUINT uiFormat);

#endif // AMBROX_DOM_XMLEXPORT_H
