// Support of the XML import and export tests: a scratch database, imports
// and exports of text held in strings, and trees read back into plain
// values for comparison.
#ifndef TESTS_AMBROX_DOM_XML_XML_SUPPORT_H
#define TESTS_AMBROX_DOM_XML_XML_SUPPORT_H

#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "support/dom_env.h"

namespace xml_test {

// A database made with dbCreate in a scratch directory (a temporary one,
// without log or lock file, unless asked otherwise).
class XmlDb {
public:
  XmlDb() = default;
  ~XmlDb() { shutdown(); }
  XmlDb(const XmlDb &) = delete;
  XmlDb &operator=(const XmlDb &) = delete;

  RCODE create(bool bTemp = false, const char *pszDictBuf = nullptr);
  // Closes every handle and opens the database again (not for temporary
  // databases).
  RCODE reopen();
  void close();
  void shutdown();
  F_Db *db() { return m_pDb; }
  IF_DbSystem *dbSystem() { return m_pDbSystem; }
  const std::string &path() const { return m_path; }
  std::string file(const std::string &name) const { return m_dir / name; }

private:
  dom_test::ScratchDir m_dir;
  std::string m_path;
  IF_DbSystem *m_pDbSystem = nullptr;
  F_Db *m_pDb = nullptr;
};

// An output stream that collects what is written.
class StringOStream : public IF_OStream {
public:
  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  RCODE closeStream() override { return TK_OK; }
  std::string text;
  // The number of writes before one fails with TK_ERR_WRITE_FAILED (0: never).
  TKUINT failAfter = 0;
  TKUINT writes = 0;
};

// The import of text through IF_Db::import (collection, no reference node,
// last child), inside an update transaction of its own that is committed
// on success and aborted on failure unless bInCallersTrans.
RCODE importText(F_Db *pDb, const std::string &text, AMBX_IMPORT_STATS *pStats = nullptr,
                 TKUINT uiCollection = AMBX_DATA_COLLECTION, bool bInCallersTrans = false);
// IF_Db::importDocument of text, in an update transaction of its own.
RCODE importDocumentText(F_Db *pDb, const std::string &text, IF_DOMNode **ppDoc,
                         AMBX_IMPORT_STATS *pStats = nullptr);
// The export of a node as text.
RCODE exportText(F_Db *pDb, IF_DOMNode *pNode, TKUINT uiFormat, std::string *pText);
// The documents of a collection in order (each with one reference, released
// by the caller through releaseAll).
std::vector<IF_DOMNode *> documents(F_Db *pDb, TKUINT uiCollection = AMBX_DATA_COLLECTION);
void releaseAll(std::vector<IF_DOMNode *> &nodes);

// A node read back: type, name, namespace, attributes (non-declaration ones,
// "{uri}name=value" sorted), value (an element's through getUnicode; a
// comment's, CDATA's or data node's text) and children (consecutive CDATA
// and consecutive data nodes joined; a value the element holds itself
// stands as its first data child, as an import of it gives).
struct XNode {
  int iType = 0;
  std::u16string name;
  std::u16string ns;
  std::vector<std::u16string> attrs;
  std::vector<std::u16string> decls; // namespace declarations "name=value", sorted
  bool bHasValue = false;
  std::u16string value;
  std::vector<XNode> kids;
};
RCODE readTree(F_Db *pDb, IF_DOMNode *pNode, XNode *pTree);
// The first difference of two trees, or "" (declarations not compared).
std::string diffTrees(const XNode &a, const XNode &b, const std::string &path = "");
// Renders a tree for messages.
std::string render(const XNode &tree);

// UTF-16 to UTF-8 and back for messages and values.
std::string utf8(const std::u16string &s);
std::u16string u16(const std::string &utf8Text);

// The text of an element's value (getUnicode), "" without one.
std::u16string valueOf(F_Db *pDb, IF_DOMNode *pNode);

// Builds trees through the DOM operations, defining the names it is given
// (element and attribute definitions looked up first, else created). Runs
// in the handle's update transaction. Every call records its first failure
// in rc() and returns null or 0 once one happened.
class TreeBuilder {
public:
  explicit TreeBuilder(F_Db *pDb) : m_pDb(pDb) {}
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder &) = delete;
  TreeBuilder &operator=(const TreeBuilder &) = delete;

  // Definitions ("" namespace: none).
  TKUINT elementId(const std::u16string &ns, const std::u16string &name,
                   TKUINT uiType = TEXT_DATA_TYPE);
  TKUINT attributeId(const std::u16string &ns, const std::u16string &name,
                     TKUINT uiType = TEXT_DATA_TYPE);
  // Nodes; each handle is kept until the builder goes.
  IF_DOMNode *root(const std::u16string &ns, const std::u16string &name,
                   TKUINT uiType = TEXT_DATA_TYPE);
  IF_DOMNode *element(IF_DOMNode *pParent, const std::u16string &ns, const std::u16string &name,
                      TKUINT uiType = TEXT_DATA_TYPE);
  IF_DOMNode *node(IF_DOMNode *pParent, eDomNodeType eType, const std::u16string &text);
  // A value of the element itself (no data child).
  void localText(IF_DOMNode *pElement, const std::u16string &text);
  // A data child holding text, a number or bytes.
  void dataText(IF_DOMNode *pElement, const std::u16string &text);
  void dataNumber(IF_DOMNode *pElement, TKINT64 i64Value);
  void dataBinary(IF_DOMNode *pElement, const std::string &bytes);
  void attr(IF_DOMNode *pElement, const std::u16string &ns, const std::u16string &name,
            const std::u16string &value);
  void numberAttr(IF_DOMNode *pElement, const std::u16string &name, TKUINT64 ui64Value);
  void binaryAttr(IF_DOMNode *pElement, const std::u16string &name, const std::string &bytes);
  // A namespace declaration: prefix "" for the default one.
  void decl(IF_DOMNode *pElement, const std::u16string &prefix, const std::u16string &uri);
  RCODE rc() const { return m_rc; }
  F_Db *db() { return m_pDb; }

private:
  IF_DOMNode *keep(IF_DOMNode *pNode);
  bool step(RCODE rc) {
    if (m_rc == TK_OK && rc != TK_OK) {
      m_rc = rc;
    }
    return m_rc == TK_OK;
  }
  F_Db *m_pDb;
  RCODE m_rc = TK_OK;
  std::vector<IF_DOMNode *> m_nodes;
};

} // namespace xml_test

#endif
