// Copy and rename of whole databases: what a copy writes and reports, what
// it leaves behind on failure, which destinations it refuses; what a rename
// moves, undoes and refuses; and the same-file rules both follow.
#include "support/data_trees.h"
#include "support/lock_holder.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbcopy.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"
#include "umbo/runtime/startup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace storage_test;

namespace {

constexpr TKUINT kBlock = 4096;
// Files of 16 blocks, so that a few hundred entries fill several data
// files.
constexpr TKUINT kMaxFileSize = 16 * kBlock;
constexpr TKUINT kValueLen = 200;

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
TKUINT64 sizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<TKUINT64>(st.st_size) : 0;
}
std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeAll(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
// The names in a directory (not "." and ".."), sorted.
std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *pDir = opendir(dir.c_str())) {
    while (struct dirent *pEnt = readdir(pDir)) {
      const std::string name = pEnt->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(pDir);
  }
  std::sort(names.begin(), names.end());
  return names;
}
// Every file of a directory tree with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const std::string &name : namesIn(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      for (const auto &sub : snapshot(path)) {
        files[name + "/" + sub.first] = sub.second;
      }
    } else if (S_ISLNK(st.st_mode)) {
      files[name] = "->";
    } else {
      files[name] = readAll(path);
    }
  }
  return files;
}

// The same without the files of the database named by a base name (its
// set, lock file and log directory), which an open of that database may
// rewrite.
std::map<std::string, std::string> snapshotBut(const std::string &dir, const std::string &base) {
  std::map<std::string, std::string> files = snapshot(dir);
  for (auto it = files.begin(); it != files.end();) {
    it = it->first.compare(0, base.size() + 1, base + ".") == 0 ? files.erase(it) : std::next(it);
  }
  return files;
}

// Every report of a copy, and a status it returns from a given report on.
class CopyRecorder : public IF_DbCopyStatus {
public:
  struct Report {
    TKUINT64 ui64ToCopy;
    TKUINT64 ui64Copied;
    bool bNewFile;
    std::string src;
    std::string dst;
  };
  RCODE reportProgress(TKUINT64 ui64ToCopy, TKUINT64 ui64Copied, bool bNewFile, const char *pszSrc,
                       const char *pszDst) override {
    reports.push_back({ui64ToCopy, ui64Copied, bNewFile, pszSrc, pszDst});
    if (bNewFile) {
      uiFiles++;
    }
    if (failWhen && failWhen(reports.back(), uiFiles)) {
      return rcFail;
    }
    return TK_OK;
  }
  std::vector<Report> reports;
  TKUINT uiFiles = 0;
  std::function<bool(const Report &, TKUINT)> failWhen;
  RCODE rcFail = DB_ERR_CALLBACK_ABORT;
};

class RenameRecorder : public IF_DbRenameStatus {
public:
  RCODE reportRename(const char *pszSrc, const char *pszDst) override {
    renames.push_back({pszSrc, pszDst});
    return renames.size() >= uiFailAt ? rcFail : TK_OK;
  }
  std::vector<std::pair<std::string, std::string>> renames;
  size_t uiFailAt = ~static_cast<size_t>(0);
  RCODE rcFail = DB_ERR_CALLBACK_ABORT;
};

// The engine started; a source database made in the scratch directory with
// small files, holding entries that fill data files 1 to 3 and a log
// directory of several kept log files; closed again.
class DbCopy : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    f_fileSysCallsReset();
    makeSource(src());
  }
  void TearDown() override { f_fileSysCallsReset(); }

  IF_DbSystem *sys() { return m_fx.dbSystem(); }
  std::string dir() { return m_fx.dir(); }
  std::string src() { return dir() + "/reg.db"; }
  std::string path(const std::string &name) { return dir() + "/" + name; }
  // A numbered file of a set as the file set names it.
  static std::string setFile(const std::string &dbPath, TKUINT uiFileNum) {
    F_SuperFileClient *pClient = new F_SuperFileClient;
    char szPath[AMB_PATH_BUF_SIZE] = "";
    if (pClient->setup(dbPath.c_str(), nullptr, 0) == TK_OK) {
      (void)pClient->getFilePath(uiFileNum, szPath);
    }
    pClient->Release();
    return szPath;
  }
  static std::string rflDir(const std::string &dbPath, const char *pszRflDir = nullptr) {
    char szDir[AMB_PATH_BUF_SIZE] = "";
    EXPECT_EQ(TK_OK, rflGetDirAndPrefix(dbPath.c_str(), pszRflDir, szDir));
    return szDir;
  }

  void makeSource(const std::string &dbPath) {
    // The header takes the toolkit's maximum file size at the create.
    const TKUINT64 ui64SavedSysMax = gv_AmbxSysData.ui64MaxFileSize;
    const TKUINT64 ui64SavedToolkitMax = gv_uiMaxFileSize;
    gv_AmbxSysData.ui64MaxFileSize = kMaxFileSize;
    gv_uiMaxFileSize = kMaxFileSize;
    IF_Db *pIfDb = nullptr;
    AMBX_CREATE_OPTS opts{};
    opts.uiBlockSize = kBlock;
    const RCODE rc =
        sys()->dbCreate(dbPath.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb);
    gv_AmbxSysData.ui64MaxFileSize = ui64SavedSysMax;
    gv_uiMaxFileSize = ui64SavedToolkitMax;
    ASSERT_EQ(TK_OK, rc);
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    ASSERT_EQ(TK_OK, pDb->setRflKeepFilesFlag(true));
    while (ambFileNumber(pDb->m_pDatabase->m_lastCommittedDbHdr.ui32LogicalEOF) < 3) {
      ASSERT_LT(m_uiEntries, 4000u)
          << std::hex << pDb->m_pDatabase->m_lastCommittedDbHdr.ui32LogicalEOF;
      ASSERT_EQ(TK_OK, insertDataEntries(pDb, m_uiEntries, 20, kValueLen));
      m_uiEntries += 20;
      // Entries written straight into the tree log nothing; a next node id
      // is a logged transaction, so the log directory fills too.
      ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 1000 + m_uiEntries));
      if (m_uiEntries % 40 == 0) {
        ASSERT_EQ(TK_OK, pDb->rflRollToNextFile());
      }
    }
    pIfDb->Release();
    ASSERT_TRUE(exists(setFile(dbPath, 3)));
    ASSERT_FALSE(exists(setFile(dbPath, 4)));
    ASSERT_GE(logFiles(dbPath).size(), 2u);
  }
  // The log files of a database's log directory.
  std::vector<std::string> logFiles(const std::string &dbPath, const char *pszRflDir = nullptr) {
    std::vector<std::string> out;
    for (const std::string &name : namesIn(rflDir(dbPath, pszRflDir))) {
      TKUINT uiNum = 0;
      if (rflGetFileNum(name.c_str(), &uiNum)) {
        out.push_back(name);
      }
    }
    return out;
  }
  // Opens a database, checks its entries, closes it.
  void expectEntries(const std::string &dbPath, TKUINT uiWant, const char *pszRflDir = nullptr) {
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, sys()->dbOpen(dbPath.c_str(), nullptr, pszRflDir, nullptr, true, &pIfDb));
    TKUINT uiCount = 0;
    std::string why;
    EXPECT_EQ(TK_OK, verifyDataEntries(static_cast<F_Db *>(pIfDb), kValueLen, &uiCount, &why))
        << why;
    EXPECT_EQ(uiWant, uiCount);
    pIfDb->Release();
  }
  RCODE copy(const std::string &from, const std::string &to, IF_DbCopyStatus *pStatus = nullptr,
             const char *pszSrcRfl = nullptr, const char *pszDstRfl = nullptr) {
    return sys()->dbCopy(from.c_str(), nullptr, pszSrcRfl, to.c_str(), nullptr, pszDstRfl, pStatus);
  }

  TKUINT m_uiEntries = 0;
};

// ---------------------------------------------------------------------------
// Copy
// ---------------------------------------------------------------------------

TEST_F(DbCopy, CopiesEveryFileAndReportsEachPiece) {
  const std::string dst = path("copy.db");
  CopyRecorder rec;
  ASSERT_EQ(TK_OK, copy(src(), dst, &rec));
  ASSERT_FALSE(rec.reports.empty());

  // The files in order: control file, data files 1-3, the rollback-log
  // files the set has, then every log file of the directory.
  std::vector<std::string> want = {src(), setFile(src(), 1), setFile(src(), 2), setFile(src(), 3)};
  for (TKUINT uiFile = AMB_FIRST_LOG_FILE_NUM; sizeOf(setFile(src(), uiFile)); uiFile++) {
    want.push_back(setFile(src(), uiFile));
  }
  std::vector<std::string> srcLogs;
  for (const std::string &name : logFiles(src())) {
    srcLogs.push_back(rflDir(src()) + "/" + name);
  }
  std::vector<std::string> seen;
  std::vector<std::string> seenLogs;
  std::map<std::string, std::string> dstOf;
  std::map<std::string, TKUINT> piecesOf;
  const TKUINT64 ui64Total = rec.reports.front().ui64ToCopy;
  TKUINT64 ui64Prev = 0;
  for (const CopyRecorder::Report &r : rec.reports) {
    EXPECT_EQ(ui64Total, r.ui64ToCopy);
    // Pieces of at most 32 KiB; the flag only on a file's first report.
    EXPECT_GT(r.ui64Copied, ui64Prev);
    EXPECT_LE(r.ui64Copied - ui64Prev, 32768u);
    ui64Prev = r.ui64Copied;
    const bool bFirstOfFile = piecesOf[r.src]++ == 0;
    EXPECT_EQ(bFirstOfFile, r.bNewFile) << r.src;
    if (bFirstOfFile) {
      (r.src.find(".rfl/") == std::string::npos ? seen : seenLogs).push_back(r.src);
      dstOf[r.src] = r.dst;
    }
  }
  EXPECT_EQ(want, seen);
  std::sort(seenLogs.begin(), seenLogs.end());
  EXPECT_EQ(srcLogs, seenLogs);
  EXPECT_EQ(ui64Total, rec.reports.back().ui64Copied);

  // Each destination file is its source's bytes under the destination's
  // names; the total is what they hold.
  TKUINT64 ui64Written = 0;
  for (const auto &pair : dstOf) {
    SCOPED_TRACE(pair.first);
    const TKUINT64 ui64Size = sizeOf(pair.second);
    ui64Written += ui64Size;
    EXPECT_EQ((ui64Size + 32767) / 32768, piecesOf[pair.first]);
    if (pair.first != src()) {
      EXPECT_EQ(readAll(pair.first), readAll(pair.second));
    }
  }
  EXPECT_EQ(ui64Total, ui64Written);
  EXPECT_EQ(dstOf[setFile(src(), 2)], setFile(dst, 2));
  EXPECT_EQ(logFiles(src()), logFiles(dst));
  // The copy has let go of the destination's lock file.
  EXPECT_EQ(0, tryLockInChild(path("copy.lck")));

  expectEntries(dst, m_uiEntries);
  expectEntries(src(), m_uiEntries);
}

TEST_F(DbCopy, AnExistingDestinationIsWrittenOverAndItsLogDirectoryReplaced) {
  const std::string dst = path("copy.db");
  const std::string big(3 * sizeOf(setFile(src(), 1)), 'g');
  writeAll(setFile(dst, 1), big);
  writeAll(setFile(dst, 7), "higher");
  const std::string dstRfl = rflDir(dst);
  ASSERT_EQ(0, mkdir(dstRfl.c_str(), 0700));
  writeAll(dstRfl + "/notes.txt", "mine");
  writeAll(dstRfl + "/00000063.log", "old log");

  ASSERT_EQ(TK_OK, copy(src(), dst));
  // Cut to the source's length; a higher-numbered file stays; the log
  // directory holds the source's log files only.
  EXPECT_EQ(readAll(setFile(src(), 1)), readAll(setFile(dst, 1)));
  EXPECT_EQ("higher", readAll(setFile(dst, 7)));
  EXPECT_EQ(namesIn(rflDir(src())), namesIn(dstRfl));
  expectEntries(dst, m_uiEntries);
}

TEST_F(DbCopy, AFailedCopyLeavesNoFileItWrote) {
  struct Case {
    const char *pszWhat;
    std::function<bool(const CopyRecorder::Report &, TKUINT)> failWhen;
    const char *pszWriteFault; // a destination file whose write fails
  };
  const Case cases[] = {
      {"callback fails in the second file",
       [](const CopyRecorder::Report &, TKUINT uiFiles) { return uiFiles == 2; }, nullptr},
      {"callback fails at the first log file",
       [](const CopyRecorder::Report &r, TKUINT) {
         return r.src.find(".rfl/") != std::string::npos;
       },
       nullptr},
      {"a write of data file 2 fails", nullptr, "copy.02"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const auto before = snapshotBut(dir(), "reg");
    CopyRecorder rec;
    rec.failWhen = c.failWhen;
    if (c.pszWriteFault) {
      F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
      rule.eMatch = FHOOK_MATCH_SUFFIX;
      rule.pszPattern = c.pszWriteFault;
      ASSERT_EQ(0, f_fileHookAdd(rule));
    }
    const RCODE rc = copy(src(), path("copy.db"), &rec);
    f_fileSysCallsReset();
    if (c.pszWriteFault) {
      EXPECT_NE(TK_OK, rc);
    } else {
      EXPECT_EQ(rec.rcFail, rc);
    }
    // Nothing of the destination is left, not even its log directory.
    EXPECT_EQ(before, snapshotBut(dir(), "reg"));
    EXPECT_FALSE(exists(path("copy.rfl")));
  }
  expectEntries(src(), m_uiEntries);
}

TEST_F(DbCopy, NamesThatDifferOnlyInCaseAreTwoDatabases) {
  const std::string upper = path("REG.DB");
  ASSERT_EQ(TK_OK, copy(src(), upper));
  EXPECT_TRUE(exists(setFile(upper, 1)));
  EXPECT_EQ(logFiles(src()), logFiles(upper));
  expectEntries(upper, m_uiEntries);
  expectEntries(src(), m_uiEntries);
}

TEST_F(DbCopy, ACopyOntoTheSourceItselfDoesNothing) {
  ASSERT_EQ(0, symlink(src().c_str(), path("link.db").c_str()));
  ASSERT_EQ(0, mkdir(path("sub").c_str(), 0700));
  const auto before = snapshot(dir());
  for (const std::string &to : {path("link.db"), path("sub/../reg.db"), src()}) {
    SCOPED_TRACE(to);
    CopyRecorder rec;
    EXPECT_EQ(TK_OK, copy(src(), to, &rec));
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(before, snapshot(dir()));
  }
}

TEST_F(DbCopy, ADestinationSharingTheSourcesFilesIsRefused) {
  ASSERT_EQ(0, mkdir(path("other").c_str(), 0700));
  ASSERT_EQ(0, symlink(rflDir(src()).c_str(), rflDir(path("copy.db")).c_str()));
  const auto before = snapshot(dir());
  struct Case {
    const char *pszWhat;
    std::string to;
    std::string dstRfl;  // empty: the default
    std::string dstData; // empty: beside the control file
  };
  const Case cases[] = {
      // The same base name with the source's directory as log directory.
      {"same name, log directory given", path("other/reg.db"), dir(), ""},
      // The destination's log directory is a link to the source's.
      {"linked log directory", path("copy.db"), "", ""},
      // Another control file and log directory, but the source's data files:
      // a failed copy would delete them.
      {"same data files", path("other/reg.db"), path("other"), dir()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    CopyRecorder rec;
    EXPECT_EQ(TK_ERR_INVALID_PARM,
              sys()->dbCopy(src().c_str(), nullptr, nullptr, c.to.c_str(),
                            c.dstData.empty() ? nullptr : c.dstData.c_str(),
                            c.dstRfl.empty() ? nullptr : c.dstRfl.c_str(), &rec));
    EXPECT_TRUE(rec.reports.empty());
    EXPECT_EQ(before, snapshot(dir()));
  }
  expectEntries(src(), m_uiEntries);
}

TEST_F(DbCopy, RefusedDestinationsAndSources) {
  const std::string dst = path("copy.db");
  // Open in this process.
  ASSERT_EQ(TK_OK, copy(src(), dst));
  IF_Db *pOpen = nullptr;
  ASSERT_EQ(TK_OK, sys()->dbOpen(dst.c_str(), nullptr, nullptr, nullptr, true, &pOpen));
  EXPECT_EQ(DB_ERR_DATABASE_OPEN, copy(src(), dst));
  pOpen->Release();

  // Held by another process: its lock file refuses, nothing is written.
  const std::string fresh = path("fresh.db");
  LockHolder holder;
  ASSERT_TRUE(holder.start(path("fresh.lck")));
  const auto before = snapshotBut(dir(), "reg");
  EXPECT_EQ(TK_ERR_ACCESS_DENIED, copy(src(), fresh));
  EXPECT_EQ(before, snapshotBut(dir(), "reg"));
  holder.stop();

  // A source that does not exist: the open's status, nothing written.
  unlink(path("fresh.lck").c_str());
  const auto before2 = snapshot(dir());
  EXPECT_NE(TK_OK, copy(path("none.db"), fresh));
  EXPECT_EQ(before2, snapshot(dir()));
}

// ---------------------------------------------------------------------------
// One file
// ---------------------------------------------------------------------------

TEST_F(DbCopy, OneFileIsCopiedInPiecesAndCutOnlyWhenItExisted) {
  DB_COPY_INFO *pInfo = nullptr;
  ASSERT_EQ(TK_OK, f_calloc(sizeof(DB_COPY_INFO), &pInfo));
  const std::string from = path("piece.src");
  std::string bytes(100000, 'x');
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<char>(i * 13);
  }
  writeAll(from, bytes);
  struct Case {
    const char *pszWhat;
    std::string existing; // "-": none
    bool bTruncate;
    std::string want;
  };
  const Case cases[] = {
      {"new file", "-", true, bytes},
      {"longer file cut", std::string(150000, 'o'), true, bytes},
      {"longer file kept past the end", std::string(150000, 'o'), false,
       bytes + std::string(50000, 'o')},
      {"shorter file", std::string(10, 'o'), true, bytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const std::string to = path("piece.dst");
    unlink(to.c_str());
    if (c.existing != "-") {
      writeAll(to, c.existing);
    }
    strcpy(pInfo->szSrcFileName, from.c_str());
    strcpy(pInfo->szDestFileName, to.c_str());
    pInfo->ui64BytesToCopy = 4242;
    pInfo->ui64BytesCopied = 0;
    pInfo->bNewSrcFile = true;
    CopyRecorder rec;
    COPIED_NAME *pCopied = nullptr;
    ASSERT_EQ(TK_OK, ambCopyFile(pInfo, &pCopied, c.bTruncate, &rec));
    EXPECT_EQ(c.want, readAll(to));
    ASSERT_EQ(4u, rec.reports.size());
    EXPECT_TRUE(rec.reports[0].bNewFile);
    EXPECT_FALSE(rec.reports[3].bNewFile);
    EXPECT_EQ(bytes.size(), rec.reports[3].ui64Copied);
    EXPECT_EQ(4242u, rec.reports[3].ui64ToCopy);
    ASSERT_NE(nullptr, pCopied);
    EXPECT_EQ(to, pCopied->szPath);
    EXPECT_EQ(nullptr, pCopied->pNext);
    f_free(&pCopied);
  }
  // A failing report deletes the destination and records nothing.
  CopyRecorder rec;
  rec.failWhen = [](const CopyRecorder::Report &, TKUINT) { return true; };
  COPIED_NAME *pCopied = nullptr;
  pInfo->bNewSrcFile = true;
  EXPECT_EQ(rec.rcFail, ambCopyFile(pInfo, &pCopied, true, &rec));
  EXPECT_FALSE(exists(path("piece.dst")));
  EXPECT_EQ(nullptr, pCopied);
  f_free(&pInfo);
}

// ---------------------------------------------------------------------------
// Rename
// ---------------------------------------------------------------------------

class DbRename : public DbCopy {
protected:
  void SetUp() override {
    DbCopy::SetUp();
    // Two rollback-log files beside the control file, and a gap in the data
    // series after file 3 (file 5 is not part of the set).
    for (TKUINT uiFile : {AMB_FIRST_LOG_FILE_NUM, AMB_FIRST_LOG_FILE_NUM + 1}) {
      if (!sizeOf(setFile(src(), uiFile))) {
        writeAll(setFile(src(), uiFile), "rollback log " + std::to_string(uiFile));
      }
    }
    writeAll(setFile(src(), 5), "stray");
  }
  RCODE rename(const std::string &from, const std::string &to, bool bOverwrite = false,
               IF_DbRenameStatus *pStatus = nullptr) {
    return sys()->dbRename(from.c_str(), nullptr, nullptr, to.c_str(), bOverwrite, pStatus);
  }
  // Every file of the set, by the file set's names: the control file, the
  // data files and rollback-log files up to the first missing one of each
  // series, and the log directory.
  std::vector<std::string> setFiles(const std::string &dbPath) {
    std::vector<std::string> files = {dbPath};
    for (TKUINT uiFile = 1; exists(setFile(dbPath, uiFile)); uiFile++) {
      files.push_back(setFile(dbPath, uiFile));
    }
    for (TKUINT uiFile = AMB_FIRST_LOG_FILE_NUM; exists(setFile(dbPath, uiFile)); uiFile++) {
      files.push_back(setFile(dbPath, uiFile));
    }
    files.push_back(rflDir(dbPath));
    return files;
  }
};

TEST_F(DbRename, EveryFileOfTheSetTakesTheNewName) {
  struct Case {
    const char *pszNewName;
    std::string newPath;
    std::string newLock;
  };
  const Case cases[] = {
      {"new.db", path("new.db"), path("new.lck")},
      // Without a "." the lock file and the numbered files still hang
      // their extensions on the whole name.
      {"other", path("other"), path("other.lck")},
  };
  std::string from = src();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszNewName);
    const std::vector<std::string> oldFiles = setFiles(from);
    std::map<std::string, std::string> contents;
    for (size_t i = 0; i + 1 < oldFiles.size(); i++) {
      contents[oldFiles[i]] = readAll(oldFiles[i]);
    }
    ASSERT_GE(oldFiles.size(), 7u);
    RenameRecorder rec;
    ASSERT_EQ(TK_OK, rename(from, c.pszNewName, false, &rec));
    const std::vector<std::string> newFiles = setFiles(c.newPath);
    ASSERT_EQ(oldFiles.size(), newFiles.size());
    EXPECT_EQ(path(std::string(c.pszNewName) == "other" ? "other.01" : "new.01"), newFiles[1]);
    std::vector<std::pair<std::string, std::string>> want;
    for (size_t i = 0; i < oldFiles.size(); i++) {
      EXPECT_FALSE(exists(oldFiles[i])) << oldFiles[i];
      EXPECT_TRUE(exists(newFiles[i])) << newFiles[i];
      if (i + 1 < oldFiles.size()) {
        EXPECT_EQ(contents[oldFiles[i]], readAll(newFiles[i]));
      }
      want.push_back({oldFiles[i], newFiles[i]});
    }
    EXPECT_EQ(want, rec.renames);
    // The file after the gap is not part of the set.
    EXPECT_TRUE(exists(setFile(src(), 5)));
    // The old lock file is gone; the new name's is the one the rename
    // took.
    EXPECT_FALSE(exists(path("reg.lck")));
    EXPECT_TRUE(exists(c.newLock));
    expectEntries(c.newPath, m_uiEntries);
    from = c.newPath;
  }
}

TEST_F(DbRename, AFailureUndoesEveryRename) {
  struct Case {
    const char *pszWhat;
    size_t uiFailAt;       // callback
    const char *pszRename; // a rename that fails with EIO
  };
  constexpr size_t kLast = 1000;
  const Case cases[] = {
      {"rename of data file 5 of a longer set", 0, ".05"},
      {"callback after the control file", 1, nullptr},
      {"callback after the first rollback-log file", 7, nullptr},
      {"callback after the log directory, the last rename", kLast, nullptr},
      {"rename of the log directory", 0, ".rfl"},
  };
  // A set with data files 1 to 5 for the first case.
  writeAll(setFile(src(), 4), "four");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const auto before = snapshot(dir());
    RenameRecorder rec;
    if (c.uiFailAt) {
      rec.uiFailAt = c.uiFailAt == kLast ? setFiles(src()).size() : c.uiFailAt;
    }
    if (c.pszRename) {
      F_FileHookRule rule = f_fileHookRuleInit(FHOOK_RENAME);
      rule.eMatch = FHOOK_MATCH_SUFFIX;
      rule.pszPattern = c.pszRename;
      ASSERT_EQ(0, f_fileHookAdd(rule));
    }
    const RCODE rc = rename(src(), "new.db", false, &rec);
    f_fileSysCallsReset();
    EXPECT_NE(TK_OK, rc);
    if (c.uiFailAt) {
      EXPECT_EQ(rec.rcFail, rc);
    }
    EXPECT_EQ(before, snapshot(dir()));
  }
  unlink(setFile(src(), 4).c_str());
  expectEntries(src(), m_uiEntries);
}

TEST_F(DbRename, AnExistingControlFileIsOverwrittenOnlyWhenAsked) {
  writeAll(path("new.db"), "someone else's");
  const auto before = snapshot(dir());
  EXPECT_EQ(TK_ERR_RENAME_FAILED, rename(src(), "new.db"));
  EXPECT_EQ(before, snapshot(dir()));
  ASSERT_EQ(TK_OK, rename(src(), "new.db", true));
  expectEntries(path("new.db"), m_uiEntries);
}

TEST_F(DbRename, NamesFollowTheFileNotTheSpelling) {
  // Case makes another name: a real rename.
  ASSERT_EQ(TK_OK, rename(src(), "REG.DB"));
  EXPECT_FALSE(exists(src()));
  EXPECT_TRUE(exists(path("REG.DB")));
  EXPECT_TRUE(exists(path("REG.rfl")));
  expectEntries(path("REG.DB"), m_uiEntries);

  // The same file under its own name, or through another spelling of its
  // directory: nothing moves, nothing is reported.
  ASSERT_EQ(0, mkdir(path("sub").c_str(), 0700));
  const auto before = snapshot(dir());
  for (const std::string &to : {std::string("REG.DB"), dir() + "/sub/../REG.DB"}) {
    SCOPED_TRACE(to);
    RenameRecorder rec;
    EXPECT_EQ(TK_OK, rename(path("REG.DB"), to, false, &rec));
    EXPECT_TRUE(rec.renames.empty());
    EXPECT_EQ(before, snapshot(dir()));
  }
}

TEST_F(DbRename, RefusalsRenameNothing) {
  const auto before = snapshot(dir());
  // Another directory, including one that differs only in case.
  std::string upperDir = dir();
  for (char &ch : upperDir) {
    ch = static_cast<char>(toupper(ch));
  }
  ASSERT_NE(upperDir, dir());
  EXPECT_EQ(TK_ERR_INVALID_PARM, rename(src(), upperDir + "/new.db"));
  EXPECT_EQ(TK_ERR_INVALID_PARM, rename(src(), "/tmp/new.db"));
  EXPECT_EQ(before, snapshot(dir()));

  // A missing control file.
  EXPECT_NE(TK_OK, rename(path("none.db"), "new.db"));
  EXPECT_EQ(before, snapshot(dir()));

  // Either name open in this process.
  IF_Db *pOpen = nullptr;
  ASSERT_EQ(TK_OK, sys()->dbOpen(src().c_str(), nullptr, nullptr, nullptr, true, &pOpen));
  EXPECT_EQ(DB_ERR_DATABASE_OPEN, rename(src(), "new.db"));
  EXPECT_EQ(before.at("reg.01"), readAll(path("reg.01")));
  EXPECT_FALSE(exists(path("new.db")));
  pOpen->Release();
  ASSERT_EQ(TK_OK, copy(src(), path("new.db")));
  const std::string copied = readAll(path("new.01"));
  ASSERT_EQ(TK_OK, sys()->dbOpen(path("new.db").c_str(), nullptr, nullptr, nullptr, true, &pOpen));
  EXPECT_EQ(DB_ERR_DATABASE_OPEN, rename(src(), "new.db", true));
  EXPECT_EQ(before.at("reg.01"), readAll(path("reg.01")));
  EXPECT_EQ(copied, readAll(path("new.01")));
  pOpen->Release();
  ASSERT_EQ(TK_OK, sys()->dbRemove(path("new.db").c_str(), nullptr, nullptr, true));

  // Either name's lock file held by another process.
  for (const char *pszLock : {"reg.lck", "third.lck"}) {
    SCOPED_TRACE(pszLock);
    const bool bExisted = exists(path(pszLock));
    LockHolder holder;
    ASSERT_TRUE(holder.start(path(pszLock)));
    const auto held = snapshot(dir());
    EXPECT_EQ(TK_ERR_ACCESS_DENIED, rename(src(), "third.db"));
    EXPECT_EQ(held, snapshot(dir()));
    holder.stop();
    if (!bExisted) {
      unlink(path(pszLock).c_str());
    }
  }
  ASSERT_EQ(TK_OK, rename(src(), "third.db"));
  EXPECT_FALSE(exists(path("reg.lck")));
}

} // namespace
