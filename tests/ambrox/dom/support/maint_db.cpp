/*
 * Builds a database for the maintenance document tests and reads back its block chains, its
 * maintenance documents and its log packets. setUp creates the file and then goes through reopen,
 * so a test works on a handle opened with its own flags. makeIndex needs an update transaction on
 * that handle, and the block lists and document views it and the readers give are plain copies
 * that hold no cache or node references.
 */
#include "support/maint_db.h"

#include "support/rfl_env.h"

#include "ambrox/dom/nodeaccess.h"
#include "ambrox/storage/btree.h"

#include <cstdio>

namespace maintdocs_test {

RCODE MaintDocsDb::setUp(TKUINT uiOpenFlags) {
  if (!m_dir.ok()) {
    return TK_ERR_FAILURE;
  }
  IF_DbSystem *pSys = nullptr;
  RCODE rc = AmbAllocDbSystem(&pSys);
  if (rc != TK_OK) {
    return rc;
  }
  m_pSys = static_cast<F_DbSystem *>(pSys);
  m_path = m_dir / "maintdocs.db";
  AMBX_CREATE_OPTS createOpts{};
  createOpts.uiBlockSize = 4096;
  createOpts.bKeepRflFiles = true;
  IF_Db *pDb = nullptr;
  if ((rc = m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &createOpts,
                             &pDb)) != TK_OK) {
    return rc;
  }
  m_pDb = static_cast<F_Db *>(pDb);
  // The handle from dbCreate serves only to make the file; reopen closes it and opens another with
  // the caller's flags.
  return reopen(uiOpenFlags);
}

RCODE MaintDocsDb::reopen(TKUINT uiOpenFlags) {
  close();
  IF_Db *pDb = nullptr;
  const RCODE rc = m_pSys->openDb(m_path.c_str(), nullptr, nullptr, nullptr, uiOpenFlags, &pDb);
  m_pDb = static_cast<F_Db *>(pDb);
  return rc;
}

void MaintDocsDb::close() {
  if (m_pDb) {
    // The open transaction is aborted before the checkpoint and the release. Clearing m_pDb
    // afterwards lets close run again, as it does from the destructor.
    if (m_pDb->getTransType() != AMBX_NO_TRANS) {
      (void)m_pDb->transAbort();
    }
    (void)m_pDb->doCheckpoint(255);
    m_pDb->Release();
    m_pDb = nullptr;
  }
}

RCODE makeIndex(F_Db *pDb, TKUINT uiNum, TKUINT uiKeys, bool bCounts, bool bData, LFILE *pLFile) {
  *pLFile = LFILE{};
  RCODE rc =
      pDb->m_pDatabase->lFileCreate(pDb, pLFile, nullptr, uiNum, AMB_LF_INDEX, bCounts, bData, 0);
  if (rc != TK_OK) {
    return rc;
  }
  F_Btree bt;
  if ((rc = bt.btOpen(pDb, pLFile, bCounts, bData)) != TK_OK) {
    return rc;
  }
  std::string key(120, 'k');
  const std::string value(40, 'v');
  for (TKUINT ui = 0; ui < uiKeys && rc == TK_OK; ui++) {
    // For index 5 and key 42 this writes "000005.000042", 13 characters, and a NUL at position 13,
    // which the next line turns back into 'k'. The zero padding makes the keys rise in byte order
    // as long as both numbers fit six digits.
    snprintf(&key[0], 16, "%06u.%06u", static_cast<unsigned>(uiNum), static_cast<unsigned>(ui));
    key[13] = 'k';
    rc = bt.btInsertEntry(reinterpret_cast<const TKBYTE *>(key.data()), 120,
                          bData ? reinterpret_cast<const TKBYTE *>(value.data()) : nullptr,
                          bData ? 40 : 0, true, true);
  }
  // The loop also stops on a failed insert, so the tree is closed on both outcomes and rc keeps
  // the insert's error.
  bt.btClose();
  return rc;
}

std::vector<TKUINT32> chainBlocks(F_Db *pDb, TKUINT32 ui32First) {
  std::vector<TKUINT32> out;
  // Address 0 ends the chain. The limit of 100000 entries stops the walk if the links form a
  // circle.
  for (TKUINT32 ui32Addr = ui32First; ui32Addr && out.size() < 100000;) {
    F_CachedBlock *pSCache = nullptr;
    if (pDb->m_pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache) != TK_OK) {
      break;
    }
    out.push_back(ui32Addr);
    // The next address is read while the block is still held, before its release.
    ui32Addr = pSCache->blockHeader()->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
  }
  return out;
}

std::vector<DocView> maintDocuments(F_Db *pDb) {
  std::vector<DocView> out;
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = static_cast<IF_Db *>(pDb)->getFirstDocument(AMBX_MAINT_COLLECTION, &pDoc);
  // Each round searches for the document after the current id, with that id excluded: with
  // documents 3 and 7, a search from 3 gives 7. The loop ends at the first call that does not
  // return TK_OK.
  while (rc == TK_OK) {
    DocView doc{0, 0, static_cast<F_DOMNode *>(pDoc)->getModeFlags(), {}};
    (void)pDoc->getNodeId(pDb, &doc.ui64Id);
    (void)pDoc->getNameId(pDb, &doc.uiNameId);
    IF_DOMNode *pChild = nullptr;
    RCODE rcChild = pDoc->getFirstChild(pDb, &pChild);
    while (rcChild == TK_OK) {
      ChainView chain{0, static_cast<F_DOMNode *>(pChild)->getModeFlags(), 0};
      (void)pChild->getAttributeValueUINT64(pDb, AMBX_ADDRESS_ATTR, &chain.ui64Address);
      IF_DOMNode *pAttr = nullptr;
      // Without the attribute, the flags keep the 0 they were set to above.
      if (pChild->getAttribute(pDb, AMBX_ADDRESS_ATTR, &pAttr) == TK_OK) {
        chain.uiAttrModeFlags = static_cast<F_DOMNode *>(pAttr)->getModeFlags();
        pAttr->Release();
      }
      doc.chains.push_back(chain);
      IF_DOMNode *pNext = nullptr;
      // The sibling is fetched through the current child, so the child is released only
      // afterwards.
      rcChild = pChild->getNextSibling(pDb, &pNext);
      pChild->Release();
      pChild = pNext;
    }
    if (pChild) {
      pChild->Release();
    }
    out.push_back(doc);
    IF_DOMNode *pNext = nullptr;
    rc = static_cast<IF_Db *>(pDb)->getDocument(AMBX_MAINT_COLLECTION, NODE_SEARCH_EXCL, doc.ui64Id,
                                                &pNext);
    pDoc->Release();
    pDoc = pNext;
  }
  if (pDoc) {
    pDoc->Release();
  }
  return out;
}

std::vector<std::vector<TKBYTE>> chainFreePackets(F_Db *pDb) {
  char szPath[300];
  TKUINT uiSize = sizeof(szPath);
  bool bTruncated = false;
  (void)pDb->getRflFileName(pDb->m_pDatabase->m_lastCommittedDbHdr.ui32RflCurrFileNum, false,
                            szPath, &uiSize, &bTruncated);
  std::vector<std::vector<TKBYTE>> out;
  // Packets are kept in the order the parser returns them, and only their bodies are copied out.
  for (const auto &pkt : storage_test::parsePackets(storage_test::readFileBytes(szPath))) {
    if (pkt.uiType == 8) {
      out.push_back(pkt.body);
    }
  }
  return out;
}

} // namespace maintdocs_test
