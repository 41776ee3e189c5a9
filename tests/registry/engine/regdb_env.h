// A registry database in a fresh directory, made and started the way an
// installation makes it: RegImportToDb of a registry file, then
// RegInitialize. CORVANE_REG_DB_DIR points at the directory for the life of
// the object (set before any engine thread runs); its end stops an engine
// still running (every pooled handle must be idle) and removes the
// directory.
#pragma once

#include "regengine.h"
#include "regxml_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cvtest {

inline constexpr uintptr_t kHkcr = 0x80000000u;
inline constexpr uintptr_t kHkcu = 0x80000001u;
inline constexpr uintptr_t kHklm = 0x80000002u;
inline HANDLE Root(uintptr_t v) {
  return reinterpret_cast<HANDLE>(v);
}
inline HANDLE Hklm() {
  return Root(kHklm);
}

class RegScratch {
public:
  RegScratch();
  ~RegScratch();
  RegScratch(const RegScratch &) = delete;
  RegScratch &operator=(const RegScratch &) = delete;

  const std::string &dir() const { return m_dir; }
  std::string path(const std::string &name) const { return m_dir + "/" + name; }
  std::string dbPath() const { return path("corvane_registry.db"); }
  bool write(const std::string &name, const std::string &text) const;
  std::string read(const std::string &name) const;
  // Names in the directory, sorted (without "." and "..").
  std::vector<std::string> entries() const;
  // Removes every entry but the named ones (a database's files, its log
  // directory included).
  void removeAllBut(const std::vector<std::string> &keep) const;

  // Writes the registry file "registry.xml" and imports it.
  KSSTATUS import(const std::string &xml) const;
  KSSTATUS import(const std::vector<RegRow> &rows) const { return import(RegistryXml(rows)); }
  // import + RegInitialize; false (with a test failure) when either fails.
  bool start(const std::vector<RegRow> &rows) const;
  bool startXml(const std::string &xml) const;

private:
  std::string m_dir;
};

// The two root keys with nothing below them.
std::vector<RegRow> EmptyRoots();

// Status words reported through the builder since the last clear, facility
// 2033 only, oldest first.
void ClearReports();
std::vector<KSSTATUS> ReportedWords();

// Engine log lines: from the first call on, every line goes to a capture
// instead of syslog.
void CaptureEngineLines();
std::vector<std::string> EngineLines();
size_t EngineLineCount(const std::string &line);
void ClearEngineLines();

// The clock lastwritetime records: fixed at the given second from now on.
void SetEngineSeconds(uint64_t seconds);
// A key's lastwritetime through the enumeration of its parent (index 0 =
// the newest subkey) or through key information.
uint64_t LastWriteTime(HANDLE key);

// Key helpers over the public API; a failure is a test failure.
HANDLE CreateKey(const std::string &path, HANDLE parent = Hklm());
HANDLE OpenKey(const std::string &path, HANDLE parent = Hklm());

// The result of a value read.
struct ValueRead {
  KSSTATUS status = 0;
  UINT32 type = 0xFFFFFFFF;
  UINT32 length = 0;
  std::string data; // the buffer's first `length` bytes (what the call reported)
  std::string name; // enumeration: the name buffer's text
  UINT32 nameLength = 0;
};
// Sets from an exact-size heap copy of data (nothing readable after it).
KSSTATUS SetValue(HANDLE key, const std::string &name, UINT32 type, const std::string &data);
// Queries with a heap buffer of exactly bufSize bytes, or none (probe).
inline constexpr UINT32 kProbe = 0xFFFFFFFF;
ValueRead QueryValue(HANDLE key, const std::string &name, UINT32 bufSize);
// Probes the size, then reads with a buffer of that size.
ValueRead ReadValue(HANDLE key, const std::string &name);
// Enumerates with exact heap buffers for the name and the data (kProbe:
// none).
ValueRead EnumValue(HANDLE key, UINT32 index, UINT32 nameBuf, UINT32 dataBuf);

// Numbers as the bytes a caller passes (host order).
std::string U32(uint32_t v);
std::string U64(uint64_t v);
// A multi-string's bytes: each string and its NUL, then one more NUL.
std::string Multi(const std::vector<std::string> &strings);

} // namespace cvtest
