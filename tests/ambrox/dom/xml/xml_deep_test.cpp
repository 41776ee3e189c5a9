// Deep nesting: open elements are kept on the importer's heap stack and the
// export walk is iterative, so a file nested 10,000 elements deep imports
// and exports on a thread with a 256 KiB stack. --xml-depth=N (XML_DEPTH)
// sets the depth; --xml-deep runs 100,000.
#include <pthread.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "xml/xml_support.h"

using namespace xml_test;

namespace {

bool flag(const char *pszArg) {
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg == std::string("--") + pszArg) {
      return true;
    }
  }
  return false;
}

unsigned depthParam() {
  const std::string prefix = "--xml-depth=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<unsigned>(strtoul(arg.c_str() + prefix.size(), nullptr, 0));
    }
  }
  if (const char *psz = getenv("XML_DEPTH")) {
    return static_cast<unsigned>(strtoul(psz, nullptr, 0));
  }
  return flag("xml-deep") ? 100000 : 10000;
}

struct DeepRun {
  F_Db *pDb;
  std::string text;
  RCODE importRc = TK_ERR_FAILURE;
  RCODE exportRc = TK_ERR_FAILURE;
  std::string exported;
};

void *runDeep(void *pv) {
  DeepRun *pRun = static_cast<DeepRun *>(pv);
  pRun->importRc = importText(pRun->pDb, pRun->text);
  if (pRun->importRc == TK_OK) {
    IF_DOMNode *pDoc = nullptr;
    if ((pRun->exportRc = pRun->pDb->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc)) == TK_OK) {
      pRun->exportRc = exportText(pRun->pDb, pDoc, AMBX_EXPORT_NO_FORMAT, &pRun->exported);
      pDoc->Release();
    }
  }
  return nullptr;
}

TEST(XmlImportDeep, DeepNestingOnASmallStack) {
  const unsigned uiDepth = depthParam();
  XmlDb xdb;
  ASSERT_EQ(TK_OK, xdb.create());
  DeepRun run;
  run.pDb = xdb.db();
  for (unsigned i = 0; i < uiDepth; i++) {
    run.text += "<d>";
  }
  run.text += "x";
  for (unsigned i = 0; i < uiDepth; i++) {
    run.text += "</d>";
  }
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, runDeep, &run));
  ASSERT_EQ(0, pthread_join(thread, nullptr));
  pthread_attr_destroy(&attr);
  EXPECT_EQ(TK_OK, run.importRc);
  EXPECT_EQ(TK_OK, run.exportRc);
  // The export states the top element's namespace once.
  EXPECT_EQ("<d xmlns=\"\">" + run.text.substr(3), run.exported);
}

} // namespace
