// The component manager: finds the plug-ins, maps classes to them and makes
// instances through their class factories.
//
// Nothing happens at library load: the daemon opens liborvik only for its
// logger. The plug-ins are loaded by the first `OrvikCreateInstance`, once,
// and never closed. After loading, the module and class tables are only read,
// so creation takes no manager lock while plug-in code runs; a plug-in's first
// `DllGetClassObject` calls back into the manager, and several threads may
// make first calls at once.
#include "orvik_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct Module {
  void *handle;
  std::string path;
  PFN_DllGetClassObject getClassObject;
  PFN_DllStop stop;
};

struct ClassEntry {
  GUID clsid;
  size_t module; // index into g_modules
};

struct TestFactory {
  GUID clsid;
  ORVIK_IClassFactory *factory;
};

struct InjectedFailure {
  GUID clsid;
  UINT32 count;
  KSSTATUS status;
};

struct Creations {
  GUID clsid;
  UINT32 count;
};

// Loading. `g_loaded` is set, with release order, only after the tables are
// complete; from then on they never change.
std::mutex g_loadMutex;
std::atomic<bool> g_loaded{false};
std::vector<Module> g_modules;
std::vector<ClassEntry> g_classes;
std::string g_pathOverride;
bool g_pathOverridden = false;
thread_local bool t_loading = false; // a DllStart calling back while we load

std::atomic<bool> g_shutDown{false};
std::atomic<UINT32> g_loadCount{0};
std::atomic<UINT32> g_startCount{0};
std::atomic<UINT32> g_stopCount{0};

// Test state, each list under the hook mutex, never held across plug-in code.
std::mutex g_hookMutex;
std::vector<TestFactory> g_testFactories;
std::vector<InjectedFailure> g_failures;
std::vector<Creations> g_creations;

std::string GuidText(const GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

void AnchorForOwnPath() {}

// The directory liborvik itself was loaded from, or "" when unknown.
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&AnchorForOwnPath), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool EndsWith(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Expands one entry of the plug-in list: a directory gives its "*.so" files
// in name order (liborvik itself left out), anything else is taken as a file.
void ExpandEntry(const std::string &entry, std::vector<std::string> &files) {
  struct stat st {};
  if (stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    files.push_back(entry);
    return;
  }
  DIR *dir = opendir(entry.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "orvik: cannot read plug-in directory %s\n", entry.c_str());
    return;
  }
  std::vector<std::string> names;
  while (struct dirent *d = readdir(dir)) {
    std::string name = d->d_name;
    if (!EndsWith(name, ".so") || name == "liborvik.so") {
      continue;
    }
    std::string full = entry + "/" + name;
    struct stat fst {};
    if (stat(full.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) {
      names.push_back(full);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  files.insert(files.end(), names.begin(), names.end());
}

std::vector<std::string> PluginFiles() {
  std::string list;
  if (g_pathOverridden) {
    list = g_pathOverride;
  } else if (const char *env = std::getenv("ORVIK_PLUGIN_PATH"); env != nullptr) {
    list = env;
  } else {
    list = OwnDirectory();
  }
  std::vector<std::string> files;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t colon = list.find(':', pos);
    if (colon == std::string::npos) {
      colon = list.size();
    }
    std::string entry = list.substr(pos, colon - pos);
    if (!entry.empty()) {
      ExpandEntry(entry, files);
    }
    pos = colon + 1;
  }
  return files;
}

void LoadOne(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *err = dlerror();
    std::fprintf(stderr, "orvik: cannot load %s: %s\n", path.c_str(), err ? err : "unknown error");
    return;
  }
  for (const Module &m : g_modules) {
    if (m.handle == handle) {
      return; // listed twice
    }
  }
  auto table = reinterpret_cast<const GUID *const *>(dlsym(handle, "CVCOM_Table"));
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
  if (table == nullptr || getClassObject == nullptr) {
    std::fprintf(stderr, "orvik: %s is not a plug-in (no CVCOM_Table or DllGetClassObject)\n",
                 path.c_str());
    return;
  }
  auto start = reinterpret_cast<PFN_DllStart>(dlsym(handle, "DllStart"));
  auto stop = reinterpret_cast<PFN_DllStop>(dlsym(handle, "DllStop"));

  size_t index = g_modules.size();
  g_modules.push_back(Module{handle, path, getClassObject, stop});
  g_loadCount.fetch_add(1);
  if (start != nullptr) {
    g_startCount.fetch_add(1);
    start();
  }
  for (const GUID *const *p = table; *p != nullptr; ++p) {
    const ClassEntry *existing = nullptr;
    for (const ClassEntry &c : g_classes) {
      if (KsIsEqualGuid(&c.clsid, *p)) {
        existing = &c;
        break;
      }
    }
    if (existing != nullptr) {
      std::fprintf(stderr, "orvik: class %s of %s is already served by %s; skipped\n",
                   GuidText(**p).c_str(), path.c_str(), g_modules[existing->module].path.c_str());
      continue;
    }
    g_classes.push_back(ClassEntry{**p, index});
  }
}

// Loads the plug-ins once. Returns false when called back from a `DllStart`
// during loading, where the tables are not complete yet.
bool EnsureLoaded() {
  if (g_loaded.load(std::memory_order_acquire)) {
    return true;
  }
  if (t_loading) {
    return false;
  }
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (!g_loaded.load(std::memory_order_relaxed)) {
    t_loading = true;
    for (const std::string &file : PluginFiles()) {
      LoadOne(file);
    }
    t_loading = false;
    g_loaded.store(true, std::memory_order_release);
  }
  return true;
}

const Module *FindModule(const GUID *clsid) {
  for (const ClassEntry &c : g_classes) {
    if (KsIsEqualGuid(&c.clsid, clsid)) {
      return &g_modules[c.module];
    }
  }
  return nullptr;
}

bool TakeInjectedFailure(const GUID *clsid, KSSTATUS *status) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  for (InjectedFailure &f : g_failures) {
    if (f.count > 0 && KsIsEqualGuid(&f.clsid, clsid)) {
      --f.count;
      *status = f.status;
      return true;
    }
  }
  return false;
}

ORVIK_IClassFactory *FindTestFactory(const GUID *clsid) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  for (const TestFactory &t : g_testFactories) {
    if (KsIsEqualGuid(&t.clsid, clsid)) {
      return t.factory;
    }
  }
  return nullptr;
}

void CountCreation(const GUID *clsid) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  for (Creations &c : g_creations) {
    if (KsIsEqualGuid(&c.clsid, clsid)) {
      ++c.count;
      return;
    }
  }
  g_creations.push_back(Creations{*clsid, 1});
}

} // namespace

namespace orvik {

KSSTATUS SetPluginPathOverride(const char *path) {
  std::lock_guard<std::mutex> lock(g_loadMutex);
  if (g_loaded.load(std::memory_order_relaxed)) {
    return ORVIK_STATUS(1);
  }
  g_pathOverride = path != nullptr ? path : "";
  g_pathOverridden = path != nullptr;
  return 0;
}

void RegisterTestFactory(const GUID *clsid, ORVIK_IClassFactory *factory) {
  if (clsid == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_hookMutex);
  for (auto it = g_testFactories.begin(); it != g_testFactories.end(); ++it) {
    if (KsIsEqualGuid(&it->clsid, clsid)) {
      g_testFactories.erase(it);
      break;
    }
  }
  if (factory != nullptr) {
    g_testFactories.push_back(TestFactory{*clsid, factory});
  }
}

void FailCreations(const GUID *clsid, UINT32 count, KSSTATUS status) {
  if (clsid == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_hookMutex);
  for (InjectedFailure &f : g_failures) {
    if (KsIsEqualGuid(&f.clsid, clsid)) {
      f.count = count;
      f.status = status;
      return;
    }
  }
  g_failures.push_back(InjectedFailure{*clsid, count, status});
}

UINT32 LoadCount() {
  return g_loadCount.load();
}
UINT32 DllStartCount() {
  return g_startCount.load();
}
UINT32 DllStopCount() {
  return g_stopCount.load();
}

UINT32 CreationCount(const GUID *clsid) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  for (const Creations &c : g_creations) {
    if (KsIsEqualGuid(&c.clsid, clsid)) {
      return c.count;
    }
  }
  return 0;
}

} // namespace orvik

extern "C" {

ORVIK_EXPORT KSSTATUS OrvikCreateInstance(const GUID *clsid, ORVIK_IUnknown *pOuter,
                                          const GUID *iid, void **ppInterface) {
  if (ppInterface == nullptr || clsid == nullptr) {
    return ORVIK_STATUS(4);
  }
  *ppInterface = nullptr;
  if (g_shutDown.load(std::memory_order_acquire)) {
    return ORVIK_STATUS(1);
  }
  KSSTATUS injected;
  if (TakeInjectedFailure(clsid, &injected)) {
    return injected;
  }

  ORVIK_IClassFactory *factory = FindTestFactory(clsid);
  if (factory != nullptr) {
    KSSTATUS status = factory->lpVtbl->CreateInstance(factory, pOuter, iid, ppInterface);
    if (status == 0) {
      CountCreation(clsid);
    }
    return status;
  }

  if (!EnsureLoaded()) {
    return ORVIK_STATUS(2);
  }
  const Module *module = FindModule(clsid);
  if (module == nullptr) {
    return ORVIK_STATUS(2);
  }
  void *cf = nullptr;
  UINT32 rc = module->getClassObject(clsid, &IID_IClassFactory, &cf);
  if (rc != 0) {
    // Plug-ins answer with their own values; only a severity-3 one reads as
    // a failure to callers that test `>> 30 == 3`, so the others are folded.
    return KsStatusFailed(rc) ? rc : ORVIK_STATUS(2);
  }
  if (cf == nullptr) {
    return ORVIK_STATUS(2);
  }
  factory = static_cast<ORVIK_IClassFactory *>(cf);
  KSSTATUS status = factory->lpVtbl->CreateInstance(factory, pOuter, iid, ppInterface);
  factory->lpVtbl->Release(factory);
  if (status == 0) {
    CountCreation(clsid);
  }
  return status;
}

ORVIK_EXPORT void OrvikShutdown(void) {
  if (g_shutDown.exchange(true)) {
    return;
  }
  std::vector<Module> modules;
  {
    std::lock_guard<std::mutex> lock(g_loadMutex);
    // Nothing may load after the stop.
    g_loaded.store(true, std::memory_order_release);
    modules = g_modules;
  }
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    if (it->stop != nullptr) {
      g_stopCount.fetch_add(1);
      it->stop();
    }
  }
}

} // extern "C"
