// The engine library's in-process fallback on a real registry database, one
// mode per process: when it answers in-process and when it must not; and the
// three maintenance calls on real files.
//
// Whether this process started its engine shows in the database's lock: while
// the in-process engine runs, `cvregtool check` in another process cannot
// open the database; while it has never started, the check succeeds.
//
// Whether a call tried the daemon or waited for it shows in what the library
// asks of the system: this program defines connect and nanosleep itself, so
// the library's calls of them reach these first (a program's definitions come
// first in symbol lookup, and both are exported although the program builds
// with hidden visibility); they count the calls made from the engine library
// and pass every call on unchanged.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "client_support.h"
#include "cvreg.h"
#include "scripted_server.h"

using namespace cvregtest;

namespace {

KSSTATUS CreateKey(const char *name, HANDLE *pKey) {
  return CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, 0, nullptr, pKey, nullptr);
}

// The registry folder this fresh process was given.
std::string MyRegistry() {
  const char *dir = getenv("CORVANE_REG_DB_DIR");
  return dir ? dir : "";
}

// Connection attempts to a local socket and pauses of a second or more, both
// made by the engine library: the first-use wait is one attempt, then one
// pause of a second, repeated. The engine's own threads pause for less.
std::atomic<int> g_libraryConnects{0};
std::atomic<int> g_librarySecondPauses{0};

struct LibraryCalls {
  int connects;
  int secondPauses;
};

LibraryCalls LibraryCallsNow() {
  return {g_libraryConnects.load(), g_librarySecondPauses.load()};
}

bool CalledFromEngineLibrary(const void *returnAddress) {
  Dl_info info{};
  if (dladdr(returnAddress, &info) == 0 || !info.dli_fname)
    return false;
  const char *slash = strrchr(info.dli_fname, '/');
  return strncmp(slash ? slash + 1 : info.dli_fname, "libcvregeng.", 12) == 0;
}

template <typename Function> Function NextDefinition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" __attribute__((visibility("default"))) int
connect(int fd, const struct sockaddr *address, socklen_t length) {
  static const auto next = NextDefinition<int (*)(int, const sockaddr *, socklen_t)>("connect");
  if (address && address->sa_family == AF_UNIX &&
      CalledFromEngineLibrary(__builtin_return_address(0)))
    g_libraryConnects.fetch_add(1);
  return next(fd, address, length);
}

extern "C" __attribute__((visibility("default"))) int nanosleep(const struct timespec *request,
                                                                struct timespec *remaining) {
  static const auto next = NextDefinition<int (*)(const timespec *, timespec *)>("nanosleep");
  if (request && request->tv_sec >= 1 && CalledFromEngineLibrary(__builtin_return_address(0)))
    g_librarySecondPauses.fetch_add(1);
  return next(request, remaining);
}

TEST(ClientFallback, NeverReachedAnswersInProcessAfterTheFirstUseWait) {
  CVREG_FRESH_PROCESS({{"CORVANE_REG_DB_DIR", ImportedRegistry()}});
  EXPECT_EQ(ToolCheck(MyRegistry()), 0); // not started yet
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\InProcess", &key), 0u);
  // The first use tried the daemon once and waited its second (the default
  // setup time) before it started the engine here.
  LibraryCalls first = LibraryCallsNow();
  EXPECT_EQ(first.connects, 1);
  EXPECT_EQ(first.secondPauses, 1);
  EXPECT_EQ(ToolCheck(MyRegistry()), 1); // the in-process engine holds the database

  // Later calls answer in-process at once: no new attempt, no new wait.
  HANDLE child = nullptr;
  ASSERT_EQ(CVRegCreateKeyExA(key, "Child12345", 0, nullptr, 0, 0, nullptr, &child, nullptr), 0u);
  ASSERT_EQ(CVRegSetValueExA(child, "ten", 0, KSO_REG_BINARY, (void *)"0123456789", 10), 0u);
  LibraryCalls later = LibraryCallsNow();
  EXPECT_EQ(later.connects, first.connects);
  EXPECT_EQ(later.secondPauses, first.secondPauses);

  // In-process the engine's length rule holds: the NUL counts after a copy.
  char name[32];
  int length = 11;
  EXPECT_EQ(CVRegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_STREQ(name, "Child12345");
  EXPECT_EQ(length, 11);
  // A length of 0 or below stays too small for the unsigned engine call.
  for (int given : {0, -1, -100}) {
    int nameLength = given;
    UINT32 dataLength = 32;
    char data[32];
    KSSTATUS st = CVRegEnumValueA(child, 0, name, &nameLength, nullptr, nullptr, data, &dataLength);
    EXPECT_EQ(Code(st), 7) << given;
    EXPECT_EQ(nameLength, 4) << given;
  }
  // The engine requires the length for a query; over the daemon it may be left out.
  EXPECT_EQ(Code(CVRegQueryValueExA(child, "ten", nullptr, nullptr, nullptr, nullptr)), 4);
  // Key information leaves the longest-class variable alone in-process too.
  UINT32 subKeys = 0, maxClass = 0x5555;
  EXPECT_EQ(CVRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, &maxClass,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(maxClass, 0x5555u);
  // The value name "default" applies in-process as well.
  UINT32 n = 5;
  ASSERT_EQ(CVRegSetValueExA(child, "@", 0, KSO_REG_UINT32, &n, sizeof n), 0u);
  UINT32 value = 0, valueLength = sizeof value;
  EXPECT_EQ(CVRegQueryValueExA(child, "default", nullptr, nullptr, &value, &valueLength), 0u);
  EXPECT_EQ(value, 5u);
}

TEST(ClientFallback, ZeroSetupTimeAnswersInProcessAtOnce) {
  CVREG_FRESH_PROCESS(
      {{"CORVANE_MAX_REGIPC_SETUP_TIME", "0"}, {"CORVANE_REG_DB_DIR", ImportedRegistry()}});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  HANDLE key = nullptr;
  EXPECT_EQ(CreateKey("Software\\Now", &key), 0u);
  // Neither an attempt nor a wait: the engine started at the first call.
  LibraryCalls calls = LibraryCallsNow();
  EXPECT_EQ(calls.connects, 0);
  EXPECT_EQ(calls.secondPauses, 0);
  EXPECT_EQ(server.acceptPending(), 0);
  EXPECT_EQ(ToolCheck(MyRegistry()), 1);
}

// The daemon serves its own registry; this process's folder holds another,
// which it never opens.
TEST(ClientFallback, ReachedOnceThenStoppedNeverStartsTheEngine) {
  CVREG_FRESH_PROCESS({{"CORVANE_REG_DB_DIR", ImportedRegistry()}});
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.process->describe();
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\Daemon", &key), 0u);
  ASSERT_TRUE(daemon.stop());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Code(CVRegCloseKey(key)), 1);
  EXPECT_EQ(ToolCheck(MyRegistry()), 0);
}

TEST(ClientFallback, DoNotBypassSetEmptyGivesCodeOne) {
  CVREG_FRESH_PROCESS(
      {{"CORVANE_DO_NOT_BYPASS_REG_DAEMON", ""}, {"CORVANE_REG_DB_DIR", ImportedRegistry()}});
  HANDLE key = nullptr;
  EXPECT_EQ(Code(CreateKey("Software\\X", &key)), 1);
  EXPECT_EQ(Code(CreateKey("Software\\X", &key)), 1);
  EXPECT_EQ(ToolCheck(MyRegistry()), 0);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Import, check and export on real files, without the daemon and without
// starting this process's engine.
TEST(ClientFallback, MaintenanceCallsWorkOnRealFiles) {
  CVREG_FRESH_PROCESS({{"CORVANE_REG_DB_DIR", ScratchDir()}});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  std::string source = MyRegistry() + "/source.xml";
  std::ofstream(source) << "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x10\">\n"
                           "  <kval name=\"Port\" type=\"uint32\"><value>0x1bb</value></kval>\n"
                           "</key>\n"
                           "<key name=\"HKEY_CLASSES_ROOT\" lastwritetime=\"0\"></key>\n";
  EXPECT_EQ(Code(CVRegCheckDb()), 15); // nothing to open yet
  EXPECT_EQ(CVRegImportToDb(&source[0]), 0u);
  EXPECT_EQ(CVRegCheckDb(), 0u);
  EXPECT_EQ(Code(CVRegImportToDb(&source[0])), 1); // never over an existing database
  std::string exported = MyRegistry() + "/export.xml";
  std::ofstream(exported) << "old content that the export replaces";
  EXPECT_EQ(CVRegExportFromDb(&exported[0]), 0u);
  std::string text = ReadFile(exported);
  EXPECT_NE(text.find("HKEY_LOCAL_MACHINE"), std::string::npos) << text;
  EXPECT_NE(text.find("HKEY_CLASSES_ROOT"), std::string::npos) << text;
  EXPECT_NE(text.find("0x1bb"), std::string::npos) << text;
  EXPECT_EQ(text.find("old content"), std::string::npos) << text;
  EXPECT_EQ(Code(CVRegImportToDb(nullptr)), 4);
  EXPECT_EQ(Code(CVRegExportFromDb(nullptr)), 4);
  EXPECT_EQ(server.acceptPending(), 0);
  EXPECT_EQ(ToolCheck(MyRegistry()), 0); // nothing left open
}
