// A database object with its roll-forward log on a scratch directory, and
// helpers that play the transaction code's part: begin, commit and abort as
// far as the log and the header copies go, and a reader of the packets
// that reached a log file.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_RFL_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_RFL_ENV_H

#include <string>
#include <vector>

#include "ambrox/storage/rfl.h"
#include "support/storage_env.h"
#include "support/update_trans.h"

namespace storage_test {

struct RflPacket {
  TKUINT uiAddress;
  TKBYTE ucChecksum;
  TKUINT uiType;
  std::vector<TKBYTE> body;
};

// Reads a whole file; empty when it cannot be read.
std::vector<TKBYTE> readFileBytes(const std::string &path);
bool fileExists(const std::string &path);

// The packets of a log file image from offset 512 up to uiEnd (0: the end
// of the image), stopping at the first frame that does not check out
// (wrong address, length beyond the end, bad checksum).
std::vector<RflPacket> parsePackets(const std::vector<TKBYTE> &file, TKUINT uiEnd = 0);

// The checksum a frame must carry: XOR of type, length and body; 0 as 1.
TKBYTE expectedChecksum(TKUINT uiType, const std::vector<TKBYTE> &body);

class RflEnv {
public:
  RflEnv() = default;
  ~RflEnv() { close(); }
  RflEnv(const RflEnv &) = delete;
  RflEnv &operator=(const RflEnv &) = delete;

  // The database "<dir>/t.db" (4 KiB blocks) with a log in "<dir>/t.rfl",
  // not yet holding any file: current file 1, end offset 0, keep flag and
  // size limits as given (0: the header's defaults).
  bool open(const ScratchDir &dir, bool bKeepFiles = false, TKUINT uiMinSize = 0,
            TKUINT uiMaxSize = 0);
  void close();

  F_Database *db() { return m_tdb.db(); }
  F_Db *handle() { return m_tdb.handle(); }
  F_Rfl *rfl() { return m_pRfl; }
  AMBX_DB_HDR &committed() { return m_tdb.committed(); }
  AMBX_DB_HDR &uncommitted() { return m_tdb.uncommitted(); }
  std::string logDir() const { return m_logDir; }
  std::string logPath(TKUINT uiFileNum) const;

  // An update transaction on pDb (the fixture's handle when null): the id,
  // the uncommitted header from the committed one, the begin packet.
  RCODE begin(TKUINT64 ui64TransId, F_Db *pDb = nullptr);
  // The commit packet; when it was written the uncommitted header becomes
  // the committed one. No group commit. With bEndTrans the handle's
  // transaction type goes back to none; without, completeTransWrites with
  // ok-to-unlock ends it.
  RCODE end(F_Db *pDb = nullptr, bool bEndTrans = true);
  // end and then the group commit.
  RCODE commit(F_Db *pDb = nullptr);
  // An abort that throws its packets away.
  RCODE abortThrowAway(F_Db *pDb = nullptr);

private:
  TestDatabase m_tdb;
  F_Rfl *m_pRfl = nullptr;
  std::string m_logDir;
  char m_szDbPath[256] = {0};
};

} // namespace storage_test

#endif
