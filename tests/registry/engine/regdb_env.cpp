/*
 * Gives engine tests a throwaway registry database and thin wrappers over the registry API. A
 * RegScratch object makes the directory and points the engine at it through the environment; its
 * start methods write an XML file, import it and only then initialize the engine, and its
 * destructor stops the engine before deleting the tree. The key helpers turn a failed call into a
 * test failure, while the value helpers hand the status back to be checked. Captured reports,
 * captured log lines and the fixed clock are shared by the whole process and outlive a RegScratch.
 */
#include "regdb_env.h"

#include "config.h"
#include "engine.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace cvtest {
namespace {

// Atomic because engine threads may read the clock while a test sets it.
std::atomic<uint64_t> engineSeconds{0};

time_t FixedClock() {
  return static_cast<time_t>(engineSeconds.load());
}

// Returns 0 even when remove fails, since any other result would end the nftw walk and leave the
// remaining entries behind.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

} // namespace

RegScratch::RegScratch() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/cvreg-engine-XXXXXX";
  if (mkdtemp(templ))
    m_dir = templ;
  EXPECT_FALSE(m_dir.empty()) << "no scratch directory";
  setenv("CORVANE_REG_DB_DIR", m_dir.c_str(), 1);
}

RegScratch::~RegScratch() {
  // An engine still running holds pooled handles on this database.
  regengine::StopEngineAtOnce();
  // FTW_DEPTH visits the contents before their directory, which remove can delete only when it is
  // empty. FTW_PHYS does not follow symbolic links, so the walk stays inside the tree.
  if (!m_dir.empty())
    nftw(m_dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool RegScratch::write(const std::string &name, const std::string &text) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string RegScratch::read(const std::string &name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> RegScratch::entries() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(m_dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void RegScratch::removeAllBut(const std::vector<std::string> &keep) const {
  // entries() returns a finished list, so nothing is deleted while the directory is still being
  // read. Only whole top-level names are compared with keep.
  for (const std::string &name : entries()) {
    if (std::find(keep.begin(), keep.end(), name) == keep.end())
      nftw(path(name).c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
}

KSSTATUS RegScratch::import(const std::string &xml) const {
  EXPECT_TRUE(write("registry.xml", xml));
  std::string file = path("registry.xml");
  return RegImportToDb(&file[0]);
}

bool RegScratch::startXml(const std::string &xml) const {
  KSSTATUS st = import(xml);
  EXPECT_EQ(st, 0u) << "import";
  if (st != 0)
    return false;
  int rc = RegInitialize();
  EXPECT_EQ(rc, 0) << "RegInitialize";
  return rc == 0;
}

bool RegScratch::start(const std::vector<RegRow> &rows) const {
  return startXml(RegistryXml(rows));
}

std::vector<RegRow> EmptyRoots() {
  return {RegKey("HKEY_LOCAL_MACHINE"), RegKey("HKEY_CLASSES_ROOT")};
}

void ClearReports() {
  regtest::ClearReports();
}

std::vector<KSSTATUS> ReportedWords() {
  std::vector<KSSTATUS> words;
  for (const regtest::Report &r : regtest::SnapshotReports()) {
    // Masks off the top two bits of the word and leaves a 14-bit facility: 0xC7F10005 >> 16 is
    // 0xC7F1, and & 0x3FFF gives 0x07F1, which is 2033.
    if (((r.word >> 16) & 0x3FFF) == 2033)
      words.push_back(r.word);
  }
  return words;
}

void CaptureEngineLines() {
  regtest::StartLineCapture();
}

std::vector<std::string> EngineLines() {
  return regtest::CapturedLines();
}

size_t EngineLineCount(const std::string &line) {
  const std::vector<std::string> lines = regtest::CapturedLines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

void ClearEngineLines() {
  regtest::ClearCapturedLines();
}

void SetEngineSeconds(uint64_t seconds) {
  // Stored before the clock is installed, so the engine cannot read the old number through it.
  engineSeconds.store(seconds);
  regengine::SetWallClockSeam(FixedClock);
}

uint64_t LastWriteTime(HANDLE key) {
  UINT64 t = 0;
  EXPECT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &t), 0u);
  return t;
}

HANDLE CreateKey(const std::string &path, HANDLE parent) {
  HANDLE h = nullptr;
  UINT32 disp = 0;
  EXPECT_EQ(RegCreateKeyExA(parent, path.c_str(), 0, 0, &h, &disp), 0u) << path;
  return h;
}

HANDLE OpenKey(const std::string &path, HANDLE parent) {
  HANDLE h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(parent, path.c_str(), 0, 0, &h), 0u) << path;
  return h;
}

KSSTATUS SetValue(HANDLE key, const std::string &name, UINT32 type, const std::string &data) {
  std::unique_ptr<char[]> copy(new char[data.size() ? data.size() : 1]);
  memcpy(copy.get(), data.data(), data.size());
  // Empty data goes in as a null pointer with size 0.
  return RegSetValueExA(key, name.c_str(), type, data.empty() ? nullptr : copy.get(),
                        static_cast<UINT32>(data.size()));
}

ValueRead QueryValue(HANDLE key, const std::string &name, UINT32 bufSize) {
  ValueRead r;
  std::unique_ptr<char[]> buf;
  // A size of 0 is not a probe: it passes a real pointer with length 0, while kProbe passes null.
  // The 0x5A fill makes bytes that the call did not write recognizable.
  if (bufSize != kProbe) {
    buf.reset(new char[bufSize ? bufSize : 1]);
    memset(buf.get(), 0x5A, bufSize ? bufSize : 1);
  }
  r.length = bufSize == kProbe ? 0 : bufSize;
  r.status = RegQueryValueExA(key, name.c_str(), &r.type, buf.get(), &r.length);
  // The reported length may exceed the buffer, so the data is copied only after a success that
  // fits.
  if (buf && r.status == 0 && r.length <= bufSize)
    r.data.assign(buf.get(), r.length);
  return r;
}

ValueRead ReadValue(HANDLE key, const std::string &name) {
  ValueRead probe = QueryValue(key, name, kProbe);
  if (probe.status != 0)
    return probe;
  return QueryValue(key, name, probe.length);
}

ValueRead EnumValue(HANDLE key, UINT32 index, UINT32 nameBuf, UINT32 dataBuf) {
  ValueRead r;
  std::unique_ptr<char[]> name;
  std::unique_ptr<char[]> data;
  if (nameBuf != kProbe) {
    name.reset(new char[nameBuf ? nameBuf : 1]);
    memset(name.get(), 0x5A, nameBuf ? nameBuf : 1);
  }
  if (dataBuf != kProbe) {
    data.reset(new char[dataBuf ? dataBuf : 1]);
    memset(data.get(), 0x5A, dataBuf ? dataBuf : 1);
  }
  r.nameLength = nameBuf == kProbe ? 0 : nameBuf;
  r.length = dataBuf == kProbe ? 0 : dataBuf;
  r.status = RegEnumValueA(key, index, name.get(), &r.nameLength, &r.type, data.get(), &r.length);
  if (name && r.nameLength <= nameBuf && r.nameLength > 0)
    r.name.assign(name.get(), strnlen(name.get(), r.nameLength));
  // Copied whatever the status, unlike in QueryValue, so after a failed call the data can show the
  // 0x5A fill.
  if (data && r.length <= dataBuf)
    r.data.assign(data.get(), r.length);
  return r;
}

std::string U32(uint32_t v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

std::string U64(uint64_t v) {
  return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// {"a", "b"} becomes the five bytes a, NUL, b, NUL, NUL; an empty list becomes a single NUL.
std::string Multi(const std::vector<std::string> &strings) {
  std::string out;
  for (const std::string &s : strings) {
    out += s;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

} // namespace cvtest
