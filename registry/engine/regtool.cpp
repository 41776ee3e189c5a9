// The maintenance calls of a tool: import with its check of the file and a
// build beside the target, export through the caller's writes, and the
// database check followed by the registry's layout check. Each tells a
// person what went wrong through the caller's message callback.
#include "config.h"
#include "dbstatus.h"
#include "engine.h"
#include "regengine.h"
#include "regxmlcheck.h"
#include "textescape.h"
#include "valuetext.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>
#include <vector>

namespace regengine {
namespace {

// The cache of import, export and check: cvregd's default.
constexpr TKUINT64 kToolCacheBytes = 32 * 1024 * 1024;
// The layout check brings the engine's caches back to their limit after
// this many keys.
constexpr size_t kLayoutTrimKeys = 4096;
// Progress reports no oftener than every this many bytes.
constexpr unsigned long long kProgressStep = 64 * 1024;
// The export's writes: blocks of this size, one flush at the end.
constexpr size_t kExportBlock = 1024 * 1024;
// Blocks of the export waiting for its check at most: the export runs at
// most this far ahead of the check.
constexpr size_t kCheckQueueBlocks = 4;
// Findings the export's check keeps: it stops at the first error, so only
// warnings before it can fill them.
constexpr size_t kExportCheckFindings = 16;
// A key path in the export's message: names longer than this are cut, and
// of a deeper path only this many names at either end are shown.
constexpr size_t kShownNameChars = 64;
constexpr size_t kShownPathEnds = 8;
// A folder of a killed import without its lock file (killed before the
// lock was made) is removed only when it is older than this.
constexpr time_t kLocklessImportAge = 60;

const char kImportPrefix[] = ".import.";
const char kImportLock[] = ".lock";
const char kControlFile[] = "corvane_registry.db";
const char kLockFile[] = "corvane_registry.lck";

// The caller's callbacks, with printf-style messages.
class Talk {
public:
  explicit Talk(const RegToolCallbacks *pCallbacks) : m_pCallbacks(pCallbacks) {}

  void say(int kind, const char *pszFormat, ...) __attribute__((format(printf, 3, 4))) {
    if (!m_pCallbacks || !m_pCallbacks->message)
      return;
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, pszFormat, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
      vsnprintf(&text[0], text.size() + 1, pszFormat, args);
    va_end(args);
    m_pCallbacks->message(m_pCallbacks->pvContext, kind, text.c_str());
  }
  void error(const std::string &text) { say(REG_TOOL_ERROR, "%s", text.c_str()); }
  void note(const std::string &text) { say(REG_TOOL_NOTE, "%s", text.c_str()); }

  // True when the caller asks to stop.
  bool progress(unsigned long long done, unsigned long long total) {
    if (!m_pCallbacks || !m_pCallbacks->progress)
      return false;
    return m_pCallbacks->progress(m_pCallbacks->pvContext, done, total) != 0;
  }

private:
  const RegToolCallbacks *m_pCallbacks;
};

template <class T> class ObjectRef {
public:
  ObjectRef() = default;
  explicit ObjectRef(T *p) : m_p(p) {}
  ObjectRef(const ObjectRef &) = delete;
  ObjectRef &operator=(const ObjectRef &) = delete;
  ~ObjectRef() { reset(); }
  void reset() {
    if (m_p)
      m_p->Release();
    m_p = nullptr;
  }
  T *get() const { return m_p; }
  T *operator->() const { return m_p; }
  T **out() { return &m_p; }

private:
  T *m_p = nullptr;
};

KSSTATUS Fail(const char *pszFunction, UINT32 code) {
  return FinishResult(REG_BUILT(code), pszFunction);
}

std::string DbDirOf(const char *pszDbDir) {
  return pszDbDir && *pszDbDir ? std::string(pszDbDir) : RegistryDbDir();
}

bool StartSystem(Talk &talk, SystemRef &sys) {
  RCODE rc = AmbAllocDbSystem(&sys.p);
  if (rc != TK_OK) {
    sys.p = nullptr;
    talk.error("the database engine did not start: " + DbStatusText(rc));
    return false;
  }
  InstallDbLogger(sys.p);
  // The engine's default cache follows the machine's memory: a walk over a
  // large registry would fill it. The tool's work reads each block once,
  // so it takes cvregd's cache, unless settings of the engine are named
  // or the engine runs in this process with settings of its own.
  const char *pszIni = getenv("AMBX_INI_PATH");
  if ((!pszIni || !*pszIni) && !EngineStarted())
    (void)sys.p->setHardMemoryLimit(0, false, kToolCacheBytes, kToolCacheBytes, 0, false);
  return true;
}

int RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *) {
  remove(pszPath);
  return 0;
}

void RemoveTree(const std::string &path) {
  nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// "1 key", "2 keys".
std::string Counted(size_t count, const char *pszNoun) {
  return std::to_string(count) + " " + pszNoun + (count == 1 ? "" : "s");
}

std::string ErrnoText(int error) {
  return std::string(strerror(error));
}

// ---------------------------------------------------------------------------
// Storage the tool cannot write
// ---------------------------------------------------------------------------

// How export and check open the database. Storage the user cannot write (a
// read-only file system, a snapshot, a folder of another user) is opened
// read-only, which serves as long as no recovery is due; the first path
// that cannot be written says why, for the message when one is.
struct DbAccess {
  bool readOnly = false;
  int error = 0;           // EROFS, EACCES or EPERM
  std::string path;        // the first path that cannot be written, or read
  bool unreadable = false; // not even reading is allowed there
};

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The database's folder, then its files there (the control file, the data
// and rollback-log files, the lock file, the log folder and its files):
// every name that begins with the control file's name up to its dot.
std::vector<std::string> DatabasePaths(const std::string &dir) {
  std::vector<std::string> paths{dir};
  const std::string stem = std::string(kControlFile).substr(0, strlen(kControlFile) - 2);
  std::vector<std::string> names;
  if (DIR *pDir = opendir(dir.c_str())) {
    while (dirent *pEntry = readdir(pDir))
      if (strncmp(pEntry->d_name, stem.c_str(), stem.size()) == 0)
        names.push_back(pEntry->d_name);
    closedir(pDir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    paths.push_back(path);
    if (!IsDir(path))
      continue;
    std::vector<std::string> inner;
    if (DIR *pDir = opendir(path.c_str())) {
      while (dirent *pEntry = readdir(pDir))
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
          inner.push_back(path + "/" + pEntry->d_name);
      closedir(pDir);
    }
    std::sort(inner.begin(), inner.end());
    paths.insert(paths.end(), inner.begin(), inner.end());
  }
  return paths;
}

bool NotAllowed(int error) {
  return error == EROFS || error == EACCES || error == EPERM;
}

DbAccess ProbeAccess(const std::string &dir) {
  DbAccess access;
  const std::vector<std::string> paths = DatabasePaths(dir);
  for (const std::string &path : paths) {
    if (::access(path.c_str(), W_OK) != 0 && NotAllowed(errno)) {
      access.readOnly = true;
      access.error = errno;
      access.path = path;
      break;
    }
  }
  if (!access.readOnly)
    return access;
  for (const std::string &path : paths) {
    if (::access(path.c_str(), IsDir(path) ? R_OK | X_OK : R_OK) != 0 && NotAllowed(errno)) {
      access.unreadable = true;
      access.error = errno;
      access.path = path;
      break;
    }
  }
  return access;
}

// Why the database cannot be written, in the words an administrator acts on.
std::string NotWritableText(const DbAccess &access) {
  if (access.error == EROFS)
    return "read-only file system: copy the folder to writable storage first";
  return "permission denied on " + access.path;
}

// The open of export and the layout check: read-only where nothing may be
// written.
RCODE OpenRegistryDb(IF_DbSystem *pSystem, const std::string &dbPath, const DbAccess &access,
                     IF_Db **ppDb) {
  return access.readOnly ? pSystem->dbOpenReadOnly(dbPath.c_str(), nullptr, nullptr, nullptr, ppDb)
                         : pSystem->dbOpen(dbPath.c_str(), nullptr, nullptr, nullptr, false, ppDb);
}

// The line for a failed open, with what storage that cannot be written
// means for it. The probe found every file readable (and writable, unless
// opened read-only), so a refusal is another process's lock.
std::string OpenFailureText(const std::string &what, RCODE rc, const DbAccess &access,
                            const std::string &dbPath, OpenAdvice advice = OpenAdvice::Use) {
  if (rc == DB_ERR_NEEDS_RECOVERY)
    return what + ": it needs recovery (it was not closed cleanly), and recovery writes to it: " +
           NotWritableText(access);
  if (rc == TK_ERR_ACCESS_DENIED)
    return what + ": " + DbStatusText(rc) +
           "; it is in use by another process (is cvregd running?), stop it first";
  return DbOpenFailureText(what, rc, advice, dbPath);
}

// Fails, with its line, when the tool may not even read the database.
bool Readable(Talk &talk, const DbAccess &access, const std::string &dbPath) {
  if (!access.unreadable)
    return true;
  talk.error("the registry database " + dbPath + " cannot be read: permission denied on " +
             access.path);
  return false;
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

// The import's input: the caller's bytes, with progress and cancelling.
class ProgressIStream : public IF_IStream {
public:
  ProgressIStream(IF_IStream *pIn, unsigned long long total, Talk &talk)
      : m_pIn(pIn), m_total(total), m_talk(talk) {}
  ~ProgressIStream() override { m_pIn->Release(); }

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    if (puiBytesRead)
      *puiBytesRead = 0;
    if (m_bCancelled)
      return DB_ERR_CALLBACK_ABORT;
    TKUINT got = 0;
    RCODE rc = m_pIn->read(pvBuffer, uiBytesToRead, &got);
    if (puiBytesRead)
      *puiBytesRead = got;
    m_done += got;
    if (m_done >= m_nextReport || rc != TK_OK) {
      m_nextReport = m_done + kProgressStep;
      if (m_talk.progress(m_done, m_total)) {
        m_bCancelled = true;
        return DB_ERR_CALLBACK_ABORT;
      }
    }
    return rc;
  }
  RCODE closeStream() override { return m_pIn->closeStream(); }
  bool cancelled() const { return m_bCancelled; }

private:
  IF_IStream *m_pIn;
  unsigned long long m_total;
  Talk &m_talk;
  unsigned long long m_done = 0;
  unsigned long long m_nextReport = 0;
  bool m_bCancelled = false;
};

// The export's text through the import's own check, on a thread of its
// own: each block the export has written is handed over, and the check
// reads the blocks in order while the export goes on with the next. The
// check stops at its first error, and the export then stops at its next
// block. Memory: kCheckQueueBlocks blocks and the check's own.
class ExportCheck : public XmlSource {
public:
  ~ExportCheck() {
    if (m_thread.joinable())
      finish(false);
  }

  // Starts the check; false (with errno) when no thread can be had.
  bool start() {
    try {
      m_thread = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error &e) {
      errno = e.code().value();
      return false;
    }
  }

  // Hands the block over, leaving block empty (with room reused). Waits
  // while the check is kCheckQueueBlocks blocks behind. False once the
  // check needs no more: it refused the text or failed.
  bool feed(std::string &block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_queue.size() < kCheckQueueBlocks || m_stopped; });
    if (m_stopped)
      return false;
    m_queue.emplace_back();
    m_queue.back().swap(block);
    if (!m_spare.empty()) {
      block.swap(m_spare.back());
      m_spare.pop_back();
    }
    block.clear();
    m_changed.notify_all();
    return true;
  }

  // The text is complete (complete), or will not be (the export failed):
  // waits for the check to end.
  void finish(bool complete) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ended = true;
      m_abandoned = !complete;
      m_changed.notify_all();
    }
    m_thread.join();
  }

  // After finish: the check's result, and whether it ran out of memory.
  const XmlCheckResult &result() const { return m_result; }
  bool outOfMemory() const { return m_outOfMemory; }

private:
  void run() {
    try {
      CheckRegistryXml(*this, m_result, kExportCheckFindings);
    } catch (...) {
      m_outOfMemory = true;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_changed.notify_all();
  }

  // On the check's thread.
  long read(char *pBuffer, size_t capacity) override {
    // The first error settles it: the rest need not be read.
    if (m_result.errors)
      return -1;
    if (m_at == m_current.size()) {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_current.empty())
        m_spare.emplace_back().swap(m_current);
      m_current.clear();
      m_at = 0;
      m_changed.wait(lock, [&] { return !m_queue.empty() || m_ended; });
      if (m_abandoned)
        return -1;
      if (m_queue.empty())
        return 0;
      m_current.swap(m_queue.front());
      m_queue.pop_front();
      m_changed.notify_all();
    }
    const size_t n = std::min(capacity, m_current.size() - m_at);
    memcpy(pBuffer, m_current.data() + m_at, n);
    m_at += n;
    return static_cast<long>(n);
  }

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_queue;  // blocks not yet read by the check
  std::vector<std::string> m_spare; // blocks read, for the export to fill again
  bool m_ended = false;             // no more blocks come
  bool m_abandoned = false;         // ... and the text is incomplete
  bool m_stopped = false;           // the check ended
  // The check's own.
  std::string m_current;
  size_t m_at = 0;
  XmlCheckResult m_result;
  bool m_outOfMemory = false;
};

// The export's output: blocks of kExportBlock bytes handed to the caller's
// write (and to the export's check), the rest when the stream closes.
class CallbackOStream : public IF_OStream {
public:
  typedef int (*WriteFn)(void *, const void *, size_t);
  CallbackOStream(WriteFn fnWrite, void *pvContext, Talk &talk)
      : m_fnWrite(fnWrite), m_pvContext(pvContext), m_talk(talk) {}

  // Every block written from now on goes to the check too.
  void checkWith(ExportCheck *pCheck) { m_pCheck = pCheck; }

  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override {
    if (puiBytesWritten)
      *puiBytesWritten = 0;
    if (m_error || m_bCancelled || m_bChecked)
      return m_error ? TK_ERR_WRITE_FAILED : DB_ERR_CALLBACK_ABORT;
    try {
      m_buffer.append(static_cast<const char *>(pvBuffer), uiBytesToWrite);
    } catch (...) {
      return TK_ERR_MEM;
    }
    if (puiBytesWritten)
      *puiBytesWritten = uiBytesToWrite;
    return m_buffer.size() >= kExportBlock ? flush() : TK_OK;
  }
  RCODE closeStream() override { return flush(); }

  // errno of the caller's failed write, 0 when none failed.
  int writeError() const { return m_error; }
  bool cancelled() const { return m_bCancelled; }
  // The check stopped the export: it refused what was written, or failed.
  bool stoppedByCheck() const { return m_bChecked; }
  unsigned long long written() const { return m_written; }

private:
  RCODE flush() {
    if (m_error || m_bCancelled || m_bChecked)
      return m_error ? TK_ERR_WRITE_FAILED : DB_ERR_CALLBACK_ABORT;
    if (m_buffer.empty())
      return TK_OK;
    int error = m_fnWrite(m_pvContext, m_buffer.data(), m_buffer.size());
    if (error != 0) {
      m_error = error;
      return TK_ERR_WRITE_FAILED;
    }
    m_written += m_buffer.size();
    if (m_pCheck && !m_pCheck->feed(m_buffer)) {
      m_bChecked = true;
      return DB_ERR_CALLBACK_ABORT;
    }
    m_buffer.clear();
    if (m_talk.progress(m_written, 0)) {
      m_bCancelled = true;
      return DB_ERR_CALLBACK_ABORT;
    }
    return TK_OK;
  }

  WriteFn m_fnWrite;
  void *m_pvContext;
  Talk &m_talk;
  std::string m_buffer;
  int m_error = 0;
  bool m_bCancelled = false;
  ExportCheck *m_pCheck = nullptr;
  bool m_bChecked = false;
  unsigned long long m_written = 0;
};

// ---------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------

// Folders of imports whose process is gone: their lock is free (or, made
// before the lock, they are older than a minute).
void RemoveStaleImports(Talk &talk, const std::string &dir) {
  DIR *pDir = opendir(dir.c_str());
  if (!pDir)
    return;
  std::vector<std::string> stale;
  while (dirent *pEntry = readdir(pDir)) {
    if (strncmp(pEntry->d_name, kImportPrefix, sizeof kImportPrefix - 1) != 0)
      continue;
    std::string path = dir + "/" + pEntry->d_name;
    int fd = open((path + "/" + kImportLock).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        stale.push_back(path); // the lock goes with the folder
      close(fd);
      continue;
    }
    struct stat st;
    if (errno == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        time(nullptr) - st.st_mtime > kLocklessImportAge)
      stale.push_back(path);
  }
  closedir(pDir);
  for (const std::string &path : stale) {
    RemoveTree(path);
    talk.note("removed " + path + ", left behind by an interrupted import");
  }
}

// The import's own folder beside the target, locked while it lives and
// removed with everything in it at the end.
class ImportFolder {
public:
  ~ImportFolder() {
    if (!m_path.empty())
      RemoveTree(m_path);
    if (m_lockFd >= 0)
      close(m_lockFd);
  }
  bool make(Talk &talk, const std::string &dir) {
    std::string pattern = dir + "/" + kImportPrefix + "XXXXXX";
    if (!mkdtemp(&pattern[0])) {
      talk.error("cannot make a folder for the import in " + dir + ": " + ErrnoText(errno));
      return false;
    }
    m_path = pattern;
    m_lockFd = open((m_path + "/" + kImportLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0 || flock(m_lockFd, LOCK_EX) != 0) {
      talk.error("cannot lock the import's folder " + m_path + ": " + ErrnoText(errno));
      return false;
    }
    return true;
  }
  const std::string &path() const { return m_path; }

private:
  std::string m_path;
  int m_lockFd = -1;
};

// The database lock file's lock, as the engine takes it (byte 0, on the
// open file description): held, no engine in another process opens or
// makes the database.
class DatabaseLock {
public:
  ~DatabaseLock() {
    if (m_fd >= 0)
      close(m_fd);
  }
  // 0, or errno (EAGAIN/EACCES: another process holds it).
  int take(const std::string &dir) {
    m_fd = open((dir + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
      return errno;
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 1;
    return fcntl(m_fd, F_OFD_SETLK, &lk) == 0 ? 0 : errno;
  }

private:
  int m_fd = -1;
};

std::string ExistsText(const std::string &dir, const std::string &dbPath) {
  return "a registry database already exists at " + dbPath +
         "; import never replaces one: to replace it, stop cvregd and remove the files " + dir +
         "/corvane_registry.* (export the registry first to keep a copy)";
}

// Moves the database files of the import's folder into dir, the control
// file last, under the database's lock. On failure what was moved goes
// again, so dir holds no database.
bool MoveIntoPlace(Talk &talk, const std::string &from, const std::string &dir,
                   const std::string &dbPath) {
  DatabaseLock lock;
  if (int error = lock.take(dir)) {
    talk.error(error == EAGAIN || error == EACCES
                   ? "the registry database in " + dir +
                         " is in use by another process (is cvregd running? stop it first)"
                   : "cannot lock " + dir + "/" + kLockFile + ": " + ErrnoText(error));
    return false;
  }
  struct stat st;
  if (lstat(dbPath.c_str(), &st) == 0) {
    talk.error(ExistsText(dir, dbPath));
    return false;
  }
  std::vector<std::string> names;
  if (DIR *pDir = opendir(from.c_str())) {
    while (dirent *pEntry = readdir(pDir)) {
      std::string name = pEntry->d_name;
      if (name != "." && name != ".." && name != kImportLock && name != kLockFile &&
          name != kControlFile)
        names.push_back(name);
    }
    closedir(pDir);
  }
  names.push_back(kControlFile);
  std::vector<std::string> moved;
  for (const std::string &name : names) {
    std::string source = from + "/" + name;
    std::string target = dir + "/" + name;
    int rc;
    if (name == kControlFile) {
      rc = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    } else {
      // A file of a database whose control file is gone (an import killed
      // while it moved) is no database: it is replaced.
      if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(target);
      rc = rename(source.c_str(), target.c_str());
    }
    if (rc != 0) {
      int error = errno;
      for (const std::string &done : moved)
        RemoveTree(dir + "/" + done);
      talk.error("cannot move " + source + " to " + target + ": " + ErrnoText(error));
      return false;
    }
    moved.push_back(name);
  }
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
}

// The file to import, read from where the caller's descriptor stands: a
// regular file twice in place (the check, then the import), anything else
// (a pipe, a terminal) once, copied while the check reads it into an
// unnamed file beside the database, from which the import reads. Neither
// pass holds more than a block of it.
class ImportInput {
public:
  ~ImportInput() {
    if (m_spoolFd >= 0)
      close(m_spoolFd);
    // A database folder made only to hold the copy goes again, unless the
    // file passed its check (the import then makes the folder anyway).
    if (!m_madeDir.empty() && !m_passed)
      rmdir(m_madeDir.c_str());
  }

  // False (with the reason said) when the input cannot be read so.
  bool open(Talk &talk, int fd, const std::string &dir, const char *pszSource) {
    m_fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      talk.error(std::string("cannot read ") + pszSource + ": " + ErrnoText(errno));
      return false;
    }
    off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : -1;
    if (at >= 0) {
      m_base = static_cast<uint64_t>(at);
      m_size = st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
      return true;
    }
    if (mkdir(dir.c_str(), 0755) == 0) {
      m_madeDir = dir;
    } else if (errno != EEXIST) {
      talk.error("cannot make the database folder " + dir + ": " + ErrnoText(errno));
      return false;
    }
    m_spoolFd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_spoolFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a named one, gone at once.
      std::string name = dir + "/" + kImportPrefix + "input.XXXXXX";
      m_spoolFd = mkostemp(&name[0], O_CLOEXEC);
      if (m_spoolFd >= 0)
        unlink(name.c_str());
    }
    if (m_spoolFd < 0) {
      talk.error(std::string("cannot make a file in ") + dir + " to hold " + pszSource + ": " +
                 ErrnoText(errno));
      return false;
    }
    return true;
  }

  // The file passed its check.
  void passed() { m_passed = true; }

  bool copied() const { return m_spoolFd >= 0; }
  // The bytes to import (0 while a copy is being made).
  uint64_t size() const { return m_size; }
  // After the check: later passes read no more than it did, should the
  // file have grown meanwhile.
  void keepTo(uint64_t length) {
    m_end = length;
    m_size = std::min(m_size, length);
  }
  // The errno of a failed read or copy, 0 when none failed.
  int error() const { return m_error; }
  bool copyFailed() const { return m_copyFailed; }

  // The first pass: the caller's bytes, copied when they cannot be read
  // again. Below 0 on failure.
  long readOnce(char *pBuffer, size_t capacity) {
    if (!copied())
      return readAt(pBuffer, capacity, m_readPos);
    ssize_t n;
    do {
      n = ::read(m_fd, pBuffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      m_error = errno;
      return -1;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(m_spoolFd, pBuffer + done, static_cast<size_t>(n - done),
                         static_cast<off_t>(m_size + static_cast<uint64_t>(done)));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0) {
        m_error = w < 0 ? errno : EIO;
        m_copyFailed = true;
        return -1;
      }
      done += w;
    }
    m_size += static_cast<uint64_t>(n);
    return static_cast<long>(n);
  }

  // The bytes again, from offset on (relative to the first one).
  long readAt(char *pBuffer, size_t capacity, uint64_t &offset) {
    int fd = copied() ? m_spoolFd : m_fd;
    uint64_t base = copied() ? 0 : m_base;
    if (offset >= m_end)
      return 0;
    capacity = static_cast<size_t>(std::min<uint64_t>(capacity, m_end - offset));
    ssize_t n;
    do {
      n = pread(fd, pBuffer, capacity, static_cast<off_t>(base + offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      m_error = errno;
      return -1;
    }
    offset += static_cast<uint64_t>(n);
    return static_cast<long>(n);
  }

private:
  int m_fd = -1;
  uint64_t m_base = 0;
  uint64_t m_size = 0;
  uint64_t m_readPos = 0; // of the first pass, over a regular file
  uint64_t m_end = UINT64_MAX;
  int m_spoolFd = -1;
  std::string m_madeDir;
  bool m_passed = false;
  int m_error = 0;
  bool m_copyFailed = false;
};

// The check's pass over the input, with progress and cancelling.
class CheckSource : public XmlSource {
public:
  CheckSource(ImportInput &input, Talk &talk) : m_input(input), m_talk(talk) {}
  long read(char *pBuffer, size_t capacity) override {
    long n = m_input.readOnce(pBuffer, capacity);
    if (n > 0 && m_talk.progress(0, m_input.copied() ? 0 : m_input.size())) {
      m_cancelled = true;
      return -1;
    }
    return n;
  }
  bool cancelled() const { return m_cancelled; }

private:
  ImportInput &m_input;
  Talk &m_talk;
  bool m_cancelled = false;
};

// The input once more from its start, to place an offset.
class AgainSource : public XmlSource {
public:
  explicit AgainSource(ImportInput &input) : m_input(input) {}
  long read(char *pBuffer, size_t capacity) override {
    return m_input.readAt(pBuffer, capacity, m_offset);
  }

private:
  ImportInput &m_input;
  uint64_t m_offset = 0;
};

// The import's pass over the input, for the engine.
class InputIStream : public IF_IStream {
public:
  explicit InputIStream(ImportInput &input) : m_input(input) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT done = 0;
    char skipped[4096];
    while (done < uiBytesToRead) {
      char *pTo = pvBuffer ? static_cast<char *>(pvBuffer) + done : skipped;
      size_t want =
          pvBuffer ? uiBytesToRead - done : std::min<size_t>(sizeof skipped, uiBytesToRead - done);
      long n = m_input.readAt(pTo, want, m_offset);
      if (n < 0) {
        if (puiBytesRead)
          *puiBytesRead = done;
        return TK_ERR_READ_FAILED;
      }
      if (n == 0)
        break;
      done += static_cast<TKUINT>(n);
    }
    if (puiBytesRead)
      *puiBytesRead = done;
    return done < uiBytesToRead ? TK_ERR_EOF : TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }

private:
  ImportInput &m_input;
  uint64_t m_offset = 0;
};

// Where the importer stopped, in the file's own lines.
std::string ImportFailureText(const char *pszSource, ImportInput &input, RCODE rc,
                              const AMBX_IMPORT_STATS &stats) {
  std::string where = pszSource;
  uint64_t line = 0, column = 0;
  AgainSource again(input);
  if (stats.ui64ErrLineNum != 0 && XmlPositionOf(again, stats.ui64ErrLineFilePos, &line, &column))
    where += ":" + std::to_string(line) + ":" + std::to_string(stats.ui64ErrLineOffset + 1);
  std::string text = where + ": error: the import refused the file: ";
  const char *kind = XmlParseErrorText(stats.eErrorType);
  if (kind)
    text += std::string(kind) + " (" + DbStatusText(rc) + ")";
  else
    text += DbStatusText(rc);
  return text;
}

bool Import(Talk &talk, const std::string &dir, const char *pszSource, int fd) {
  ImportInput input;
  if (!input.open(talk, fd, dir, pszSource))
    return false;
  XmlCheckResult check;
  {
    CheckSource source(input, talk);
    CheckRegistryXml(source, check, 200);
    if (source.cancelled()) {
      talk.error("cancelled; nothing was imported");
      return false;
    }
  }
  input.keepTo(check.bytes);
  if (check.readFailed) {
    talk.error(input.copyFailed()
                   ? std::string("cannot copy ") + pszSource + " into " + dir + ": " +
                         ErrnoText(input.error())
                   : std::string("cannot read ") + pszSource + ": " + ErrnoText(input.error()));
    return false;
  }
  // In the file's order, as a person reads it; a value's own problems come
  // before those of the kval around it that its end found.
  std::stable_sort(check.findings.begin(), check.findings.end(),
                   [](const XmlFinding &a, const XmlFinding &b) { return a.offset < b.offset; });
  for (const XmlFinding &f : check.findings)
    talk.say(REG_TOOL_PLACE, "%s:%llu:%llu: %s: %s", pszSource,
             static_cast<unsigned long long>(f.line), static_cast<unsigned long long>(f.column),
             f.error ? "error" : "warning", f.text.c_str());
  size_t total = check.errors + check.warnings;
  if (total > check.findings.size())
    talk.note(std::to_string(total - check.findings.size()) + " more problems in " + pszSource +
              " not shown");
  if (check.errors) {
    talk.error(std::string(pszSource) + ": refused (" + Counted(check.errors, "error") +
               "); nothing was imported and no database was made");
    return false;
  }
  input.passed();
  const std::string dbPath = RegistryDbPathIn(dir);
  struct stat st;
  if (lstat(dbPath.c_str(), &st) == 0) {
    talk.error(ExistsText(dir, dbPath));
    return false;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    talk.error("cannot make the database folder " + dir + ": " + ErrnoText(errno));
    return false;
  }
  RemoveStaleImports(talk, dir);
  ImportFolder folder;
  if (!folder.make(talk, dir))
    return false;
  const std::string buildPath = RegistryDbPathIn(folder.path());
  {
    SystemRef sys;
    if (!StartSystem(talk, sys))
      return false;
    ObjectRef<IF_Db> db;
    RCODE rc =
        sys.p->dbCreate(buildPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, db.out());
    if (rc != TK_OK) {
      talk.error(DbOpenFailureText("the database could not be made at " + buildPath, rc,
                                   OpenAdvice::Build));
      return false;
    }
    InputIStream *pInput = new InputIStream(input);
    ObjectRef<ProgressIStream> in(pInput ? new ProgressIStream(pInput, input.size(), talk)
                                         : nullptr);
    if (!in.get()) {
      if (pInput)
        pInput->Release();
      talk.error("cannot read the file: " + DbStatusText(TK_ERR_MEM));
      return false;
    }
    if ((rc = db->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      talk.error("the import's transaction did not begin: " + DbStatusText(rc));
      return false;
    }
    AMBX_IMPORT_STATS stats{};
    rc = db->import(in.get(), kRegistryCollection, nullptr, LAST_CHILD_LOC, &stats);
    if (rc != TK_OK) {
      db->transAbort();
      if (in->cancelled())
        talk.error("cancelled; nothing was imported");
      else if (input.error())
        talk.error(std::string("cannot read ") + pszSource + ": " + ErrnoText(input.error()) +
                   "; nothing was imported");
      else
        talk.say(REG_TOOL_PLACE, "%s; nothing was imported",
                 ImportFailureText(pszSource, input, rc, stats).c_str());
      return false;
    }
    if ((rc = db->transCommit(nullptr)) != TK_OK) {
      db->transAbort();
      talk.error("the import did not commit: " + DbStatusText(rc));
      return false;
    }
    in->closeStream();
  }
  if (!MoveIntoPlace(talk, folder.path(), dir, dbPath))
    return false;
  talk.note("imported " + Counted(check.keys, "key") + " and " + Counted(check.values, "value") +
            " under " + Counted(check.roots, "root") + " into " + dbPath);
  return true;
}

// ---------------------------------------------------------------------------
// Check
// ---------------------------------------------------------------------------

class CheckStatus : public IF_DbCheckStatus {
public:
  CheckStatus(Talk &talk, IF_DbSystem *pSystem) : m_talk(talk), m_pSystem(pSystem) {}

  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    if (m_talk.progress(pProgress->ui64BytesExamined, pProgress->ui64DatabaseSize)) {
      m_bCancelled = true;
      return DB_ERR_CALLBACK_ABORT;
    }
    return TK_OK;
  }

  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *p, TKUINT64 *) override {
    ++m_count;
    std::string where;
    switch (p->ui64ErrLocale) {
    case CORRUPT_LOCALE_LFH_LIST:
      where = "the list of logical files";
      break;
    case CORRUPT_LOCALE_AVAIL_LIST:
      where = "the list of free blocks";
      break;
    default: {
      char text[64];
      snprintf(text, sizeof text,
               p->ui64ErrLfType == AMB_LF_INDEX ? "index %llu" : "collection 0x%llX",
               static_cast<unsigned long long>(p->ui64ErrLfNumber));
      where = p->ui64ErrLfType == AMB_LF_INVALID && p->ui64ErrLfNumber == 0 ? "the database" : text;
      break;
    }
    }
    char detail[160] = "";
    size_t used = 0;
    auto add = [&](const char *pszFormat, unsigned long long value) {
      if (used < sizeof detail)
        used +=
            static_cast<size_t>(snprintf(detail + used, sizeof detail - used, pszFormat, value));
    };
    add(", block 0x%llX", p->ui64ErrBlkAddr);
    if (p->ui64ErrBTreeLevel != 255)
      add(", level %llu", p->ui64ErrBTreeLevel);
    if (p->ui64ErrElmOffset)
      add(", entry %llu", p->ui64ErrElmOffset);
    if (p->ui64ErrNodeId)
      add(", node %llu", p->ui64ErrNodeId);
    m_talk.say(REG_TOOL_NOTE, "corruption %lld %s in %s%s", static_cast<long long>(p->i64ErrCode),
               m_pSystem->checkErrorToStr(static_cast<TKINT>(p->i64ErrCode)), where.c_str(),
               detail);
    return TK_OK;
  }

  size_t count() const { return m_count; }
  bool cancelled() const { return m_bCancelled; }

private:
  Talk &m_talk;
  IF_DbSystem *m_pSystem;
  size_t m_count = 0;
  bool m_bCancelled = false;
};

struct LayoutCounts {
  size_t problems = 0;
  size_t roots = 0;
  size_t keys = 0;
  size_t values = 0;
};

RCODE ReadAttribute(IF_Db *pDb, IF_DOMNode *pNode, TKUINT attrId, std::string &text) {
  TKUINT chars = 0, bytes = 0;
  text.clear();
  RCODE rc = pNode->getAttributeValueUTF8(pDb, attrId, nullptr, 0, &chars, &bytes);
  if (rc != TK_OK)
    return rc;
  text.assign(static_cast<size_t>(bytes) + 1, '\0');
  TKUINT got = 0;
  rc = pNode->getAttributeValueUTF8(pDb, attrId, reinterpret_cast<TKBYTE *>(&text[0]), bytes + 1,
                                    &chars, &got);
  text.resize(rc == TK_OK ? strlen(text.c_str()) : 0);
  return rc;
}

const char *ValueFailText(ValueFail fail, RCODE rc) {
  switch (fail) {
  case ValueFail::ValueNode:
    // A walk that failed found no element because it could not read one.
    return rc == TK_OK || IsMissStatus(rc) ? "has no value element"
                                           : "has value elements that cannot be read";
  case ValueFail::ValueNodeName:
    return "has an element other than value first";
  case ValueFail::Value:
    return "has text that does not read back (longer than its type allows, or unreadable)";
  case ValueFail::ValueLength:
    return "has a string that does not read back";
  case ValueFail::NextSibling:
    return "has value elements that cannot be walked";
  case ValueFail::LinksLoop:
    return "has value elements whose links loop (the database is damaged)";
  case ValueFail::BadBinary:
    return "has binary text with a character that is not a hexadecimal digit";
  default:
    return "does not read back";
  }
}

// The registry's layout: documents whose roots are keys the engine knows,
// keys holding keys and values, values of known types that read back. With
// pFirstProblem, the walk stops at the first problem and leaves its text
// there instead of saying it (what an export that failed names).
bool CheckLayout(Talk &talk, IF_DbSystem *pSystem, const std::string &dbPath,
                 const DbAccess &access, LayoutCounts &counts,
                 std::string *pFirstProblem = nullptr) {
  ObjectRef<IF_Db> db;
  RCODE rc = OpenRegistryDb(pSystem, dbPath, access, db.out());
  if (rc != TK_OK) {
    talk.error(OpenFailureText("the registry database " + dbPath + " did not open", rc, access,
                               dbPath, OpenAdvice::Check));
    return false;
  }
  // Set once the walk must go no further.
  bool stopped = false;
  auto problem = [&](const std::string &text) {
    ++counts.problems;
    if (!pFirstProblem) {
      talk.note(text);
    } else if (!stopped) {
      *pFirstProblem = text;
      stopped = true;
    }
  };
  TKUINT keyId = 0, kvalId = 0, valueId = 0, nameId = 0, typeId = 0, timeId = 0;
  db->getElementNameId(nullptr, kKeyElementName, &keyId);
  db->getElementNameId(nullptr, kKvalElementName, &kvalId);
  db->getElementNameId(nullptr, kValueElementName, &valueId);
  db->getAttributeNameId(nullptr, kNameAttrName, &nameId);
  db->getAttributeNameId(nullptr, kTypeAttrName, &typeId);
  db->getAttributeNameId(nullptr, kLastWriteTimeAttrName, &timeId);
  // The value readers go by the process's definition numbers; no engine
  // runs in this process (the caller made sure), so they are this
  // database's.
  uiKeyElementDef = keyId;
  uiKvalElementDef = kvalId;
  uiValueElementDef = valueId;
  uiNameAttrDef = nameId;
  uiTypeAttrDef = typeId;
  uiLastWriteTimeAttrDef = timeId;
  if ((rc = db->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) != TK_OK) {
    talk.error("the layout check's transaction did not begin: " + DbStatusText(rc));
    return false;
  }
  // The walk holds the keys of one path from the root down, each with the
  // child it stands at: a wide key's children are never all held at once,
  // so its memory follows the depth, and the node cache can let go of
  // everything walked past. The keys' path is one string, each level
  // keeping where its own part ends: a string of its own per level cost
  // the square of the depth (1.2 GB at 20,000 levels).
  struct Level {
    NodeRef child;      // the next child to look at; null once all were seen
    size_t pathEnd = 0; // the key's path is keyPath up to here
  };
  std::vector<Level> path;
  std::string keyPath; // the path of the deepest key held
  // Keys visited: the node cache is brought back to its limit now and then
  // (its cleanup thread comes by only twice a second, and a walk reads
  // faster than that).
  size_t sinceTrim = 0;
  // The key's name goes after its parent's path in keyPath.
  const auto enterKey = [&](IF_DOMNode *pKey, const std::string &name) -> RCODE {
    ++counts.keys;
    if (++sinceTrim >= kLayoutTrimKeys) {
      sinceTrim = 0;
      (void)pSystem->clearCache(db.get());
    }
    if (!path.empty())
      keyPath += '\\';
    keyPath += name;
    Level level;
    level.pathEnd = keyPath.size();
    RCODE walkRc = pKey->getFirstChild(db.get(), level.child.out());
    if (walkRc == DB_ERR_DOM_NOT_FOUND)
      walkRc = TK_OK;
    path.push_back(std::move(level));
    return walkRc;
  };
  // Every node the walk takes, in order (documents, and the children of
  // each key as it goes down): a sound registry gives each once, and links
  // that lead back to one taken (siblings, documents, a child that is an
  // ancestor) repeat them.
  LinkWalk walk;
  const auto take = [&](IF_DOMNode *pNode, const std::string &where) {
    const RCODE stepRc = walk.step(db.get(), pNode);
    if (stepRc == TK_OK)
      return true;
    stopped = true;
    problem(walk.looped() ? where + ": the links lead back to a node already checked (keys, "
                                    "values or documents that link in a loop): the database is "
                                    "damaged; the layout check stopped here"
                          : where + ": a node's id does not read: " + DbStatusText(stepRc));
    return false;
  };
  NodeRef doc;
  rc = db->getFirstDocument(kRegistryCollection, doc.out());
  if (rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_EOF)
    problem("the registry holds no root key: no key can be created");
  else if (rc != TK_OK)
    problem("the registry's first document does not read: " + DbStatusText(rc));
  for (size_t number = 1; rc == TK_OK && doc; ++number) {
    if (!take(doc.get(), "document " + std::to_string(number)))
      break;
    TKUINT id = 0;
    std::string name;
    if (doc->getNodeType() != ELEMENT_NODE || doc->getNameId(db.get(), &id) != TK_OK ||
        id != keyId || ReadAttribute(db.get(), doc.get(), nameId, name) != TK_OK ||
        (strcasecmp(name.c_str(), kLocalMachineRootName) != 0 &&
         strcasecmp(name.c_str(), kClassesRootName) != 0)) {
      problem("document " + std::to_string(number) +
              " is not a root key the engine knows (a key named HKEY_LOCAL_MACHINE or "
              "HKEY_CLASSES_ROOT)");
    } else {
      ++counts.roots;
      keyPath.clear();
      RCODE walkRc = enterKey(doc.get(), name);
      if (walkRc != TK_OK)
        problem(name + ": its children cannot be walked: " + DbStatusText(walkRc));
    }
    while (!path.empty() && !stopped) {
      Level &level = path.back();
      if (!level.child) {
        path.pop_back();
        if (!path.empty())
          keyPath.resize(path.back().pathEnd);
        continue;
      }
      NodeRef child;
      child.swap(level.child);
      if (!take(child.get(), keyPath))
        break;
      RCODE walkRc = child->getNextSibling(db.get(), level.child.out());
      if (walkRc != TK_OK) {
        level.child.reset();
        if (walkRc != DB_ERR_DOM_NOT_FOUND)
          problem(keyPath + ": its children cannot be walked: " + DbStatusText(walkRc));
      }
      if (child->getNodeType() != ELEMENT_NODE)
        continue;
      TKUINT childId = 0;
      std::string childName;
      RCODE nameRc = child->getNameId(db.get(), &childId);
      if (nameRc == TK_OK && (childId == keyId || childId == kvalId))
        nameRc = ReadAttribute(db.get(), child.get(), nameId, childName);
      if (nameRc != TK_OK) {
        problem(keyPath + ": a child element does not read: " + DbStatusText(nameRc));
      } else if (childId == keyId) {
        // The path grows: level is not used after this.
        if ((walkRc = enterKey(child.get(), childName)) != TK_OK)
          problem(keyPath + ": its children cannot be walked: " + DbStatusText(walkRc));
      } else if (childId == kvalId) {
        ++counts.values;
        std::string word;
        UINT32 type = 0;
        if (ReadAttribute(db.get(), child.get(), typeId, word) != TK_OK ||
            word.size() >= kTypeWordBufSize || !TypeOfWord(word.c_str(), &type)) {
          problem(keyPath + ": value \"" + childName + "\" has an unknown type \"" + word + "\"");
          continue;
        }
        ValueData data;
        ReadValueData(db.get(), child.get(), type, data);
        if (data.fail != ValueFail::None)
          problem(keyPath + ": " + word + " \"" + childName + "\" " +
                  ValueFailText(data.fail, data.rc) +
                  (data.rc != TK_OK ? " (" + DbStatusText(data.rc) + ")" : std::string()));
      } else {
        char local[130] = "";
        TKUINT chars = 0;
        child->getLocalName(db.get(), local, sizeof local, &chars);
        problem(keyPath + ": holds an element <" + std::string(local) +
                "> that is neither key nor kval");
      }
    }
    if (stopped)
      break;
    rc = doc->getNextDocument(db.get(), doc.out());
    if (rc != TK_OK && rc != DB_ERR_DOM_NOT_FOUND && rc != TK_ERR_EOF)
      problem("the registry's next document does not read: " + DbStatusText(rc));
  }
  path.clear();
  db->transCommit(nullptr);
  return true;
}

bool Check(Talk &talk, const std::string &dir) {
  const std::string dbPath = RegistryDbPathIn(dir);
  if (EngineStarted()) {
    talk.error("the registry engine runs in this process; the check needs the database to "
               "itself");
    return false;
  }
  const DbAccess access = ProbeAccess(dir);
  if (!Readable(talk, access, dbPath))
    return false;
  SystemRef sys;
  if (!StartSystem(talk, sys))
    return false;
  // The check's scratch database goes beside the registry's, not into
  // whatever folder the tool was started in; where that folder cannot be
  // written, into the temporary folder.
  const char *pszTmp = getenv("TMPDIR");
  sys.p->setTempDir(!access.readOnly ? dir.c_str() : pszTmp && *pszTmp ? pszTmp : "/tmp");
  ObjectRef<CheckStatus> status(new CheckStatus(talk, sys.p));
  if (!status.get()) {
    talk.error("the database check did not start: " + DbStatusText(TK_ERR_MEM));
    return false;
  }
  ObjectRef<IF_DbInfo> info;
  RCODE rc = sys.p->dbCheck(dbPath.c_str(), nullptr, nullptr, nullptr,
                            AMBX_CHECK_INDEX_KEYS | (access.readOnly ? AMBX_CHECK_READ_ONLY : 0),
                            info.out(), status.get());
  size_t corruptions = status->count();
  if (status->cancelled()) {
    talk.error("cancelled");
    return false;
  }
  if (rc != TK_OK && corruptions == 0) {
    talk.error(OpenFailureText("the database check of " + dbPath + " failed", rc, access, dbPath,
                               OpenAdvice::Check));
    return false;
  }
  if (rc != TK_OK && rc != TK_ERR_DATA_ERROR)
    talk.error("the database check stopped early: " + DbStatusText(rc));
  std::string checked;
  if (info.get())
    checked = std::to_string(info->getNumCollections()) + " collections and " +
              std::to_string(info->getNumIndexes()) + " indexes";
  if (corruptions) {
    talk.note(dbPath + ": " + Counted(corruptions, "corruption") +
              " found by the database check; the registry's layout was not checked. Restore a "
              "backup (cvregtool import of an export), or export what still reads first");
    return false;
  }
  LayoutCounts counts;
  if (!CheckLayout(talk, sys.p, dbPath, access, counts))
    return false;
  if (counts.problems) {
    talk.note(dbPath + ": the database check found nothing (" + checked + "); the registry's " +
              "layout check found " + Counted(counts.problems, "problem"));
    return false;
  }
  talk.note(dbPath + ": no corruption found (" + checked + " checked; " +
            Counted(counts.roots, "root") + ", " + Counted(counts.keys, "key") + " and " +
            Counted(counts.values, "value") + " read back)");
  return true;
}

// ---------------------------------------------------------------------------
// Export
// ---------------------------------------------------------------------------

// A key path for a message: control characters escaped, long names cut,
// and of a deep path the names at either end around the number of levels.
std::string ShownKeyPath(const XmlFinding &f) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= f.keyPath.size() && f.keyLevels;) {
    size_t end = f.keyPath.find('\\', at);
    if (end == std::string::npos)
      end = f.keyPath.size();
    names.push_back(cvreg::EscapeControls(f.keyPath.substr(at, end - at), false, kShownNameChars));
    at = end + 1;
  }
  // A name that holds a backslash splits in two here: the ends shown stay
  // ends of the path, and the number of levels is the finding's own.
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names.size() > 2 * kShownPathEnds + 1 && i == kShownPathEnds) {
      text += "\\... (" + std::to_string(f.keyLevels) + " levels in all) ...";
      i = names.size() - kShownPathEnds - 1;
      continue;
    }
    text += (i ? "\\" : "") + names[i];
  }
  return text;
}

// Why the export's check refused it: the first error's place in the text
// and in the registry, and what the user can do.
std::string CheckRefusalText(const XmlCheckResult &check) {
  const XmlFinding *pFirst = nullptr;
  for (const XmlFinding &f : check.findings) {
    if (f.error) {
      pFirst = &f;
      break;
    }
  }
  std::string text =
      "the registry holds what cvregtool import refuses, so the export would not import back";
  if (!pFirst)
    return text + " (" + Counted(check.errors, "error") + ", not shown)";
  const XmlFinding &f = *pFirst;
  text += ": line " + std::to_string(f.line) + ", column " + std::to_string(f.column) +
          " of the export";
  if (!f.keyPath.empty())
    text += ", key " + ShownKeyPath(f);
  if (f.inValue)
    text += ", value \"" + cvreg::EscapeControls(f.valueName, false, kShownNameChars) + "\"";
  text += ": " + f.text;
  if (f.keyLevels > REG_MAX_KEY_DEPTH)
    return text +
           ". Keys deeper than that still open, read and delete: delete them (cvregtool "
           "delete, deepest first) or set their values on keys at most " +
           std::to_string(REG_MAX_KEY_DEPTH) + " levels deep, then export again";
  return text + ". Change or delete that key or value where a key path reaches it (cvregtool "
                "set, cvregtool delete), then export again";
}

bool Export(Talk &talk, const std::string &dir, CallbackOStream *pOut) {
  const std::string dbPath = RegistryDbPathIn(dir);
  const DbAccess access = ProbeAccess(dir);
  if (!Readable(talk, access, dbPath))
    return false;
  SystemRef sys;
  if (!StartSystem(talk, sys))
    return false;
  ObjectRef<IF_Db> db;
  RCODE rc = OpenRegistryDb(sys.p, dbPath, access, db.out());
  if (rc != TK_OK) {
    talk.error(
        OpenFailureText("the registry database " + dbPath + " did not open", rc, access, dbPath));
    return false;
  }
  if ((rc = db->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) != TK_OK) {
    talk.error("the export's transaction did not begin: " + DbStatusText(rc));
    return false;
  }
  // What the export writes goes through the import's own check as it is
  // written: an export that succeeds is one the import takes back.
  ExportCheck check;
  if (!check.start()) {
    talk.error("the export's check did not start: " + ErrnoText(errno));
    db->transCommit(nullptr);
    return false;
  }
  pOut->checkWith(&check);
  const char *pszStep = "";
  rc = WriteRegistryDocuments(db.get(), pOut, "RegToolExport", &pszStep);
  db->transCommit(nullptr);
  const bool bWritten = rc == TK_OK;
  if (rc == TK_OK)
    rc = pOut->closeStream();
  check.finish(rc == TK_OK);
  pOut->checkWith(nullptr);
  if (check.outOfMemory()) {
    talk.error("the export's check ran out of memory");
    return false;
  }
  // Damage the export met is told before what the check made of the text
  // written up to there.
  if (check.result().errors && (rc == TK_OK || pOut->stoppedByCheck())) {
    talk.error(CheckRefusalText(check.result()));
    return false;
  }
  if (rc == TK_OK)
    return true;
  if (pOut->cancelled()) {
    talk.error("cancelled");
  } else if (pOut->writeError()) {
    talk.error("writing the export failed: " + ErrnoText(pOut->writeError()));
  } else {
    std::string where;
    if (!bWritten && !EngineStarted()) {
      // The walk that stopped names no key: the layout check's walk, which
      // reads every key and value by name, stops at the first one that does
      // not read whole. (An engine running in this process holds the
      // definition numbers that walk would set.)
      LayoutCounts counts;
      std::string first;
      Talk quiet(nullptr);
      db.reset();
      if (CheckLayout(quiet, sys.p, dbPath, access, counts, &first) && !first.empty())
        where = "; the first key or value that does not read whole: " + first;
    }
    talk.error(OpenFailureText("the export from " + dbPath + " failed while " + pszStep, rc, access,
                               dbPath) +
               where);
  }
  return false;
}

} // namespace
} // namespace regengine

using namespace regengine;

extern "C" {

KSSTATUS RegToolImport(const char *pszDbDir, const char *pszSourceName, int fd,
                       const RegToolCallbacks *pCallbacks) {
  static const char kFn[] = "RegToolImport";
  if (!pszSourceName || fd < 0)
    return Fail(kFn, KSSTATUS_INVALID_PARAMETER);
  Talk talk(pCallbacks);
  ToolLineRoute route(pCallbacks);
  try {
    if (Import(talk, DbDirOf(pszDbDir), pszSourceName, fd))
      return 0;
  } catch (...) {
    talk.error("out of memory");
  }
  return Fail(kFn, KSSTATUS_UNSUCCESSFUL);
}

KSSTATUS RegToolExport(const char *pszDbDir,
                       int (*write)(void *pvContext, const void *pvData, size_t length),
                       void *pvWriteContext, const RegToolCallbacks *pCallbacks) {
  static const char kFn[] = "RegToolExport";
  if (!write)
    return Fail(kFn, KSSTATUS_INVALID_PARAMETER);
  Talk talk(pCallbacks);
  ToolLineRoute route(pCallbacks);
  try {
    ObjectRef<CallbackOStream> out(new CallbackOStream(write, pvWriteContext, talk));
    if (out.get() && Export(talk, DbDirOf(pszDbDir), out.get()))
      return 0;
    if (!out.get())
      talk.error("out of memory");
  } catch (...) {
    talk.error("out of memory");
  }
  return Fail(kFn, KSSTATUS_UNSUCCESSFUL);
}

KSSTATUS RegToolCheck(const char *pszDbDir, const RegToolCallbacks *pCallbacks) {
  static const char kFn[] = "RegToolCheck";
  Talk talk(pCallbacks);
  ToolLineRoute route(pCallbacks);
  try {
    if (Check(talk, DbDirOf(pszDbDir)))
      return 0;
  } catch (...) {
    talk.error("out of memory");
  }
  return Fail(kFn, KSSTATUS_UNSUCCESSFUL);
}

} // extern "C"
