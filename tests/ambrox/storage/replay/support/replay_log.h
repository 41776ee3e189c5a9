// Logs written packet by packet for replay tests: a database made by
// dbCreate (files kept) and closed, then one log file written as a crash
// would leave it, with the control file's header pointed at it (the
// checkpoint at the file's first packet), so that opening replays exactly
// the packets a test chose.
#ifndef TESTS_AMBROX_STORAGE_REPLAY_SUPPORT_REPLAY_LOG_H
#define TESTS_AMBROX_STORAGE_REPLAY_SUPPORT_REPLAY_LOG_H

#include "support/storage_fixture.h"

#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace replay_test {

using Bytes = std::vector<TKBYTE>;

struct Packet {
  TKUINT uiType;
  Bytes body;
};

// SEN numbers in order.
Bytes sen(std::initializer_list<TKUINT64> nums);
Bytes cat(std::initializer_list<Bytes> parts);

class ReplayLogTest : public storage_test::StorageTest {
protected:
  void SetUp() override;
  // A new database (files kept) at a new path, closed; the log and header
  // helpers below work on it from now on.
  void newDatabase();

  // The first transaction id the log may use (above the checkpoint's).
  TKUINT64 firstId() const { return m_hdr.ui64CurrTransID + 1; }
  // Writes file 1 with the packets and points the header at it: the
  // checkpoint at offset 512, the last commit at the end of the packets.
  void writeLog(const std::vector<Packet> &packets);
  // Opens (replaying) and closes; the open's status.
  RCODE openAndClose();
  // begin(id), the packets, commit(id).
  std::vector<Packet> inTrans(TKUINT64 ui64Id, const std::vector<Packet> &packets);

  IF_DbSystem *sys() { return m_fx.dbSystem(); }
  std::string m_path;
  std::string m_logDir;
  AMBX_DB_HDR m_hdr{};
  TKBYTE m_serials[3][AMB_SERIAL_NUM_SIZE];
  TKUINT m_uiDbCount = 0;
};

} // namespace replay_test

#endif
