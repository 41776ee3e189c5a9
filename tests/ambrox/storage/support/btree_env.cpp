// The common set-up of the B-tree tests.
#include "support/btree_env.h"

#include <stdio.h>

namespace storage_test {

// The same seed gives the same data. Padding to five digits keeps byte order equal to number
// order, as build() needs, up to 100000 keys.
KeyValues btSampleKeys(TKUINT uiCount, TKUINT uiMaxValue, TKUINT uiSeed) {
  KeyValues kv;
  TKUINT uiState = uiSeed * 2654435761u + 1;
  for (TKUINT i = 0; i < uiCount; i++) {
    char szKey[16];
    snprintf(szKey, sizeof(szKey), "k%05u", static_cast<unsigned>(i));
    uiState = uiState * 1103515245u + 12345u;
    // The shift drops the generator's low bits, which repeat in short cycles; the length falls in
    // 0..uiMaxValue.
    TKUINT uiLen = uiMaxValue ? (uiState >> 8) % (uiMaxValue + 1) : 0;
    std::string value(uiLen, '\0');
    for (TKUINT j = 0; j < uiLen; j++) {
      value[j] = static_cast<char>('a' + (i + j) % 26);
    }
    kv.emplace_back(szKey, value);
  }
  return kv;
}

BtTreeEnv::~BtTreeEnv() {
  if (m_pBtree) {
    m_pBtree->Release();
  }
}

// With bWrite false this stops before the transaction and the open, so the caller must call
// write() and then open().
RCODE BtTreeEnv::setUp(const BtShape &shape, const KeyValues &kv, bool bWrite) {
  m_shape = shape;
  StorageOptions opts;
  opts.uiBlockSize = shape.uiBlockSize;
  RCODE rc = m_fx.setUp(opts);
  if (rc != TK_OK) {
    return rc;
  }
  m_pBuilder.reset(new BtBuilder(shape));
  m_pBuilder->build(kv);
  for (const auto &p : kv) {
    // A tree without data keeps no values, so the reference holds empty ones.
    m_ref[p.first] = shape.bData ? p.second : std::string();
  }
  if ((m_pDb = m_fx.newDb()) == nullptr) {
    return TK_ERR_MEM;
  }
  if (bWrite && (rc = write()) != TK_OK) {
    return rc;
  }
  return bWrite ? open() : TK_OK;
}

RCODE BtTreeEnv::write() {
  RCODE rc = m_pBuilder->writeAll(m_fx);
  if (rc == TK_OK) {
    // The transaction id is one above the id stamped in the images.
    m_fx.setTrans(m_pDb, AMBX_READ_TRANS, m_shape.ui64TransId + 1, m_pBuilder->endAddr());
  }
  return rc;
}

// Repeated calls reuse the one tree object.
RCODE BtTreeEnv::open(IF_ResultSetCompare *pCompare) {
  if (!m_pBtree && (m_pBtree = f_new F_Btree) == nullptr) {
    return TK_ERR_MEM;
  }
  m_lf = m_pBuilder->lfile();
  return m_pBtree->btOpen(m_pDb, &m_lf, m_shape.bCounts, m_shape.bData, pCompare);
}

// The tree must already stand on the key; TK_ERR_EOF marks the end of the value and counts as
// success.
RCODE BtTreeEnv::readValue(const std::string &key, std::string *pValue, TKUINT uiChunk) {
  pValue->clear();
  std::vector<TKBYTE> buf(uiChunk);
  for (;;) {
    TKUINT uiLen = 0;
    RCODE rc = m_pBtree->btGetEntry(reinterpret_cast<const TKBYTE *>(key.data()),
                                    static_cast<TKUINT>(key.size()),
                                    static_cast<TKUINT>(key.size()), buf.data(), uiChunk, &uiLen);
    if (rc == TK_ERR_EOF) {
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    pValue->append(reinterpret_cast<const char *>(buf.data()), uiLen);
  }
}

} // namespace storage_test
