// Index definition documents for tests, written from a compact
// description: the "Index" root with its attributes and a tree of
// "ElementComponent" / "AttributeComponent" children, each attribute given
// only when the description sets it (so that rules about missing
// attributes can be tested too). Also small databases made with dbCreate
// for the index definition and build tests.
//
//   IxDesc("byName").num(3).comp(elm("item").kid(attr("a").key(1).on("value")))
//
// One thread uses a description and the database it writes to.
#ifndef TESTS_AMBROX_QUERY_SUPPORT_IXDEF_WRITER_H
#define TESTS_AMBROX_QUERY_SUPPORT_IXDEF_WRITER_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/storage_env.h"

namespace ixdef_test {

// One component. Text attributes are written as text and number
// attributes as numbers, exactly as given.
struct IxComp {
  bool bAttr = false;
  std::optional<std::string> name;
  std::optional<std::string> ns;
  std::optional<TKUINT64> dictNum;
  std::optional<std::string> indexOn;
  std::optional<std::string> compareRules;
  std::optional<std::string> required;
  std::optional<TKUINT64> limitVal;
  std::optional<TKUINT64> keyNum;
  std::optional<TKUINT64> dataNum;
  std::vector<IxComp> kids;

  IxComp num(TKUINT64 v) const {
    IxComp c = *this;
    c.dictNum = v;
    return c;
  }
  IxComp inNs(const std::string &s) const {
    IxComp c = *this;
    c.ns = s;
    return c;
  }
  IxComp on(const std::string &s) const {
    IxComp c = *this;
    c.indexOn = s;
    return c;
  }
  IxComp rules(const std::string &s) const {
    IxComp c = *this;
    c.compareRules = s;
    return c;
  }
  IxComp req(const std::string &s = "yes") const {
    IxComp c = *this;
    c.required = s;
    return c;
  }
  IxComp limit(TKUINT64 v) const {
    IxComp c = *this;
    c.limitVal = v;
    return c;
  }
  IxComp key(TKUINT64 v) const {
    IxComp c = *this;
    c.keyNum = v;
    return c;
  }
  IxComp data(TKUINT64 v) const {
    IxComp c = *this;
    c.dataNum = v;
    return c;
  }
  IxComp kid(const IxComp &k) const {
    IxComp c = *this;
    c.kids.push_back(k);
    return c;
  }
};

// An element (attribute) component named pszName (null: no name).
IxComp elm(const char *pszName);
IxComp attr(const char *pszName);

struct IxDesc {
  std::optional<std::string> name;
  std::optional<TKUINT64> dictNum;
  std::optional<TKUINT64> collNum;
  std::optional<std::string> collName;
  std::optional<std::string> language;
  std::optional<std::string> options;
  std::optional<std::string> state;
  std::optional<TKUINT64> lastDoc;
  std::optional<TKUINT64> encId;
  std::vector<IxComp> comps;

  IxDesc() = default;
  explicit IxDesc(const char *pszName) {
    if (pszName) {
      name = pszName;
    }
  }
  IxDesc num(TKUINT64 v) const {
    IxDesc d = *this;
    d.dictNum = v;
    return d;
  }
  IxDesc coll(TKUINT64 v) const {
    IxDesc d = *this;
    d.collNum = v;
    return d;
  }
  IxDesc collNamed(const std::string &s) const {
    IxDesc d = *this;
    d.collName = s;
    return d;
  }
  IxDesc lang(const std::string &s) const {
    IxDesc d = *this;
    d.language = s;
    return d;
  }
  IxDesc opts(const std::string &s) const {
    IxDesc d = *this;
    d.options = s;
    return d;
  }
  IxDesc withState(const std::string &s) const {
    IxDesc d = *this;
    d.state = s;
    return d;
  }
  IxDesc last(TKUINT64 v) const {
    IxDesc d = *this;
    d.lastDoc = v;
    return d;
  }
  IxDesc enc(TKUINT64 v) const {
    IxDesc d = *this;
    d.encId = v;
    return d;
  }
  IxDesc comp(const IxComp &c) const {
    IxDesc d = *this;
    d.comps.push_back(c);
    return d;
  }
};

// Writes the document into collection 0xFFFF in the handle's transaction
// (or the transactions the DOM calls begin themselves) and finishes it, so
// that the definition hook checks and applies it. *pui64DocId (may be
// null): the document's id. The first failure.
RCODE writeIndexDef(F_Db *pDb, const IxDesc &desc, TKUINT64 *pui64DocId = nullptr);

// The same document as XML text (for dictionary texts at create).
std::string indexDefXml(const IxDesc &desc);

using Bytes = std::vector<TKBYTE>;
using Entries = std::vector<std::pair<Bytes, Bytes>>;

// Every entry (key and data) of an index tree in tree order, read in the
// handle's transaction (a read transaction of its own without one).
RCODE indexEntries(F_Db *pDb, TKUINT uiIndexNum, Entries *pOut);

// The text of an attribute of a definition document ("" when absent, "?"
// when the document cannot be read), in the handle's transaction.
std::string defAttr(F_Db *pDb, TKUINT64 ui64DocId, TKUINT uiAttr);

// A database made with dbCreate in a scratch directory, and its handle.
class IxDb {
public:
  IxDb() = default;
  ~IxDb();
  IxDb(const IxDb &) = delete;
  IxDb &operator=(const IxDb &) = delete;

  // pszDictText: definitions imported at create (may be null).
  RCODE create(const char *pszDictText = nullptr);
  RCODE reopen();
  void close();
  F_Db *db() { return m_pDb; }
  IF_DbSystem *sys() { return m_pSys; }
  const std::string &path() const { return m_path; }
  // Element and attribute definitions (own transaction unless one runs).
  TKUINT element(const char *pszName, TKUINT uiDataType);
  TKUINT attribute(const char *pszName, TKUINT uiDataType);

private:
  storage_test::ScratchDir m_dir;
  std::string m_path;
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
};

} // namespace ixdef_test

#endif
