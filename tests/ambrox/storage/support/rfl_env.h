// A database object with its roll-forward log on a scratch directory, and
// helpers that play the transaction code's part: begin, commit and abort as
// far as the log and the header copies go, and a reader of the packets
// that reached a log file.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_RFL_ENV_H
#define TESTS_AMBROX_STORAGE_SUPPORT_RFL_ENV_H

#include <memory>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/storage/rfl.h"
#include "support/storage_env.h"
#include "support/storage_fixture.h"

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

  // A storage fixture's database (4 KiB blocks and files of up to 1 GiB
  // unless given) with a log in the directory beside it, not yet holding
  // any file: current file 1, end offset 0, keep flag and size limits as
  // given (0: the header's defaults). The directory argument is not used
  // any more: the fixture owns its own.
  bool open(const ScratchDir &dir, bool bKeepFiles = false, TKUINT uiMinSize = 0,
            TKUINT uiMaxSize = 0, TKUINT uiBlockSize = 4096, TKUINT uiMaxFileSize = 0x40000000);
  void close();

  StorageFixture &fx() { return *m_pFx; }
  F_Database *db() { return m_pFx ? m_pFx->database() : nullptr; }
  F_Db *handle() { return m_pDb; }
  F_Rfl *rfl() { return m_pRfl; }
  AMBX_DB_HDR &committed() { return m_pFx->committedHdr(); }
  AMBX_DB_HDR &uncommitted() { return m_pFx->uncommittedHdr(); }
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
  std::unique_ptr<StorageFixture> m_pFx;
  F_Db *m_pDb = nullptr;
  F_Rfl *m_pRfl = nullptr;
  std::string m_logDir;
};

} // namespace storage_test

#endif
