// A database for the maintenance documents' tests, on the real layers: made
// by dbCreate with every log file kept, then opened with the flags a test
// asks for (AMBX_ONLY_CP_THREAD: no maintenance thread works beside the
// test). Helpers make and fill an index's logical file, follow block
// chains, read the "Delete" documents back and read the log's packets.
#ifndef TESTS_AMBROX_DOM_SUPPORT_MAINT_DB_H
#define TESTS_AMBROX_DOM_SUPPORT_MAINT_DB_H

#include "support/chainfree_body.h"
#include "support/dom_env.h"

#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

#include <string>
#include <vector>

namespace maintdocs_test {

class MaintDocsDb {
public:
  MaintDocsDb() = default;
  ~MaintDocsDb() { close(); }
  MaintDocsDb(const MaintDocsDb &) = delete;
  MaintDocsDb &operator=(const MaintDocsDb &) = delete;

  RCODE setUp(TKUINT uiOpenFlags);
  // Closes (after a checkpoint) and opens again with the flags.
  RCODE reopen(TKUINT uiOpenFlags);
  void close();
  F_Db *db() { return m_pDb; }
  F_Database *database() { return m_pDb->m_pDatabase; }
  RCODE begin() { return m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr); }
  RCODE beginRead() { return m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr); }
  RCODE commit() { return m_pDb->transCommit(nullptr); }
  RCODE abort() { return m_pDb->transAbort(); }

private:
  dom_test::ScratchDir m_dir;
  std::string m_path;
  F_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
};

// In the handle's update transaction: an index logical file of the number
// whose tree gets uiKeys keys of 120 bytes (several leaf blocks and upper
// levels as the count grows).
RCODE makeIndex(F_Db *pDb, TKUINT uiNum, TKUINT uiKeys, bool bCounts, bool bData, LFILE *pLFile);

// Every block of the chain from its first block, in chain order.
std::vector<TKUINT32> chainBlocks(F_Db *pDb, TKUINT32 ui32First);

// One "BlockChain" element of a "Delete" document, and the document.
struct ChainView {
  TKUINT64 ui64Address;
  TKUINT uiModeFlags;
  TKUINT uiAttrModeFlags;
};
struct DocView {
  TKUINT64 ui64Id;
  TKUINT uiNameId;
  TKUINT uiModeFlags;
  std::vector<ChainView> chains;
};
// The documents of collection 0xFFFD the handle's transaction sees.
std::vector<DocView> maintDocuments(F_Db *pDb);

// The bodies of the block-chain-free packets of the current log file.
std::vector<std::vector<TKBYTE>> chainFreePackets(F_Db *pDb);
// A block-chain-free packet's body as the log writes it.
using chainfree_body::chainFreeBody;

} // namespace maintdocs_test

#endif
