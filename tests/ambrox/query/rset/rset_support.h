// Shared support of the sort-key, result-set and positioning tests: a
// database of documents whose root element e1 carries optional number,
// binary and text attributes, queries over them, and walks that collect
// the delivered document ids.
#ifndef TESTS_AMBROX_QUERY_RSET_RSET_SUPPORT_H
#define TESTS_AMBROX_QUERY_RSET_RSET_SUPPORT_H

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/query.h"
#include "ambrox/query/queryrset.h"
#include "support/doc_db.h"

namespace rset_test {

inline constexpr TKUINT ELM_DOC = 1;
inline constexpr TKUINT ATTR_TEXT1 = doc_test::ATTR_TEXT;
inline constexpr TKUINT ATTR_NUM1 = doc_test::ATTR_NUMBER;
inline constexpr TKUINT ATTR_NUM2 = doc_test::ATTR_NUMBER + 1;
inline constexpr TKUINT ATTR_BIN1 = doc_test::ATTR_BINARY;

// The values of one document's root element (absent: no attribute).
struct DocVals {
  std::optional<TKUINT64> num1;
  std::optional<TKUINT64> num2;
  std::optional<std::string> bin1;
  std::optional<std::string> text1;
};

// Flag value of --name=value on the test's command line ("" when absent).
std::string flagText(const char *pszName);

// Holds a query's reference.
struct QueryRef {
  IF_Query *p = nullptr;
  QueryRef() = default;
  ~QueryRef() {
    if (p) {
      p->Release();
    }
  }
  QueryRef(const QueryRef &) = delete;
  QueryRef &operator=(const QueryRef &) = delete;
  F_Query *q() const { return static_cast<F_Query *>(p); }
};

class RsDb {
public:
  // A database with the tests' definitions, and a temporary directory
  // of its own for result sets.
  RCODE create();
  F_Db *db() { return m_db.db(); }
  F_Db *newHandle() { return m_db.newHandle(); }
  IF_DbSystem *dbSystem() { return m_db.dbSystem(); }
  const std::string &tempDir() const { return m_tempDir; }
  // The files in the temporary directory.
  std::vector<std::string> tempFiles() const;
  // Adds documents in an update transaction of their own; their ids.
  RCODE addDocs(const std::vector<DocVals> &docs, std::vector<TKUINT64> *pIds);
  // Deletes the documents (one update transaction).
  RCODE deleteDocs(const std::vector<TKUINT64> &ids);
  // A new query with nothing built (every document of the collection).
  RCODE newQuery(QueryRef *pRef);

private:
  dom_test::ScratchDir m_tmp;
  std::string m_tempDir;
  doc_test::DocDb m_db;
};

// The document id of a delivered node.
TKUINT64 docIdOf(F_Db *pDb, IF_DOMNode *pNode);

// Runs getFirst/getNext (or getLast/getPrev) to the end; the ids delivered,
// or the failing status. The caller's transaction is used.
RCODE walkIds(IF_Query *pQuery, F_Db *pDb, bool bForward, std::vector<TKUINT64> *pIds);

// A read transaction for a scope.
class ReadTrans {
public:
  explicit ReadTrans(F_Db *pDb) : m_pDb(pDb) {
    m_rc = pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr);
  }
  ~ReadTrans() {
    if (m_rc == TK_OK) {
      (void)m_pDb->transAbort();
    }
  }
  ReadTrans(const ReadTrans &) = delete;
  ReadTrans &operator=(const ReadTrans &) = delete;
  RCODE rc() const { return m_rc; }

private:
  F_Db *m_pDb;
  RCODE m_rc;
};

} // namespace rset_test

#endif
