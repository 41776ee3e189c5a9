// Key resolution through what earlier operations resolved: an old handle
// never finds a key deleted since, always finds one created again under its
// path, a rolled-back change leaves no trace, a reader's snapshot keeps its
// own answer, the directory's name matching agrees with the key query on
// every name, and a very deep path works.
#include "engine_test_util.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace regtest;
using regengine::ChildLookup;
using regengine::NodeRef;
using regengine::OpFrame;
using regengine::OpResult;

namespace {

const std::string kKeyAbsent = "[0xc7f10001]";

class Resolve : public EngineTest {};

TEST_F(Resolve, OldHandlesFollowDeletesAndCreatesOfTheirPath) {
  HANDLE parent = CreateKey(kHKLM, "Software\\Res");
  ASSERT_NE(nullptr, parent);
  HANDLE key = CreateKey(parent, "K");
  ASSERT_NE(nullptr, key);
  ASSERT_EQ(0u, SetString(key, "v", "first"));
  HANDLE byPath = OpenKey(kHKLM, "software\\res\\k");
  ASSERT_NE(nullptr, byPath);

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Each form of the old handles, before and after unrelated creates
    // (which move the clock without touching this path).
    EXPECT_EQ(round ? "again" + std::to_string(round) : "first", GetString(key, "v"));
    ASSERT_EQ(0u, RegDeleteKeyA(parent, "K"));
    EXPECT_EQ(kKeyAbsent, GetString(key, "v"));
    EXPECT_EQ(kKeyAbsent, GetString(byPath, "v"));
    HANDLE h = nullptr;
    EXPECT_EQ(kObjectNotFound, RegOpenKeyExA(parent, "K", 0, 0, &h));
    EXPECT_EQ(kUnsuccessful, SetString(key, "v", "lost"));
    HANDLE other = CreateKey(kHKLM, ("Software\\Other" + std::to_string(round)).c_str());
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(0u, RegCloseKey(other));
    EXPECT_EQ(kKeyAbsent, GetString(key, "v"));
    EXPECT_EQ(kObjectNotFound, RegOpenKeyExA(parent, "K", 0, 0, &h));

    HANDLE fresh = CreateKey(kHKLM, "SOFTWARE\\RES\\k");
    ASSERT_NE(nullptr, fresh);
    const std::string text = "again" + std::to_string(round + 1);
    ASSERT_EQ(0u, SetString(fresh, "v", text));
    EXPECT_EQ(0u, RegCloseKey(fresh));
    EXPECT_EQ(text, GetString(key, "v"));
    EXPECT_EQ(text, GetString(byPath, "v"));
    // Opened below an old handle of the parent, and below a root.
    h = OpenKey(parent, "k");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(text, GetString(h, "v"));
    EXPECT_EQ(0u, RegCloseKey(h));
    // A sub-path below the old handle of the key itself.
    HANDLE below = CreateKey(key, "Below");
    ASSERT_NE(nullptr, below);
    EXPECT_EQ(0u, RegCloseKey(below));
    ASSERT_EQ(0u, RegDeleteKeyA(key, "Below"));
    EXPECT_EQ(nullptr, OpenKey(key, "Below"));
    // Renamed on the next round: set again under this round's text.
    ASSERT_EQ(0u, SetString(key, "v", "again" + std::to_string(round + 1)));
  }
  EXPECT_EQ(0u, RegCloseKey(byPath));
  EXPECT_EQ(0u, RegCloseKey(key));
  EXPECT_EQ(0u, RegCloseKey(parent));
}

TEST_F(Resolve, ARolledBackChangeLeavesNoTrace) {
  HANDLE parent = CreateKey(kHKLM, "Software\\Roll");
  ASSERT_NE(nullptr, parent);
  HANDLE keep = CreateKey(parent, "Keep");
  ASSERT_NE(nullptr, keep);
  ASSERT_EQ(0u, SetString(keep, "v", "kept"));
  EXPECT_EQ("kept", GetString(keep, "v")); // resolved once, kept by the handle

  // An update that creates a key, deletes another, and then fails.
  OpFrame frame("RollbackTest", AMBX_UPDATE_TRANS);
  KSSTATUS st = frame.run([&](OpFrame &f) -> OpResult {
    OpResult result;
    EXPECT_TRUE(f.pathFromParent(parent, "Keep", &result));
    EXPECT_EQ(TK_OK, f.begin());
    NodeRef key;
    EXPECT_EQ(TK_OK, f.findKey(&key));
    TKUINT64 keyId = 0;
    TKUINT64 parentId = 0;
    EXPECT_EQ(TK_OK, key->getNodeId(f.db(), &keyId));
    EXPECT_EQ(TK_OK, key->getParentId(f.db(), &parentId));
    NodeRef parentNode;
    EXPECT_EQ(TK_OK, f.db()->getNode(regengine::kRegistryCollection, parentId, parentNode.out()));
    f.beginKeyChange();
    f.noteKeyChange(false, parentId, keyId, "");
    EXPECT_EQ(TK_OK, key->deleteNode(f.db()));
    NodeRef created;
    EXPECT_EQ(TK_OK, parentNode->createNode(f.db(), ELEMENT_NODE, regengine::uiKeyElementDef,
                                            FIRST_CHILD_LOC, created.out(), nullptr));
    EXPECT_EQ(TK_OK,
              created->setAttributeValueUTF8(f.db(), regengine::uiNameAttrDef,
                                             reinterpret_cast<const TKBYTE *>("Ghost"), 5, 0));
    TKUINT64 ghostId = 0;
    EXPECT_EQ(TK_OK, created->getNodeId(f.db(), &ghostId));
    f.noteKeyChange(true, parentId, ghostId, "Ghost");
    // Inside the change the transaction sees its own work.
    NodeRef again;
    EXPECT_NE(TK_OK, f.findKey(&again));
    return REG_BUILT(KSSTATUS_UNSUCCESSFUL);
  });
  EXPECT_EQ(kUnsuccessful, st);
  EXPECT_EQ("kept", GetString(keep, "v"));
  HANDLE h = OpenKey(parent, "keep");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(0u, RegCloseKey(h));
  EXPECT_EQ(nullptr, OpenKey(parent, "Ghost"));
  EXPECT_EQ(std::vector<std::string>{"Keep"}, SubkeyNames(parent));
  EXPECT_EQ(0u, RegCloseKey(keep));
  EXPECT_EQ(0u, RegCloseKey(parent));
}

// A reader whose transaction began before a delete committed still finds
// the key (its snapshot), and what it resolved there does not leak into
// the operations that begin after the delete.
TEST_F(Resolve, AReaderKeepsItsSnapshotAndLeavesNothingStale) {
  HANDLE key = CreateKey(kHKLM, "Software\\Snap\\K");
  ASSERT_NE(nullptr, key);
  ASSERT_EQ(0u, SetString(key, "v", "old"));
  HANDLE added = nullptr;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    OpFrame frame("SnapshotTest", AMBX_READ_TRANS);
    KSSTATUS st = frame.run([&](OpFrame &f) -> OpResult {
      OpResult result;
      EXPECT_TRUE(f.pathFromOpenKey(key, &result));
      EXPECT_EQ(TK_OK, f.begin());
      if (pass == 0) {
        // The change commits on another thread (another pooled handle)
        // while this view is open.
        std::thread([&] { EXPECT_EQ(0u, RegDeleteKeyA(kHKLM, "Software\\Snap\\K")); }).join();
      } else {
        std::thread([&] {
          added = CreateKey(kHKLM, "Software\\Snap\\K");
          EXPECT_NE(nullptr, added);
        }).join();
      }
      NodeRef node;
      EXPECT_EQ(pass == 0 ? TK_OK : DB_ERR_DOM_NOT_FOUND, f.findKey(&node));
      return OpResult::Ok();
    });
    EXPECT_EQ(0u, st);
    if (pass == 0) {
      EXPECT_EQ(kKeyAbsent, GetString(key, "v"));
      EXPECT_EQ(nullptr, OpenKey(kHKLM, "Software\\Snap\\K"));
    } else {
      EXPECT_EQ("[0xc7f1000b]", GetString(key, "v")); // there, without the value
      HANDLE h = OpenKey(kHKLM, "Software\\Snap\\K");
      EXPECT_NE(nullptr, h);
      EXPECT_EQ(0u, RegCloseKey(h));
    }
  }
  EXPECT_EQ(0u, RegCloseKey(added));
  EXPECT_EQ(0u, RegCloseKey(key));
}

// Down to the depth limit: the root, Software, Deep and these levels.
TEST_F(Resolve, AVeryDeepPathWorks) {
  const int kDepth = REG_MAX_KEY_DEPTH - 3;
  std::string path = "Software\\Deep";
  for (int i = 0; i < kDepth; i++) {
    path += "\\L" + std::to_string(i % 7);
  }
  UINT32 disposition = 0;
  HANDLE h = CreateKey(kHKLM, path.c_str(), &disposition);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1u, disposition);
  ASSERT_EQ(0u, SetString(h, "v", "deep"));
  EXPECT_EQ(0u, RegCloseKey(h));
  std::string upper = path;
  for (char &c : upper) {
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  h = OpenKey(kHKLM, upper.c_str());
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("deep", GetString(h, "v"));
  HANDLE again = CreateKey(kHKLM, path.c_str(), &disposition);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(2u, disposition);
  EXPECT_EQ(NodeIdOf(h), NodeIdOf(again));
  EXPECT_EQ(0u, RegCloseKey(again));
  const size_t cut = path.rfind('\\');
  EXPECT_EQ(0u, RegDeleteKeyA(kHKLM, path.c_str()));
  EXPECT_EQ(kKeyAbsent, GetString(h, "v"));
  HANDLE parent = OpenKey(kHKLM, path.substr(0, cut).c_str());
  ASSERT_NE(nullptr, parent);
  EXPECT_TRUE(SubkeyNames(parent).empty());
  EXPECT_EQ(0u, RegCloseKey(parent));
  EXPECT_EQ(0u, RegCloseKey(h));
}

// A key with many subkeys, imported: each is found, and the directory of
// its children is read once and kept across the creates and deletes below
// it.
constexpr int kWide = 1000;

class ResolveWide : public EngineTest {
protected:
  std::string registryText() const override {
    std::string text = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n"
                       " <key name=\"Software\" lastwritetime=\"0x1\">\n"
                       "  <key name=\"Wide\" lastwritetime=\"0x1\">\n";
    for (int i = 0; i < kWide; i++) {
      text += "   <key name=\"S" + std::to_string(i) +
              "\" lastwritetime=\"0x1\"><kval name=\"n\" type=\"string\"><value>" +
              std::to_string(i) + "</value></kval></key>\n";
    }
    return text +
           "  </key>\n </key>\n</key>\n<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x1\"/>\n";
  }
};

TEST_F(ResolveWide, AWideKeyIsReadOnceAndKeptAcrossChanges) {
  // A new start holds nothing.
  ASSERT_EQ(0u, regengine::GetKeyDirectoryCounts().children);
  for (int i = kWide - 1; i >= 0; i -= 7) {
    HANDLE h = OpenKey(kHKLM, ("software\\wide\\s" + std::to_string(i)).c_str());
    ASSERT_NE(nullptr, h) << i;
    EXPECT_EQ(std::to_string(i), GetString(h, "n"));
    EXPECT_EQ(0u, RegCloseKey(h));
  }
  HANDLE wide = OpenKey(kHKLM, "Software\\Wide");
  ASSERT_NE(nullptr, wide);
  const regengine::KeyDirectoryCounts before = regengine::GetKeyDirectoryCounts();
  EXPECT_GE(before.children, static_cast<size_t>(kWide));
  ASSERT_EQ(0u, RegDeleteKeyA(wide, "S5"));
  HANDLE added = CreateKey(wide, "Added");
  ASSERT_NE(nullptr, added);
  const regengine::KeyDirectoryCounts after = regengine::GetKeyDirectoryCounts();
  EXPECT_EQ(before.clock + 2, after.clock);
  EXPECT_EQ(before.children, after.children);
  EXPECT_EQ(nullptr, OpenKey(wide, "S5"));
  HANDLE h = OpenKey(wide, "ADDED");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(NodeIdOf(added), NodeIdOf(h));
  EXPECT_EQ(0u, RegCloseKey(h));
  h = OpenKey(wide, "s999");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("999", GetString(h, "n"));
  EXPECT_EQ(0u, RegCloseKey(h));
  EXPECT_EQ(0u, RegCloseKey(added));
  EXPECT_EQ(0u, RegCloseKey(wide));
}

// Siblings an imported file may hold that the engine never makes: names
// equal under the comparison, a key without a name, comments and text. The
// key query decides there; the answers must be its answers.
class ResolveImported : public EngineTest {
protected:
  std::string registryText() const override {
    return "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n"
           " <key name=\"Dup\" lastwritetime=\"0x1\">\n"
           "  <key name=\"Twin\" lastwritetime=\"0x1\"/>\n"
           " </key>\n"
           " <key name=\"DUP\" lastwritetime=\"0x1\">\n"
           "  <key name=\"Only\" lastwritetime=\"0x1\"/>\n"
           "  <key name=\"Twin\" lastwritetime=\"0x1\"/>\n"
           " </key>\n"
           " <!-- a comment -->\n"
           " <key lastwritetime=\"0x1\"><key name=\"Lost\" lastwritetime=\"0x1\"/></key>\n"
           " <key name=\"Plain\" lastwritetime=\"0x1\">text<key name=\"In\" "
           "lastwritetime=\"0x1\"/></key>\n"
           "</key>\n"
           "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x1\"/>\n";
  }
};

TEST_F(ResolveImported, AnswersAreTheKeyQuerysAnswers) {
  const char *const paths[] = {"Dup",          "dup\\Only", "Dup\\Twin", "DUP\\twin",
                               "Dup\\None",    "Lost",      "Plain",     "Plain\\In",
                               "plain\\in\\x", "Nothing",   "Plain\\*",  "*"};
  for (const char *pszPath : paths) {
    SCOPED_TRACE(pszPath);
    OpFrame frame("ImportedTest", AMBX_READ_TRANS);
    KSSTATUS st = frame.run([&](OpFrame &f) -> OpResult {
      OpResult result;
      EXPECT_TRUE(f.pathFromParent(kHKLM, pszPath, &result));
      EXPECT_EQ(TK_OK, f.begin());
      NodeRef fast;
      const RCODE fastRc = f.findKey(&fast);
      NodeRef slow;
      const RCODE slowRc = f.queryKey(f.path().size(), &slow);
      EXPECT_EQ(slowRc == TK_OK, fastRc == TK_OK);
      if (fastRc == TK_OK && slowRc == TK_OK) {
        TKUINT64 a = 0;
        TKUINT64 b = 0;
        EXPECT_EQ(TK_OK, fast->getNodeId(f.db(), &a));
        EXPECT_EQ(TK_OK, slow->getNodeId(f.db(), &b));
        EXPECT_EQ(b, a);
      }
      return OpResult::Ok();
    });
    EXPECT_EQ(0u, st);
  }
}

// Every probe against every stored name, through the directory and through
// the key query: the same answer each time.
TEST_F(Resolve, NameMatchingAgreesWithTheKeyQuery) {
  const char *const stored[] = {
      "Plain",
      "UPPER",
      "lower",
      "*",
      "a*",
      "*b",
      "it's]",
      " lead",
      "trail ",
      "in ner",
      "\xC3\x84rger", // Ärger
      "stra\xC3\x9F"
      "e",                                        // straße
      "\xC3\xA9t\xC3\xA9",                        // été
      "\xCE\xA3\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1", // Σιγμα
      "\xC4\xB0stanbul",                          // İstanbul
      "\xC3\xA6"
      "ble",                      // æble
      "\xEF\xAC\x81le",           // ﬁle
      "\xE3\x82\xAC",             // ガ
      "\xEF\xBD\xB6\xEF\xBE\x9E", // ｶﾞ (half-width with voiced mark)
      "\xE4\xB8\xAD\xE6\x96\x87", // 中文
      "ch",
      "ll",
      "0x1f",
      ".",
      "..",
  };
  const char *const extra[] = {
      "plain",
      "PLAIN",
      "upper",
      "LOWER",
      "A*",
      "a",
      "b",
      "IT'S]",
      "lead",
      "trail",
      "inner",
      "\xC3\xA4rger",
      "ARGER",
      "Arger",
      "STRASSE",
      "strasse",
      "STRA\xC3\x9F"
      "E",
      "ETE",
      "\xC3\x89T\xC3\x89",
      "\xCF\x83\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1", // σιγμα
      "\xCF\x83\xCE\xB9\xCE\xB3\xCE\xBC\xCF\x82", // σιγμς
      "istanbul",
      "\xC4\xB1stanbul", // ıstanbul
      "AEBLE",
      "\xC3\x86"
      "BLE",
      "file",
      "FILE",
      "\xE3\x82\xAB",
      "\xE3\x82\xAB\xE3\x82\x9B", // カ, カ゛
      "\xEF\xBD\xB6",
      "CH",
      "c",
      "LL",
      "0X1F",
      "x",
      "",
  };
  std::vector<std::string> probes(std::begin(stored), std::end(stored));
  probes.insert(probes.end(), std::begin(extra), std::end(extra));
  // Each stored name alone below its own parent.
  const size_t count = sizeof(stored) / sizeof(stored[0]);
  std::vector<HANDLE> parents;
  for (size_t i = 0; i < count; i++) {
    HANDLE parent = CreateKey(kHKLM, ("Software\\Names\\N" + std::to_string(i)).c_str());
    ASSERT_NE(nullptr, parent);
    HANDLE h = CreateKey(parent, stored[i]);
    ASSERT_NE(nullptr, h) << stored[i];
    EXPECT_EQ(0u, RegCloseKey(h));
    parents.push_back(parent);
  }
  int matches = 0;
  for (int pass = 0; pass < 2; pass++) { // directories read, then kept
    for (size_t i = 0; i < count; i++) {
      for (const std::string &probe : probes) {
        SCOPED_TRACE("stored \"" + std::string(stored[i]) + "\", probe \"" + probe + "\"");
        OpFrame frame("NamesTest", AMBX_READ_TRANS);
        KSSTATUS st = frame.run([&](OpFrame &f) -> OpResult {
          OpResult result;
          EXPECT_TRUE(f.pathFromParent(parents[i], probe.c_str(), &result));
          EXPECT_EQ(TK_OK, f.begin());
          TKUINT64 id = 0;
          const ChildLookup fast = f.resolveIds(f.path().size(), &id);
          NodeRef slow;
          const RCODE slowRc = f.queryKey(f.path().size(), &slow);
          EXPECT_NE(ChildLookup::Unsure, fast);
          EXPECT_EQ(slowRc == TK_OK, fast == ChildLookup::Found);
          if (slowRc == TK_OK && fast == ChildLookup::Found) {
            TKUINT64 slowId = 0;
            EXPECT_EQ(TK_OK, slow->getNodeId(f.db(), &slowId));
            EXPECT_EQ(slowId, id);
            matches++;
          }
          return OpResult::Ok();
        });
        EXPECT_EQ(0u, st);
      }
    }
  }
  // Each stored name found at least by itself, and by more than that.
  EXPECT_GT(matches, static_cast<int>(4 * count));
  for (HANDLE h : parents) {
    EXPECT_EQ(0u, RegCloseKey(h));
  }
}

} // namespace
