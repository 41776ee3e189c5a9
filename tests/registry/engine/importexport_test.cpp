// Import, export and check of the registry database file.
#include "regdb_env.h"

#include "umbo/files/file_seam.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

using namespace cvtest;

namespace {

// Runs the import, export and check calls on scratch directories and judges them by the returned
// status, the reported words, the files left behind and what the registry API reads back. An
// import builds a database from XML text and refuses a place that already has one. RegInitialize
// then serves it, and an export turns it back into text. A test that imports its own export
// therefore stops the engine and removes the database files in between. Reports and engine lines
// gather across calls, so tests clear them before the step they count.
constexpr KSSTATUS kUnsuccessful = 0xC7F10001;
constexpr KSSTATUS kInvalidParameter = 0xC7F10004;
constexpr KSSTATUS kOpenFailed = 0xC7F1000F;

// Exports into the scratch directory and returns the file's text. The API takes a writable char
// pointer, hence &file[0] on a local copy of the path. A failed export is recorded here, but the
// caller still goes on with whatever was read.
std::string Export(const RegScratch &reg, const std::string &name) {
  std::string file = reg.path(name);
  EXPECT_EQ(RegExportFromDb(&file[0]), 0u);
  return reg.read(name);
}

// Every key (with its lastwritetime) and value below a root, in
// enumeration order.
void Walk(HANDLE h, const std::string &path, std::vector<std::string> &out) {
  for (UINT32 i = 0;; i++) {
    ValueRead v = EnumValue(h, i, 512, 4096);
    if (v.status != 0)
      break;
    out.push_back("V " + path + " [" + v.name + "] " + std::to_string(v.type) + " [" + v.data +
                  "]");
  }
  for (UINT32 i = 0;; i++) {
    char name[512];
    int len = sizeof(name);
    UINT64 lwt = 0;
    if (RegEnumKeyExA(h, i, name, &len, &lwt) != 0)
      break;
    out.push_back("K " + path + "\\" + name + " " + std::to_string(lwt));
    HANDLE sub = nullptr;
    // Each enumerated name must open its key again. A failed assertion leaves only this level of
    // the recursion; the levels above carry on with their next subkey.
    ASSERT_EQ(RegOpenKeyExA(h, name, 0, 0, &sub), 0u) << name;
    Walk(sub, path + "\\" + name, out);
    RegCloseKey(sub);
  }
}

// Lists HKLM before HKCR whatever the order of the documents in the database, so lists taken
// before and after an import can be compared directly. Key times are part of the lines, so a
// changed lastwritetime shows as a difference too.
std::vector<std::string> WalkAll() {
  std::vector<std::string> out;
  Walk(Root(kHklm), "HKLM", out);
  Walk(Root(kHkcr), "HKCR", out);
  return out;
}

// ---- import ----

TEST(Import, TwoRootsBecomeTwoDocumentsInFileOrder) {
  RegScratch reg;
  std::vector<RegRow> rows = {RegString("HKEY_CLASSES_ROOT\\First", "v", "cr"),
                              RegString("HKEY_LOCAL_MACHINE\\Second", "v", "lm")};
  ASSERT_TRUE(reg.start(rows));
  // The length 3 takes in the literal's terminating NUL, which is part of the stored data.
  EXPECT_EQ(ReadValue(OpenKey("First", Root(kHkcr)), "v").data, std::string("cr", 3));
  EXPECT_EQ(ReadValue(OpenKey("Second"), "v").data, std::string("lm", 3));
  std::string text = Export(reg, "out.xml");
  size_t cr = text.find("HKEY_CLASSES_ROOT");
  size_t lm = text.find("HKEY_LOCAL_MACHINE");
  ASSERT_NE(cr, std::string::npos);
  ASSERT_NE(lm, std::string::npos);
  EXPECT_LT(cr, lm);
}

TEST(Import, ASecondImportFailsAndLeavesTheDatabaseAsItWas) {
  RegScratch reg;
  ASSERT_EQ(reg.import({RegUint32("HKEY_LOCAL_MACHINE\\K", "v", 7)}), 0u);
  // Taken after the first import, so the comparison below shows any file the refused one added or
  // removed.
  const std::vector<std::string> files = reg.entries();
  CaptureEngineLines();
  ClearReports();
  EXPECT_EQ(reg.import({RegUint32("HKEY_LOCAL_MACHINE\\Other", "v", 8)}), kUnsuccessful);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
  EXPECT_EQ(EngineLineCount("CVRegEng -RegImportToDb- Create database failure, error = 0xd190\n"),
            1u);
  EXPECT_EQ(reg.entries(), files);
  EXPECT_EQ(RegCheckDb(), 0u);
  ASSERT_EQ(RegInitialize(), 0);
  EXPECT_EQ(ReadValue(OpenKey("K"), "v").data, U32(7));
  HANDLE h = nullptr;
  // This key was only in the refused import, so it must not be found.
  EXPECT_EQ(RegOpenKeyExA(Hklm(), "Other", 0, 0, &h), 0xC7F1000Bu);
}

// One row of the table in the next test: the input text, and whether a write error is injected
// while it is imported.
struct FailedImport {
  const char *label;
  std::string xml;    // empty: the input file is missing
  bool failDataWrite; // a data-file write fails
};

TEST(Import, AFailedImportLeavesNoFileOfTheDatabase) {
  std::string big = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n";
  for (int i = 0; i < 2000; i++)
    big += "<key name=\"k" + std::to_string(i) + "\" lastwritetime=\"0x1\"/>\n";
  big += "</key>\n";
  // The second case fails late: its first root is complete, and only the unclosed kval in the
  // second breaks the text. What was already made for the first root must disappear as well.
  const FailedImport cases[] = {
      {"missing file", "", false},
      {"syntax error in the second root",
       "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\"/>\n"
       "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x1\">\n<kval name=\"x\"></key>\n",
       false},
      {"data file write fails", big, true},
  };
  for (const FailedImport &c : cases) {
    SCOPED_TRACE(c.label);
    RegScratch reg;
    std::string file = reg.path("registry.xml");
    if (!c.xml.empty()) {
      ASSERT_TRUE(reg.write("registry.xml", c.xml));
    }
    if (c.failDataWrite) {
      // The rule matches on the end of the path, so writes to the .01 data file fail while those
      // to files with other endings go through.
      F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
      rule.eMatch = FHOOK_MATCH_SUFFIX;
      rule.pszPattern = ".01";
      rule.bFromNthOn = true;
      ASSERT_EQ(f_fileHookAdd(rule), 0);
    }
    ClearReports();
    EXPECT_EQ(RegImportToDb(&file[0]), kUnsuccessful);
    // The injected error has to be gone before the last import of this round, which writes the
    // same data file and must succeed.
    if (c.failDataWrite)
      f_fileSysCallsReset();
    EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
    const std::vector<std::string> left = reg.entries();
    // Only the input may remain, and in the missing-file case not even that, because the test
    // never wrote one.
    EXPECT_EQ(left, c.xml.empty() ? std::vector<std::string>{}
                                  : std::vector<std::string>{"registry.xml"});
    // The next import starts afresh.
    EXPECT_EQ(reg.import(EmptyRoots()), 0u);
  }
}

TEST(Import, TenThousandKeysCommitTogether) {
  RegScratch reg;
  std::string xml = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x1\">\n";
  // 100 keys with 100 subkeys each make 10,100 keys below the root.
  for (int i = 0; i < 100; i++) {
    xml += "<key name=\"a" + std::to_string(i) + "\" lastwritetime=\"0x1\">\n";
    for (int j = 0; j < 100; j++)
      xml += "<key name=\"b" + std::to_string(j) + "\" lastwritetime=\"0x1\"/>\n";
    xml += "</key>\n";
  }
  xml += "</key>\n";
  f_fileHookCountPaths();
  ASSERT_EQ(reg.import(xml), 0u);
  // Counts for the .log paths, read before the reset below. A commit for each key would mean
  // thousands of flushes, far beyond the limit of 20.
  const F_FileHookCounters log = f_fileHookCounters(".log");
  f_fileSysCallsReset();
  EXPECT_LT(log.ullFlushes, 20u) << "one commit, not one per node";
  ASSERT_EQ(RegInitialize(), 0);
  // The last key in the text, so finding it shows that the import got to the end.
  HANDLE h = OpenKey("a99\\b99");
  EXPECT_NE(h, nullptr);
}

TEST(Import, NullPathIsRefused) {
  RegScratch reg;
  ClearReports();
  // There is no database here either, yet the answer is the invalid parameter and not the general
  // failure: the pointer is judged first. Each call makes one report.
  EXPECT_EQ(RegImportToDb(nullptr), kInvalidParameter);
  EXPECT_EQ(RegExportFromDb(nullptr), kInvalidParameter);
  EXPECT_EQ(ReportedWords(), (std::vector<KSSTATUS>{kInvalidParameter, kInvalidParameter}));
}

// ---- export ----

TEST(Export, BothRootsInOrderAndAnEmptyFirstRootKeepsTheSecond) {
  RegScratch reg;
  ASSERT_TRUE(reg.start({RegKey("HKEY_CLASSES_ROOT"), RegUint32("HKEY_LOCAL_MACHINE\\K", "v", 1)}));
  std::string text = Export(reg, "out.xml");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // empty root closes itself, and the second document must begin on the next line.
  EXPECT_EQ(text.rfind("<key xmlns=\"\" name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0x5f5e1000\"/>\n"
                       "<key xmlns=\"\" name=\"HKEY_LOCAL_MACHINE\"",
                       0),
            0u)
      << text;
  // Imported again, both roots are there.
  RegUninitialize();
  // The database files have to go, because an import fails where a database already exists.
  reg.removeAllBut({"out.xml"});
  std::string file = reg.path("out.xml");
  ASSERT_EQ(RegImportToDb(&file[0]), 0u);
  ASSERT_EQ(RegInitialize(), 0);
  EXPECT_EQ(ReadValue(OpenKey("K"), "v").data, U32(1));
  HANDLE cr = nullptr;
  EXPECT_EQ(RegOpenKeyExA(Root(kHkcr), "", 0, 0, &cr), 0u);
}

TEST(Export, AnExistingTargetIsReplaced) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  // Much longer than the export of two empty roots, so a target overwritten without being cut
  // would still end in this filler.
  ASSERT_TRUE(reg.write("out.xml", std::string(100000, 'z')));
  std::string text = Export(reg, "out.xml");
  EXPECT_EQ(text.find('z'), std::string::npos);
  EXPECT_EQ(text.rfind("<key xmlns=\"\" name=\"HKEY_LOCAL_MACHINE\"", 0), 0u);
}

// The file for a small registry, derived from the export's layout rules:
// the root's start tag begins the file; every other tag follows a line feed
// and one TAB per level, apart from an end tag right after a data child
// (none here: values set through the API hold their text themselves); the
// root carries xmlns=""; the root's end tag ends its line; a line feed
// separates the documents, and an empty root is one tag without a line end.
TEST(Export, GoldenFileOfASmallRegistry) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  // Gives Soft its lastwritetime of 0x10, while the root keeps the time it was imported with.
  SetEngineSeconds(0x10);
  HANDLE soft = CreateKey("Soft");
  // The values are set in the order N, S, B and appear in the file as B, S, N: the newest comes
  // first.
  ASSERT_EQ(SetValue(soft, "N", 1, U32(5)), 0u);
  // Length 4 is three characters and the NUL. The file shows the text without the NUL and with the
  // less-than sign escaped.
  ASSERT_EQ(SetValue(soft, "S", 2, std::string("a<b", 4)), 0u);
  ASSERT_EQ(SetValue(soft, "B", 0, "\x01\xab"), 0u);
  const std::string golden = "<key xmlns=\"\" name=\"HKEY_LOCAL_MACHINE\" "
                             "lastwritetime=\"0x5f5e1000\">\n"
                             "\t<key name=\"Soft\" lastwritetime=\"0x10\">\n"
                             "\t\t<kval name=\"B\" type=\"binary\">\n"
                             "\t\t\t<value>01ab\n"
                             "\t\t\t</value>\n"
                             "\t\t</kval>\n"
                             "\t\t<kval name=\"S\" type=\"string\">\n"
                             "\t\t\t<value>a&lt;b\n"
                             "\t\t\t</value>\n"
                             "\t\t</kval>\n"
                             "\t\t<kval name=\"N\" type=\"uint32\">\n"
                             "\t\t\t<value>0x5\n"
                             "\t\t\t</value>\n"
                             "\t\t</kval>\n"
                             "\t</key>\n"
                             "</key>\n"
                             "\n"
                             "<key xmlns=\"\" name=\"HKEY_CLASSES_ROOT\" "
                             "lastwritetime=\"0x5f5e1000\"/>";
  EXPECT_EQ(Export(reg, "out.xml"), golden);
}

TEST(Export, RoundsOfExportAndImportKeepEveryNameAndValue) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  SetEngineSeconds(0x1234);
  // Characters that XML does not carry unchanged when written raw: a parser turns a bare CR into
  // LF, and turns tabs and line feeds in attributes into blanks. They are used in names and in
  // data, so both need escaping that survives the trip.
  const std::string odd[] = {"back\\slash", " edge blanks ",
                             "cr\rin",      "lf\nin",
                             "tab\tin",     "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
                             "<&>'\"",      "\\\\server\\share\\"};
  HANDLE top = CreateKey("Odd");
  int n = 0;
  for (const std::string &s : odd) {
    // A backslash separates the levels of a key path, so key names get a slash in its place; value
    // names keep theirs. The running number is appended as well, so the first key becomes
    // "back/slash0".
    std::string keyName = s;
    for (char &c : keyName)
      if (c == '\\')
        c = '/';
    HANDLE k = CreateKey(keyName + std::to_string(n++), top);
    ASSERT_EQ(SetValue(k, s, 2, s + std::string(1, '\0')), 0u);
    ASSERT_EQ(SetValue(k, "multi" + s, 3, Multi({s, "x", s})), 0u);
    // Set on the shared parent too, so that one key holds all the odd value names side by side.
    ASSERT_EQ(SetValue(top, s, 2, s + std::string(1, '\0')), 0u);
  }
  // Starts with a zero byte, so the data survives only if its length is kept apart from any NUL.
  ASSERT_EQ(SetValue(top, "bin", 0, std::string("\0\x01\xff", 3)), 0u);
  ASSERT_EQ(SetValue(top, "u64", 4, U64(~0ull)), 0u);
  const std::vector<std::string> original = WalkAll();

  std::vector<std::string> exports;
  // Three exports with two imports between them: the last round stops after its export.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const std::string name = "export" + std::to_string(round) + ".xml";
    exports.push_back(Export(reg, name));
    if (round == 2)
      break;
    RegUninitialize();
    std::vector<std::string> keep;
    for (int i = 0; i <= round; i++)
      keep.push_back("export" + std::to_string(i) + ".xml");
    // Keeps the exports made so far for the comparison at the end; the database is rebuilt from
    // the newest text alone.
    reg.removeAllBut(keep);
    std::string file = reg.path(name);
    ASSERT_EQ(RegImportToDb(&file[0]), 0u);
    ASSERT_EQ(RegInitialize(), 0);
    EXPECT_EQ(WalkAll(), original);
  }
  // The first export is left out: its values were set through the API, and imported ones may be
  // laid out differently. From the first import on, the text must no longer change by a byte.
  EXPECT_EQ(exports[1], exports[2]);
}

// The limit that remains: the database keeps text as 16-bit characters and
// the importer reads at most three-byte UTF-8, so a character above U+FFFF
// cannot be stored; the set fails and nothing is kept.
TEST(Export, ACharacterAboveUFFFFIsRefusedBySet) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  HANDLE k = CreateKey("Wide");
  // Four bytes of UTF-8 for U+1F600 and the terminating NUL make the length 5.
  EXPECT_EQ(SetValue(k, "smile", 2, std::string("\xF0\x9F\x98\x80", 5)), kUnsuccessful);
  EXPECT_EQ(QueryValue(k, "smile", kProbe).status, 0xC7F1000Bu);
}

TEST(Export, WithoutADatabaseFailsWithOneLineAndOneReport) {
  RegScratch reg;
  ClearReports();
  std::string file = reg.path("out.xml");
  CaptureEngineLines();
  // Lines of earlier tests in this program are still in the capture.
  ClearEngineLines();
  EXPECT_EQ(RegExportFromDb(&file[0]), kUnsuccessful);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kUnsuccessful});
  // Counts every line, whatever its text, so a second message about the same failure would show
  // here.
  EXPECT_EQ(EngineLines().size(), 1u);
}

// ---- check ----

TEST(CheckDb, OpensOrFails) {
  RegScratch reg;
  ClearReports();
  // Nothing has been imported yet, so there is no database to open.
  EXPECT_EQ(RegCheckDb(), kOpenFailed);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kOpenFailed});
  ASSERT_EQ(reg.import(EmptyRoots()), 0u);
  ClearReports();
  EXPECT_EQ(RegCheckDb(), 0u);
  EXPECT_TRUE(ReportedWords().empty());
  // The file still exists but is cut to 100 bytes, so the check has to look at more than its
  // presence. The successful check reported nothing, which is why one word is expected below
  // without another clear.
  ASSERT_EQ(truncate(reg.dbPath().c_str(), 100), 0);
  EXPECT_EQ(RegCheckDb(), kOpenFailed);
  EXPECT_EQ(ReportedWords(), std::vector<KSSTATUS>{kOpenFailed});
}

// ---- another process holds the database ----

TEST(CheckDb, AnotherProcessHoldingTheDatabaseFailsExportAndCheckAtOpen) {
  RegScratch reg;
  ASSERT_EQ(reg.import(EmptyRoots()), 0u);
  // ready carries the child's word that it has started the engine; done carries the parent's
  // permission to stop it.
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // Empties the output buffers before the fork, so the child has no copy of pending text to print
  // a second time.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ends the child if the parent gives up early. The child holds its own copy of the write end
    // of done, so its read would not see an end of file. Every path in this block leaves by _exit,
    // which keeps the child out of the test runner.
    alarm(60);
    char c = RegInitialize() == 0 ? 'r' : 'f';
    if (write(ready[1], &c, 1) != 1)
      _exit(2);
    if (read(done[0], &c, 1) != 1)
      _exit(3);
    RegUninitialize();
    _exit(0);
  }
  char c = 0;
  // Blocks until the child holds the database; without this wait the export below could run first
  // and succeed.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');
  std::string file = reg.path("out.xml");
  EXPECT_EQ(RegExportFromDb(&file[0]), kUnsuccessful);
  EXPECT_EQ(RegCheckDb(), kOpenFailed);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  // The child must be gone, not merely told to stop, before this process can open the database.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once it has gone, this process can start and export while it runs.
  CaptureEngineLines();
  ASSERT_EQ(RegInitialize(), 0) << ::testing::PrintToString(EngineLines());
  // The same two calls that failed above now succeed, because the process making them is the one
  // that runs the engine.
  EXPECT_EQ(RegExportFromDb(&file[0]), 0u);
  EXPECT_EQ(RegCheckDb(), 0u);
  // A write after both calls shows that neither closed the running database.
  HANDLE h = CreateKey("StillWorks");
  EXPECT_NE(h, nullptr);
}

} // namespace
