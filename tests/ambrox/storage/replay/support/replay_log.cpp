/*
 * Builds a log by hand and rewrites a database's control file so that the next open replays it.
 * newDatabase creates and closes a database and keeps its header and fresh serial numbers;
 * writeLog frames packets into file 1 and writes back an adjusted copy of that header;
 * openAndClose then runs the replay. newDatabase has to come first, because writeLog and firstId
 * work from what it saved.
 */
#include "replay_log.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace storage_test;

namespace replay_test {

namespace {

// A file that cannot be opened gives an empty result, which the size check in newDatabase catches.
Bytes readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

Bytes sen(std::initializer_list<TKUINT64> nums) {
  // Room for nine bytes a number plus one spare; the resize below cuts it to the length really
  // encoded.
  Bytes out(9 * nums.size() + 1);
  std::vector<TKUINT64> v(nums);
  out.resize(rflEncodeNumbers(out.data(), v.data(), static_cast<TKUINT>(v.size()), nullptr, 0));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &b : parts) {
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

void ReplayLogTest::SetUp() {
  StorageTest::SetUp();
  newDatabase();
}

void ReplayLogTest::newDatabase() {
  m_path = m_fx.dir() + "/replay" + std::to_string(m_uiDbCount++) + ".db";
  AMBX_CREATE_OPTS opts{};
  opts.bKeepRflFiles = 1;
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK,
            sys()->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb));
  // Closed before the control file is read, so m_hdr holds the header as the close left it.
  pDb->Release();
  char szDir[RFL_PATH_SIZE];
  ASSERT_EQ(TK_OK, rflGetDirAndPrefix(m_path.c_str(), nullptr, szDir));
  m_logDir = szDir;
  ASSERT_TRUE(f_getFileSysPtr()->createDir(m_logDir.c_str()) == TK_OK ||
              f_getFileSysPtr()->doesFileExist(m_logDir.c_str()) == TK_OK);
  const Bytes control = readAll(m_path);
  ASSERT_GE(control.size(), sizeof(m_hdr));
  memcpy(&m_hdr, control.data(), sizeof(m_hdr));
  for (auto &serial : m_serials) {
    ASSERT_EQ(TK_OK, f_createSerialNumber(serial));
  }
}

std::vector<Packet> ReplayLogTest::inTrans(TKUINT64 ui64Id, const std::vector<Packet> &packets) {
  std::vector<Packet> out = {{RFL_TRANS_BEGIN_PACKET, sen({ui64Id})}};
  out.insert(out.end(), packets.begin(), packets.end());
  out.push_back({RFL_TRANS_COMMIT_PACKET, sen({ui64Id})});
  return out;
}

void ReplayLogTest::writeLog(const std::vector<Packet> &packets) {
  // Every file before the current one is left out: the replay starts in
  // file 1.
  Bytes image(RFL_HDR_SIZE);
  for (const Packet &p : packets) {
    // An offset, not a pointer, since the resize may move the buffer.
    const size_t uiAt = image.size();
    image.resize(uiAt + RFL_PACKET_OVERHEAD + p.body.size());
    if (!p.body.empty()) {
      memcpy(image.data() + uiAt + RFL_PACKET_OVERHEAD, p.body.data(), p.body.size());
    }
    rflFramePacket(image.data() + uiAt, static_cast<TKUINT32>(uiAt), p.uiType,
                   static_cast<TKUINT>(p.body.size()));
  }
  // Taken before the padding: packets ending at 700 give 700 here, while the file grows to 1024.
  const TKUINT uiEnd = static_cast<TKUINT>(image.size());
  rflBuildHeader(image.data(), 1, 0, m_hdr.ucDbSerialNum, m_serials[1], m_serials[2], true);
  image.resize((image.size() + 511) & ~static_cast<size_t>(511));
  char szName[16];
  snprintf(szName, sizeof(szName), "%08x.log", 1u);
  ASSERT_TRUE(writeFileBytes(m_logDir + "/" + szName, image.data(), image.size()));

  // Works on a copy, so m_hdr and firstId() stay the same however often a log is written.
  AMBX_DB_HDR hdr = m_hdr;
  hdr.ui8RflKeepFiles = 1;
  hdr.ui32RflCurrFileNum = 1;
  hdr.ui32RflLastTransOffset = uiEnd;
  hdr.ui32RflLastCPFileNum = 1;
  hdr.ui32RflLastCPOffset = RFL_HDR_SIZE;
  hdr.ui64RflLastCPTransID = m_hdr.ui64CurrTransID;
  hdr.ui64LastRflCommitID = m_hdr.ui64CurrTransID;
  memcpy(hdr.ucLastTransRflSerialNum, m_serials[1], AMB_SERIAL_NUM_SIZE);
  memcpy(hdr.ucNextRflSerialNum, m_serials[2], AMB_SERIAL_NUM_SIZE);
  // Must follow the last field change. The field is zeroed so that the old checksum cannot enter
  // the new one.
  hdr.ui32HdrCRC = 0;
  hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
  // Only the header is replaced; the rest of the control file is written back as read.
  Bytes control = readAll(m_path);
  memcpy(control.data(), &hdr, sizeof(hdr));
  ASSERT_TRUE(writeFileBytes(m_path, control.data(), control.size()));
}

RCODE ReplayLogTest::openAndClose() {
  IF_Db *pDb = nullptr;
  const RCODE rc = sys()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb);
  if (pDb) {
    pDb->Release();
  }
  return rc;
}

} // namespace replay_test
