// Fuzzes search-key building: the input chooses an index shape and a path
// predicate, whose values reach the builder as they would from XPath text
// or a caller. The two keys must come back within their 1024-byte buffers
// or with a status; then ixKeyCompare orders them (exact-size copies, both
// ways) and an index cursor over a small index of that shape counts and
// walks the range. Every call must end with a status.
//
// Input layout:
//   byte 0: data type (bits 0-1: text, number, binary, text), presence
//           (0x04), metaphone (0x08), substring (0x10), descending (0x20),
//           a second key component (0x40), missing values high (0x80);
//   byte 1: the component's compare rules;
//   byte 2: language (bits 0-1: 0, 5, 34, 38), limit (bits 2-7; 0 = none);
//   byte 3: operator (NE, APPROX_EQ, 25, 26, 27, else the byte itself);
//   byte 4: the predicate's compare rules;
//   then the from and the until value, each: a byte with the kind (bits
//   0-2, QueryValueTypes), inclusive (0x08), absent (0x10), and for numbers
//   8 bytes, for text and binary a length byte and that many bytes.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/query/cursors.h"
#include "ambrox/query/datavector.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/storagesystem.h"
#include "support/dict_support.h"

namespace {

void fail(const char *pszWhat, RCODE rc) {
  fprintf(stderr, "search_keys fixture: %s failed with 0x%04X\n", pszWhat,
          static_cast<unsigned>(rc));
  abort();
}

class Input {
public:
  Input(const uint8_t *p, size_t n) : m_p(p), m_n(n) {}
  uint8_t byte() { return m_pos < m_n ? m_p[m_pos++] : 0; }
  // An exact-size heap copy of the next uiLen bytes (fewer at the end).
  std::unique_ptr<TKBYTE[]> bytes(size_t uiLen, size_t *puiGot) {
    *puiGot = uiLen < m_n - m_pos ? uiLen : m_n - m_pos;
    std::unique_ptr<TKBYTE[]> p(new TKBYTE[*puiGot ? *puiGot : 1]);
    if (*puiGot) {
      memcpy(p.get(), m_p + m_pos, *puiGot);
    }
    m_pos += *puiGot;
    return p;
  }

private:
  const uint8_t *m_p;
  size_t m_n;
  size_t m_pos = 0;
};

// One value of the predicate and the bytes it points at.
struct FuzzValue {
  QueryValue qv{};
  std::unique_ptr<TKBYTE[]> bytes;
  bool bIncl = false;
  bool bAbsent = true;

  void read(Input &in) {
    const uint8_t uc = in.byte();
    bAbsent = (uc & 0x10) != 0;
    bIncl = (uc & 0x08) != 0;
    qv.eValType = static_cast<QueryValueTypes>(uc & 0x07);
    qv.uiFlags = VAL_IS_CONSTANT;
    if (qv.eValType == UTF8_VAL || qv.eValType == BINARY_VAL) {
      size_t uiGot = 0;
      bytes = in.bytes(in.byte(), &uiGot);
      qv.val.pucBuf = uiGot ? bytes.get() : nullptr;
      qv.uiDataLen = static_cast<TKUINT>(uiGot);
    } else {
      TKUINT64 ui64 = 0;
      for (int i = 0; i < 8; i++) {
        ui64 = (ui64 << 8) | in.byte();
      }
      qv.val.ui64Val = ui64;
    }
  }
};

struct Fixture {
  IF_DbSystem *pSys = nullptr;
  F_Db *pDb = nullptr;
  std::string dir;

  Fixture() {
    // Every input runs an update transaction: memory-backed files keep it
    // quick where the machine has them.
    char szTemplate[] = "/dev/shm/searchkeys_fuzz_XXXXXX";
    char szFallback[] = "/tmp/searchkeys_fuzz_XXXXXX";
    const char *pszDir = mkdtemp(szTemplate);
    if (!pszDir && (pszDir = mkdtemp(szFallback)) == nullptr) {
      fail("mkdtemp", 0);
    }
    dir = pszDir;
    IF_Db *p = nullptr;
    RCODE rc;
    if ((rc = AmbAllocDbSystem(&pSys)) != TK_OK) {
      fail("AmbAllocDbSystem", rc);
    }
    if ((rc = pSys->dbCreate((dir + "/f.db").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                             &p)) != TK_OK) {
      fail("dbCreate", rc);
    }
    pDb = static_cast<F_Db *>(p);
  }
  ~Fixture() {
    if (pDb) {
      pDb->Release();
    }
    if (pSys) {
      (void)pSys->dbRemove((dir + "/f.db").c_str(), nullptr, nullptr, true);
      pSys->Release();
    }
    rmdir(dir.c_str());
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

constexpr TKUINT kIndexNum = 77;
const TKUINT kLanguages[4] = {0, 5, 34, 38};

// The index of the shape, with a tree of its own in the transaction.
IXD *makeIndex(F_Db *pDb, uint8_t ucShape, uint8_t ucRules, uint8_t ucLang) {
  static const TKUINT kTypes[4] = {TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE,
                                   TEXT_DATA_TYPE};
  TKUINT uiFlags = kTypes[ucShape & 3];
  uiFlags |= (ucShape & 0x04)   ? ICD_ON_PRESENCE
             : (ucShape & 0x08) ? ICD_ON_METAPHONE
                                : ICD_ON_VALUE;
  if (ucShape & 0x10) {
    uiFlags |= ICD_ON_SUBSTRING;
  }
  if (ucShape & 0x20) {
    uiFlags |= ICD_SORT_DESCENDING;
  }
  if (ucShape & 0x80) {
    uiFlags |= ICD_SORT_MISSING_HIGH;
  }
  std::vector<dict_test::IcdDef> defs = {{-1, 301, uiFlags, 1, 0}};
  if (ucShape & 0x40) {
    defs.push_back({-1, 302, ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0});
  }
  IXD *pIxd = dict_test::makeIndex(pDb->m_pDict, kIndexNum, AMBX_DATA_COLLECTION, defs);
  if (!pIxd) {
    fail("makeIndex", TK_ERR_MEM);
  }
  pIxd->language = kLanguages[ucLang & 3];
  pIxd->firstKeyIcd->compareRules = ucRules;
  pIxd->firstKeyIcd->limit = (ucLang >> 2) ? (ucLang >> 2) : 128;
  RCODE rc;
  if ((rc = pDb->m_pDict->setElementItem(301, ITEM_STATE_ACTIVE |
                                                  (uiFlags & ICD_DATA_TYPE_MASK))) != TK_OK ||
      (rc = pDb->m_pDict->setElementItem(302, ITEM_STATE_ACTIVE | NUMBER_DATA_TYPE)) != TK_OK ||
      (rc = pDb->m_pDatabase->lFileCreate(pDb, &pIxd->lfile, nullptr, kIndexNum, AMB_LF_INDEX,
                                          false, false, 0)) != TK_OK ||
      (rc = pDb->m_pDict->setIndexItem(pIxd)) != TK_OK) {
    fail("the index", rc);
  }
  return pIxd;
}

// A few stored keys of the shape (those the writer can make).
void fillIndex(F_Db *pDb, IXD *pIxd) {
  IF_ResultSetCompare *pCompare = nullptr;
  F_Btree *pTree = nullptr;
  if (ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(pDb, pIxd, &pCompare) != TK_OK ||
      gv_AmbxSysData.pBtPool->btpReserveBtree(&pTree) != TK_OK ||
      pTree->btOpen(pDb, &pIxd->lfile, false, false, pCompare) != TK_OK) {
    fail("opening the index", 0);
  }
  static const char *const kTexts[] = {"abc", "ABD", "abcdefghij", "b a", "-x_"};
  for (TKUINT64 ui = 1; ui <= 6; ui++) {
    F_DataVector v;
    const TKUINT uiType = pIxd->firstKeyIcd->icdFlags & ICD_DATA_TYPE_MASK;
    if (pIxd->firstKeyIcd->icdFlags & ICD_ON_PRESENCE) {
      (void)v.setUINT(0, 301);
    } else if (uiType == TEXT_DATA_TYPE) {
      (void)v.setUTF8(0, reinterpret_cast<const TKBYTE *>(kTexts[ui % 5]));
    } else if (uiType == NUMBER_DATA_TYPE) {
      (void)(ui % 2 ? v.setUINT64(0, ui * 1000) : v.setINT64(0, -static_cast<TKINT64>(ui)));
    } else {
      const TKBYTE uc[4] = {static_cast<TKBYTE>(ui), 2, 3, 4};
      (void)v.setBinary(0, uc, static_cast<TKUINT>(ui % 5));
    }
    (void)v.setID(0, ui);
    if (pIxd->keyIcdCount > 1) {
      (void)v.setUINT(1, ui % 3);
      (void)v.setID(1, ui + 100);
    }
    v.setDocumentID(ui);
    TKBYTE key[MAX_KEY_BUF_SIZE];
    TKUINT uiLen = 0;
    if (v.outputKey(pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, key, sizeof(key), &uiLen, 0) ==
        TK_OK) {
      (void)pTree->btInsertEntry(key, uiLen, nullptr, 0, true, true);
    }
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pTree);
  pCompare->Release();
}

void checkOrder(F_Db *pDb, IXD *pIxd, const TKBYTE *pucFrom, TKUINT uiFromLen,
                const TKBYTE *pucUntil, TKUINT uiUntilLen) {
  std::unique_ptr<TKBYTE[]> from(new TKBYTE[uiFromLen]);
  std::unique_ptr<TKBYTE[]> until(new TKBYTE[uiUntilLen]);
  memcpy(from.get(), pucFrom, uiFromLen);
  memcpy(until.get(), pucUntil, uiUntilLen);
  for (int i = 0; i < 4; i++) {
    TKINT iCmp = 7;
    const bool bSwap = (i & 1) != 0;
    const RCODE rc =
        ixKeyCompare(pDb, pIxd, nullptr, nullptr, nullptr, i >= 2, i >= 2,
                     bSwap ? until.get() : from.get(), bSwap ? uiUntilLen : uiFromLen,
                     bSwap ? from.get() : until.get(), bSwap ? uiFromLen : uiUntilLen, &iCmp);
    if (rc == TK_OK && iCmp != -1 && iCmp != 0 && iCmp != 1) {
      abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t uiSize) {
  Fixture &f = fixture();
  F_Db *pDb = f.pDb;
  Input in(pData, uiSize);
  const uint8_t ucShape = in.byte();
  const uint8_t ucRules = in.byte();
  const uint8_t ucLang = in.byte();
  const uint8_t ucOp = in.byte();
  const uint8_t ucPredRules = in.byte();
  FuzzValue from;
  FuzzValue until;
  from.read(in);
  until.read(in);

  RCODE rc;
  if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0)) != TK_OK ||
      (rc = pDb->dictClone()) != TK_OK) {
    fail("transBegin", rc);
  }
  IXD *pIxd = makeIndex(pDb, ucShape, ucRules, ucLang);
  fillIndex(pDb, pIxd);

  static const eQueryOperators kOps[5] = {AMBX_NE_OP, AMBX_APPROX_EQ_OP, AMBX_EXISTS_OP,
                                          AMBX_RANGE_OP, AMBX_MATCH_OP};
  PathPred pred{};
  pred.eOperator = ucOp < 250 ? kOps[ucOp % 5] : static_cast<eQueryOperators>(ucOp - 250);
  pred.uiCompareRules = ucPredRules;
  pred.pFromValue = from.bAbsent ? nullptr : &from.qv;
  pred.bInclFrom = from.bIncl;
  pred.pUntilValue = until.bAbsent ? nullptr : &until.qv;
  pred.bInclUntil = until.bIncl;

  {
    F_DataVector fromVector;
    F_DataVector untilVector;
    std::unique_ptr<TKBYTE[]> fromKey(new TKBYTE[MAX_KEY_BUF_SIZE]);
    std::unique_ptr<TKBYTE[]> untilKey(new TKBYTE[MAX_KEY_BUF_SIZE]);
    TKUINT uiFromLen = 0;
    TKUINT uiUntilLen = 0;
    bool bDoNodeMatch = false;
    bool bCanCompare = false;
    rc = ambBuildFromAndUntilKeys(pIxd, &pred, &fromVector, fromKey.get(), &uiFromLen, &untilVector,
                                  untilKey.get(), &uiUntilLen, &bDoNodeMatch, &bCanCompare);
    if (rc == TK_OK) {
      if (uiFromLen < 2 || uiFromLen > MAX_KEY_BUF_SIZE || uiUntilLen < 2 ||
          uiUntilLen > MAX_KEY_BUF_SIZE || bDoNodeMatch == bCanCompare) {
        abort();
      }
      checkOrder(pDb, pIxd, fromKey.get(), uiFromLen, untilKey.get(), uiUntilLen);
    }

    FSIndexCursor c;
    TKUINT uiKeys = 0;
    TKUINT uiBlocks = 0;
    bool bEst = false;
    if (c.setupKeys(pDb, pIxd, &pred, &bDoNodeMatch, &bCanCompare, &uiKeys, &uiBlocks, &bEst) ==
        TK_OK) {
      F_DataVector v;
      for (int i = 0; i < 8 && c.nextKey(pDb, &v, (i & 1) != 0) == TK_OK; i++) {
      }
      for (int i = 0; i < 8 && c.prevKey(pDb, &v, (i & 1) != 0) == TK_OK; i++) {
      }
    }
  }
  (void)pDb->transAbort();
  return 0;
}
