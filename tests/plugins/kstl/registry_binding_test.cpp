// kstl's registry calls bind to libcvreg even in a host that links the
// engine library: the host here links it (over the fake engine), answers its
// own first call in-process, and then loads kstl through liborvik. The
// dynamic loader's binding trace (LD_DEBUG=bindings) shows where each of
// kstl's CVReg* references went, and the daemon counts what reached it.
#include "cvreg.h"
#include "daemon_fixture.h"
#include "fresh_process.h"
#include "plugin_instance.h"
#include "test_daemon.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

const char kTraceDirVariable[] = "KSTL_BINDING_TRACE_DIR";

// One trace line "binding file <from> [n] to <to> [n]: normal symbol
// `<name>' [<version>]": false when the line is not such a binding.
bool ParseBinding(const std::string &text, std::string *from, std::string *to, std::string *symbol,
                  std::string *version) {
  auto field = [&text](const std::string &before, const std::string &after, size_t *pos,
                       std::string *out) {
    size_t start = text.find(before, *pos);
    if (start == std::string::npos) {
      return false;
    }
    start += before.size();
    size_t end = text.find(after, start);
    if (end == std::string::npos) {
      return false;
    }
    *out = text.substr(start, end - start);
    *pos = end + after.size();
    return true;
  };
  size_t pos = 0;
  return field("binding file ", " [", &pos, from) && field(" to ", " [", &pos, to) &&
         field("normal symbol `", "'", &pos, symbol) && field(" [", "]", &pos, version);
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// kstl's CVReg* bindings in every trace file of `dir`: symbol -> "<to> [<version>]".
std::map<std::string, std::string> KstlBindings(const std::string &dir,
                                                std::set<std::string> *traces) {
  std::map<std::string, std::string> bindings;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    return bindings;
  }
  while (dirent *entry = readdir(d)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    traces->insert(entry->d_name);
    std::ifstream in(dir + "/" + entry->d_name);
    std::string text, from, to, symbol, version;
    while (std::getline(in, text)) {
      if (ParseBinding(text, &from, &to, &symbol, &version) && EndsWith(from, "/libkstl.so") &&
          symbol.rfind("CVReg", 0) == 0) {
        bindings[symbol] = to + " [" + version + "]";
      }
    }
  }
  closedir(d);
  return bindings;
}

TEST(registry_binding, KstlBindsToLibcvregBesideTheEngineLibrary) {
  if (!cvregtest::InFreshProcess()) {
    CV_REQUIRE_PRIVATE_MOUNTS();
    const std::string dir = cvregtest::MakeTempDir("kstl-binding");
    // The host's in-process engine needs a registry database of its own.
    const std::string registry = cvregtest::MakeTempDir("kstl-binding-registry");
    ASSERT_EQ(cvregtest::MakeRegistry(registry, cvregtest::kEmptyRegistryText), "");
    cvregtest::RunCurrentTestInFreshProcess({{"LD_DEBUG", "bindings"},
                                             {"LD_DEBUG_OUTPUT", dir + "/trace"},
                                             {kTraceDirVariable, dir},
                                             {"CORVANE_REG_DB_DIR", registry}});
    std::set<std::string> traces;
    auto bindings = KstlBindings(dir, &traces);
    std::system(("rm -rf '" + dir + "' '" + registry + "'").c_str());
    if (IsSkipped() || HasFailure()) {
      return;
    }
    EXPECT_FALSE(traces.empty()) << "no binding trace written";
    const char *const calls[] = {"CVRegOpenKeyExA", "CVRegCreateKeyExA",  "CVRegCloseKey",
                                 "CVRegDeleteKeyA", "CVRegDeleteValueA",  "CVRegEnumKeyExA",
                                 "CVRegEnumValueA", "CVRegQueryValueExA", "CVRegSetValueExA"};
    for (const char *call : calls) {
      SCOPED_TRACE(call);
      auto it = bindings.find(call);
      ASSERT_NE(it, bindings.end()) << "kstl's reference is not in the trace";
      EXPECT_NE(it->second.find("/libcvreg.so [CVREG_1]"), std::string::npos) << it->second;
    }
    EXPECT_EQ(bindings.size(), std::size(calls));
    return;
  }

  // The host's own call: no daemon yet, so the engine library answers
  // in-process from now on.
  HANDLE host = nullptr;
  ASSERT_EQ(CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tolvar\\Host", 0, nullptr, 0, 0,
                              nullptr, &host, nullptr),
            0u);
  EXPECT_EQ(CVRegCloseKey(host), 0u);

  cvregtest::TestDaemon daemon;
  daemon.program = cvregtest::FakeEngineDaemonProgram();
  ASSERT_TRUE(daemon.start()) << (daemon.process ? daemon.process->describe() : "");
  IKstl *k = kstltest::NewInstance("BINDING");
  ASSERT_NE(k, nullptr);
  std::u16string key = u"Binding";
  HANDLE h = nullptr;
  ASSERT_EQ(k->lpVtbl->KsoCreateKey(k, key.data(), KSO_KEY_ALL_ACCESS, &h), 0u);
  UINT32 value = 5;
  std::u16string name = u"v";
  EXPECT_EQ(k->lpVtbl->KsoSetValueKey(k, h, name.data(), KSO_REG_UINT32, &value, 4), 0u);
  EXPECT_EQ(k->lpVtbl->KsoCloseKey(k, h), 0u);
  // kstl's calls reached the daemon, not the host's in-process engine.
  EXPECT_EQ(daemon.control.count("RegCreateKeyExA"), 1u);
  EXPECT_EQ(daemon.control.count("RegSetValueExA"), 1u);
  EXPECT_EQ(daemon.control.count("RegCloseKey"), 1u);
  EXPECT_EQ(k->lpVtbl->Release(k), 0u);
  EXPECT_TRUE(daemon.stop());
}

} // namespace

int main(int argc, char **argv) {
  // The fresh process stays in its parent's namespace.
  if (!cvregtest::InFreshProcess()) {
    cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
