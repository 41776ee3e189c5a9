// A registry database whose stored links loop while every checksum and
// every back link is sound: a key's children, a key's values, a
// multi-string's strings, the registry's documents, a key whose child is
// its own parent. The engine's
// own walks take one navigation step at a time, so nothing below them
// notices; each registry call that walks such links must end with the
// general failure (never "not found", "no more entries" or success), say
// in its line which walk met the loop on which key, and never spin. The
// tool's export and check name the damage too.
#include "config.h"
#include "engine.h"
#include "link_damage.h"
#include "regdb_env.h"
#include "regengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using cvtest::Hklm;

// HKLM\Software with three subkeys (Keys), three values (Values), a
// multi-string of three strings (Elements) and a key that stays sound; an
// empty HKCR after it.
std::vector<cvtest::RegRow> LoopRows() {
  const std::string sw = "HKEY_LOCAL_MACHINE\\Software";
  return {cvtest::RegKey(sw + "\\Keys\\a"),
          cvtest::RegKey(sw + "\\Keys\\b"),
          cvtest::RegKey(sw + "\\Keys\\c"),
          cvtest::RegString(sw + "\\Values", "x", "1"),
          cvtest::RegString(sw + "\\Values", "y", "2"),
          cvtest::RegString(sw + "\\Values", "z", "3"),
          cvtest::RegMulti(sw + "\\Elements", "m", {"p", "q", "r"}),
          cvtest::RegString(sw + "\\Sound", "v", "sound"),
          cvtest::RegKey("HKEY_CLASSES_ROOT")};
}

enum class Loop { KeyChildren, ValueChildren, ValueElements, Documents, ChildIsParent };

struct LoopedDb {
  cvtest::RegScratch reg;
  // Imports the rows, damages the closed database and starts the engine.
  bool make(Loop loop) {
    if (reg.import(LoopRows()) != 0)
      return false;
    std::string why;
    switch (loop) {
    case Loop::KeyChildren:
      why = cvtest::RingRegistryLinks(reg.dbPath(), {"HKEY_LOCAL_MACHINE", "Software", "Keys"});
      break;
    case Loop::ValueChildren:
      why = cvtest::RingRegistryLinks(reg.dbPath(), {"HKEY_LOCAL_MACHINE", "Software", "Values"});
      break;
    case Loop::ValueElements:
      why = cvtest::RingValueElements(reg.dbPath(), {"HKEY_LOCAL_MACHINE", "Software", "Elements"},
                                      "m");
      break;
    case Loop::Documents:
      why = cvtest::RingRegistryLinks(reg.dbPath(), {});
      break;
    case Loop::ChildIsParent:
      why = cvtest::LinkKeyBackToParent(reg.dbPath(),
                                        {"HKEY_LOCAL_MACHINE", "Software", "Keys", "a"});
      break;
    }
    EXPECT_EQ(why, "");
    return why.empty();
  }
};

HANDLE Open(const char *pszPath) {
  HANDLE key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(Hklm(), pszPath, 0, 0, &key), 0u) << pszPath;
  return key;
}

// Enumerates subkeys until a call fails: its status.
KSSTATUS EnumKeysToTheEnd(HANDLE key) {
  for (UINT32 i = 0; i < 100; i++) {
    char name[64];
    int length = sizeof name;
    KSSTATUS st = RegEnumKeyExA(key, i, name, &length, nullptr);
    if (st != 0)
      return st;
  }
  return 0;
}

KSSTATUS QueryInfo(HANDLE key) {
  UINT32 subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxValue = 0;
  UINT64 lastWrite = 0;
  return RegQueryInfoKeyA(key, &subKeys, &maxSubKey, nullptr, &values, &maxName, &maxValue,
                          &lastWrite);
}

struct CallCase {
  const char *what;
  Loop loop;
  std::function<KSSTATUS()> call;
  // What the call's failure line says: operation, step and key.
  std::string line;
};

std::string Line(const char *pszOperation, const char *pszStep, const std::string &path) {
  return std::string("CVRegEng -") + pszOperation + "- " + pszStep + " failed on " + path +
         ": 0xC022 TK_ERR_DATA_ERROR (stored data is inconsistent: the database is damaged)\n";
}

TEST(LinkLoop, EveryRegistryCallOverLinksThatLoopFails) {
  const std::string keys = "HKEY_LOCAL_MACHINE\\Software\\Keys";
  const std::string values = "HKEY_LOCAL_MACHINE\\Software\\Values";
  const std::string elements = "HKEY_LOCAL_MACHINE\\Software\\Elements";
  const std::string data = "w";
  HANDLE handle = nullptr;
  UINT32 length = 0;
  const std::vector<CallCase> cases = {
      {"enum keys", Loop::KeyChildren,
       [&] { return EnumKeysToTheEnd(handle = Open("Software\\Keys")); },
       Line("RegEnumKeyExA", regengine::kChildrenLoop, keys)},
      {"open below", Loop::KeyChildren,
       [&] { return RegOpenKeyExA(Hklm(), "Software\\Keys\\w", 0, 0, &handle); },
       Line("RegOpenKeyExA", regengine::kPathChildrenLoop, keys + "\\w")},
      {"create below", Loop::KeyChildren,
       [&] { return RegCreateKeyExA(Hklm(), "Software\\Keys\\w\\x", 0, 0, &handle, nullptr); },
       Line("RegCreateKeyExA", regengine::kPathChildrenLoop, keys + "\\w\\x")},
      {"delete key below", Loop::KeyChildren,
       [&] { return RegDeleteKeyA(Hklm(), "Software\\Keys\\w"); },
       Line("RegDeleteKeyA", regengine::kPathChildrenLoop, keys + "\\w")},
      {"key information", Loop::KeyChildren,
       [&] { return QueryInfo(handle = Open("Software\\Keys")); },
       Line("RegQueryInfoKeyA", regengine::kChildrenLoop, keys)},
      {"enum values", Loop::ValueChildren,
       [&] {
         handle = Open("Software\\Values");
         UINT32 nameLength = 0;
         return RegEnumValueA(handle, 0, nullptr, &nameLength, nullptr, nullptr, &length);
       },
       Line("RegEnumValueA", regengine::kChildrenLoop, values)},
      {"enum keys over values only", Loop::ValueChildren,
       [&] { return EnumKeysToTheEnd(handle = Open("Software\\Values")); },
       Line("RegEnumKeyExA", regengine::kChildrenLoop, values)},
      {"get", Loop::ValueChildren,
       [&] {
         return RegQueryValueExA(handle = Open("Software\\Values"), "w", nullptr, nullptr, &length);
       },
       Line("RegQueryValueExA", regengine::kChildrenLoop, values + " (value \"w\")")},
      {"set", Loop::ValueChildren,
       [&] {
         return RegSetValueExA(handle = Open("Software\\Values"), "w", KSO_REG_SZ,
                               const_cast<char *>(data.c_str()), 2);
       },
       Line("RegSetValueExA", regengine::kChildrenLoop, values + " (value \"w\")")},
      {"delete value", Loop::ValueChildren,
       [&] { return RegDeleteValueA(handle = Open("Software\\Values"), "w"); },
       Line("RegDeleteValueA", regengine::kChildrenLoop, values + " (value \"w\")")},
      {"key information over values", Loop::ValueChildren,
       [&] { return QueryInfo(handle = Open("Software\\Values")); },
       Line("RegQueryInfoKeyA", regengine::kChildrenLoop, values)},
      {"delete the key of the values", Loop::ValueChildren,
       [&] { return RegDeleteKeyA(Hklm(), "Software\\Values"); },
       Line("RegDeleteKeyA", "looking for subkeys", values)},
      {"get a multi-string", Loop::ValueElements,
       [&] {
         return RegQueryValueExA(handle = Open("Software\\Elements"), "m", nullptr, nullptr,
                                 &length);
       },
       Line("RegQueryValueExA", regengine::kValueElementsLoop, elements + " (value \"m\")")},
      {"enum a multi-string", Loop::ValueElements,
       [&] {
         handle = Open("Software\\Elements");
         UINT32 nameLength = 0;
         return RegEnumValueA(handle, 0, nullptr, &nameLength, nullptr, nullptr, &length);
       },
       Line("RegEnumValueA", regengine::kValueElementsLoop, elements)},
      {"key information over a multi-string", Loop::ValueElements,
       [&] { return QueryInfo(handle = Open("Software\\Elements")); },
       Line("RegQueryInfoKeyA", regengine::kValueElementsLoop, elements)},
      {"set over a multi-string", Loop::ValueElements,
       [&] {
         return RegSetValueExA(handle = Open("Software\\Elements"), "m", KSO_REG_SZ,
                               const_cast<char *>(data.c_str()), 2);
       },
       Line("RegSetValueExA", "removing the old value", elements + " (value \"m\")")},
      {"delete a multi-string", Loop::ValueElements,
       [&] { return RegDeleteValueA(handle = Open("Software\\Elements"), "m"); },
       Line("RegDeleteValueA", "deleting the value", elements + " (value \"m\")")},
      {"open below a root", Loop::Documents,
       [&] { return RegOpenKeyExA(Hklm(), "Software", 0, 0, &handle); },
       Line("RegOpenKeyExA", regengine::kPathDocumentsLoop, "HKEY_LOCAL_MACHINE\\Software")},
      {"create below a root", Loop::Documents,
       [&] { return RegCreateKeyExA(Hklm(), "New", 0, 0, &handle, nullptr); },
       Line("RegCreateKeyExA", regengine::kPathDocumentsLoop, "HKEY_LOCAL_MACHINE\\New")},
  };
  const KSSTATUS failure = regengine::Word(KSSTATUS_UNSUCCESSFUL);
  for (Loop loop : {Loop::KeyChildren, Loop::ValueChildren, Loop::ValueElements, Loop::Documents}) {
    LoopedDb db;
    ASSERT_TRUE(db.make(loop));
    cvtest::CaptureEngineLines();
    ASSERT_EQ(RegInitialize(), 0);
    for (const CallCase &c : cases) {
      if (c.loop != loop)
        continue;
      SCOPED_TRACE(c.what);
      cvtest::ClearEngineLines();
      handle = nullptr;
      EXPECT_EQ(c.call(), failure);
      if (handle)
        RegCloseKey(handle);
      const std::vector<std::string> lines = cvtest::EngineLines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1)
          << c.line << ::testing::PrintToString(lines);
    }
    // What the loop does not touch still answers.
    if (loop != Loop::Documents) {
      HANDLE sound = Open("Software\\Sound");
      cvtest::ValueRead read = cvtest::ReadValue(sound, "v");
      EXPECT_EQ(read.status, 0u);
      EXPECT_EQ(read.data, std::string("sound", 6));
      RegCloseKey(sound);
    }
    regengine::StopEngineAtOnce();
  }
}

// What the tool's calls say, by message kind.
struct Said {
  std::vector<std::string> errors;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
  std::vector<std::string> engine;
  std::string all() const {
    return ::testing::PrintToString(errors) + ::testing::PrintToString(notes) +
           ::testing::PrintToString(warnings) + ::testing::PrintToString(engine);
  }
};

void Collect(void *pv, int kind, const char *pszText) {
  Said &said = *static_cast<Said *>(pv);
  (kind == REG_TOOL_ERROR         ? said.errors
   : kind == REG_TOOL_WARNING     ? said.warnings
   : kind == REG_TOOL_ENGINE_LINE ? said.engine
                                  : said.notes)
      .push_back(pszText);
}

int Discard(void *, const void *, size_t) {
  return 0;
}

bool Has(const std::vector<std::string> &lines, const std::string &part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

// The export stops with the damage named, and the engine's line that says
// where its walk stopped reaches the tool's caller; the check names it as
// damage, whichever of its two parts (the database check, the registry's
// layout) meets it first.
TEST(LinkLoop, ExportAndCheckNameTheDamage) {
  struct Case {
    Loop loop;
    const char *engineLine; // what one engine line of the export starts with (after the path)
  };
  const std::string walkStopped = ") is damaged: the export of logical file 65534 stopped at node ";
  for (const Case &c :
       {Case{Loop::KeyChildren, ""}, Case{Loop::ValueChildren, ""}, Case{Loop::ValueElements, ""},
        // The child link leads to a node whose parent is
        // another: the read of the link says so first.
        Case{Loop::ChildIsParent, ") is damaged: the first-child link of node "},
        Case{Loop::Documents, "CVRegEng -RegToolExport- Error obtaining the next "
                              "document, error = 0xc022"}}) {
    SCOPED_TRACE(static_cast<int>(c.loop));
    LoopedDb db;
    ASSERT_TRUE(db.make(c.loop));
    Said exported;
    RegToolCallbacks callbacks{&exported, Collect, nullptr};
    EXPECT_NE(RegToolExport(db.reg.dir().c_str(), Discard, nullptr, &callbacks), 0u);
    EXPECT_TRUE(Has(exported.errors, "0xC022 TK_ERR_DATA_ERROR (stored data is inconsistent: the "
                                     "database is damaged); the registry database is damaged: "
                                     "run 'cvregtool check'"))
        << exported.all();
    const std::string line =
        *c.engineLine == ')' ? "CVRegEng -database- Database (" + db.reg.dbPath() + c.engineLine
        : *c.engineLine      ? std::string(c.engineLine)
                             : "CVRegEng -database- Database (" + db.reg.dbPath() + walkStopped;
    EXPECT_TRUE(Has(exported.engine, line)) << line << "\n" << exported.all();
    Said checked;
    callbacks.pvContext = &checked;
    EXPECT_NE(RegToolCheck(db.reg.dir().c_str(), &callbacks), 0u);
    EXPECT_TRUE(Has(checked.notes, "damaged") || Has(checked.notes, "corruption")) << checked.all();
  }
}

} // namespace
