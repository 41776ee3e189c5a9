/*
 * Plays update transactions against a roll-forward log on a fixture's database and reads back the
 * packets of its files. The open step swaps the database's log object for one of its own and puts
 * the three header copies in a known state. A begin then copies the committed header over the
 * uncommitted one, and a logged commit copies it back, both under the database mutex. The packet
 * reader recomputes offsets and checksums itself instead of asking the log code.
 */
#include "support/rfl_env.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace storage_test {

std::vector<TKBYTE> readFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  return std::vector<TKBYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TKBYTE expectedChecksum(TKUINT uiType, const std::vector<TKBYTE> &body) {
  // Type 3 with the body bytes 0x10 0x01 starts as 3 ^ 2 ^ 0 = 1 and ends as 0x10. Type 1 with a
  // single zero byte gives 1 ^ 1 ^ 0 = 0, which is returned as 1.
  TKBYTE uc = static_cast<TKBYTE>(uiType) ^ static_cast<TKBYTE>(body.size()) ^
              static_cast<TKBYTE>(body.size() >> 8);
  for (TKBYTE b : body) {
    uc ^= b;
  }
  return uc ? uc : 1;
}

std::vector<RflPacket> parsePackets(const std::vector<TKBYTE> &file, TKUINT uiEnd) {
  std::vector<RflPacket> out;
  const size_t end = uiEnd ? uiEnd : file.size();
  size_t pos = RFL_HDR_SIZE;
  // An end beyond the image fails the second test at once, so the result is empty rather than a
  // partial list.
  while (pos + RFL_PACKET_OVERHEAD <= end && end <= file.size()) {
    const TKBYTE *p = file.data() + pos;
    RflPacket pkt;
    pkt.uiAddress = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<TKUINT>(p[3]) << 24);
    pkt.ucChecksum = p[4];
    pkt.uiType = p[5];
    const size_t len = p[6] | (p[7] << 8);
    // A frame stores its own file offset, so bytes that belong at another position stop the scan
    // even when their checksum is right.
    if (pkt.uiAddress != pos || pos + RFL_PACKET_OVERHEAD + len > end) {
      break;
    }
    pkt.body.assign(p + RFL_PACKET_OVERHEAD, p + RFL_PACKET_OVERHEAD + len);
    if (expectedChecksum(pkt.uiType, pkt.body) != pkt.ucChecksum) {
      break;
    }
    out.push_back(pkt);
    pos += RFL_PACKET_OVERHEAD + len;
  }
  return out;
}

bool RflEnv::open(const ScratchDir &, bool bKeepFiles, TKUINT uiMinSize, TKUINT uiMaxSize,
                  TKUINT uiBlockSize, TKUINT uiMaxFileSize) {
  m_pFx.reset(new StorageFixture);
  StorageOptions opts;
  opts.uiBlockSize = uiBlockSize;
  opts.uiMaxFileSize = uiMaxFileSize;
  if (m_pFx->setUp(opts) != TK_OK || (m_pDb = m_pFx->newDb()) == nullptr) {
    return false;
  }
  m_logDir = m_pFx->dir() + "/test.rfl";
  for (AMBX_DB_HDR *pHdr : {&committed(), &uncommitted(), &db()->m_checkpointDbHdr}) {
    pHdr->ui8RflKeepFiles = bKeepFiles ? 1 : 0;
    pHdr->ui32RflCurrFileNum = 1;
    pHdr->ui32RflLastTransOffset = 0;
    if (uiMinSize) {
      pHdr->ui32RflMinFileSize = uiMinSize;
    }
    if (uiMaxSize) {
      pHdr->ui32RflMaxFileSize = uiMaxSize;
    }
  }
  // The serial numbers of the three copies agree.
  db()->m_checkpointDbHdr = committed();
  uncommitted() = committed();
  if (db()->m_pRfl) {
    // The open's log object gives way to this one.
    db()->m_pRfl->Release();
    db()->m_pRfl = nullptr;
  }
  m_pRfl = new F_Rfl;
  if (m_pRfl->setup(db(), nullptr) != TK_OK) {
    return false;
  }
  // Attached only once setup has succeeded; after a failure the database has no log and close()
  // still releases this one.
  db()->m_pRfl = m_pRfl;
  return true;
}

void RflEnv::close() {
  if (m_pRfl) {
    // Detached before the release, so the fixture's teardown below finds no pointer to a log that
    // is gone.
    db()->m_pRfl = nullptr;
    m_pRfl->Release();
    m_pRfl = nullptr;
  }
  m_pDb = nullptr;
  m_pFx.reset();
}

std::string RflEnv::logPath(TKUINT uiFileNum) const {
  char szName[16];
  snprintf(szName, sizeof(szName), "%08x.log", static_cast<unsigned>(uiFileNum));
  return m_logDir + "/" + szName;
}

RCODE RflEnv::begin(TKUINT64 ui64TransId, F_Db *pDb) {
  pDb = pDb ? pDb : handle();
  pDb->m_eTransType = AMBX_UPDATE_TRANS;
  pDb->m_ui64CurrTransID = ui64TransId;
  pDb->m_bHadUpdOper = true;
  pDb->m_AbortRc = TK_OK;
  f_mutexLock(db()->m_hMutex);
  uncommitted() = committed();
  f_mutexUnlock(db()->m_hMutex);
  return m_pRfl->logBeginTransaction(pDb);
}

RCODE RflEnv::end(F_Db *pDb, bool bEndTrans) {
  pDb = pDb ? pDb : handle();
  bool bLogged = false;
  RCODE rc = m_pRfl->logEndTransaction(pDb, RFL_TRANS_COMMIT_PACKET, false, &bLogged);
  // Without a written commit packet the committed header stays as it was, and the next begin
  // overwrites the uncommitted copy from it.
  if (rc == TK_OK && bLogged) {
    f_mutexLock(db()->m_hMutex);
    committed() = uncommitted();
    f_mutexUnlock(db()->m_hMutex);
  }
  if (bEndTrans) {
    pDb->m_eTransType = AMBX_NO_TRANS;
  }
  return rc;
}

RCODE RflEnv::commit(F_Db *pDb) {
  pDb = pDb ? pDb : handle();
  RCODE rc = end(pDb);
  // Runs even when end failed; the earlier failure is the one reported.
  RCODE rc2 = m_pRfl->completeTransWrites(pDb, true, false);
  return rc ? rc : rc2;
}

RCODE RflEnv::abortThrowAway(F_Db *pDb) {
  pDb = pDb ? pDb : handle();
  RCODE rc = m_pRfl->logEndTransaction(pDb, RFL_TRANS_ABORT_PACKET, true, nullptr);
  pDb->m_eTransType = AMBX_NO_TRANS;
  RCODE rc2 = m_pRfl->completeTransWrites(pDb, false, false);
  return rc ? rc : rc2;
}

} // namespace storage_test
