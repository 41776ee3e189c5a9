// A stand-in for the SLP client library "libslp.so.1", for the provider's
// tests only. It exports the calls of the C interface of RFC 2614 that the
// provider binds, answers from a fixture file and records every call.
//
// Environment (read at every call, so a test may set it before its lookups):
//   LODESTAR_FAKE_SLP_FIXTURE  the fixture file (none: no service is found)
//   LODESTAR_FAKE_SLP_RECORD   the record file, appended to (none: nothing
//                              recorded)
//
// Fixture lines, fields separated by tabs:
//   srv <type> <predicate> <url>    SLPFindSrvs of <type> with the filter
//                                   <predicate> ("-" the empty one) finds <url>
//   attr <url> <text>               SLPFindAttrs of <url> reports <text>
//   open-fail-first <error>         the process's first SLPOpen fails
//   open-fail-later <error>         every SLPOpen after the first fails
//   delay <milliseconds>            every SLPFindSrvs waits first
//   block <type>                    SLPFindSrvs of <type> creates
//                                   "<fixture>.blocked" and waits until
//                                   "<fixture>.release" exists
//   reg-error <error>               SLPReg and SLPDereg report <error>
//   reg-silent                      SLPReg and SLPDereg return without a report
//
// Record lines, tab-separated: "open <id>", "open-failed <error>",
// "close <id>", "findsrvs <id> <type> <scopes> <filter>",
// "findattrs <id> <url> <scopes> <ids>",
// "reg <id> <url> <lifetime> <type> <attrs> <fresh>", "dereg <id> <url>",
// "setprop <name> <value>", and "bad-handle <call>" for a call on a handle
// that is not open. Handle ids count from 1 in the order of SLPOpen.
//
// Calls on distinct handles run concurrently; only the handle table and the
// record's appends are serialised. Built twice: once complete and once
// without SLPSetProperty (FAKE_SLP_NO_SET_PROPERTY).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
typedef void *SLPHandle;
typedef int SLPError;
typedef enum { SLP_FALSE = 0, SLP_TRUE = 1 } SLPBoolean;
typedef SLPBoolean SLPSrvURLCallback(SLPHandle hSLP, const char *pcSrvURL, unsigned short sLifetime,
                                     SLPError errCode, void *pvCookie);
typedef SLPBoolean SLPAttrCallback(SLPHandle hSLP, const char *pcAttrList, SLPError errCode,
                                   void *pvCookie);
typedef void SLPRegReport(SLPHandle hSLP, SLPError errCode, void *pvCookie);
}

namespace {

constexpr SLPError kLastCall = 1;
constexpr SLPError kParameterBad = -22;
constexpr SLPError kInvalidRegistration = -13;

struct Handle {
  int id;
  bool open;
};

std::mutex g_mutex;
std::vector<Handle *> g_handles; // kept for the life of the process
int g_opens = 0;

std::string Env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::vector<std::string>> Fixture() {
  std::vector<std::vector<std::string>> lines;
  const std::string path = Env("LODESTAR_FAKE_SLP_FIXTURE");
  if (path.empty()) {
    return lines;
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream split(line);
    while (std::getline(split, field, '\t')) {
      fields.push_back(field);
    }
    if (!fields.empty()) {
      lines.push_back(fields);
    }
  }
  return lines;
}

const std::vector<std::string> *Find(const std::vector<std::vector<std::string>> &fixture,
                                     const char *key) {
  for (const auto &line : fixture) {
    if (line[0] == key) {
      return &line;
    }
  }
  return nullptr;
}

std::string Text(const char *s) {
  return s != nullptr ? s : "(null)";
}

void Record(const std::vector<std::string> &fields) {
  const std::string path = Env("LODESTAR_FAKE_SLP_RECORD");
  if (path.empty()) {
    return;
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    line += (i > 0 ? "\t" : "") + fields[i];
  }
  line += "\n";
  std::lock_guard<std::mutex> lock(g_mutex);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
  }
}

// The id of an open handle, or 0.
int Id(SLPHandle h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Handle *handle : g_handles) {
    if (handle == h && handle->open) {
      return handle->id;
    }
  }
  return 0;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

SLPError ReportOutcome(SLPHandle h, SLPRegReport *callback, void *cookie) {
  const auto fixture = Fixture();
  if (Find(fixture, "reg-silent") != nullptr) {
    return 0;
  }
  SLPError error = 0;
  if (const auto *line = Find(fixture, "reg-error"); line != nullptr && line->size() > 1) {
    error = std::atoi((*line)[1].c_str());
  }
  if (callback != nullptr) {
    callback(h, error, cookie);
  }
  return 0;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) SLPError SLPOpen(const char *, SLPBoolean isAsync,
                                                        SLPHandle *phSLP) {
  if (phSLP == nullptr || isAsync != SLP_FALSE) {
    return kParameterBad;
  }
  const auto fixture = Fixture();
  int number = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    number = ++g_opens;
  }
  const char *failure = number == 1 ? "open-fail-first" : "open-fail-later";
  if (const auto *line = Find(fixture, failure); line != nullptr && line->size() > 1) {
    Record({"open-failed", (*line)[1]});
    return std::atoi((*line)[1].c_str());
  }
  auto *handle = new Handle{number, true};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handles.push_back(handle);
  }
  *phSLP = handle;
  Record({"open", std::to_string(number)});
  return 0;
}

__attribute__((visibility("default"))) void SLPClose(SLPHandle hSLP) {
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Handle *handle : g_handles) {
      if (handle == hSLP && handle->open) {
        handle->open = false;
        id = handle->id;
      }
    }
  }
  Record({id != 0 ? "close" : "bad-handle", id != 0 ? std::to_string(id) : "SLPClose"});
}

__attribute__((visibility("default"))) SLPError
SLPFindSrvs(SLPHandle hSLP, const char *pcServiceType, const char *pcScopeList,
            const char *pcSearchFilter, SLPSrvURLCallback *callback, void *pvCookie) {
  const int id = Id(hSLP);
  if (id == 0) {
    Record({"bad-handle", "SLPFindSrvs"});
    return kParameterBad;
  }
  Record({"findsrvs", std::to_string(id), Text(pcServiceType), Text(pcScopeList),
          Text(pcSearchFilter)});
  if (pcServiceType == nullptr || pcScopeList == nullptr || pcSearchFilter == nullptr ||
      callback == nullptr) {
    return kParameterBad;
  }
  const auto fixture = Fixture();
  if (const auto *line = Find(fixture, "delay"); line != nullptr && line->size() > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi((*line)[1].c_str())));
  }
  for (const auto &line : fixture) {
    if (line[0] == "block" && line.size() > 1 && line[1] == pcServiceType) {
      const std::string base = Env("LODESTAR_FAKE_SLP_FIXTURE");
      const int fd = open((base + ".blocked").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        close(fd);
      }
      while (!Exists(base + ".release")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  const std::string filter = pcSearchFilter[0] == '\0' ? "-" : pcSearchFilter;
  for (const auto &line : fixture) {
    if (line[0] == "srv" && line.size() > 3 && line[1] == pcServiceType && line[2] == filter) {
      if (callback(hSLP, line[3].c_str(), 10800, 0, pvCookie) == SLP_FALSE) {
        return 0;
      }
    }
  }
  callback(hSLP, nullptr, 0, kLastCall, pvCookie);
  return 0;
}

__attribute__((visibility("default"))) SLPError
SLPFindAttrs(SLPHandle hSLP, const char *pcURL, const char *pcScopeList, const char *pcAttrIds,
             SLPAttrCallback *callback, void *pvCookie) {
  const int id = Id(hSLP);
  if (id == 0) {
    Record({"bad-handle", "SLPFindAttrs"});
    return kParameterBad;
  }
  Record({"findattrs", std::to_string(id), Text(pcURL), Text(pcScopeList), Text(pcAttrIds)});
  if (pcURL == nullptr || callback == nullptr) {
    return kParameterBad;
  }
  for (const auto &line : Fixture()) {
    if (line[0] == "attr" && line.size() > 2 && line[1] == pcURL) {
      if (callback(hSLP, line[2].c_str(), 0, pvCookie) == SLP_FALSE) {
        return 0;
      }
    }
  }
  callback(hSLP, nullptr, kLastCall, pvCookie);
  return 0;
}

__attribute__((visibility("default"))) SLPError
SLPReg(SLPHandle hSLP, const char *pcSrvURL, unsigned short usLifetime, const char *pcSrvType,
       const char *pcAttrs, SLPBoolean fresh, SLPRegReport *callback, void *pvCookie) {
  const int id = Id(hSLP);
  if (id == 0) {
    Record({"bad-handle", "SLPReg"});
    return kParameterBad;
  }
  Record({"reg", std::to_string(id), Text(pcSrvURL), std::to_string(usLifetime), Text(pcSrvType),
          Text(pcAttrs), fresh == SLP_TRUE ? "TRUE" : "FALSE"});
  if (pcSrvURL == nullptr || pcSrvType == nullptr || pcAttrs == nullptr) {
    return kInvalidRegistration;
  }
  return ReportOutcome(hSLP, callback, pvCookie);
}

__attribute__((visibility("default"))) SLPError SLPDereg(SLPHandle hSLP, const char *pcSrvURL,
                                                         SLPRegReport *callback, void *pvCookie) {
  const int id = Id(hSLP);
  if (id == 0) {
    Record({"bad-handle", "SLPDereg"});
    return kParameterBad;
  }
  Record({"dereg", std::to_string(id), Text(pcSrvURL)});
  return ReportOutcome(hSLP, callback, pvCookie);
}

#ifndef FAKE_SLP_NO_SET_PROPERTY
__attribute__((visibility("default"))) void SLPSetProperty(const char *pcName,
                                                           const char *pcValue) {
  Record({"setprop", Text(pcName), Text(pcValue)});
}
#endif

} // extern "C"
