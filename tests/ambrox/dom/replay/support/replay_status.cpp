/*
 * Opens a database to learn its current log file number, gathers the parsed packets of files 1 up
 * to that number in order, and can reduce that list to the set of packet types in it.
 */
#include "replay/support/replay_status.h"

namespace replay_support {

std::vector<storage_test::RflPacket> loggedPackets(IF_DbSystem *pSys, const std::string &path) {
  std::vector<storage_test::RflPacket> packets;
  IF_Db *pDb = nullptr;
  if (pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
    return packets;
  }
  const TKUINT uiLast = static_cast<F_Db *>(pDb)->m_pDatabase->m_pRfl->getCurrFileNum();
  for (TKUINT ui = 1; ui <= uiLast; ui++) {
    char szName[512];
    TKUINT uiSize = sizeof(szName);
    bool bTruncated = false;
    if (pDb->getRflFileName(ui, false, szName, &uiSize, &bTruncated) != TK_OK) {
      // A number whose file name can't be had is skipped, and the walk goes on.
      continue;
    }
    for (storage_test::RflPacket &p :
         storage_test::parsePackets(storage_test::readFileBytes(szName))) {
      packets.push_back(std::move(p));
    }
  }
  pDb->Release();
  return packets;
}

std::set<TKUINT> loggedTypes(IF_DbSystem *pSys, const std::string &path) {
  std::set<TKUINT> types;
  for (const storage_test::RflPacket &p : loggedPackets(pSys, path)) {
    types.insert(p.uiType);
  }
  return types;
}

} // namespace replay_support
