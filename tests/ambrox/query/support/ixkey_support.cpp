/*
 * Builds index definitions directly in a handle's dictionary, without a definition document, and
 * puts entries into their trees and reads them back. IndexDb::setUp comes first, since it opens
 * the handle the other steps use; addIndex then registers the component names, creates the logical
 * file and records the index. insertVector turns a vector into key and data and passes them to
 * insertEntry, while treeKeys and treeEntries walk the tree from its first entry. The remaining
 * helpers format bytes and read the case count and seed from the command line.
 */
#include "support/ixkey_support.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"
#include "support/dict_support.h"

namespace ixkey_test {

// Takes ints so that tests can list values without casts; each keeps its low 8 bits, so 0x141
// becomes 0x41.
Bytes bytes(std::initializer_list<int> values) {
  Bytes v;
  for (int i : values) {
    v.push_back(static_cast<TKBYTE>(i));
  }
  return v;
}

// Bytes 0x0A and 0xFF give "0A FF", and a length of 0 gives an empty string. The four-character
// buffer just holds a space, two digits and the terminator.
std::string hex(const TKBYTE *puc, TKUINT uiLen) {
  std::string s;
  char sz[4];
  for (TKUINT ui = 0; ui < uiLen; ui++) {
    snprintf(sz, sizeof(sz), ui ? " %02X" : "%02X", puc[ui]);
    s += sz;
  }
  return s;
}

IXD *buildIndex(F_Dict *pDict, TKUINT uiIndexNum, TKUINT uiLanguage,
                const std::vector<CompDef> &defs) {
  std::vector<dict_test::IcdDef> icds;
  for (const CompDef &def : defs) {
    icds.push_back({def.iParent, def.uiDictNum, def.uiFlags, def.uiKey, def.uiData});
  }
  IXD *pIxd = dict_test::makeIndex(pDict, uiIndexNum, AMBX_DATA_COLLECTION, icds);
  if (!pIxd) {
    return nullptr;
  }
  pIxd->language = uiLanguage;
  for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = F_Dict::nextIcdInTree(pIcd)) {
    // The position leads back to the description a component came from, since the walk follows the
    // tree and not the list.
    const CompDef &def = defs[pIcd->position];
    pIcd->compareRules = def.uiRules;
    // A limit of 0 in the description means none was given. A key component then gets 48 with
    // ICD_ON_SUBSTRING and 128 without it; a component with neither limit nor key number keeps
    // what makeIndex set.
    if (def.uiLimit) {
      pIcd->limit = def.uiLimit;
    } else if (def.uiKey) {
      pIcd->limit = (def.uiFlags & ICD_ON_SUBSTRING) ? 48 : 128;
    }
  }
  return pIxd;
}

// With pRc the caller judges the status; without it a failure fails the running test. The key
// comes back empty on failure.
Bytes outKey(F_DataVector &vector, IXD *pIxd, TKUINT uiIdFlags, TKUINT uiCallerFlag, RCODE *pRc) {
  Bytes key(MAX_KEY_BUF_SIZE);
  TKUINT uiLen = 0;
  RCODE rc = vector.outputKey(pIxd, uiIdFlags, key.data(), MAX_KEY_BUF_SIZE, &uiLen, uiCallerFlag);
  if (pRc) {
    *pRc = rc;
  } else {
    EXPECT_EQ(TK_OK, rc);
  }
  key.resize(rc == TK_OK ? uiLen : 0);
  return key;
}

namespace {

// The first matching argument wins. Base 0 lets the number be decimal or hexadecimal:
// --ixkey-cases=0x20 gives 32.
unsigned flagValue(const char *pszName, unsigned uiDefault) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<unsigned>(strtoul(arg.c_str() + prefix.size(), nullptr, 0));
    }
  }
  return uiDefault;
}

} // namespace

unsigned caseCount(unsigned uiDefault) {
  const unsigned ui = flagValue("ixkey-cases", uiDefault);
  // A count of 0, which text that is not a number also yields, falls back to the default so that a
  // test does not pass by running no cases.
  return ui ? ui : uiDefault;
}

unsigned caseSeed(const char *pszTest) {
  const unsigned uiSeed = flagValue("ixkey-seed", 20240611);
  // Printed so that a failing run can be repeated with the same seed.
  printf("[ %s ] seed %u (--ixkey-seed=S to change)\n", pszTest, uiSeed);
  return uiSeed;
}

// ---------------------------------------------------------------------------
// IndexDb
// ---------------------------------------------------------------------------

IndexDb::~IndexDb() {
  // Runs before the members are destroyed, so the handles are released while the fixture they were
  // opened through still exists.
  for (F_Db *pDb : m_handles) {
    pDb->Release();
  }
}

RCODE IndexDb::setUp(bool bBegin) {
  RCODE rc = m_fx.setUp();
  if (rc != TK_OK) {
    return rc;
  }
  if ((m_pDb = openHandle()) == nullptr) {
    return TK_ERR_FAILURE;
  }
  // Without bBegin the handle has neither a transaction nor a cloned dictionary, which suits tests
  // that start their own.
  if (!bBegin) {
    return TK_OK;
  }
  if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0)) != TK_OK) {
    return rc;
  }
  return m_pDb->dictClone();
}

F_Db *IndexDb::openHandle() {
  IF_Db *pDb = nullptr;
  if (m_fx.dbSystem()->dbOpen(m_fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pDb) !=
      TK_OK) {
    return nullptr;
  }
  // The list owns the handle and the destructor releases it, so callers must not release it
  // themselves.
  m_handles.push_back(static_cast<F_Db *>(pDb));
  return static_cast<F_Db *>(pDb);
}

RCODE IndexDb::addIndex(TKUINT uiIndexNum, TKUINT uiLanguage, const std::vector<CompDef> &defs,
                        IXD **ppIxd, TKUINT uiIxdFlags) {
  F_Dict *pDict = m_pDb->m_pDict;
  RCODE rc;
  *ppIxd = nullptr;
  for (const CompDef &def : defs) {
    // The root tag and reserved numbers are skipped: only ordinary names get a dictionary item
    // here, carrying the data type taken from the component's flags.
    if (def.uiDictNum == ELM_ROOT_TAG || def.uiDictNum >= AMB_RESERVED_TAG_FIRST) {
      continue;
    }
    const TKUINT uiItem = ITEM_STATE_ACTIVE | (def.uiFlags & ICD_DATA_TYPE_MASK);
    rc = (def.uiFlags & ICD_ATTRIBUTE) ? pDict->setAttributeItem(def.uiDictNum, uiItem)
                                       : pDict->setElementItem(def.uiDictNum, uiItem);
    if (rc != TK_OK) {
      return rc;
    }
  }
  IXD *pIxd = buildIndex(pDict, uiIndexNum, uiLanguage, defs);
  if (!pIxd) {
    return TK_ERR_MEM;
  }
  pIxd->ixdFlags |= uiIxdFlags;
  // The file is created with the same two properties, absolute positions and data components, that
  // OpenTree later reads from the IXD, so the flags must be set on it as well. The index is
  // recorded only once its file exists, and *ppIxd stays null until both steps succeed.
  if ((rc = m_pDb->m_pDatabase->lFileCreate(m_pDb, &pIxd->lfile, nullptr, uiIndexNum, AMB_LF_INDEX,
                                            (uiIxdFlags & IXD_OPT_ABSPOS) != 0,
                                            pIxd->dataIcdCount != 0, 0)) != TK_OK ||
      (rc = pDict->setIndexItem(pIxd)) != TK_OK) {
    return rc;
  }
  *ppIxd = pIxd;
  return TK_OK;
}

namespace {

// A tree of the index opened for the handle with the engine's comparer.
class OpenTree {
public:
  RCODE open(F_Db *pDb, IXD *pIxd) {
    IF_ResultSetCompare *pCompare = nullptr;
    RCODE rc = ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(pDb, pIxd, &pCompare);
    if (rc == TK_OK && (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&m_pBtree)) == TK_OK) {
      rc = m_pBtree->btOpen(pDb, &pIxd->lfile, (pIxd->ixdFlags & IXD_OPT_ABSPOS) != 0,
                            pIxd->dataIcdCount != 0, pCompare);
    }
    // The local reference is dropped whether or not the tree was opened.
    if (pCompare) {
      pCompare->Release();
    }
    return rc;
  }
  // Handing the tree back here covers each way out of the callers, including the return from
  // inside the loop in treeEntries.
  ~OpenTree() { gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pBtree); }
  F_Btree *m_pBtree = nullptr;
};

} // namespace

RCODE IndexDb::insertEntry(IXD *pIxd, const Bytes &key, const Bytes &data) {
  OpenTree tree;
  RCODE rc = tree.open(m_pDb, pIxd);
  if (rc != TK_OK) {
    return rc;
  }
  // Empty data is passed as a null pointer with length 0.
  return tree.m_pBtree->btInsertEntry(key.data(), static_cast<TKUINT>(key.size()),
                                      data.empty() ? nullptr : data.data(),
                                      static_cast<TKUINT>(data.size()), true, true);
}

RCODE IndexDb::insertVector(IXD *pIxd, F_DataVector &vector) {
  RCODE rc;
  // Passing &rc hands a key failure to the caller instead of failing the test inside outKey.
  Bytes key = outKey(vector, pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, 0, &rc);
  if (rc != TK_OK) {
    return rc;
  }
  Bytes data(65536);
  TKUINT uiDataLen = 0;
  if ((rc = vector.outputData(pIxd, data.data(), static_cast<TKUINT>(data.size()), &uiDataLen)) !=
      TK_OK) {
    return rc;
  }
  // Cut down to the bytes outputData produced, because insertEntry takes the vector's size as the
  // data length.
  data.resize(uiDataLen);
  return insertEntry(pIxd, key, data);
}

RCODE IndexDb::treeKeys(IXD *pIxd, std::vector<Bytes> *pKeys) {
  pKeys->clear();
  OpenTree tree;
  RCODE rc = tree.open(m_pDb, pIxd);
  if (rc != TK_OK) {
    return rc;
  }
  Bytes key(MAX_KEY_BUF_SIZE);
  TKUINT uiLen = 0;
  rc = tree.m_pBtree->btFirstEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen);
  while (rc == TK_OK) {
    pKeys->emplace_back(key.begin(), key.begin() + static_cast<long>(uiLen));
    rc = tree.m_pBtree->btNextEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen);
  }
  // EOF ends a complete walk and is reported as success; after another error the keys gathered so
  // far remain in the list.
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

RCODE IndexDb::treeEntries(IXD *pIxd, std::vector<std::pair<Bytes, Bytes>> *pEntries) {
  pEntries->clear();
  OpenTree tree;
  RCODE rc = tree.open(m_pDb, pIxd);
  if (rc != TK_OK) {
    return rc;
  }
  Bytes key(MAX_KEY_BUF_SIZE);
  TKUINT uiLen = 0;
  TKUINT uiDataLen = 0;
  rc = tree.m_pBtree->btFirstEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen, &uiDataLen);
  while (rc == TK_OK) {
    Bytes data(uiDataLen);
    TKUINT uiGot = 0;
    // Entries without data are not read again and are stored with an empty data part.
    if (uiDataLen && (rc = tree.m_pBtree->btGetEntry(key.data(), MAX_KEY_BUF_SIZE, uiLen,
                                                     data.data(), uiDataLen, &uiGot)) != TK_OK) {
      return rc;
    }
    data.resize(uiGot);
    pEntries->emplace_back(Bytes(key.begin(), key.begin() + static_cast<long>(uiLen)), data);
    rc = tree.m_pBtree->btNextEntry(key.data(), MAX_KEY_BUF_SIZE, &uiLen, &uiDataLen);
  }
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

} // namespace ixkey_test
