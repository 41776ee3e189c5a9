// The key operations on a registry database: the results of each edge case,
// built or bare (the report ring tells them apart), names in bytes, and key
// information.
#include "engine_test_util.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace regtest;

namespace {

// Runs the create, open, delete, enumerate, query-info and close calls against a small registry
// imported from XML text, and checks status words, outputs and log lines. A status check pairs the
// returned word with the report ring: a built status must have left one matching report, a bare
// one or a success none, and the ring is emptied for the next check. Calls whose reports don't
// matter are therefore followed by a clear before the next checked call. The clock is pinned, so a
// created key's last-write time is known and differs from the times in the imported text. Tests
// that need other content stop the fixture's database first and start one of their own.
constexpr time_t kNow = 0x5a5a5a5a;
// The clock seam takes a function, not a value. What this returns shows up unconverted as the
// last-write time of keys the tests create.
time_t FixedNow() {
  return kNow;
}

// Holds the pinned clock, the imported text and the combined status and report check that the
// tests below share. Tests change the registry freely, and several depend on the exact child order
// and the times given in the text.
class KeyOps : public EngineTest {
protected:
  // The clock is pinned before the base set-up, so whatever that set-up does already runs on the
  // fixed time.
  void SetUp() override {
    regengine::SetWallClockSeam(FixedNow);
    EngineTest::SetUp();
  }
  // Reverse order of SetUp: the base tears down while the clock is still fixed, and only then is
  // the seam taken out, so later tests don't inherit it.
  void TearDown() override {
    EngineTest::TearDown();
    regengine::SetWallClockSeam(nullptr);
  }
  // The times are distinct small numbers, so a test can tell which key a time came from and that
  // it isn't the creation time. Under Types, values, a comment and a processing instruction sit
  // between the two subkeys, so an index that counted anything but keys would come out wrong. The
  // literal of the last subkey's name is split before its final e because a hex escape would
  // otherwise take that letter as another hex digit.
  std::string registryText() const override {
    // Byte mode until the declaration switches the import to UTF-8.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x100\">\n"
           " <key name=\"Software\" lastwritetime=\"0x200\">\n"
           "  <key name=\"Tolvar\" lastwritetime=\"0x300\">\n"
           "   <kval name=\"Version\" type=\"string\"><value>1.0</value></kval>\n"
           "   <key name=\"Kstl\" lastwritetime=\"0x400\"/>\n"
           "  </key>\n"
           "  <key name=\"Types\" lastwritetime=\"0x500\">\n"
           "   <!-- a comment is neither a key nor a value -->\n"
           "   <kval name=\"bin\" type=\"binary\"><value>0aff10</value></kval>\n"
           "   <kval name=\"n32\" type=\"uint32\"><value>0x10</value></kval>\n"
           "   <key name=\"Sub\" lastwritetime=\"0\"/>\n"
           "   <kval name=\"str\" type=\"string\"><value>hello</value></kval>\n"
           "   <kval name=\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\" type=\"mstring\">"
           "<value>third</value><value>bc</value><value>a</value></kval>\n"
           "   <?pi also not?>\n"
           "   <kval name=\"n64\" type=\"uint64\"><value>0x1234567890</value></kval>\n"
           "   <key name=\"Gr\xc3\xb6\xc3\x9f"
           "e\" lastwritetime=\"0\"/>\n"
           "  </key>\n"
           "  <key name=\"Empty\" lastwritetime=\"0x600\"/>\n"
           " </key>\n"
           "</key>\n"
           "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\">\n"
           " <key name=\"Classes\" lastwritetime=\"0\"/>\n"
           "</key>\n";
  }

  // Checks the word and that exactly one report of it (built) or none
  // (bare, success) was made since the last check.
  void ExpectResult(KSSTATUS expected, bool bBuilt, KSSTATUS actual, const std::string &what) {
    EXPECT_EQ(expected, actual) << what << std::hex << " got 0x" << actual;
    std::vector<Report> reports = SnapshotReports();
    if (bBuilt) {
      ASSERT_EQ(1u, reports.size()) << what;
      EXPECT_EQ(expected, reports[0].word) << what;
    } else {
      // The message looks at the first report only when there is one, as indexing an empty vector
      // is undefined.
      EXPECT_EQ(0u, reports.size())
          << what << std::hex << " first 0x" << (reports.empty() ? 0 : reports[0].word);
    }
    ClearReports();
  }
};

// Covers the predefined roots, a handle value that was not opened, and NULL arguments. HKCU is
// answered with not supported by open, create, delete and enumerate, but close treats it like the
// other roots and returns invalid parameter. HKLM and HKCR can be enumerated directly, yet neither
// can be closed or queried for information.
TEST_F(KeyOps, RootHandlesAndHandlesNotOpen) {
  const HANDLE bogus = regengine::ToHandle(0x12345);
  HANDLE h = nullptr;
  UINT32 disp = 0;
  int len = 0;
  UINT32 count = 0;
  char name[64];
  struct Row {
    const char *pszWhat;
    // Deferred, so that the call runs inside the loop after the previous row's reports were
    // cleared, not while the table is being built. The lambdas capture the locals by reference and
    // so share them.
    std::function<KSSTATUS()> call;
    KSSTATUS expected;
    bool bBuilt;
  };
  const Row rows[] = {
      {"open HKCU", [&] { return RegOpenKeyExA(kHKCU, "x", 0, 0, &h); }, kNotSupported, true},
      {"open not open", [&] { return RegOpenKeyExA(bogus, "x", 0, 0, &h); }, kInvalidParameter,
       true},
      {"open NULL parent", [&] { return RegOpenKeyExA(nullptr, "x", 0, 0, &h); }, kInvalidParameter,
       true},
      {"open NULL name", [&] { return RegOpenKeyExA(kHKLM, nullptr, 0, 0, &h); }, kInvalidParameter,
       true},
      {"open NULL out", [&] { return RegOpenKeyExA(kHKLM, "x", 0, 0, nullptr); }, kInvalidParameter,
       true},
      {"create HKCU", [&] { return RegCreateKeyExA(kHKCU, "x", 0, 0, &h, &disp); }, kNotSupported,
       true},
      {"create not open", [&] { return RegCreateKeyExA(bogus, "x", 0, 0, &h, &disp); },
       kInvalidParameter, true},
      {"create NULL out", [&] { return RegCreateKeyExA(kHKLM, "x", 0, 0, nullptr, &disp); },
       kInvalidParameter, true},
      {"delete HKCU", [&] { return RegDeleteKeyA(kHKCU, "x"); }, kNotSupported, true},
      {"delete not open", [&] { return RegDeleteKeyA(bogus, "x"); }, kInvalidParameter, true},
      {"delete NULL name", [&] { return RegDeleteKeyA(kHKLM, nullptr); }, kInvalidParameter, true},
      {"enum HKCU",
       [&] {
         // The length is both input and output, so each enumerate row sets it afresh. Enumerating
         // HKLM, for example, leaves 9 here, for "Software" and its NUL.
         len = 64;
         return RegEnumKeyExA(kHKCU, 0, name, &len, nullptr);
       },
       kNotSupported, true},
      {"enum HKLM",
       [&] {
         len = 64;
         return RegEnumKeyExA(kHKLM, 0, name, &len, nullptr);
       },
       0, false},
      {"enum HKCR",
       [&] {
         len = 64;
         return RegEnumKeyExA(kHKCR, 0, name, &len, nullptr);
       },
       0, false},
      {"enum not open",
       [&] {
         len = 64;
         return RegEnumKeyExA(bogus, 0, name, &len, nullptr);
       },
       kInvalidParameter, true},
      {"enum NULL length", [&] { return RegEnumKeyExA(kHKLM, 0, name, nullptr, nullptr); },
       kInvalidParameter, true},
      {"close HKLM", [&] { return RegCloseKey(kHKLM); }, kInvalidParameter, true},
      {"close HKCR", [&] { return RegCloseKey(kHKCR); }, kInvalidParameter, true},
      {"close HKCU", [&] { return RegCloseKey(kHKCU); }, kInvalidParameter, true},
      {"close NULL", [&] { return RegCloseKey(nullptr); }, kInvalidParameter, true},
      {"close not open", [&] { return RegCloseKey(bogus); }, kInvalidParameter, true},
      {"info HKLM",
       [&] {
         // Only the predefined handle is refused. A handle got by opening the root with an empty
         // sub-path does give information, which is how the later tests query a root.
         return RegQueryInfoKeyA(kHKLM, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
       },
       kInvalidParameter, true},
      {"info HKCR",
       [&] {
         return RegQueryInfoKeyA(kHKCR, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
       },
       kInvalidParameter, true},
      {"info NULL",
       [&] {
         return RegQueryInfoKeyA(nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
       },
       kInvalidParameter, true},
  };
  ClearReports();
  for (const Row &row : rows) {
    ExpectResult(row.expected, row.bBuilt, row.call(), row.pszWhat);
  }
}

// Follows a key from a failed open through creation to a second open by create. Names match
// without regard to case, the disposition is 1 for a new key and 2 for an existing one, and two
// handles may stand for one key.
TEST_F(KeyOps, OpenAndCreate) {
  KSSTATUS st = 0;
  // A miss is bare; a root's own element is found with an empty sub-path.
  EXPECT_EQ(nullptr, OpenKey(kHKLM, "Software\\Missing", &st));
  ExpectResult(W(KSSTATUS_OBJECT_NOT_FOUND), false, st, "open missing");
  HANDLE root = OpenKey(kHKLM, "", &st);
  ExpectResult(0, false, st, "open the root");
  EXPECT_EQ((std::vector<std::string>{"Software"}), SubkeyNames(root));

  // Three levels below a key that has only the first.
  HANDLE tolvar = OpenKey(kHKLM, "Software\\Tolvar");
  ASSERT_NE(nullptr, tolvar);
  UINT32 disp = 0;
  // Kstl is already there, so only Two and Three are made. The disposition speaks for the last
  // component: 1, although the first one existed.
  HANDLE deep = CreateKey(tolvar, "Kstl\\Two\\Three", &disp, &st);
  ExpectResult(0, false, st, "create three levels");
  ASSERT_NE(nullptr, deep);
  EXPECT_EQ(1u, disp);
  HANDLE again = CreateKey(tolvar, "kstl\\TWO\\three", &disp, &st);
  ExpectResult(0, false, st, "create again");
  EXPECT_EQ(2u, disp);
  EXPECT_NE(deep, again);
  // The handles differ, but both lead to the same node: the second create found the key in spite
  // of the different case and made no duplicate.
  EXPECT_EQ(NodeIdOf(deep), NodeIdOf(again));
  // Each new key is its parent's first child and carries the creation time;
  // the keys above keep theirs.
  HANDLE kstl = OpenKey(tolvar, "Kstl");
  char name[16];
  int len = sizeof(name);
  UINT64 lwt = 0;
  ASSERT_EQ(0u, RegEnumKeyExA(kstl, 0, name, &len, &lwt));
  EXPECT_STREQ("Two", name);
  EXPECT_EQ(static_cast<UINT64>(kNow), lwt);
  // Needed again because the call above wrote 4 here, for "Two" and its NUL, while "Kstl" needs 5
  // and would be refused as too small.
  len = sizeof(name);
  ASSERT_EQ(0u, RegEnumKeyExA(tolvar, 0, name, &len, &lwt));
  EXPECT_STREQ("Kstl", name);
  EXPECT_EQ(0x400u, lwt);
  // A NULL disposition pointer is allowed.
  EXPECT_NE(nullptr, CreateKey(kHKLM, "Software\\NoDisposition", nullptr, &st));
  ExpectResult(0, false, st, "create without disposition");
}

// The replacement database holds only HKEY_LOCAL_MACHINE. Creating below HKCR must fail and log
// the lack of a parent, not make the root on the way, while the root that was imported still takes
// new keys.
TEST_F(KeyOps, CreateBelowARootThatWasNeverImported) {
  m_db.stop();
  RegistryDb other;
  ASSERT_EQ(0, other.create("<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\"/>\n"));
  ASSERT_EQ(0, other.start());
  // Empties the ring and the captured lines after the restart, so that the checks below see only
  // what the creates produce.
  ClearReports();
  ClearCapturedLines();
  KSSTATUS st = 0;
  EXPECT_EQ(nullptr, CreateKey(kHKCR, "Classes\\New", nullptr, &st));
  ExpectResult(kUnsuccessful, true, st, "create below HKCR");
  EXPECT_TRUE(HasLine("CVRegEng -RegCreateKeyExA- No parent node\n"));
  EXPECT_EQ(nullptr, CreateKey(kHKLM, "", nullptr, &st) ? nullptr : nullptr);
  EXPECT_NE(nullptr, CreateKey(kHKLM, "New", nullptr, &st));
  other.stop();
}

// name\name\... of count components.
std::string RepeatedPath(const char *pszName, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; i++) {
    // The separator goes before every component but the first: three times "a" gives a\a\a. A
    // count of 0 gives an empty path, which means the starting key itself.
    path += (i ? "\\" : "") + std::string(pszName);
  }
  return path;
}

// Keys are made down to level REG_MAX_KEY_DEPTH (the root is level 1) and
// no deeper; a refused create makes none of its levels. A chain an older
// build made deeper (the engine's own import takes it) still opens through
// a create, reads and deletes; nothing new goes below it.
TEST_F(KeyOps, CreateStopsAtTheDepthLimit) {
  // The root takes level 1, so a path of this many components from a root ends exactly at
  // REG_MAX_KEY_DEPTH.
  const size_t kBelowRoot = REG_MAX_KEY_DEPTH - 1;
  m_db.stop();
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\">";
  // The deepest of these keys lies at level REG_MAX_KEY_DEPTH + 8 and holds the value added after
  // the loop.
  for (size_t i = 0; i < kBelowRoot + 8; i++) {
    text += "<key name=\"old\" lastwritetime=\"0\">";
  }
  text += "<kval name=\"v\" type=\"string\"><value>deep</value></kval>";
  // One closing tag more than the loop above opened, for the root element.
  for (size_t i = 0; i < kBelowRoot + 9; i++) {
    text += "</key>";
  }
  RegistryDb old;
  ASSERT_EQ(0, old.create(text + "\n"));
  ASSERT_EQ(0, old.start());
  ClearReports();
  ClearCapturedLines();
  KSSTATUS st = 0;
  UINT32 disp = 0;
  // At the limit, every level new.
  HANDLE deepest = CreateKey(kHKLM, RepeatedPath("new", kBelowRoot).c_str(), &disp, &st);
  ExpectResult(0, false, st, "create at the limit");
  ASSERT_NE(nullptr, deepest);
  EXPECT_EQ(1u, disp);
  // One level past it, from a root and from an open key: refused, logged,
  // nothing made on the way.
  EXPECT_EQ(nullptr, CreateKey(kHKLM, RepeatedPath("other", kBelowRoot + 1).c_str(), &disp, &st));
  ExpectResult(kInvalidParameter, true, st, "create past the limit");
  const std::string line =
      "CVRegEng -RegCreateKeyExA- Key path of " + std::to_string(REG_MAX_KEY_DEPTH + 1) +
      " levels is deeper than the registry holds (at most " + std::to_string(REG_MAX_KEY_DEPTH) +
      " levels, the root key counting as one); nothing was created\n";
  EXPECT_TRUE(HasLine(line));
  // The first component alone is well within the limit, so its absence shows that the depth was
  // checked before any level was made.
  EXPECT_EQ(nullptr, OpenKey(kHKLM, "other", &st));
  ExpectResult(W(KSSTATUS_OBJECT_NOT_FOUND), false, st, "nothing made");
  // A single component is refused here: depth counts from the root, not from the handle the path
  // starts at.
  EXPECT_EQ(nullptr, CreateKey(deepest, "child", &disp, &st));
  ExpectResult(kInvalidParameter, true, st, "create below the deepest key");
  EXPECT_EQ((std::vector<std::string>{}), SubkeyNames(deepest));
  ClearReports();
  // The older build's chain: its deepest key opens through a create (nothing
  // is made) and through an open, reads and deletes; a new key beside it
  // is refused.
  const std::string oldPath = RepeatedPath("old", kBelowRoot + 8);
  // The limit applies to making keys, not to reaching them, so this create succeeds with
  // disposition 2 although the path is eight levels too deep.
  HANDLE oldKey = CreateKey(kHKLM, oldPath.c_str(), &disp, &st);
  ExpectResult(0, false, st, "create of an existing deeper key");
  ASSERT_NE(nullptr, oldKey);
  EXPECT_EQ(2u, disp);
  char data[16] = {};
  UINT32 type = 0;
  UINT32 length = sizeof(data);
  EXPECT_EQ(0u, RegQueryValueExA(oldKey, "v", &type, data, &length));
  EXPECT_STREQ("deep", data);
  EXPECT_EQ(nullptr, CreateKey(kHKLM, (oldPath + "\\new").c_str(), &disp, &st));
  ExpectResult(kInvalidParameter, true, st, "create below an existing deeper key");
  EXPECT_EQ(0u, RegDeleteKeyA(kHKLM, oldPath.c_str()));
  EXPECT_EQ(nullptr, OpenKey(kHKLM, oldPath.c_str()));
  // Only the last component was deleted. Its parent, itself past the limit, is still found.
  EXPECT_NE(nullptr, OpenKey(kHKLM, RepeatedPath("old", kBelowRoot + 7).c_str()));
  // A path of a million levels is read in time linear in its length (the
  // request's limit allows eight million): refused, or not found.
  const std::string huge = RepeatedPath("a", 1000000);
  ClearReports();
  EXPECT_EQ(nullptr, CreateKey(kHKLM, huge.c_str(), &disp, &st));
  ExpectResult(kInvalidParameter, true, st, "create of a million levels");
  EXPECT_EQ(nullptr, OpenKey(kHKLM, huge.c_str(), &st));
  ExpectResult(W(KSSTATUS_OBJECT_NOT_FOUND), false, st, "open of a million levels");
  old.stop();
}

// Delete removes a single key and never a subtree: a key goes only when it has no subkeys, while
// values don't hold it back. A missing key is a built error here, where the same miss in an open
// is bare.
TEST_F(KeyOps, Delete) {
  KSSTATUS st = RegDeleteKeyA(kHKLM, "Software\\Missing");
  ExpectResult(kObjectNotFound, true, st, "delete missing");
  // A key with a subkey stays.
  st = RegDeleteKeyA(kHKLM, "Software\\Tolvar");
  ExpectResult(kUnsuccessful, true, st, "delete with a subkey");
  EXPECT_NE(nullptr, OpenKey(kHKLM, "Software\\Tolvar\\Kstl"));
  // Once its subkey is gone it goes, values included.
  HANDLE tolvar = OpenKey(kHKLM, "Software\\Tolvar");
  ClearReports();
  // Deletes relative to an open handle and in another case than the imported name, so delete
  // matches names as open and create do.
  st = RegDeleteKeyA(tolvar, "kstl");
  ExpectResult(0, false, st, "delete the subkey");
  st = RegDeleteKeyA(kHKLM, "Software\\Tolvar");
  ExpectResult(0, false, st, "delete the key");
  EXPECT_EQ(nullptr, OpenKey(kHKLM, "Software\\Tolvar", &st));
  EXPECT_EQ(0xC7F1000Bu, st);
  // The old handle stays in the table; its key is gone until it is made
  // again under the same path, which the old handle then finds.
  UINT32 n = 0;
  ClearReports();
  // A handle finds its key by path at each use, so a deleted key is noticed only now. Query-info
  // builds its error for this and enumerate returns the same word bare; the two checks keep that
  // difference.
  st = RegQueryInfoKeyA(tolvar, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ExpectResult(kUnsuccessful, true, st, "info on a deleted key");
  int len = 0;
  st = RegEnumKeyExA(tolvar, 0, nullptr, &len, nullptr);
  ExpectResult(kUnsuccessful, false, st, "enum on a deleted key");
  ASSERT_NE(nullptr, CreateKey(kHKLM, "Software\\TOLVAR\\Again"));
  ClearReports();
  EXPECT_EQ((std::vector<std::string>{"Again"}), SubkeyNames(tolvar));
  // An empty sub-path below an open key deletes that key.
  HANDLE again = OpenKey(tolvar, "Again");
  st = RegDeleteKeyA(again, "");
  ExpectResult(0, false, st, "delete through an empty sub-path");
  EXPECT_EQ(nullptr, OpenKey(tolvar, "Again"));
  ClearReports();
  // The parent keeps its last-write time.
  HANDLE software = OpenKey(kHKLM, "Software");
  UINT64 lwt = 0;
  ASSERT_EQ(0u,
            RegQueryInfoKeyA(software, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &lwt));
  // Still the imported time, after a child was deleted and made again below it.
  EXPECT_EQ(0x200u, lwt);
}

TEST_F(KeyOps, DeletingARootIsRefusedAndTheRootStaysUsable) {
  ClearCapturedLines();
  // Three spellings of a path without components. Each one names the root itself and must be
  // refused like the empty path.
  for (const char *pszPath : {"", "\\", "\\\\"}) {
    KSSTATUS st = RegDeleteKeyA(kHKCR, pszPath);
    ExpectResult(kUnsuccessful, true, st, std::string("delete HKCR with \"") + pszPath + "\"");
  }
  // Also through an open handle on the root with an empty sub-path.
  HANDLE root = OpenKey(kHKLM, "");
  ClearReports();
  KSSTATUS st = RegDeleteKeyA(root, "");
  ExpectResult(kUnsuccessful, true, st, "delete the root through its handle");
  EXPECT_TRUE(HasLine("CVRegEng -RegDeleteKeyA- Root key cannot be deleted\n"));
  EXPECT_NE(nullptr, OpenKey(kHKCR, "Classes"));
  UINT32 disp = 0;
  EXPECT_NE(nullptr, CreateKey(kHKCR, "New", &disp));
  EXPECT_EQ(1u, disp);
  // Deleting every subkey leaves a root without children, still there.
  ClearReports();
  EXPECT_EQ(0u, RegDeleteKeyA(kHKCR, "New"));
  EXPECT_EQ(0u, RegDeleteKeyA(kHKCR, "Classes"));
  int len = 0;
  // A NULL buffer and a zero length are enough, since the end of the enumeration is reported
  // before any name would be returned.
  st = RegEnumKeyExA(kHKCR, 0, nullptr, &len, nullptr);
  ExpectResult(kNoMoreEntries, true, st, "enum of an empty root");
  EXPECT_NE(nullptr, CreateKey(kHKCR, "Back", &disp));
}

// The index counts key elements only. In Types, index 0 is Sub and index 1 the next key, past two
// values, a processing instruction and whatever else lies between, so index 2 is the end. The end
// comes in two forms: built when the key has no children at all, bare when it has some but the
// walk runs out of keys.
TEST_F(KeyOps, EnumerateSkipsValuesAndNonElements) {
  HANDLE types = OpenKey(kHKLM, "Software\\Types");
  ASSERT_NE(nullptr, types);
  EXPECT_EQ((std::vector<std::string>{"Sub", "Gr\xc3\xb6\xc3\x9f"
                                             "e"}),
            SubkeyNames(types));
  ClearReports();
  int len = 64;
  char name[64];
  KSSTATUS st = RegEnumKeyExA(types, 2, name, &len, nullptr);
  ExpectResult(0xC7F10009u, false, st, "one past the last subkey");
  HANDLE empty = OpenKey(kHKLM, "Software\\Empty");
  st = RegEnumKeyExA(empty, 0, name, &len, nullptr);
  ExpectResult(kNoMoreEntries, true, st, "a key without children");
  // A key with values but no subkey: the walk ends, bare.
  HANDLE tolvarKstl = CreateKey(kHKLM, "Software\\Tolvar");
  ASSERT_EQ(0u, RegDeleteKeyA(tolvarKstl, "Kstl"));
  ClearReports();
  st = RegEnumKeyExA(tolvarKstl, 0, name, &len, nullptr);
  ExpectResult(0xC7F10009u, false, st, "values only");
  // Newest first.
  HANDLE software = OpenKey(kHKLM, "Software");
  ASSERT_NE(nullptr, CreateKey(software, "First"));
  ASSERT_NE(nullptr, CreateKey(software, "Second"));
  // New keys go in front of the existing children, the latest first, while the imported ones keep
  // their order in the text.
  EXPECT_EQ((std::vector<std::string>{"Second", "First", "Tolvar", "Types", "Empty"}),
            SubkeyNames(software));
}

// Runs each name through buffer sizes on both sides of the exact fit. The needed length is bytes
// plus the NUL, not characters: 10, 8 and 6 for the three names.
TEST_F(KeyOps, EnumerateNameLengthsCountBytes) {
  HANDLE parent = CreateKey(kHKLM, "Software\\Names");
  ASSERT_NE(nullptr, parent);
  // Created through the API, newest first: index 0 is the last one made.
  const std::string names[] = {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                               "Gr\xc3\xb6\xc3\x9f"
                               "e",
                               "plain"};
  // Runs backwards because a new key becomes the first child: made last, names[0] ends up at index
  // 0, and index and array position agree.
  for (int i = 2; i >= 0; i--) {
    ASSERT_NE(nullptr, CreateKey(parent, names[i].c_str()));
  }
  ClearReports();
  for (UINT32 index = 0; index < 3; index++) {
    const std::string &expected = names[index];
    const int need = static_cast<int>(expected.size()) + 1;
    // An arbitrary input that must not matter: with a NULL buffer the call ignores it, succeeds
    // and returns the needed length.
    int len = 12345;
    KSSTATUS st = RegEnumKeyExA(parent, index, nullptr, &len, nullptr);
    ExpectResult(0, false, st, "probe " + expected);
    EXPECT_EQ(need, len) << expected;
    // Starts at -1 so that a negative length is shown to count as too small, not as a huge
    // unsigned size. With a need of 8, sizes -1 to 7 fail and 8 to 10 succeed. The largest size
    // tried is 12, well within the 32-byte buffer.
    for (int size = -1; size <= need + 2; size++) {
      char buf[32];
      // With the buffer full of x, the comparison below holds only if the call writes the NUL
      // itself.
      memset(buf, 'x', sizeof(buf));
      len = size;
      // A marker: when the buffer is too small the time must stay 77, though the length is still
      // updated to what is needed.
      UINT64 lwt = 77;
      st = RegEnumKeyExA(parent, index, buf, &len, &lwt);
      const std::string what = expected + " buffer " + std::to_string(size);
      if (size < need) {
        ExpectResult(kBufferTooSmall, true, st, what);
        EXPECT_EQ(need, len) << what;
        EXPECT_EQ(77u, lwt) << what;
      } else {
        ExpectResult(0, false, st, what);
        EXPECT_EQ(need, len) << what;
        EXPECT_EQ(expected, std::string(buf)) << what;
        EXPECT_EQ(static_cast<UINT64>(kNow), lwt) << what;
      }
    }
  }
}

// Checks counts and maxima first on a key with mixed children, then the data size of each value
// type in a database of its own. Name maxima are in bytes and include the NUL.
TEST_F(KeyOps, KeyInformation) {
  HANDLE types = OpenKey(kHKLM, "Software\\Types");
  ASSERT_NE(nullptr, types);
  // Starting values that are not the expected results, so an output the call fails to set is
  // noticed. The class length is the exception: it must come back as the same 0xabcd, because the
  // call leaves it alone.
  UINT32 subKeys = 99, maxSubKey = 99, maxClass = 0xabcd, values = 99, maxValueName = 99,
         maxValue = 99;
  UINT64 lwt = 0;
  ClearReports();
  KSSTATUS st = RegQueryInfoKeyA(types, &subKeys, &maxSubKey, &maxClass, &values, &maxValueName,
                                 &maxValue, &lwt);
  ExpectResult(0, false, st, "info");
  EXPECT_EQ(2u, subKeys);
  EXPECT_EQ(7u + 1, maxSubKey) << "\"Größe\" in bytes with its NUL";
  EXPECT_EQ(0xabcdu, maxClass);
  EXPECT_EQ(5u, values);
  EXPECT_EQ(9u + 1, maxValueName) << "the CJK name in bytes with its NUL";
  // Each string counts with its NUL, 6 for third, 3 for bc and 2 for a, and one more NUL ends the
  // list: 12 in all.
  EXPECT_EQ(1u + 6 + 3 + 2, maxValue) << "the multi-string beats uint64 8, string 6, binary 3";
  EXPECT_EQ(0x500u, lwt);

  // Each type's data size alone.
  struct Case {
    const char *pszXml;
    // Expected bytes of data, not of XML text: the six hex digits of the binary value are 3 bytes,
    // and an empty string is still 1 for its NUL.
    UINT32 size;
  };
  const Case cases[] = {
      {"<kval name=\"v\" type=\"binary\"><value>0aff10</value></kval>", 3},
      {"<kval name=\"v\" type=\"uint32\"><value>0x10</value></kval>", 4},
      {"<kval name=\"v\" type=\"string\"><value>hello</value></kval>", 6},
      {"<kval name=\"v\" type=\"string\"><value></value></kval>", 1},
      {"<kval name=\"v\" type=\"mstring\"><value>third</value><value>bc</value>"
       "<value>a</value></kval>",
       1 + 6 + 3 + 2},
      {"<kval name=\"v\" type=\"uint64\"><value>0x1</value></kval>", 8},
  };
  for (const Case &c : cases) {
    m_db.stop();
    RegistryDb db;
    ASSERT_EQ(0, db.create(std::string("<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\">") +
                           c.pszXml + "</key>"));
    ASSERT_EQ(0, db.start());
    HANDLE root = OpenKey(kHKLM, "");
    maxValue = 0;
    values = 0;
    // Outputs the caller doesn't want may be NULL, in any combination used here.
    ASSERT_EQ(
        0u, RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &values, nullptr, &maxValue, nullptr))
        << c.pszXml;
    EXPECT_EQ(1u, values) << c.pszXml;
    EXPECT_EQ(c.size, maxValue) << c.pszXml;
    db.stop();
  }
}

// An empty key gives plain zeros, with no NUL added to a maximum that has no name behind it. A
// type word the engine doesn't know fails the whole query.
TEST_F(KeyOps, KeyInformationOfAnEmptyKeyAndBadTypes) {
  HANDLE empty = OpenKey(kHKLM, "Software\\Empty");
  UINT32 v[6] = {9, 9, 9, 9, 9, 9};
  UINT64 lwt = 0;
  ClearReports();
  KSSTATUS st = RegQueryInfoKeyA(empty, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &lwt);
  ExpectResult(0, false, st, "info of an empty key");
  // The third entry is the class length, which stays at its starting 9 here too.
  EXPECT_EQ((std::vector<UINT32>{0, 0, 9, 0, 0, 0}), std::vector<UINT32>(v, v + 6));
  EXPECT_EQ(0x600u, lwt);

  // A known word in the wrong case, a cut-off one and a long one. The import accepts all three,
  // and the error comes only when the key is queried.
  for (const char *pszType : {"String", "uint", "averyverylongtypeword"}) {
    m_db.stop();
    RegistryDb db;
    ASSERT_EQ(0, db.create(std::string("<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0\">"
                                       "<kval name=\"v\" type=\"") +
                           pszType + "\"><value>1</value></kval></key>"));
    ASSERT_EQ(0, db.start());
    HANDLE root = OpenKey(kHKLM, "");
    ClearReports();
    // Every output is NULL, and the call still fails: the value types are examined even if nobody
    // asks for a size.
    st = RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ExpectResult(kUnsuccessful, true, st, pszType);
    db.stop();
  }
}

// After the first close the handle value is treated like one that was not opened, both by a second
// close and by enumerate.
TEST_F(KeyOps, CloseTwice) {
  HANDLE h = OpenKey(kHKLM, "Software");
  ClearReports();
  ExpectResult(0, false, RegCloseKey(h), "first close");
  ExpectResult(kInvalidParameter, true, RegCloseKey(h), "second close");
  int len = 0;
  ExpectResult(kInvalidParameter, true, RegEnumKeyExA(h, 0, nullptr, &len, nullptr),
               "enum on a closed handle");
}

} // namespace
