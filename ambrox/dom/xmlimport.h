// The XML importer: reads XML text from a stream and builds each top-level
// element, with everything inside it, as DOM nodes of a collection.
//
// Input rules (what callers and files rely on):
// - Lines end at LF, CR or CR LF. A NUL ends its line (the rest of the line
//   is ignored). With XML_IMPORT_BACKSLASH, "\n" ends a line, "\t" is a TAB
//   and "\\" a backslash; a backslash before anything else stays as it is.
// - Every document starts in byte mode (each byte one character); an XML
//   declaration with encoding "UTF-8" switches to UTF-8 from the next line.
//   A UTF-8 byte-order mark at the start of the input is passed over and
//   makes the first document UTF-8 from its first line; the marks of UTF-16
//   and UTF-32 there are refused as an unsupported encoding.
//   UTF-8 sequences longer than three bytes are refused (TK_ERR_BAD_UTF8).
// - Tokens such as "-->", "]]>" and "?>" are matched within one line; where
//   content goes on over a line end, the line end is one LF character.
// - Unknown element and attribute names are defined as text definitions
//   (XML_IMPORT_CREATE_DEFS), except in the engine's reserved namespace.
// - Element text becomes one data child per run of character data between
//   two pieces of markup, typed by the element's definition: text, a number
//   ("-" and f_atou64: "12ab" is 12, a character above 0x7F ends it) or
//   binary (pairs of hexadecimal digits). With XML_IMPORT_TRIM leading and
//   trailing white space of each run is dropped; a character that comes
//   from a reference is never dropped.
// - The document type declaration is checked for syntax and dropped.
// - Open elements are kept on a heap stack: nesting depth is bounded by
//   memory only, never by the thread's stack.
//
// The importer never begins, commits or aborts a transaction: the nodes and
// definitions it makes belong to the caller's transaction, or to the
// automatic transaction of each DOM operation. Inside the caller's update
// transaction it writes its dirty nodes to their blocks every few thousand
// elements, so that a large import is held by the cache's limit.
//
// Threading: one importer is used by one thread with one database handle.
#ifndef AMBROX_DOM_XMLIMPORT_H
#define AMBROX_DOM_XMLIMPORT_H

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/xmlns.h"

class F_DocumentDb;
struct AmbImportAttr;

// Import flags; both database entry points pass all three.
inline constexpr TKUINT XML_IMPORT_CREATE_DEFS = 0x01;
inline constexpr TKUINT XML_IMPORT_TRIM = 0x02;
inline constexpr TKUINT XML_IMPORT_BACKSLASH = 0x04;
inline constexpr TKUINT XML_IMPORT_ALL_FLAGS = 0x07;

// The URI that the prefix "xml" is bound to in every document.
extern const TKUINT16 gv_uzXmlNamespaceURI[];

class F_XMLImport : public F_XMLNamespaceMgr {
public:
  F_XMLImport();
  ~F_XMLImport() override;
  F_XMLImport(const F_XMLImport &) = delete;
  F_XMLImport &operator=(const F_XMLImport &) = delete;

  // The value buffer. TK_ERR_MEM.
  RCODE setup();
  // Lets the importer read the stream in large blocks instead of one byte
  // at a time, for a caller that reads the stream to its end: bytes past
  // the document being read are taken from the stream and kept for the
  // next document of the same stream, so the stream's own position is no
  // longer where the document ended. TK_ERR_MEM.
  RCODE readAhead();
  // Between documents: counters, statistics, encoding, namespaces and open
  // elements start afresh. Reading goes on where the previous document
  // ended: text on the rest of that line that is not markup is skipped up
  // to the next '<', and line numbers restart.
  void reset();

  // Reads one document (its prolog and top-level element) from pStream.
  // Without a reference node the element becomes a new document of the
  // collection; with one it is placed at eInsertLoc relative to it (whose
  // collection must be uiCollection, else TK_ERR_ILLEGAL_OP). On success
  // *ppNewNode gets the new top element with one reference and the
  // counters are added to *pImportStats (when given); on failure the error
  // fields of *pImportStats are filled. Statuses: DB_ERR_XML_SYNTAX (kind
  // in the statistics), TK_ERR_UNSUPPORTED (kind 35, or a value type the
  // import cannot store), TK_ERR_EOF when the input ends (see
  // endedBeforeDocument), TK_ERR_BAD_UTF8, TK_ERR_BUFFER_OVERFLOW (a name
  // over 128 characters or a number over 63), DB_ERR_UNDEFINED_ELEMENT_NAME,
  // DB_ERR_UNDEFINED_ATTRIBUTE_NAME, TK_ERR_MEM, the stream's errors and the
  // statuses of the dictionary and DOM operations.
  RCODE import(IF_IStream *pStream, F_DocumentDb *pDb, TKUINT uiCollection, TKUINT uiFlags,
               IF_DOMNode *pNodeToLinkTo, eNodeInsertLoc eInsertLoc, IF_DOMNode **ppNewNode,
               AMBX_IMPORT_STATS *pImportStats);

  // After TK_ERR_EOF: whether the input ended before the document's first
  // element began (only white space, comments, processing instructions or
  // declarations were read), which is the normal end of a stream of
  // documents.
  bool endedBeforeDocument() const { return m_bEofBeforeDocument; }

private:
  struct Pos {
    TKUINT64 ui64Line;
    TKUINT uiCol;
    TKUINT64 ui64LineOffset;
    TKUINT64 ui64LineBytes;
  };
  struct Attr {
    Pos namePos;
    Pos valuePos;
    TKUINT16 *puzPrefix; // null without a prefix
    TKUINT16 *puzLocalName;
    TKUINT16 *puzValue; // null when empty
    bool bDefaultDecl;
    bool bPrefixDecl;
    Attr *pNext;
  };
  struct Frame {
    IF_DOMNode *pNode;
    TKUINT uiNameId;
    TKUINT uiPrefixId;
    TKUINT uiDataType;
    TKUINT uiNamespaces; // declarations its start tag pushed
    // Its name when it has no prefix (0 characters: not kept), at
    // uiTagNameAt in m_puzTagNames
    TKUINT uiTagNameAt;
    TKUINT uiTagNameLen;
  };

  // ---- Bytes and lines ----
  RCODE getByte(TKBYTE *pucByte);
  void ungetByte(TKBYTE ucByte);
  // At the start of the input: a UTF-8 byte-order mark is passed over and
  // the first document read as UTF-8; the mark of UTF-16 or UTF-32 is
  // refused (kind 29, an encoding the import does not read). Any other
  // bytes are left to be read.
  RCODE takeByteOrderMark();
  // Room in the line for uiMore more characters. TK_ERR_MEM.
  RCODE lineReserve(TKUINT uiMore);
  RCODE appendLineChar(TKUINT16 uzChar);
  RCODE getLine();
  RCODE ensureLine();
  RCODE peekChar(TKUINT16 *puzChar);
  RCODE nextChar(TKUINT16 *puzChar);
  // Whether the current line holds psz (ASCII) at the read position.
  bool lineHas(const char *psz) const;
  void skipChars(TKUINT uiCount) { m_uiCurrChar += uiCount; }
  bool atLineEnd() const { return m_uiCurrChar >= m_uiLineLen; }
  Pos here() const;
  RCODE skipWhitespace(bool bRequired, bool *pbSkipped = nullptr) {
    // Most calls find markup or text at once.
    if (!bRequired && !m_bNeedLine && m_uiCurrChar < m_uiLineLen) {
      const TKUINT16 uzChar = m_puzLine[m_uiCurrChar];
      if (uzChar < 0x80 && !(gv_ucXmlAsciiClass[uzChar] & XML_ASCII_WHITESPACE)) {
        if (pbSkipped) {
          *pbSkipped = false;
        }
        return TK_OK;
      }
    }
    return skipWhiteRun(bRequired, pbSkipped);
  }
  RCODE skipWhiteRun(bool bRequired, bool *pbSkipped);
  RCODE expectChar(TKUINT16 uzChar, eXMLParseError eKind);
  RCODE syntaxError(eXMLParseError eKind, const Pos *pPos = nullptr, RCODE rc = DB_ERR_XML_SYNTAX);
  bool isWhite(TKUINT16 uzChar) const;

  // ---- Names, references, literals ----
  RCODE getName(TKUINT *puiLen);
  // The lengths of the two parts, when asked for.
  RCODE getQualifiedName(TKUINT16 *puzPrefix, TKUINT16 *puzLocal, bool *pbDefaultDecl,
                         bool *pbPrefixDecl, TKUINT *puiPrefixLen = nullptr,
                         TKUINT *puiLocalLen = nullptr);
  RCODE processReference(bool bInDtd, TKUINT16 *puzChar, bool *pbHaveChar);
  RCODE processLiteral(bool bPublicId);
  RCODE processQuotedLine(bool bCheckReferences);
  RCODE matchQuoted(const char *const *ppszChoices, TKUINT uiChoices, TKUINT *puiMatched);

  // ---- Prolog and document type ----
  RCODE processProlog();
  RCODE processXmlDecl();
  RCODE processDocType();
  RCODE processMarkupDecls();
  RCODE processEntityDecl();
  RCODE processElementDecl();
  RCODE processContentModel();
  RCODE processAttListDecl();
  RCODE processAttType();
  RCODE processNotationDecl();
  RCODE processExternalId(bool bPublicOnlyAllowed, bool *pbExternal);
  RCODE processComment(IF_DOMNode *pParent);
  RCODE processCDATA(IF_DOMNode *pParent);
  RCODE processPI(IF_DOMNode *pParent);

  // ---- Elements ----
  RCODE processDocument(IF_DOMNode *pNodeToLinkTo, eNodeInsertLoc eInsertLoc,
                        IF_DOMNode **ppNewNode);
  RCODE processSTag(IF_DOMNode *pParent, eNodeInsertLoc eInsertLoc, bool *pbEmpty);
  RCODE processETag();
  RCODE processAttributeList(TKUINT *puiNamespaces);
  RCODE addAttributesToElement(IF_DOMNode *pElement);
  // Attributes without prefix or declaration, uiCount of them with their
  // names' numbers, made in order: in steps where the import can make
  // them itself, else with the general calls (addAttribute).
  RCODE addPlainAttributes(IF_DOMNode *pElement, const Attr *const *ppAttrs,
                           const AmbImportAttr *pNamed, TKUINT uiCount);
  // One attribute made with the general calls, its value as its
  // definition's data type reads it.
  RCODE addAttribute(IF_DOMNode *pElement, const Attr *pAttr, TKUINT uiNum);
  RCODE setNumberValue(IF_DOMNode *pNode, const TKUINT16 *puzValue, TKUINT uiLen);
  RCODE getBinaryVal();
  RCODE getBinaryAttrVal(const Attr *pAttr, TKUINT *puiBytes);
  RCODE addValueChar(TKUINT16 uzChar, bool bFromReference);
  // addValueChar for each of uiCount characters (none from a reference);
  // *puiDone is how many were taken when it fails.
  RCODE addValueRun(const TKUINT16 *puzChars, TKUINT uiCount, TKUINT *puiDone);
  RCODE flushElementValue();
  RCODE valueReserve(TKUINT uiMore);
  // The number of an element (ELM_ELEMENT_TAG) or attribute
  // (ELM_ATTRIBUTE_TAG) name, as getElementNameId and getAttributeNameId
  // give it, from the names found earlier in this document when it was one
  // of them. Names found are kept (a few, with short namespaces) until the
  // next document; not in the dictionary collection, whose documents
  // define names.
  RCODE nameId(TKUINT uiKind, const TKUINT16 *puzNamespace, const TKUINT16 *puzLocal,
               TKUINT *puiNum);
  // Keeps the name of a start tag without a prefix for its end tag, which
  // then needs no lookups when it is the same name; nothing is kept when
  // there is no memory for it.
  void keepTagName(const TKUINT16 *puzLocal, Frame *pFrame);
  RCODE pushFrame(const Frame &frame);
  void popFrame();
  void releaseFrames();

  // Input
  IF_IStream *m_pStream = nullptr;
  IF_IStream *m_pLineStream = nullptr; // the stream the kept line came from
  // Bytes given back, taken again last first: one after a line end or a
  // backslash, up to four after a look for a byte-order mark.
  TKBYTE m_ucPushBack[4] = {};
  TKUINT m_uiPushBack = 0;
  bool m_bAtInputStart = true;  // nothing read yet of the stream
  TKUINT64 m_ui64StreamPos = 0; // offset of the next byte to be taken
  // Read ahead (readAhead): bytes taken from the stream, not yet used
  TKBYTE *m_pucRead = nullptr;
  TKUINT m_uiReadPos = 0;
  TKUINT m_uiReadLen = 0;
  RCODE m_rcReadEnd = TK_OK; // how the stream's last read ended
  // Current line
  TKUINT16 *m_puzLine = nullptr;
  TKUINT m_uiLineCapacity = 0;
  TKUINT m_uiLineLen = 0;
  TKUINT m_uiCurrChar = 0;
  bool m_bNeedLine = true;
  TKUINT64 m_ui64LineNum = 0;
  TKUINT64 m_ui64LineOffset = 0;
  // Names: a name read, and a qualified name's parts
  TKUINT16 m_uzName[130] = {};
  // Value buffer: 16-bit characters for text and numbers, bytes for binary
  TKBYTE *m_pucValue = nullptr;
  TKUINT m_uiValueBufSize = 0;
  TKUINT m_uiValueLen = 0;
  TKUINT m_uiTrailingWhite = 0; // where the last run of white space began
  bool m_bTrailingWhite = false;
  // The import in progress
  F_DocumentDb *m_pDb = nullptr;
  TKUINT m_uiCollection = 0;
  TKUINT m_uiFlags = 0;
  eXMLEncoding m_eEncoding = AMBX_XML_BYTE_MODE;
  bool m_bEofIsBoundary = false;
  bool m_bEofBeforeDocument = false;
  // Start tag being read
  F_Pool m_attrPool;
  Attr *m_pFirstAttr = nullptr;
  Attr *m_pLastAttr = nullptr;
  // Open elements, outermost first
  Frame *m_pFrames = nullptr;
  TKUINT m_uiFrameCount = 0;
  TKUINT m_uiFrameCapacity = 0;
  TKUINT m_uiElementsSinceFlush = 0;
  // The kept names of the open elements, outermost first
  TKUINT16 *m_puzTagNames = nullptr;
  TKUINT m_uiTagNamesLen = 0;
  TKUINT m_uiTagNamesCapacity = 0;
  // Names found (nameId); the oldest is replaced when all are taken
  struct NameHit {
    TKUINT uiKind;
    TKUINT uiNum;
    TKUINT16 uzNamespace[48]; // empty: no namespace
    TKUINT16 uzLocal[130];
  };
  NameHit m_nameHits[8] = {};
  TKUINT m_uiNameHits = 0;
  TKUINT m_uiNextNameHit = 0;
  AMBX_IMPORT_STATS m_stats = {};
  bool m_bErrorRecorded = false;
};

// The database entry points (the IF_Db slots import and importDocument).
RCODE ambImportXML(F_DocumentDb *pDb, IF_IStream *pIStream, TKUINT uiCollection,
                   IF_DOMNode *pNodeToLinkTo, TKUINT uiInsertLocation,
                   AMBX_IMPORT_STATS *pImportStats);
RCODE ambImportDocument(F_DocumentDb *pDb, IF_IStream *pIStream, TKUINT uiCollection,
                        IF_DOMNode **ppDocument, AMBX_IMPORT_STATS *pImportStats);

// The dictionary step of a database create: the dictionary text, or when
// none is given the file at pszDictPath read whole, is imported into the
// dictionary collection (0xFFFF) as its last documents, inside the create's
// update transaction; then the name table is sorted. Nothing to import is
// success. The file's and the import's statuses.
RCODE ambImportDictionary(F_DocumentDb *pDb, const char *pszDictPath, const char *pszDictBuf);

#endif // AMBROX_DOM_XMLIMPORT_H
