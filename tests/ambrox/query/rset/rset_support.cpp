/*
 * Builds a scratch database for the sort and result-set tests, fills it with documents and reads
 * back the ids a query delivers. create has to succeed first: it makes the database and sends
 * temporary files to a scratch directory, whose entries tempFiles then lists. addDocs and
 * deleteDocs run one update transaction per call and abort it at the first failing document.
 * walkIds and docIdOf begin no transaction and work in the caller's.
 */
#include "rset_support.h"

#include <dirent.h>

namespace rset_test {

std::string flagText(const char *pszName) {
  // The equals sign belongs to the prefix, so a longer flag that merely starts with the same name
  // does not match.
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return "";
}

RCODE RsDb::create() {
  if (!m_tmp.ok()) {
    return TK_ERR_FAILURE;
  }
  m_tempDir = m_tmp / "x";
  // Leaves the directory's own path, given that the join adds one separator: /a/b/x becomes /a/b.
  m_tempDir.resize(m_tempDir.size() - 2);
  RCODE rc = m_db.create();
  if (rc == TK_OK) {
    rc = m_db.dbSystem()->setTempDir(m_tempDir.c_str());
  }
  return rc;
}

std::vector<std::string> RsDb::tempFiles() const {
  std::vector<std::string> names;
  if (DIR *pDir = opendir(m_tempDir.c_str())) {
    while (dirent *pEnt = readdir(pDir)) {
      const std::string name = pEnt->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(pDir);
  }
  return names;
}

RCODE RsDb::addDocs(const std::vector<DocVals> &docs, std::vector<TKUINT64> *pIds) {
  F_Db *pDb = db();
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  for (const DocVals &v : docs) {
    IF_DOMNode *pDoc = nullptr;
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64DocId = 0;
    TKUINT64 ui64RootId = 0;
    if ((rc = pDb->createDocument(doc_test::COLL, &pDoc, &ui64DocId)) == TK_OK) {
      rc = pDoc->createChildElement(pDb, ELM_DOC, AMBX_LAST_CHILD, &pRoot, &ui64RootId);
    }
    // Tests presence, not value: a num1 of 0 is still written.
    if (rc == TK_OK && v.num1) {
      rc = pRoot->setAttributeValueUINT64(pDb, ATTR_NUM1, *v.num1, 0);
    }
    if (rc == TK_OK && v.num2) {
      rc = pRoot->setAttributeValueUINT64(pDb, ATTR_NUM2, *v.num2, 0);
    }
    if (rc == TK_OK && v.bin1) {
      rc = pRoot->setAttributeValueBinary(pDb, ATTR_BIN1, v.bin1->data(),
                                          static_cast<TKUINT>(v.bin1->size()), 0);
    }
    if (rc == TK_OK && v.text1) {
      rc = pRoot->setAttributeValueUTF8(pDb, ATTR_TEXT1,
                                        reinterpret_cast<const TKBYTE *>(v.text1->c_str()),
                                        static_cast<TKUINT>(v.text1->size()), 0);
    }
    if (pRoot) {
      pRoot->Release();
    }
    if (pDoc) {
      pDoc->Release();
    }
    if (rc != TK_OK) {
      (void)pDb->transAbort();
      return rc;
    }
    // Ids are appended, so successive calls gather them in insertion order; they count only once
    // the commit below succeeds.
    pIds->push_back(ui64DocId);
  }
  return pDb->transCommit(nullptr);
}

RCODE RsDb::deleteDocs(const std::vector<TKUINT64> &ids) {
  F_Db *pDb = db();
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  for (TKUINT64 ui64Id : ids) {
    IF_DOMNode *pDoc = nullptr;
    if ((rc = pDb->getNode(doc_test::COLL, ui64Id, &pDoc)) == TK_OK) {
      rc = pDoc->deleteNode(pDb);
      pDoc->Release();
    }
    if (rc != TK_OK) {
      (void)pDb->transAbort();
      return rc;
    }
  }
  return pDb->transCommit(nullptr);
}

RCODE RsDb::newQuery(QueryRef *pRef) {
  return dbSystem()->createIFQuery(&pRef->p);
}

TKUINT64 docIdOf(F_Db *pDb, IF_DOMNode *pNode) {
  TKUINT64 ui64Id = 0;
  EXPECT_EQ(TK_OK, pNode->getDocumentId(pDb, &ui64Id));
  return ui64Id;
}

RCODE walkIds(IF_Query *pQuery, F_Db *pDb, bool bForward, std::vector<TKUINT64> *pIds) {
  pIds->clear();
  IF_DOMNode *pNode = nullptr;
  RCODE rc = bForward ? pQuery->getFirst(pDb, &pNode, 0) : pQuery->getLast(pDb, &pNode, 0);
  // One pNode goes through the whole walk and is released once, so getNext and getPrev must take
  // over the reference it holds.
  while (rc == TK_OK) {
    pIds->push_back(docIdOf(pDb, pNode));
    rc = bForward ? pQuery->getNext(pDb, &pNode, 0, 1, nullptr)
                  : pQuery->getPrev(pDb, &pNode, 0, 1, nullptr);
  }
  if (pNode) {
    pNode->Release();
  }
  // Only the end status of the walk's own direction becomes TK_OK; TK_ERR_BOF on a forward walk is
  // returned as a failure.
  return rc == (bForward ? TK_ERR_EOF : TK_ERR_BOF) ? TK_OK : rc;
}

} // namespace rset_test
