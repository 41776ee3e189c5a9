// Registry key lookups as the registry engine builds them, on registries
// made through the DOM in the registry's layout: key elements with a name
// attribute below the root keys' documents.
#include <gtest/gtest.h>

#include "query_support.h"

using namespace query_test;

namespace {

constexpr TKUINT KEY = 10;
constexpr TKUINT KVAL = 11;
constexpr TKUINT NAME = 20;
constexpr TKUINT TYPE = 21;

XNode key(const std::string &name, std::vector<XNode> kids = {}) {
  return elm(KEY, {{NAME, name}}, std::move(kids));
}

// The query of a key path: per component a key step (the first one on the
// root axis or the child axis) whose name equals the component without
// regard to case. '*' in a name is escaped unless bPattern.
RCODE setupKeyQuery(IF_Query *pQuery, const std::vector<std::string> &path, bool bRootFirst,
                    bool bPattern) {
  for (size_t i = 0; i < path.size(); i++) {
    std::string comp;
    for (char ch : path[i]) {
      if (!bPattern && (ch == '*' || ch == '\\')) {
        comp += '\\';
      }
      comp += ch;
    }
    RCODE rc;
    if ((rc = pQuery->addXPathComponent(i == 0 && bRootFirst ? ROOT_AXIS : CHILD_AXIS, ELEMENT_NODE,
                                        KEY, nullptr)) != TK_OK ||
        (rc = pQuery->addOperator(AMBX_LBRACKET_OP, 0, nullptr)) != TK_OK ||
        (rc = pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, NAME, nullptr)) != TK_OK ||
        (rc = pQuery->addOperator(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE, nullptr)) != TK_OK ||
        (rc = pQuery->addUTF8Value(comp.c_str(), 0)) != TK_OK ||
        (rc = pQuery->addOperator(AMBX_RBRACKET_OP, 0, nullptr)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

class QueryRegistry : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_pDb = new doc_test::DocDb;
    ASSERT_EQ(TK_OK, s_pDb->create());
    F_Db *pDb = s_pDb->db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    XNode hklm =
        key("HKEY_LOCAL_MACHINE",
            {key("Software",
                 {key("Tolvar", {key("Kstl", {key("Deep", {key("Foo*"), key("Foobar")})}),
                                 key("it's]"), elm(KVAL, {{NAME, "Val"}, {TYPE, "string"}})})}),
             key("System", {key("HKEY_LOCAL_MACHINE", {key("Foo")})})});
    XNode hkcr = key("HKEY_CLASSES_ROOT", {key("Software", {key("Classes")})});
    for (const XNode *pRoot : {&hklm, &hkcr}) {
      BuiltDoc doc;
      ASSERT_EQ(TK_OK, doc.build(pDb, *pRoot, false));
      s_ids.insert(s_ids.end(), doc.elementIds().begin(), doc.elementIds().end());
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  static void TearDownTestSuite() { delete s_pDb; }
  static doc_test::DocDb *s_pDb;
  // Element ids in pre-order: HKLM 0, Software 1, Tolvar 2, Kstl 3, Deep 4,
  // Foo* 5, Foobar 6, it's] 7, kval 8, System 9, nested HKLM 10, Foo 11,
  // HKCR 12, Software 13, Classes 14.
  static std::vector<TKUINT64> s_ids;
};
doc_test::DocDb *QueryRegistry::s_pDb = nullptr;
std::vector<TKUINT64> QueryRegistry::s_ids;

struct LookupCase {
  const char *pszName;
  std::vector<std::string> path;
  bool bRootFirst;
  bool bPattern;
  int iExpected; // index into s_ids, -1: not found
};

TEST_F(QueryRegistry, Lookups) {
  const LookupCase cases[] = {
      {"one component", {"HKEY_LOCAL_MACHINE"}, true, false, 0},
      {"two components, other case", {"hkey_local_machine", "SOFTWARE"}, true, false, 1},
      {"three", {"HKEY_LOCAL_MACHINE", "Software", "tolvar"}, true, false, 2},
      {"five", {"HKEY_LOCAL_MACHINE", "Software", "Tolvar", "Kstl", "Deep"}, true, false, 4},
      {"a name with an asterisk, exactly",
       {"HKEY_LOCAL_MACHINE", "Software", "Tolvar", "Kstl", "Deep", "Foo*"},
       true,
       false,
       5},
      {"a pattern", {"HKEY_LOCAL_MACHINE", "Software", "T*"}, true, true, 2},
      {"a pattern's first match",
       {"HKEY_LOCAL_MACHINE", "Software", "Tolvar", "Kstl", "Deep", "Foo*"},
       true,
       true,
       5},
      {"apostrophe and bracket",
       {"HKEY_LOCAL_MACHINE", "Software", "Tolvar", "it's]"},
       true,
       false,
       7},
      {"values are not keys", {"HKEY_LOCAL_MACHINE", "Software", "Tolvar", "Val"}, true, false, -1},
      {"missing", {"HKEY_LOCAL_MACHINE", "Missing"}, true, false, -1},
      {"missing deep",
       {"HKEY_LOCAL_MACHINE", "Software", "Tolvar", "Kstl", "Nope"},
       true,
       false,
       -1},
      {"the other root", {"HKEY_CLASSES_ROOT", "Software"}, true, false, 13},
      {"the other root's child", {"HKEY_CLASSES_ROOT", "Software", "Classes"}, true, false, 14},
      {"not below the wrong root", {"HKEY_CLASSES_ROOT", "Software", "Tolvar"}, true, false, -1},
      // A nested key named like a root key: the root step finds only what
      // lies below the document's root element; the child step at any depth.
      {"root-anchored", {"HKEY_LOCAL_MACHINE", "Foo"}, true, false, -1},
      {"any depth", {"HKEY_LOCAL_MACHINE", "Foo"}, false, false, 11},
      {"any depth, root found too", {"HKEY_LOCAL_MACHINE", "Software"}, false, false, 1},
  };
  F_Db *pDb = s_pDb->db();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  for (const LookupCase &c : cases) {
    IF_Query *pQuery = nullptr;
    ASSERT_EQ(TK_OK, s_pDb->dbSystem()->createIFQuery(&pQuery));
    ASSERT_EQ(TK_OK, setupKeyQuery(pQuery, c.path, c.bRootFirst, c.bPattern)) << c.pszName;
    IF_DOMNode *pNode = nullptr;
    const RCODE rc = pQuery->getFirst(pDb, &pNode, 0);
    if (c.iExpected < 0) {
      EXPECT_EQ(TK_ERR_EOF, rc) << c.pszName;
      EXPECT_EQ(QUERY_AT_EOF, static_cast<F_Query *>(pQuery)->state()) << c.pszName;
      // A second getFirst starts again.
      EXPECT_EQ(TK_ERR_EOF, pQuery->getFirst(pDb, &pNode, 0)) << c.pszName;
    } else {
      ASSERT_EQ(TK_OK, rc) << c.pszName;
      EXPECT_EQ(s_ids[c.iExpected], refOf(pDb, pNode).ui64Id) << c.pszName;
      pNode->Release();
      pNode = nullptr;
      ASSERT_EQ(TK_OK, pQuery->getFirst(pDb, &pNode, 0)) << c.pszName;
      EXPECT_EQ(s_ids[c.iExpected], refOf(pDb, pNode).ui64Id) << c.pszName;
      pNode->Release();
    }
    pQuery->Release();
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

} // namespace
