// Key lookup on a registry database: case, stars, quotes and brackets in
// names, keys named like a root nested inside a root's document, and empty
// sub-paths.
#include "engine_test_util.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

using namespace regtest;

namespace {

// Opens and creates keys in one small registry where System holds keys named like the two roots.
// The tests compare node ids rather than handles, because two handles can differ and still stand
// for the same key. A miss is judged by its status and by the absence of a report. A create is
// judged by its disposition, 1 for a new key and 2 for one already there, and by listing subkeys
// to see where the key landed.
class Lookup : public EngineTest {
protected:
  // HKLM itself has no Inner and HKCR holds only Classes; both Inner keys and a second Classes sit
  // below System. A lookup that matched a root's name at any depth would land there, so the tests
  // rely on these gaps.
  std::string registryText() const override {
    return "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n"
           " <key name=\"Software\" lastwritetime=\"0x1\">\n"
           "  <key name=\"FooBar\" lastwritetime=\"0x1\"/>\n"
           "  <key name=\"it's]\" lastwritetime=\"0x1\"/>\n"
           "  <key name=\"MixedCase\" lastwritetime=\"0x1\"/>\n"
           " </key>\n"
           " <key name=\"System\" lastwritetime=\"0x1\">\n"
           "  <key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n"
           "   <key name=\"Inner\" lastwritetime=\"0x1\"/>\n"
           "  </key>\n"
           "  <key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x1\">\n"
           "   <key name=\"Inner\" lastwritetime=\"0x1\"/>\n"
           "   <key name=\"Classes\" lastwritetime=\"0x1\"/>\n"
           "  </key>\n"
           " </key>\n"
           "</key>\n"
           "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x1\">\n"
           " <key name=\"Classes\" lastwritetime=\"0x1\"/>\n"
           "</key>\n";
  }

  // The node id of a path that must exist.
  TKUINT64 IdOf(HANDLE parent, const char *pszPath) {
    HANDLE h = OpenKey(parent, pszPath);
    EXPECT_NE(nullptr, h) << pszPath;
    // The id is read while the handle is open and stays usable after the close, so callers compare
    // keys without holding handles.
    TKUINT64 id = NodeIdOf(h);
    EXPECT_EQ(0u, RegCloseKey(h));
    return id;
  }
};

TEST_F(Lookup, OpenFindsExactlyTheNamedKey) {
  struct Case {
    HANDLE parent;
    const char *pszPath;
    const char *pszSame; // a spelling that names the same key; null: not found
  };
  // Extra backslashes add no component, and case is ignored. The bracket belongs to the name:
  // "it's]" is found, "it's" is not. Foo* is a miss although FooBar would fit it as a pattern.
  const Case cases[] = {
      {kHKLM, "software\\MIXEDCASE", "Software\\MixedCase"},
      {kHKLM, "\\Software\\\\MixedCase\\", "Software\\MixedCase"},
      {kHKLM, "Software\\it's]", "Software\\IT'S]"},
      {kHKLM, "Software\\it's", nullptr},
      {kHKLM, "Software\\it", nullptr},
      {kHKLM, "Software\\Foo*", nullptr},
      {kHKLM, "Software\\*", nullptr},
      {kHKLM, "Soft*", nullptr},
      {kHKLM, "Software\\FooBar", "software\\foobar"},
      // Keys named like a root inside HKLM's document take over nothing.
      {kHKLM, "Inner", nullptr},
      {kHKCR, "Inner", nullptr},
      {kHKLM, "System\\HKEY_LOCAL_MACHINE\\Inner", "System\\hkey_local_machine\\inner"},
      {kHKCR, "Classes", "\\Classes"},
  };
  for (const Case &c : cases) {
    // Drops what earlier rows reported, so the zero count below speaks for this open alone.
    ClearReports();
    KSSTATUS st = 0;
    HANDLE h = OpenKey(c.parent, c.pszPath, &st);
    if (!c.pszSame) {
      EXPECT_EQ(0xC7F1000Bu, st) << c.pszPath;
      EXPECT_EQ(0u, SnapshotReports().size()) << "a miss is not reported: " << c.pszPath;
      continue;
    }
    ASSERT_NE(nullptr, h) << c.pszPath << " " << std::hex << st;
    EXPECT_EQ(IdOf(c.parent, c.pszSame), NodeIdOf(h)) << c.pszPath;
    EXPECT_EQ(0u, RegCloseKey(h));
  }
  // The real HKCR\Classes, not the one nested in HKLM's document.
  EXPECT_NE(IdOf(kHKLM, "System\\HKEY_CLASSES_ROOT\\Classes"), IdOf(kHKCR, "Classes"));
}

// FooBar is there first and would fit Foo* as a pattern. A create that took the star as a wildcard
// would answer 2 with FooBar's id instead of 1 with a new one.
TEST_F(Lookup, CreateWithAStarMakesANewKeyThatOnlyItsOwnNameFinds) {
  const TKUINT64 fooBar = IdOf(kHKLM, "Software\\FooBar");
  UINT32 disposition = 0;
  HANDLE created = CreateKey(kHKLM, "Software\\Foo*", &disposition);
  ASSERT_NE(nullptr, created);
  EXPECT_EQ(1u, disposition);
  EXPECT_NE(fooBar, NodeIdOf(created));
  EXPECT_EQ(NodeIdOf(created), IdOf(kHKLM, "software\\foo*"));
  EXPECT_EQ(fooBar, IdOf(kHKLM, "Software\\FooBar"));
  HANDLE again = CreateKey(kHKLM, "Software\\Foo*", &disposition);
  EXPECT_EQ(2u, disposition);
  EXPECT_EQ(NodeIdOf(created), NodeIdOf(again));
  HANDLE software = OpenKey(kHKLM, "Software");
  EXPECT_EQ((std::vector<std::string>{"Foo*", "FooBar", "it's]", "MixedCase"}),
            SubkeyNames(software));
  // A star in the middle of a name and a name that is only a star.
  ASSERT_NE(nullptr, CreateKey(kHKLM, "Software\\*", &disposition));
  EXPECT_EQ(1u, disposition);
  ASSERT_NE(nullptr, CreateKey(kHKLM, "Software\\M*Case", &disposition));
  EXPECT_EQ(1u, disposition);
  // The four names listed above plus "*" and "M*Case" make six. The handle was opened before these
  // two creates and must still see them.
  EXPECT_EQ(6u, SubkeyNames(software).size());
}

TEST_F(Lookup, CreateBelowARootIgnoresKeysNamedLikeIt) {
  UINT32 disposition = 0;
  HANDLE inner = CreateKey(kHKLM, "Inner", &disposition);
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ(1u, disposition);
  HANDLE classes = CreateKey(kHKCR, "Classes", &disposition);
  ASSERT_NE(nullptr, classes);
  EXPECT_EQ(2u, disposition);
  EXPECT_NE(IdOf(kHKLM, "System\\HKEY_CLASSES_ROOT\\Classes"), NodeIdOf(classes));
  // Both levels are missing, so Inner is made on the way to Deeper; the listing of HKCR below
  // shows it.
  HANDLE inner2 = CreateKey(kHKCR, "Inner\\Deeper", &disposition);
  ASSERT_NE(nullptr, inner2);
  EXPECT_EQ(1u, disposition);
  // Nothing was added below the nested look-alikes.
  HANDLE nestedLm = OpenKey(kHKLM, "System\\HKEY_LOCAL_MACHINE");
  HANDLE nestedCr = OpenKey(kHKLM, "System\\HKEY_CLASSES_ROOT");
  EXPECT_EQ(std::vector<std::string>{"Inner"}, SubkeyNames(nestedLm));
  EXPECT_EQ((std::vector<std::string>{"Inner", "Classes"}), SubkeyNames(nestedCr));
  // A child here would mean that the create of Inner\Deeper went down into the nested key.
  HANDLE inner3 = OpenKey(kHKLM, "System\\HKEY_CLASSES_ROOT\\Inner");
  EXPECT_TRUE(SubkeyNames(inner3).empty());
  // Order counts: Inner was created after Classes but is expected ahead of it.
  EXPECT_EQ((std::vector<std::string>{"Inner", "Classes"}), SubkeyNames(kHKCR));
  EXPECT_EQ((std::vector<std::string>{"Inner", "Software", "System"}), SubkeyNames(kHKLM));
}

// An empty path and one of backslashes alone have no components, so each gives a new handle to the
// parent's own node.
TEST_F(Lookup, EmptySubPathAddressesTheParentItself) {
  for (HANDLE root : {kHKLM, kHKCR}) {
    HANDLE a = OpenKey(root, "");
    HANDLE b = OpenKey(root, "\\\\");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(NodeIdOf(a), NodeIdOf(b));
    EXPECT_EQ(SubkeyNames(root), SubkeyNames(a));
  }
  HANDLE software = OpenKey(kHKLM, "Software");
  HANDLE same = OpenKey(software, "");
  ASSERT_NE(nullptr, same);
  EXPECT_NE(software, same);
  EXPECT_EQ(NodeIdOf(software), NodeIdOf(same));
  UINT32 disposition = 0;
  // Nothing is left to create, so the parent comes back as an existing key, disposition 2.
  HANDLE created = CreateKey(software, "", &disposition);
  EXPECT_EQ(2u, disposition);
  EXPECT_EQ(NodeIdOf(software), NodeIdOf(created));
}

} // namespace
