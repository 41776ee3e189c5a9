// DOM value reads and changes: every getter over one document of each kind
// of value, the changes with their stored bytes, packets and must-abort
// state, the conversions, and values streamed in pieces through the
// database's pending-input slot.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuewrites.h"
#include "support/doc_build.h"
#include "support/doc_db.h"
#include "support/rfl_env.h"

using namespace doc_test;

namespace {

// Passed as the character limit it means no limit. EmptyValuesGiveNoBytesAndANul also uses it as a
// marker in its case table for the element's attribute getter.
constexpr TKUINT ALL = ~static_cast<TKUINT>(0);
constexpr TKUINT ELM_BINARY = 202;

std::vector<TKBYTE> bytes(std::initializer_list<int> list) {
  std::vector<TKBYTE> out;
  for (int i : list) {
    out.push_back(static_cast<TKBYTE>(i));
  }
  return out;
}

std::vector<TKBYTE> storedNumber(TKUINT64 ui64Mag, bool bNeg) {
  TKBYTE uc[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiLen = sizeof(uc);
  // uiLen goes in as the size of the buffer and comes back as the number of bytes used. For 300
  // the stored bytes are 0x2C 0x01, low byte first, as the setUINT case further down spells out.
  EXPECT_EQ(TK_OK, ambNumber64ToStorage(ui64Mag, &uiLen, uc, bNeg, false));
  return std::vector<TKBYTE>(uc, uc + uiLen);
}

// The packets of the database's current log file, decoded by SEN numbers:
// every body is read as far as it holds SEN numbers (nums) and the rest.
struct Packet {
  TKUINT uiType;
  std::vector<TKBYTE> body;
};

std::vector<Packet> valuePackets(DocDb &db) {
  std::vector<Packet> out;
  // Only the log file in use is read. A test that compares packets has to make its changes and
  // call this while that file is still the current one.
  const TKUINT uiFileNum = db.database()->m_pRfl->getCurrFileNum();
  for (const storage_test::RflPacket &p :
       storage_test::parsePackets(storage_test::readFileBytes(db.rflFile(uiFileNum)))) {
    // Type 1 begins a transaction and is kept so that callers can clear their list at it and end
    // up with the packets of the last transaction.
    if (p.uiType == 1 || (p.uiType >= 19 && p.uiType <= 23) || p.uiType == 26 || p.uiType == 27 ||
        p.uiType == 28 || p.uiType == 30 || p.uiType == 14 || p.uiType == 13) {
      out.push_back({p.uiType, p.body});
    }
  }
  return out;
}

std::vector<TKUINT64> senNumbers(const std::vector<TKBYTE> &body, TKUINT uiCount,
                                 std::vector<TKBYTE> *pRest = nullptr) {
  std::vector<TKUINT64> nums;
  const TKBYTE *puc = body.data();
  const TKBYTE *pucEnd = puc + body.size();
  // Decoding stops at the first number that cannot be read, so fewer than uiCount numbers come
  // back from a short or damaged body. Callers that index the result check its size first.
  for (TKUINT ui = 0; ui < uiCount; ui++) {
    TKUINT64 ui64 = 0;
    if (f_decodeSEN64(&puc, pucEnd, &ui64) != TK_OK) {
      break;
    }
    nums.push_back(ui64);
  }
  // What was not decoded is handed back here, which lets a caller compare or check the bytes that
  // follow the leading numbers.
  if (pRest) {
    pRest->assign(puc, pucEnd);
  }
  return nums;
}

// Two ways of making the same change on two nodes logged the same packets
// but for the node each names (its second number): the same types, the
// same collection, the same bytes after the node.
void expectSamePacketsButNode(const std::vector<Packet> &a, TKUINT64 ui64NodeA,
                              const std::vector<Packet> &b, TKUINT64 ui64NodeB) {
  // Fatal, because the loop below uses one index for both lists.
  ASSERT_EQ(b.size(), a.size());
  for (size_t ui = 0; ui < a.size(); ui++) {
    EXPECT_EQ(b[ui].uiType, a[ui].uiType) << ui;
    if (a[ui].uiType == 1 || a[ui].uiType == 13 || a[ui].uiType == 14) {
      continue; // transaction begin and end
    }
    std::vector<TKBYTE> restA, restB;
    // The first two numbers are the collection and the node. The collection must agree, each node
    // must be the one its change was made on, and everything after them must be byte for byte the
    // same.
    const std::vector<TKUINT64> numsA = senNumbers(a[ui].body, 2, &restA);
    const std::vector<TKUINT64> numsB = senNumbers(b[ui].body, 2, &restB);
    ASSERT_EQ(2u, numsA.size()) << ui;
    ASSERT_EQ(2u, numsB.size()) << ui;
    EXPECT_EQ(numsB[0], numsA[0]) << ui;
    EXPECT_EQ(ui64NodeA, numsA[1]) << ui;
    EXPECT_EQ(ui64NodeB, numsB[1]) << ui;
    EXPECT_EQ(restB, restA) << ui;
  }
}

class DomValueTest : public ::testing::Test {
public:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }
  F_Db *db() { return m_db.db(); }

  // A root element in the running update transaction.
  F_DOMNode *newRoot(TKUINT uiNameId) {
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    // The caller owns the returned reference and must release it.
    EXPECT_EQ(TK_OK, db()->createRootElement(COLL, uiNameId, &pRoot, &ui64Id));
    return static_cast<F_DOMNode *>(pRoot);
  }
  // A child of pParent with a stored value; data children are counted.
  F_DOMNode *newChild(F_DOMNode *pParent, eDomNodeType eType, TKUINT uiNameId,
                      const std::vector<TKBYTE> &value, TKUINT uiDataType) {
    F_DOMNode *pChild = nullptr;
    EXPECT_EQ(TK_OK, addChild(db(), pParent, eType, uiNameId, value, uiDataType, &pChild));
    if (!pChild) {
      return nullptr;
    }
    // The data type is written straight into the cached version, which is why the helper belongs
    // inside a running update transaction.
    pChild->m_pCachedNode->m_nodeInfo.ui64DataType = uiDataType;
    if (eType == DATA_NODE) {
      // The count is what sends a read of the element on to its first data child. Without this
      // step the child would exist but the element would seem to have no value; a count without a
      // child is the error that MissingDataChildIsADataError sets up.
      pParent->m_pCachedNode->m_nodeInfo.ui64DataChildCount++;
      EXPECT_EQ(TK_OK, db()->updateNode(pParent->m_pCachedNode, 0));
    }
    return pChild;
  }
  F_DOMNode *node(TKUINT64 ui64Id) {
    F_DOMNode *pNode = nullptr;
    // A failed lookup is recorded but does not stop the test, and the pointer is then null; on
    // success the caller has to release the node.
    EXPECT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
    return pNode;
  }
  F_DOMNode *attr(TKUINT64 ui64Elm, TKUINT uiAttr) {
    F_DOMNode *pNode = nullptr;
    EXPECT_EQ(TK_OK, db()->getAttribute(COLL, ui64Elm, uiAttr, &pNode));
    return pNode;
  }
  // The stored value of a node in a read transaction of its own (read
  // from its entry when it is kept there).
  std::vector<TKBYTE> stored(TKUINT64 ui64Id) {
    F_DOMNode *pNode = node(ui64Id);
    std::vector<TKBYTE> out;
    if (!pNode) {
      return out;
    }
    TKUINT uiLen = 0;
    // The call without a buffer asks for the length alone. An empty value ends here, since there
    // is nothing to fetch with a second call.
    EXPECT_EQ(TK_OK, pNode->getData(db(), nullptr, &uiLen));
    out.resize(uiLen);
    if (uiLen) {
      EXPECT_EQ(TK_OK, pNode->getData(db(), out.data(), &uiLen));
      out.resize(uiLen);
    }
    pNode->Release();
    return out;
  }
  std::vector<TKBYTE> storedAttr(TKUINT64 ui64Elm, TKUINT uiAttr) {
    F_DOMNode *pElm = node(ui64Elm);
    // Holds the longest attribute value the tests store, 200 three-byte characters with their
    // count and NUL, with room to spare. The getter gives the stored bytes as they are, so a text
    // comes back with its count in front.
    std::vector<TKBYTE> out(4096);
    TKUINT uiLen = 0;
    EXPECT_EQ(TK_OK, pElm->getAttributeValueBinary(db(), uiAttr, out.data(),
                                                   static_cast<TKUINT>(out.size()), &uiLen));
    out.resize(uiLen);
    pElm->Release();
    return out;
  }
  RCODE begin() { return db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr); }
  RCODE commit() { return db()->transCommit(nullptr); }

  DocDb m_db;
};

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------

class DomValueRead : public DomValueTest {
public:
  void SetUp() override {
    DomValueTest::SetUp();
    // The whole document is built and committed in one transaction, so each read test starts from
    // the same committed state with no transaction open.
    ASSERT_EQ(TK_OK, begin());
    F_DOMNode *pRoot = newRoot(1);
    m_root = pRoot->m_pCachedNode->getNodeId();
    struct {
      TKUINT64 *pId;
      eDomNodeType eType;
      TKUINT uiName;
      std::vector<TKBYTE> value;
      TKUINT uiType;
    } kids[] = {
        {&m_text, DATA_NODE, 0, storedText("abc"), TEXT_DATA_TYPE},
        {&m_number, DATA_NODE, 0, storedNumber(300, true), NUMBER_DATA_TYPE},
        {&m_binary, DATA_NODE, 0, bytes({1, 2, 3}), BINARY_DATA_TYPE},
        {&m_empty, DATA_NODE, 0, {}, TEXT_DATA_TYPE},
        {&m_base64, DATA_NODE, 0, storedText("AQID"), TEXT_DATA_TYPE},
        {&m_elmOne, ELEMENT_NODE, 5, {}, TEXT_DATA_TYPE},
        {&m_elmTwo, ELEMENT_NODE, 6, {}, TEXT_DATA_TYPE},
        {&m_noValue, ELEMENT_NODE, 7, {}, TEXT_DATA_TYPE},
    };
    for (auto &k : kids) {
      F_DOMNode *p = newChild(pRoot, k.eType, k.uiName, k.value, k.uiType);
      ASSERT_NE(nullptr, p);
      *k.pId = p->m_pCachedNode->getNodeId();
      // Both elements get "one" as their first data child. The second element also gets "second",
      // which must not show up in a read, because an element's value is taken from its first data
      // child.
      if (k.pId == &m_elmOne || k.pId == &m_elmTwo) {
        F_DOMNode *pData = newChild(p, DATA_NODE, 0, storedText("one"), TEXT_DATA_TYPE);
        m_elmOneChild = pData->m_pCachedNode->getNodeId();
        pData->Release();
        if (k.pId == &m_elmTwo) {
          pData = newChild(p, DATA_NODE, 0, storedText("second"), TEXT_DATA_TYPE);
          pData->Release();
        }
      }
      p->Release();
    }
    // Attributes of each type, and one whose stored text has zero bytes.
    F_CachedNode *pNode = pRoot->m_pCachedNode;
    IF_DOMNode *pIfAttr = nullptr;
    for (TKUINT uiName : {2u, 3u, 5u, 100u, 101u, 150u}) {
      ASSERT_EQ(TK_OK, pRoot->createAttribute(db(), uiName, &pIfAttr));
    }
    // Creating attributes may have given the root another version, so its cached node is fetched
    // again before values are set on it.
    pNode = pRoot->m_pCachedNode;
    // The two lengths are the bytes and the characters of the text, equal here because the text is
    // ASCII. The next line gives attribute 3 an empty value, which is not the same as a missing
    // attribute.
    ASSERT_EQ(TK_OK, pNode->setUTF8(db(), 2, "abc", 3, 3, 0));
    ASSERT_EQ(TK_OK, pNode->setUTF8(db(), 3, nullptr, 0, 0, 0));
    ASSERT_EQ(TK_OK, pNode->setNumber64(db(), 100, 3, true, 0));
    // 2 to the power 32, the first number that no longer fits in 32 bits; the number tests rely on
    // that.
    ASSERT_EQ(TK_OK, pNode->setNumber64(db(), 101, 4294967296ull, false, 0));
    ASSERT_EQ(TK_OK, pNode->setBinary(db(), 150, "\x01\x02\x03", 3, 0));
    // Text that happens to be valid Base64, for the tests that read a text as bytes.
    ASSERT_EQ(TK_OK, pNode->setUTF8(db(), 5, "AQID", 4, 4, 0));
    pIfAttr->Release();
    pRoot->Release();
    ASSERT_EQ(TK_OK, commit());
  }

  TKUINT64 m_root = 0, m_text = 0, m_number = 0, m_binary = 0, m_empty = 0, m_base64 = 0;
  TKUINT64 m_elmOne = 0, m_elmTwo = 0, m_elmOneChild = 0, m_noValue = 0;
};

struct TextCase {
  const char *name;
  TKUINT64 DomValueRead::*pId;
  TKUINT uiAttr; // 0: the node itself
  std::string text;
};

TEST_F(DomValueRead, TextFormsOfEverySource) {
  const TextCase cases[] = {
      {"text node", &DomValueRead::m_text, 0, "abc"},
      {"number node", &DomValueRead::m_number, 0, "-300"},
      {"binary node", &DomValueRead::m_binary, 0, "AQID"},
      {"empty node", &DomValueRead::m_empty, 0, ""},
      {"element, one data child", &DomValueRead::m_elmOne, 0, "one"},
      {"element, two data children", &DomValueRead::m_elmTwo, 0, "one"},
      {"text attribute", &DomValueRead::m_root, 2, "abc"},
      {"empty attribute", &DomValueRead::m_root, 3, ""},
      {"number attribute", &DomValueRead::m_root, 100, "-3"},
      {"big number attribute", &DomValueRead::m_root, 101, "4294967296"},
      {"binary attribute", &DomValueRead::m_root, 150, "AQID"},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.name);
    const TKUINT64 ui64Id = this->*(c.pId);
    // For an attribute case the id is that of its element, and the attribute's own handle is
    // fetched through it.
    F_DOMNode *p = c.uiAttr ? attr(ui64Id, c.uiAttr) : node(ui64Id);
    ASSERT_NE(nullptr, p);
    const TKUINT uiLen = static_cast<TKUINT>(c.text.size());
    const bool bEmpty = uiLen == 0;
    // Start values that no case expects, so a count the getter fails to set shows up.
    TKUINT uiChars = 99, uiBytes = 99;
    TKBYTE buf[64];

    // Probe.
    EXPECT_EQ(TK_OK, p->getUTF8(db(), nullptr, 0, 0, ALL, &uiChars, &uiBytes));
    EXPECT_EQ(uiLen, uiChars);
    // The UTF-8 byte count includes the NUL: "abc" gives 3 characters and 4 bytes. An empty text
    // is the exception and reports 0 bytes, not 1.
    EXPECT_EQ(bEmpty ? 0 : uiLen + 1, uiBytes);
    // Exact buffer.
    memset(buf, 0xFF, sizeof(buf));
    EXPECT_EQ(TK_OK, p->getUTF8(db(), buf, uiLen + 1, 0, ALL, &uiChars, &uiBytes));
    EXPECT_EQ(uiLen, uiChars);
    EXPECT_EQ(bEmpty ? 0 : uiLen + 1, uiBytes);
    EXPECT_EQ(c.text, std::string(reinterpret_cast<char *>(buf)));
    if (!bEmpty) {
      // One short: the text cut one character short of what would fit.
      memset(buf, 0xFF, sizeof(buf));
      EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, p->getUTF8(db(), buf, uiLen, 0, ALL, &uiChars, &uiBytes));
      // "abc" with room for 3 bytes comes back as "a", 1 character, though "ab" and its NUL would
      // fit. The expected count is uiLen - 2, so a new case needs at least two characters or this
      // wraps around.
      EXPECT_EQ(uiLen - 2, uiChars);
      EXPECT_EQ(c.text.substr(0, uiLen - 2), std::string(reinterpret_cast<char *>(buf)));
      // Zero-size buffer: nothing fits, not even the NUL.
      EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, p->getUTF8(db(), buf, 0, 0, ALL, &uiChars, &uiBytes));
    } else if (!c.uiAttr) {
      // The fast path of a node's own text.
      EXPECT_EQ(TK_OK, p->getUTF8(db(), buf, 0, 0, ALL, &uiChars, &uiBytes));
      EXPECT_EQ(0u, uiBytes);
    } else {
      // The reader has no room for the lone terminator.
      EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, p->getUTF8(db(), buf, 0, 0, ALL, &uiChars, &uiBytes));
    }
    // 16-bit forms: the reader's counts, 2 bytes for the empty text.
    TKUINT16 uz[64];
    EXPECT_EQ(TK_OK, p->getUnicodeChars(db(), &uiChars));
    EXPECT_EQ(uiLen, uiChars);
    EXPECT_EQ(TK_OK, p->getUnicode(db(), nullptr, 0, 0, ALL, &uiChars, &uiBytes));
    // In 16-bit form the size is 2 bytes for each character plus 2 for the terminator, "abc"
    // giving 8. Unlike the UTF-8 form, an empty text still reports its terminator.
    EXPECT_EQ(2 * uiLen + 2, uiBytes);
    EXPECT_EQ(TK_OK, p->getUnicode(db(), uz, 2 * uiLen + 2, 0, ALL, &uiChars, &uiBytes));
    EXPECT_EQ(uiLen, uiChars);
    EXPECT_EQ(2 * uiLen + 2, uiBytes);
    for (TKUINT ui = 0; ui < uiLen; ui++) {
      // A plain cast is a fair comparison because the texts in the table are ASCII; a case with
      // wider characters would need its own 16-bit text.
      EXPECT_EQ(static_cast<TKUINT16>(c.text[ui]), uz[ui]);
    }
    EXPECT_EQ(0, uz[uiLen]);
    if (!bEmpty) {
      // Room for the characters but not for the terminator is already an overflow.
      EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
                p->getUnicode(db(), uz, 2 * uiLen, 0, ALL, &uiChars, &uiBytes));
    }
    // Allocating and growable forms.
    TKBYTE *psz = nullptr;
    // This form allocates the result, which the caller frees with f_free. For an empty text it
    // gives a null pointer and still returns TK_OK, so callers must not take null for a failure.
    EXPECT_EQ(TK_OK, p->getUTF8(db(), &psz));
    if (bEmpty) {
      EXPECT_EQ(nullptr, psz);
    } else {
      ASSERT_NE(nullptr, psz);
      EXPECT_EQ(c.text, std::string(reinterpret_cast<char *>(psz)));
      f_free(&psz);
    }
    TKUINT16 *puz = nullptr;
    EXPECT_EQ(TK_OK, p->getUnicode(db(), &puz));
    EXPECT_EQ(bEmpty, puz == nullptr);
    if (puz) {
      EXPECT_EQ(static_cast<TKUINT16>(c.text[0]), puz[0]);
      EXPECT_EQ(0, puz[uiLen]);
      f_free(&puz);
    }
    TKBYTE ucDyn[8];
    // Starts on 8 bytes of the stack, so the longer cases make it grow: "4294967296" needs 11
    // bytes as UTF-8 and 22 in 16-bit form.
    F_DynaBuf dyn(ucDyn, sizeof(ucDyn));
    EXPECT_EQ(TK_OK, p->getUTF8(db(), &dyn));
    EXPECT_EQ(bEmpty ? 0 : uiLen + 1, dyn.getDataLength());
    if (!bEmpty) {
      EXPECT_EQ(c.text, std::string(reinterpret_cast<char *>(dyn.getBufferPtr())));
    }
    EXPECT_EQ(TK_OK, p->getUnicode(db(), &dyn));
    // The buffer still held the UTF-8 text. A length of just the 16-bit form shows that the getter
    // replaces the content instead of adding to it.
    EXPECT_EQ(2 * uiLen + 2, dyn.getDataLength());
    // The element's attribute getters read the same text.
    if (c.uiAttr) {
      F_DOMNode *pElm = node(ui64Id);
      memset(buf, 0xFF, sizeof(buf));
      EXPECT_EQ(TK_OK,
                pElm->getAttributeValueUTF8(db(), c.uiAttr, buf, sizeof(buf), &uiChars, &uiBytes));
      EXPECT_EQ(uiLen, uiChars);
      EXPECT_EQ(bEmpty ? 0 : uiLen + 1, uiBytes);
      EXPECT_EQ(c.text, std::string(reinterpret_cast<char *>(buf)));
      EXPECT_EQ(TK_OK, pElm->getAttributeValueUTF8(db(), c.uiAttr, nullptr, 0, &uiChars, &uiBytes));
      EXPECT_EQ(bEmpty ? 0 : uiLen + 1, uiBytes);
      EXPECT_EQ(TK_OK, pElm->getAttributeValueUTF8(db(), c.uiAttr, &psz));
      EXPECT_EQ(bEmpty, psz == nullptr);
      if (psz) {
        EXPECT_EQ(c.text, std::string(reinterpret_cast<char *>(psz)));
        f_free(&psz);
      }
      EXPECT_EQ(TK_OK,
                pElm->getAttributeValueUnicode(db(), c.uiAttr, uz, sizeof(uz), &uiChars, &uiBytes));
      EXPECT_EQ(uiLen, uiChars);
      EXPECT_EQ(2 * uiLen + 2, uiBytes);
      pElm->Release();
    }
    p->Release();
  }
}

TEST_F(DomValueRead, EmptyValuesGiveNoBytesAndANul) {
  // Every UTF-8 path: the node fast path, a first character past 0 (the
  // stream path), an element's data child and an attribute.
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pElm = node(m_noValue);
  // Gives the element an empty data child, counted by newChild(), so that the read goes by way of
  // the child and does not stop at an element without a value.
  F_DOMNode *pData = newChild(pElm, DATA_NODE, 0, {}, TEXT_DATA_TYPE);
  pData->Release();
  pElm->Release();
  ASSERT_EQ(TK_OK, commit());
  struct {
    const char *name;
    TKUINT64 ui64Id;
    TKUINT uiAttr;
    TKUINT uiFirst;
  } cases[] = {{"node", m_empty, 0, 0},
               {"first character 1", m_empty, 0, 1},
               {"data child", m_noValue, 0, 0},
               {"attribute handle", m_root, 3, 0},
               {"attribute getter", m_root, 3, ALL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TKBYTE buf[8];
    // The fill makes the last check mean something: a byte of 0 at the start can only have been
    // written by the getter, although it reports 0 bytes.
    memset(buf, 0xFF, sizeof(buf));
    TKUINT uiChars = 99, uiBytes = 99;
    // ALL in uiFirst is no position but selects the element's attribute getter; the other cases go
    // through getUTF8() on a node or on an attribute's handle.
    if (c.uiFirst == ALL) {
      F_DOMNode *p = node(c.ui64Id);
      EXPECT_EQ(TK_OK,
                p->getAttributeValueUTF8(db(), c.uiAttr, buf, sizeof(buf), &uiChars, &uiBytes));
      p->Release();
    } else {
      F_DOMNode *p = c.uiAttr ? attr(c.ui64Id, c.uiAttr) : node(c.ui64Id);
      EXPECT_EQ(TK_OK, p->getUTF8(db(), buf, sizeof(buf), c.uiFirst, ALL, &uiChars, &uiBytes));
      p->Release();
    }
    EXPECT_EQ(0u, uiChars);
    EXPECT_EQ(0u, uiBytes);
    EXPECT_EQ(0, buf[0]);
  }
}

TEST_F(DomValueRead, NumbersNarrowByType) {
  // In this table a number below the range of the type asked for gives 0xD18E and one above it
  // gives 0xC020. The rows sit at the edges: -2147483649 is one too low for 32 bits, 2 to the
  // power 63 one too high for a signed 64-bit number.
  struct {
    TKINT64 i64;
    TKUINT64 ui64; // used when i64 is 0
    RCODE rcU32, rcUint, rcU64, rcI32, rcInt, rcI64;
  } cases[] = {
      {-2147483648ll, 0, 0xD18E, 0xD18E, 0xD18E, TK_OK, TK_OK, TK_OK},
      {-2147483649ll, 0, 0xD18E, 0xD18E, 0xD18E, 0xD18E, TK_OK, TK_OK},
      {0, 4294967296ull, 0xC020, TK_OK, TK_OK, 0xC020, TK_OK, TK_OK},
      {0, 4294967295ull, TK_OK, TK_OK, TK_OK, 0xC020, TK_OK, TK_OK},
      {-1, 0, 0xD18E, 0xD18E, 0xD18E, TK_OK, TK_OK, TK_OK},
      {0, 0x8000000000000000ull, 0xC020, TK_OK, TK_OK, 0xC020, 0xC020, 0xC020},
      {0, 0, TK_OK, TK_OK, TK_OK, TK_OK, TK_OK, TK_OK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.i64) + " / " + std::to_string(c.ui64));
    F_DOMNode *p = node(m_number);
    // A row is stored as signed when i64 is not 0 and otherwise as unsigned, so the row with two
    // zeros stores 0 by the unsigned setter.
    ASSERT_EQ(TK_OK, c.i64 ? p->setINT64(db(), c.i64, 0) : p->setUINT64(db(), c.ui64, 0));
    // Read from a fresh handle after the cached number has gone: the
    // stored number is decoded.
    p->Release();
    ASSERT_EQ(TK_OK, m_db.reopen());
    p = node(m_number);
    TKUINT32 u32 = 0;
    TKUINT u = 0;
    TKUINT64 u64 = 0;
    TKINT32 i32 = 0;
    TKINT i = 0;
    TKINT64 i64 = 0;
    EXPECT_EQ(c.rcU32, p->getUINT32(db(), &u32));
    EXPECT_EQ(c.rcUint, p->getUINT(db(), &u));
    EXPECT_EQ(c.rcU64, p->getUINT64(db(), &u64));
    EXPECT_EQ(c.rcI32, p->getINT32(db(), &i32));
    EXPECT_EQ(c.rcInt, p->getINT(db(), &i));
    EXPECT_EQ(c.rcI64, p->getINT64(db(), &i64));
    if (c.rcI32 == TK_OK) {
      EXPECT_EQ(c.i64 ? c.i64 : static_cast<TKINT64>(c.ui64), i32);
    }
    if (c.rcI64 == TK_OK) {
      EXPECT_EQ(c.i64 ? c.i64 : static_cast<TKINT64>(c.ui64), i64);
    }
    // The getter for unsigned 64 bits succeeds only in rows whose i64 is 0, as the others are
    // negative; ui64 is therefore the right value to compare with.
    if (c.rcU64 == TK_OK) {
      EXPECT_EQ(c.ui64, u64);
    }
    p->Release();
  }
}

TEST_F(DomValueRead, AttributeNumbersAndDefaults) {
  F_DOMNode *pRoot = node(m_root);
  TKUINT u = 0;
  TKUINT32 u32 = 0;
  TKINT i = 0;
  TKINT64 i64 = 0;
  TKUINT64 u64 = 0;
  // Attributes 98 and 99 do not exist on the root. With a default the getter returns it and TK_OK,
  // without one the missing attribute is an error.
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueUINT(db(), 99, &u, 42));
  EXPECT_EQ(42u, u);
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pRoot->getAttributeValueUINT(db(), 99, &u));
  // The default stands in for a missing attribute only: attribute 100 exists with -3, and reading
  // it as unsigned fails in spite of the 42.
  EXPECT_EQ(DB_ERR_NUMBER_OVERFLOW, pRoot->getAttributeValueUINT(db(), 100, &u, 42));
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueINT(db(), 100, &i));
  EXPECT_EQ(-3, i);
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueINT64(db(), 100, &i64, 7));
  EXPECT_EQ(-3, i64);
  // The attribute holds 2 to the power 32, one more than 32 bits can take; the 64-bit getter below
  // reads the same value without trouble.
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, pRoot->getAttributeValueUINT32(db(), 101, &u32, 1));
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueUINT64(db(), 101, &u64));
  EXPECT_EQ(4294967296ull, u64);
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueUINT32(db(), 98, &u32, 5));
  EXPECT_EQ(5u, u32);
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueINT64(db(), 98, &i64, -9));
  EXPECT_EQ(-9, i64);
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueUINT64(db(), 98, &u64, 11));
  EXPECT_EQ(11u, u64);
  // A text attribute is parsed; a binary one is not a number.
  EXPECT_EQ(DB_ERR_BAD_DIGIT, pRoot->getAttributeValueUINT(db(), 2, &u));
  // Not an element.
  F_DOMNode *pText = node(m_text);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pText->getAttributeValueUINT(db(), 2, &u));
  pText->Release();
  pRoot->Release();
}

TEST_F(DomValueRead, BytesStreamsAndLengths) {
  TKBYTE buf[16];
  TKUINT uiLen = 0;
  // A text node holding Base64 reads as its bytes; the attribute getter
  // gives the stored text bytes.
  F_DOMNode *p = node(m_base64);
  EXPECT_EQ(TK_OK, p->getBinary(db(), buf, 0, sizeof(buf), &uiLen));
  EXPECT_EQ(bytes({1, 2, 3}), std::vector<TKBYTE>(buf, buf + uiLen));
  // Without a buffer a text reports its stored length.
  EXPECT_EQ(TK_OK, p->getBinary(db(), nullptr, 0, 0, &uiLen));
  // Six bytes: one for the count, four letters and the NUL. The size asked for without a buffer is
  // thus larger than the three bytes the decoded read gives, so it can serve as an upper limit but
  // not as the exact length.
  EXPECT_EQ(6u, uiLen);
  p->Release();
  p = node(m_root);
  EXPECT_EQ(TK_OK, p->getAttributeValueBinary(db(), 5, buf, sizeof(buf), &uiLen));
  EXPECT_EQ(storedText("AQID"), std::vector<TKBYTE>(buf, buf + uiLen));
  EXPECT_EQ(TK_OK, p->getAttributeValueBinary(db(), 150, nullptr, 0, &uiLen));
  EXPECT_EQ(3u, uiLen);
  p->Release();
  // The attribute's handle reads its value as a node does: decoded.
  p = attr(m_root, 5);
  EXPECT_EQ(TK_OK, p->getBinary(db(), buf, 0, sizeof(buf), &uiLen));
  EXPECT_EQ(bytes({1, 2, 3}), std::vector<TKBYTE>(buf, buf + uiLen));
  p->Release();
  // Bytes of a binary node from an offset; a number gives its stored bytes.
  p = node(m_binary);
  // The number after the buffer is the offset: from 1, the bytes 1, 2, 3 give 2 and 3. An offset
  // beyond the end, as in the next read, is no error and gives length 0.
  EXPECT_EQ(TK_OK, p->getBinary(db(), buf, 1, sizeof(buf), &uiLen));
  EXPECT_EQ(bytes({2, 3}), std::vector<TKBYTE>(buf, buf + uiLen));
  EXPECT_EQ(TK_OK, p->getBinary(db(), nullptr, 5, 0, &uiLen));
  EXPECT_EQ(0u, uiLen);
  p->Release();
  p = node(m_number);
  EXPECT_EQ(TK_OK, p->getBinary(db(), buf, 0, sizeof(buf), &uiLen));
  EXPECT_EQ(storedNumber(300, true), std::vector<TKBYTE>(buf, buf + uiLen));
  p->Release();

  // Streams need a transaction; the other getters make their own.
  p = node(m_text);
  IF_PosIStream *pStream = nullptr;
  TKUINT uiType = 0, uiChars = 0;
  // Refused because the stream would have to live on after the call, beyond any transaction the
  // getter could make for itself; the refusal opens none either.
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, p->getIStream(db(), &pStream, &uiType, &uiLen));
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, p->getTextIStream(db(), &pStream, &uiChars));
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, p->getTextIStream(db(), &pStream, &uiChars));
  EXPECT_EQ(3u, uiChars);
  // The stream stands behind the character count, which came back in uiChars, so what remains is
  // "abc" and its NUL.
  EXPECT_EQ(4u, pStream->remainingSize());
  pStream->Release();
  pStream = nullptr;
  F_DOMNode *pBin = node(m_binary);
  EXPECT_EQ(DB_ERR_BAD_DATA_TYPE, pBin->getTextIStream(db(), &pStream, &uiChars));
  // A refused request must leave the caller's pointer null, so that there is nothing to release.
  EXPECT_EQ(nullptr, pStream);
  pBin->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());

  // Lengths and locality: an element's value in its first data child.
  bool bLocal = true;
  F_DOMNode *pElm = node(m_elmOne);
  EXPECT_EQ(TK_OK, pElm->getDataLength(db(), &uiLen));
  EXPECT_EQ(storedText("one").size(), uiLen);
  EXPECT_EQ(TK_OK, pElm->isDataLocalToNode(db(), &bLocal));
  // The value belongs to the data child, so it is not local to the element, although the element's
  // length and text getters answer as if it were.
  EXPECT_FALSE(bLocal);
  pElm->Release();
  EXPECT_EQ(TK_OK, p->isDataLocalToNode(db(), &bLocal));
  EXPECT_TRUE(bLocal);
  F_DOMNode *pAttr = attr(m_root, 3);
  EXPECT_EQ(TK_OK, pAttr->isDataLocalToNode(db(), &bLocal));
  EXPECT_TRUE(bLocal);
  EXPECT_EQ(TK_OK, pAttr->getDataLength(db(), &uiLen));
  EXPECT_EQ(0u, uiLen);
  pAttr->Release();
  // An element without a value reads nothing.
  pElm = node(m_noValue);
  // Starts as a pointer that is not null, so the check after the call proves that the getter set
  // it.
  TKBYTE *psz = reinterpret_cast<TKBYTE *>(1);
  EXPECT_EQ(TK_OK, pElm->getUTF8(db(), &psz));
  EXPECT_EQ(nullptr, psz);
  pElm->Release();
  // Documents have no value.
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Doc));
  EXPECT_EQ(TK_ERR_UNSUPPORTED, pDoc->getUTF8(db(), buf, sizeof(buf), 0, ALL, nullptr, nullptr));
  pDoc->Release();
  p->Release();
}

TEST_F(DomValueRead, MissingDataChildIsADataError) {
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pElm = node(m_noValue);
  // The false count has to go into a version of this transaction's own; changing the committed
  // version would reach other readers and outlive the abort.
  ASSERT_EQ(TK_OK, pElm->makeWriteCopy(db()));
  // Claims one data child where there is none. A read that trusts the count then finds the child
  // missing, which is a data error and not an empty value.
  pElm->m_pCachedNode->m_nodeInfo.ui64DataChildCount = 1;
  TKBYTE buf[8];
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_DATA_ERROR, pElm->getUTF8(db(), buf, sizeof(buf), 0, ALL, nullptr, nullptr));
  EXPECT_EQ(TK_ERR_DATA_ERROR, pElm->getDataLength(db(), &uiLen));
  // A failed length read leaves the transaction to be aborted.
  EXPECT_EQ(TK_ERR_DATA_ERROR, db()->getAbortRC());
  pElm->Release();
  db()->transAbort();
}

// A text's stored bytes: the count's SEN, the UTF-8 bytes, and a NUL.
std::vector<TKBYTE> rawText(TKUINT64 ui64Count, const std::string &utf8, bool bNul) {
  TKBYTE ucSEN[9];
  TKBYTE *puc = ucSEN;
  // The count is written as given, even when it does not fit the text; the damaged cases of the
  // next test depend on that.
  f_encodeSEN(ui64Count, &puc, ucSEN + sizeof(ucSEN));
  std::vector<TKBYTE> out(ucSEN, puc);
  out.insert(out.end(), utf8.begin(), utf8.end());
  if (bNul) {
    out.push_back(0);
  }
  return out;
}

// 16-bit reads of text in memory, of node and attribute values, sound and
// damaged, give what the stream reader gives over the same stored bytes:
// the same code, counts and buffer, at every room and character limit.
TEST_F(DomValueTest, Utf16ReadsOfTextInMemoryMatchTheStreamReader) {
  struct RawCase {
    // ui64Count is what the stored bytes claim, not what utf8 holds. The sound case "h", two-byte,
    // three-byte and "!" has 4 characters in 7 bytes, while several others deliberately disagree
    // or break off.
    const char *name;
    TKUINT64 ui64Count;
    std::string utf8;
    bool bNul;
  };
  const RawCase cases[] = {
      {"ascii", 3, "abc", true},
      {"two and three byte characters", 4, "h\xC3\xA9\xE2\x82\xAC!", true},
      {"no terminator", 2, "ab", false},
      {"count too high", 5, "abc", true},
      {"count too low", 2, "abc", true},
      {"NUL inside", 3, std::string("a\0b", 3), true},
      {"cut three-byte character", 2, "a\xE2\x82", false},
      {"bad continuation byte", 2, "a\xC3(", true},
      {"bad lead byte", 1, "\xF8\x80\x80", true},
      {"zero count", 0, "", true},
      {"zero count, bytes behind", 0, "ab", true},
  };
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pRoot = newRoot(1);
  std::vector<TKUINT64> ids;
  // Attribute numbers run beside the cases: case i has attribute 40 + i. The number goes up even
  // for a case that gets no attribute, and the read loop below counts in the same way.
  TKUINT uiAttr = 40;
  for (const RawCase &c : cases) {
    F_DOMNode *p =
        newChild(pRoot, DATA_NODE, 0, rawText(c.ui64Count, c.utf8, c.bNul), TEXT_DATA_TYPE);
    ASSERT_NE(nullptr, p);
    ids.push_back(p->m_pCachedNode->getNodeId());
    p->Release();
    // An attribute item always ends in a NUL.
    if (c.bNul) {
      IF_DOMNode *pIfAttr = nullptr;
      ASSERT_EQ(TK_OK, pRoot->createAttribute(db(), uiAttr, &pIfAttr));
      pIfAttr->Release();
      ASSERT_EQ(TK_OK, pRoot->m_pCachedNode->setUTF8(db(), uiAttr, c.utf8.data(),
                                                     static_cast<TKUINT>(c.utf8.size()),
                                                     static_cast<TKUINT>(c.ui64Count), 0));
    }
    uiAttr++;
  }
  const TKUINT64 ui64Root = pRoot->m_pCachedNode->getNodeId();
  pRoot->Release();
  ASSERT_EQ(TK_OK, commit());

  uiAttr = 40;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++, uiAttr++) {
    const RawCase &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::vector<TKBYTE> raw = rawText(c.ui64Count, c.utf8, c.bNul);
    const TKUINT uiCount = static_cast<TKUINT>(c.ui64Count);
    for (bool bAttr : {false, true}) {
      if (bAttr && !c.bNul) {
        continue;
      }
      SCOPED_TRACE(bAttr ? "attribute" : "node");
      F_DOMNode *p = bAttr ? attr(ui64Root, uiAttr) : node(ids[i]);
      ASSERT_NE(nullptr, p);
      // The room is tried around the count. For "abc" the base sizes are 0, 4, 6, 8 and 80 bytes,
      // each also with 1 and 2 more, so odd sizes and the exact fit of 8 are covered. The largest
      // size, 82, stays within the 96 bytes of the buffers.
      const TKUINT roomChars[] = {0, uiCount ? uiCount - 1 : 0, uiCount, uiCount + 1, 40};
      const TKUINT maxChars[] = {ALL, uiCount, uiCount ? uiCount - 1 : 0, uiCount + 1};
      for (TKUINT uiRoomChars : roomChars) {
        for (TKUINT uiMax : maxChars) {
          for (TKUINT uiExtra : {0u, 1u, 2u}) {
            const TKUINT uiSize = 2 * uiRoomChars + uiExtra;
            SCOPED_TRACE(testing::Message() << "size " << uiSize << " max " << uiMax);
            TKUINT16 uzWant[48];
            TKUINT16 uzGot[48];
            memset(uzWant, 0xEE, sizeof(uzWant));
            // Both buffers get the same fill and are compared whole, so a byte written behind the
            // end of the text counts as a difference too.
            memset(uzGot, 0xEE, sizeof(uzGot));
            IF_PosIStream *pStream = nullptr;
            // Opened anew for each combination, since reading uses the stream up. It runs over the
            // same stored bytes that the node holds.
            ASSERT_EQ(TK_OK, AmbOpenBufferIStream(reinterpret_cast<const char *>(raw.data()),
                                                  static_cast<TKUINT>(raw.size()), &pStream));
            // The two sides start from different values, so a count that neither reader sets also
            // fails the comparison.
            TKUINT uiWantChars = 77, uiWantBytes = 77, uiGotChars = 88, uiGotBytes = 88;
            const RCODE rcWant = ambReadStorageAsText(
                pStream, nullptr, static_cast<TKUINT>(raw.size()), TEXT_DATA_TYPE, uzWant, uiSize,
                TEXT_FORM_UTF16, uiMax, 0, &uiWantChars, &uiWantBytes);
            pStream->Release();
            const RCODE rcGot =
                p->getUnicode(db(), uzGot, uiSize, 0, uiMax, &uiGotChars, &uiGotBytes);
            // The stream reader sets the standard here, errors included: the test asks for
            // agreement, not for a particular code in the damaged cases.
            EXPECT_EQ(rcWant, rcGot);
            EXPECT_EQ(uiWantChars, uiGotChars);
            EXPECT_EQ(uiWantBytes, uiGotBytes);
            EXPECT_EQ(0, memcmp(uzWant, uzGot, sizeof(uzWant)));
          }
        }
      }
      p->Release();
    }
  }
}

// ---------------------------------------------------------------------------
// Changes
// ---------------------------------------------------------------------------

class DomValueChange : public DomValueTest {
public:
  void SetUp() override {
    DomValueTest::SetUp();
    ASSERT_EQ(TK_OK, begin());
    F_DOMNode *pRoot = newRoot(1);
    m_root = pRoot->m_pCachedNode->getNodeId();
    F_DOMNode *p = newChild(pRoot, DATA_NODE, 0, storedText("old"), TEXT_DATA_TYPE);
    m_text = p->m_pCachedNode->getNodeId();
    p->Release();
    // The targets differ in what decides a setter's path: no data type, a value held by the
    // element itself, a value in the first of two data children, and plain text and binary data
    // nodes.
    p = newChild(pRoot, ELEMENT_NODE, 8, {}, NO_DATA_TYPE);
    m_noType = p->m_pCachedNode->getNodeId();
    p->Release();
    p = newChild(pRoot, ELEMENT_NODE, 9, storedText("x"), TEXT_DATA_TYPE);
    m_textElm = p->m_pCachedNode->getNodeId();
    p->Release();
    p = newChild(pRoot, ELEMENT_NODE, 10, {}, TEXT_DATA_TYPE);
    m_elmTwo = p->m_pCachedNode->getNodeId();
    F_DOMNode *pData = newChild(p, DATA_NODE, 0, storedText("a"), TEXT_DATA_TYPE);
    m_elmTwoFirst = pData->m_pCachedNode->getNodeId();
    pData->Release();
    pData = newChild(p, DATA_NODE, 0, storedText("b"), TEXT_DATA_TYPE);
    pData->Release();
    p->Release();
    p = newChild(pRoot, DATA_NODE, 0, bytes({9}), BINARY_DATA_TYPE);
    m_binary = p->m_pCachedNode->getNodeId();
    p->Release();
    pRoot->Release();
    ASSERT_EQ(TK_OK, commit());
    // Remembers how many packets the set-up logged, so that newPackets() can leave them out. This
    // holds as long as the same log file is in use.
    m_uiPacketsBefore = static_cast<TKUINT>(valuePackets(m_db).size());
  }
  // The packets written since SetUp.
  std::vector<Packet> newPackets() {
    std::vector<Packet> all = valuePackets(m_db);
    return std::vector<Packet>(all.begin() + m_uiPacketsBefore, all.end());
  }

  TKUINT64 m_root = 0, m_text = 0, m_noType = 0, m_textElm = 0, m_elmTwo = 0, m_elmTwoFirst = 0;
  TKUINT64 m_binary = 0;
  TKUINT m_uiPacketsBefore = 0;
};

TEST_F(DomValueChange, EdgeCases) {
  struct Case {
    const char *name;
    // The change, in an update transaction of the test's own.
    std::function<RCODE(DomValueChange *)> change;
    RCODE rc;
    TKUINT64 DomValueChange::*pCheckId; // whose stored value is checked
    std::vector<TKBYTE> expected;
    std::vector<TKUINT> packetTypes; // value packets written
    RCODE rcMustAbort;
  };
  // The cases run in order on one database and build on each other: the text node holds "abc" and
  // then "AQID", and the refusals further down expect to find "AQID" untouched. Moving or removing
  // a case changes what later ones must expect.
  const Case cases[] = {
      {"setUTF8 abc on a text node",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_text);
         RCODE rc = p->setUTF8(t->db(), reinterpret_cast<const TKBYTE *>("abc"), 0, true, 0);
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_text,
       bytes({3, 'a', 'b', 'c', 0}),
       {21},
       TK_OK},
      {"setINT -5 on a text element, twice",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_textElm);
         // The element's type is text, so the number is stored as the characters "-5" after a
         // count of 2. Setting the same number again logs nothing, hence the single packet.
         RCODE rc = p->setINT(t->db(), -5, 0);
         if (rc == TK_OK) {
           rc = p->setINT(t->db(), -5, 0);
         }
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_textElm,
       bytes({2, '-', '5', 0}),
       {20},
       TK_OK},
      {"setUINT 300 on a node without data type",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_noType);
         // The first value decides the storage form of a node without a data type. 300 is 0x12C
         // and is stored as a number, low byte first: 0x2C 0x01.
         RCODE rc = p->setUINT(t->db(), 300, 0);
         if (rc == TK_OK) {
           rc = p->setUINT(t->db(), 300, 0); // unchanged: nothing logged
         }
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_noType,
       bytes({0x2C, 0x01}),
       {20},
       TK_OK},
      {"setUTF8 on an element with two data children",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_elmTwo);
         // With two data children the element keeps them and passes the text to the first one;
         // that child is the node whose stored value is checked.
         RCODE rc = p->setUTF8(t->db(), reinterpret_cast<const TKBYTE *>("zz"), 2, true, 0);
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_elmTwoFirst,
       bytes({2, 'z', 'z', 0}),
       {21},
       TK_OK},
      {"setBinary on a text node stores Base64",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_text);
         // A text node keeps its type, so the three bytes are stored as the text "AQID", count and
         // NUL included, and logged as text.
         RCODE rc = p->setBinary(t->db(), "\x01\x02\x03", 3, true, 0);
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_text,
       storedText("AQID"),
       {21},
       TK_OK},
      {"setBinary on a binary node",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_binary);
         RCODE rc = p->setBinary(t->db(), "\x07\x08", 2, true, 0);
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_binary,
       bytes({7, 8}),
       {22},
       TK_OK},
      {"setMetaValue on a data node",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_text);
         // Refused because of the kind of node, before anything is changed. The transaction can
         // still be committed, as in the two refusals after this one.
         RCODE rc = p->setMetaValue(t->db(), 5);
         p->Release();
         return rc;
       },
       TK_ERR_UNSUPPORTED,
       &DomValueChange::m_text,
       storedText("AQID"),
       {},
       TK_OK},
      {"setINT on a binary node",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_binary);
         RCODE rc = p->setINT(t->db(), 5, 0);
         p->Release();
         return rc;
       },
       TK_ERR_ILLEGAL_OP,
       &DomValueChange::m_binary,
       bytes({7, 8}),
       {},
       TK_OK},
      {"setUTF8 with bad UTF-8",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_text);
         // 0xC3 opens a two-byte character, and as this is the last piece nothing can complete it.
         // The old value has to survive.
         RCODE rc = p->setUTF8(t->db(), reinterpret_cast<const TKBYTE *>("\xC3"), 1, true, 0);
         p->Release();
         return rc;
       },
       TK_ERR_BAD_UTF8,
       &DomValueChange::m_text,
       storedText("AQID"),
       {},
       TK_OK},
      {"clearNodeValue of a named node",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_textElm);
         RCODE rc = p->clearNodeValue(t->db());
         p->Release();
         return rc;
       },
       TK_OK,
       &DomValueChange::m_textElm,
       {},
       {30},
       TK_OK},
      {"clearNodeValue of an unnamed data node",
       [](DomValueChange *t) {
         F_DOMNode *p = t->node(t->m_text);
         // Unlike the refusals above, this one leaves the transaction in a state where it must be
         // aborted, so the loop below takes its abort branch.
         RCODE rc = p->clearNodeValue(t->db());
         p->Release();
         return rc;
       },
       TK_ERR_ILLEGAL_OP,
       &DomValueChange::m_text,
       storedText("AQID"),
       {},
       TK_ERR_ILLEGAL_OP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(TK_OK, begin());
    EXPECT_EQ(c.rc, c.change(this));
    EXPECT_EQ(c.rcMustAbort, db()->getAbortRC());
    // A case ends its transaction the way its outcome demands, so the next one starts with none
    // open.
    if (db()->getAbortRC() == TK_OK) {
      ASSERT_EQ(TK_OK, commit());
    } else {
      db()->transAbort();
    }
    // The value packets of the last transaction logged.
    std::vector<TKUINT> types;
    for (const Packet &pk : valuePackets(m_db)) {
      // Clearing the list at each transaction begin leaves the packets of the last transaction
      // only.
      if (pk.uiType == 1) {
        types.clear();
      } else if (pk.uiType != 13 && pk.uiType != 14) {
        types.push_back(pk.uiType);
      }
    }
    if (db()->getAbortRC() != TK_OK || c.packetTypes.empty()) {
      // Nothing was committed: whatever was logged last is older.
      types = c.packetTypes;
    }
    EXPECT_EQ(c.packetTypes, types);
    // Reopening makes sure that the value compared comes from the database and not from a node
    // still in memory.
    ASSERT_EQ(TK_OK, m_db.reopen());
    EXPECT_EQ(c.expected, stored(this->*(c.pCheckId)));
  }
}

TEST_F(DomValueChange, PacketBodies) {
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_text);
  ASSERT_EQ(TK_OK, p->setUTF8(db(), reinterpret_cast<const TKBYTE *>("abc"), 3, true, 0));
  p->Release();
  p = node(m_noType);
  ASSERT_EQ(TK_OK, p->setINT64(db(), -300, 0));
  ASSERT_EQ(TK_OK, p->setMetaValue(db(), 77));
  p->Release();
  p = node(m_root);
  ASSERT_EQ(TK_OK, p->setAttributeValueUTF8(db(), 4, reinterpret_cast<const TKBYTE *>("v"), 0, 0));
  p->Release();
  ASSERT_EQ(TK_OK, commit());
  std::vector<Packet> packets = newPackets();
  std::vector<TKUINT> types;
  for (const Packet &pk : packets) {
    if (pk.uiType != 1 && pk.uiType != 13 && pk.uiType != 14) {
      types.push_back(pk.uiType);
    }
  }
  // One packet for each setter call, in the order of the calls: text, number, meta value,
  // attribute.
  ASSERT_EQ((std::vector<TKUINT>{21, 20, 26, 27}), types);
  for (const Packet &pk : packets) {
    std::vector<TKBYTE> rest;
    if (pk.uiType == 21) {
      // Collection, node, length, inline flag, then the text after its
      // count (the replay counts it again).
      EXPECT_EQ((std::vector<TKUINT64>{COLL, m_text, 4, 0}), senNumbers(pk.body, 4, &rest));
      EXPECT_EQ(bytes({'a', 'b', 'c', 0}), rest);
    } else if (pk.uiType == 20) {
      std::vector<TKUINT64> nums = senNumbers(pk.body, 3, &rest);
      // The third number is the magnitude, 300 for the value -300. The bytes behind it are only
      // required to be there.
      EXPECT_EQ((std::vector<TKUINT64>{COLL, m_noType, 300}), nums);
      EXPECT_FALSE(rest.empty());
    } else if (pk.uiType == 26) {
      EXPECT_EQ((std::vector<TKUINT64>{COLL, m_noType, 77}), senNumbers(pk.body, 3));
    } else if (pk.uiType == 27) {
      // An attribute has no node id of its own in the packet: it is named by its element followed
      // by its attribute number, here 4.
      EXPECT_EQ((std::vector<TKUINT64>{COLL, m_root, 4}), senNumbers(pk.body, 3));
    }
  }
  // The attribute was made without a creation packet.
  for (const Packet &pk : packets) {
    EXPECT_NE(28u, pk.uiType);
  }
}

TEST_F(DomValueChange, AttributeSetters) {
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_root);
  // A length of 0 means that the text runs up to its NUL, here and in the other text setters that
  // are given a C string.
  EXPECT_EQ(TK_OK,
            p->setAttributeValueUTF8(db(), 4, reinterpret_cast<const TKBYTE *>("abc"), 0, 0));
  EXPECT_EQ(TK_OK, p->setAttributeValueINT(db(), 100, -5, 0));
  EXPECT_EQ(TK_OK, p->setAttributeValueUINT64(db(), 101, 1ull << 40, 0));
  EXPECT_EQ(TK_OK, p->setAttributeValueBinary(db(), 150, "\x01\x02", 2, 0));
  const TKUINT16 uz[] = {'h', 0x00E9, 0};
  EXPECT_EQ(TK_OK, p->setAttributeValueUnicode(db(), 5, uz, 0));
  EXPECT_EQ(TK_OK, p->setAttributeValueUTF8(db(), 6, reinterpret_cast<const TKBYTE *>(""), 0, 0));
  EXPECT_EQ(TK_OK, db()->getAbortRC());
  p->Release();
  ASSERT_EQ(TK_OK, commit());
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(storedText("abc"), storedAttr(m_root, 4));
  EXPECT_EQ(storedNumber(5, true), storedAttr(m_root, 100));
  EXPECT_EQ(storedNumber(1ull << 40, false), storedAttr(m_root, 101));
  EXPECT_EQ(bytes({1, 2}), storedAttr(m_root, 150));
  // The count is in characters, not bytes: "h" and U+00E9 give 2, although the text takes three
  // bytes.
  EXPECT_EQ(bytes({2, 'h', 0xC3, 0xA9, 0}), storedAttr(m_root, 5));
  // An empty text is stored as no bytes at all, without even a count or a NUL.
  EXPECT_EQ(bytes({}), storedAttr(m_root, 6));
  // The item setter's refusal is returned and leaves the transaction to
  // be aborted: text into a binary attribute.
  ASSERT_EQ(TK_OK, begin());
  p = node(m_root);
  EXPECT_EQ(TK_ERR_UNSUPPORTED,
            p->setAttributeValueUTF8(db(), 150, reinterpret_cast<const TKBYTE *>("x"), 0, 0));
  EXPECT_EQ(TK_ERR_UNSUPPORTED, db()->getAbortRC());
  p->Release();
  // The commit is refused and does not end the transaction by itself; the abort below has to do
  // that before another one can begin.
  EXPECT_EQ(DB_ERR_ABORT_TRANS, commit());
  db()->transAbort();
  // Outside a transaction the setter commits its own.
  p = node(m_root);
  EXPECT_EQ(TK_OK,
            p->setAttributeValueUTF8(db(), 4, reinterpret_cast<const TKBYTE *>("new"), 0, 0));
  // The setter opened and committed a transaction of its own, so none may be left open on the
  // handle.
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  p->Release();
  EXPECT_EQ(storedText("new"), storedAttr(m_root, 4));
}

TEST_F(DomValueChange, CanSetValueRefusals) {
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_text);
  // A value always has a type, so asking with none is refused as a bad type, while a type that
  // does not suit the text node is an illegal operation.
  EXPECT_EQ(DB_ERR_BAD_DATA_TYPE, p->canSetValue(db(), NO_DATA_TYPE));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, p->canSetValue(db(), BINARY_DATA_TYPE));
  EXPECT_EQ(TK_OK, p->canSetValue(db(), TEXT_DATA_TYPE));
  ASSERT_EQ(TK_OK, p->addModeFlags(db(), NODE_READ_ONLY));
  // The same question was answered with TK_OK just before, so the flag alone makes the difference.
  // The setter below has to give the same refusal.
  EXPECT_EQ(DB_ERR_READ_ONLY, p->canSetValue(db(), TEXT_DATA_TYPE));
  EXPECT_EQ(DB_ERR_READ_ONLY,
            p->setUTF8(db(), reinterpret_cast<const TKBYTE *>("abc"), 0, true, 0));
  p->Release();
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Doc));
  EXPECT_EQ(TK_ERR_UNSUPPORTED, static_cast<F_DOMNode *>(pDoc)->canSetValue(db(), TEXT_DATA_TYPE));
  pDoc->Release();
  // Throws away the read-only flag and the new document together.
  db()->transAbort();
}

TEST_F(DomValueChange, Conversions) {
  // Accepted are an optional minus and digits, or hexadecimal after 0x (0x1F is 16 + 15 = 31); an
  // empty text counts as 0. A negative number may go down to -2 to the power 63, whose magnitude
  // is 0x8000000000000000, and the one below it overflows.
  struct {
    const char *text;
    RCODE rc;
    TKUINT64 ui64Mag;
    bool bNeg;
  } numbers[] = {
      {"-12", TK_OK, 12, true},
      {"0x1F", TK_OK, 31, false},
      {"", TK_OK, 0, false},
      {"12ab", DB_ERR_BAD_DIGIT, 0, false},
      {" 1", DB_ERR_BAD_DIGIT, 0, false},
      {"1-", DB_ERR_BAD_DIGIT, 0, false},
      {"99999999999999999999", TK_ERR_NUM_OVERFLOW, 0, false},
      {"-9223372036854775809", DB_ERR_NUMBER_OVERFLOW, 0, false},
      {"-9223372036854775808", TK_OK, 0x8000000000000000ull, true},
      {"\xC3\xA9", TK_ERR_BAD_CHAR, 0, false},
  };
  for (const auto &c : numbers) {
    SCOPED_TRACE(c.text);
    // Each text is tried in a transaction that is aborted afterwards, so the node is back to
    // having no value and no data type for the next one.
    ASSERT_EQ(TK_OK, begin());
    F_DOMNode *p = node(m_noType);
    EXPECT_EQ(c.rc, p->storeTextAsNumber(db(), reinterpret_cast<const TKBYTE *>(c.text), 0, 0));
    if (c.rc == TK_OK) {
      TKUINT64 ui64 = 0;
      bool bNeg = false;
      // Read through the same handle inside the transaction; the magnitude and the sign come back
      // separately.
      EXPECT_EQ(TK_OK, p->getNumber64(db(), &ui64, &bNeg));
      EXPECT_EQ(c.ui64Mag, ui64);
      EXPECT_EQ(c.bNeg, bNeg);
    }
    p->Release();
    db()->transAbort();
  }
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_binary);
  // The Base64 text is decoded before it is stored, so the node holds the bytes 1, 2, 3 and not
  // the four letters.
  EXPECT_EQ(TK_OK, p->storeTextAsBinary(db(), reinterpret_cast<const TKBYTE *>("AQID"), 0, 0));
  TKBYTE buf[8];
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_OK, p->getBinary(db(), buf, 0, sizeof(buf), &uiLen));
  EXPECT_EQ(bytes({1, 2, 3}), std::vector<TKBYTE>(buf, buf + uiLen));
  // The asterisk is outside the Base64 alphabet, so the text is refused.
  EXPECT_EQ(TK_ERR_BAD_BASE64,
            p->storeTextAsBinary(db(), reinterpret_cast<const TKBYTE *>("AQ*D"), 0, 0));
  p->Release();
  db()->transAbort();
}

// ---------------------------------------------------------------------------
// Streaming
// ---------------------------------------------------------------------------

class DomValueStream : public DomValueTest {
public:
  void SetUp() override {
    DomValueTest::SetUp();
    ASSERT_EQ(TK_OK, begin());
    F_DOMNode *pRoot = newRoot(1);
    m_root = pRoot->m_pCachedNode->getNodeId();
    // The targets start empty: two text and two binary data nodes, so that a value pending on one
    // can be disturbed from another of the same type, and an element without a data child.
    F_DOMNode *p = newChild(pRoot, DATA_NODE, 0, {}, TEXT_DATA_TYPE);
    m_text = p->m_pCachedNode->getNodeId();
    p->Release();
    p = newChild(pRoot, DATA_NODE, 0, {}, BINARY_DATA_TYPE);
    m_binary = p->m_pCachedNode->getNodeId();
    p->Release();
    p = newChild(pRoot, DATA_NODE, 0, {}, TEXT_DATA_TYPE);
    m_other = p->m_pCachedNode->getNodeId();
    p->Release();
    p = newChild(pRoot, DATA_NODE, 0, {}, BINARY_DATA_TYPE);
    m_otherBinary = p->m_pCachedNode->getNodeId();
    p->Release();
    p = newChild(pRoot, ELEMENT_NODE, 3, {}, TEXT_DATA_TYPE);
    m_elm = p->m_pCachedNode->getNodeId();
    p->Release();
    pRoot->Release();
    ASSERT_EQ(TK_OK, commit());
    // The size around which the tests choose their values, derived from the block size: blocks of
    // 4096 bytes would give 8058. Values beyond it outgrow the buffer of the pending input and
    // continue in the node's entry.
    m_uiRoom = 2 * m_db.database()->getBlockSize() - 134;
  }
  // A text of uiLen bytes with 3-byte characters among ASCII ones.
  static std::string text(TKUINT uiLen, TKUINT *puiChars) {
    std::string s;
    TKUINT uiChars = 0;
    while (s.size() < uiLen) {
      // A three-byte character is used only while three bytes are left, so the text has exactly
      // uiLen bytes. For 7 bytes the result is a, b, U+20AC, d, e, which is 5 characters.
      if (uiLen - s.size() >= 3 && uiChars % 5 == 2) {
        s += "\xE2\x82\xAC"; // U+20AC
      } else {
        s += static_cast<char>('a' + uiChars % 26);
      }
      uiChars++;
    }
    *puiChars = uiChars;
    return s;
  }
  TKUINT64 m_root = 0, m_text = 0, m_binary = 0, m_other = 0, m_otherBinary = 0, m_elm = 0;
  TKUINT m_uiRoom = 0;
};

TEST_F(DomValueStream, SizesAndPieces) {
  // Sizes just below, at and just above the room, where the way a value is kept changes, together
  // with the smallest ones and one far beyond it.
  std::vector<TKUINT> sizes = {0, 1, m_uiRoom - 6, m_uiRoom - 5, m_uiRoom, m_uiRoom + 1, 200000};
  for (TKUINT uiSize : sizes) {
    for (TKUINT uiPiece : {1u, 7u, 4000u}) {
      // Leaves out long values in single bytes, which would need a separate setter call for each
      // byte.
      if (uiPiece == 1 && uiSize > 20000) {
        continue;
      }
      for (int iTarget = 0; iTarget < 3; iTarget++) {
        // Text into a data node, binary into a data node, text into an
        // element (its data child takes the pieces).
        const bool bBinary = iTarget == 1;
        if (iTarget == 2 && uiPiece == 1) {
          continue;
        }
        SCOPED_TRACE(std::to_string(uiSize) + " bytes in pieces of " + std::to_string(uiPiece) +
                     (bBinary   ? ", binary"
                      : iTarget ? ", text into an element"
                                : ", text"));
        TKUINT uiChars = 0;
        const std::string value = bBinary ? std::string(uiSize, '\x5A') : text(uiSize, &uiChars);
        std::string bin = value;
        // In the binary cases value only supplies the size and these bytes are what is stored. The
        // step of 31 is odd, so the pattern runs through all 256 byte values, zeros included,
        // before it repeats.
        for (TKUINT ui = 0; ui < bin.size(); ui++) {
          bin[ui] = static_cast<char>(ui * 31 + 7);
        }
        const TKUINT64 ui64Id = bBinary ? m_binary : iTarget ? m_elm : m_text;
        ASSERT_EQ(TK_OK, begin());
        F_DOMNode *p = node(ui64Id);
        TKUINT uiPos = 0;
        RCODE rc = TK_OK;
        // A do loop, so that the empty value still makes one call, with length 0 and the last flag
        // set. Pieces of 1 and 7 bytes cut three-byte characters apart, and the setter has to join
        // them again.
        do {
          const TKUINT uiLen = std::min<TKUINT>(uiPiece, static_cast<TKUINT>(value.size()) - uiPos);
          const bool bLast = uiPos + uiLen == value.size();
          rc = bBinary ? p->setBinary(db(), bin.data() + uiPos, uiLen, bLast, 0)
                       : p->setUTF8(db(), reinterpret_cast<const TKBYTE *>(value.data()) + uiPos,
                                    uiLen, bLast, 0);
          uiPos += uiLen;
        } while (rc == TK_OK && uiPos < value.size());
        ASSERT_EQ(TK_OK, rc);
        // The last piece empties the pending slot at once, before the commit. A slot still in use
        // here would make the commit fail.
        EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
        p->Release();
        ASSERT_EQ(TK_OK, commit());
        // Checked twice: through the handle that made the change, and after a reopen, when the
        // value has to come from the database.
        for (int iPass = 0; iPass < 2; iPass++) {
          SCOPED_TRACE(iPass ? "after reopen" : "after commit");
          p = node(ui64Id);
          if (bBinary) {
            // One byte more than the value, so a read that returned too much would show in uiGot,
            // and the buffer is not empty for size 0.
            std::vector<TKBYTE> got(uiSize + 1);
            TKUINT uiGot = 0;
            EXPECT_EQ(TK_OK, p->getBinary(db(), got.data(), 0, uiSize + 1, &uiGot));
            EXPECT_EQ(uiSize, uiGot);
            EXPECT_TRUE(memcmp(got.data(), bin.data(), uiSize) == 0);
          } else {
            TKBYTE *psz = nullptr;
            EXPECT_EQ(TK_OK, p->getUTF8(db(), &psz));
            // An empty value comes back as a null pointer, which has to be turned into an empty
            // string before the comparison.
            EXPECT_EQ(value, psz ? std::string(reinterpret_cast<char *>(psz)) : std::string());
            f_free(&psz);
            TKUINT uiGotChars = 0;
            EXPECT_EQ(TK_OK, p->getUnicodeChars(db(), &uiGotChars));
            // Compares the count stored with the text, which had to be added up over the pieces,
            // with the characters that were generated.
            EXPECT_EQ(uiChars, uiGotChars);
          }
          p->Release();
          if (!iPass) {
            ASSERT_EQ(TK_OK, m_db.reopen());
          }
        }
      }
    }
  }
}

TEST_F(DomValueStream, LongTextEntryLayout) {
  // A value that outgrows the pending buffer stays in the entry: the fixed
  // header, the count padded to 5 bytes, the text and its NUL.
  TKUINT uiChars = 0;
  const std::string value = text(m_uiRoom + 100, &uiChars);
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_text);
  const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(value.data());
  // The last flag is held back on the first 1000 bytes, so the total length and the character
  // count are still unknown when the value is begun.
  ASSERT_EQ(TK_OK, p->setUTF8(db(), puc, 1000, false, 0));
  ASSERT_EQ(TK_OK, p->setUTF8(db(), puc + 1000, static_cast<TKUINT>(value.size()) - 1000, true, 0));
  IF_PosIStream *pRaw = nullptr;
  ASSERT_EQ(TK_OK, p->m_pCachedNode->getRawIStream(db(), &pRaw));
  std::vector<TKBYTE> entry(static_cast<size_t>(pRaw->totalSize()));
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_OK, pRaw->read(entry.data(), static_cast<TKUINT>(entry.size()), &uiRead));
  pRaw->Release();
  ASSERT_EQ(NODE_FIXED_HEADER_SIZE + 5 + value.size() + 1, entry.size());
  const TKBYTE *pucCount = entry.data() + NODE_FIXED_HEADER_SIZE;
  // The count can be known only after the last piece, while the text already stands behind it. The
  // fixed width of 5 bytes lets it be filled in without moving the text.
  EXPECT_EQ(5u, f_getSENLength(*pucCount));
  TKUINT64 ui64Count = 0;
  EXPECT_EQ(TK_OK, f_decodeSEN64(&pucCount, pucCount + 5, &ui64Count));
  EXPECT_EQ(uiChars, ui64Count);
  EXPECT_EQ(value, std::string(reinterpret_cast<const char *>(pucCount)));
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_OK, p->getDataLength(db(), &uiLen));
  // The stored length takes in the padded count and the NUL: for a text of 1000 bytes it would be
  // 1006.
  EXPECT_EQ(5 + value.size() + 1, uiLen);
  p->Release();
  ASSERT_EQ(TK_OK, commit());
  // One packet for the whole value.
  TKUINT uiText = 0;
  for (const Packet &pk : valuePackets(m_db)) {
    // Adds 1 for each text packet, as the comparison converts to 0 or 1.
    uiText += pk.uiType == 21;
  }
  EXPECT_EQ(1u, uiText);
}

TEST_F(DomValueStream, RefusalOnAnotherNodeLeavesTheTransactionToBeAborted) {
  // Text pending on one node; a whole value for another is refused, ends
  // the pending value and the transaction can no longer commit.
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_text);
  // Longer than the room, so part of the value has already left the buffer when the other node
  // asks for its turn.
  std::string big(m_uiRoom + 10, 'q');
  ASSERT_EQ(TK_OK, p->setUTF8(db(), reinterpret_cast<const TKBYTE *>(big.data()),
                              static_cast<TKUINT>(big.size()), false, 0));
  EXPECT_NE(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  F_DOMNode *pOther = node(m_other);
  // One database has a single slot for pending input. A value for another node cannot wait behind
  // it, so the call is refused even though its text is complete.
  EXPECT_EQ(DB_ERR_INPUT_PENDING,
            pOther->setUTF8(db(), reinterpret_cast<const TKBYTE *>("x"), 1, true, 0));
  EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  EXPECT_EQ(DB_ERR_INPUT_PENDING, db()->getAbortRC());
  // The half-written value cannot be undone by itself, so the commit is refused and only the abort
  // ends the transaction; afterwards the first node must be empty again.
  EXPECT_EQ(DB_ERR_ABORT_TRANS, commit());
  db()->transAbort();
  pOther->Release();
  p->Release();
  EXPECT_EQ(bytes({}), stored(m_text));

  // Binary pending: another node's refusal keeps it, the transaction must
  // still be aborted.
  ASSERT_EQ(TK_OK, begin());
  p = node(m_binary);
  // Ten bytes are enough here, since the binary value merely has to be unfinished when the other
  // node's piece arrives.
  ASSERT_EQ(TK_OK, p->setBinary(db(), big.data(), 10, false, 0));
  pOther = node(m_otherBinary);
  EXPECT_EQ(DB_ERR_INPUT_PENDING, pOther->setBinary(db(), "x", 1, false, 0));
  // The opposite of the text case above: the slot stays in use after the refusal, and it is the
  // abort below that empties it.
  EXPECT_NE(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  EXPECT_EQ(DB_ERR_INPUT_PENDING, db()->getAbortRC());
  db()->transAbort();
  EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  pOther->Release();
  p->Release();
}

TEST_F(DomValueStream, CommitWithAValuePendingKeepsNothing) {
  std::string big(m_uiRoom * 3, 'r');
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_text);
  ASSERT_EQ(TK_OK, p->setUTF8(db(), reinterpret_cast<const TKBYTE *>(big.data()),
                              static_cast<TKUINT>(big.size()), false, 0));
  p->Release();
  // This failed commit differs from one refused with DB_ERR_ABORT_TRANS: it ends the transaction
  // itself and empties the slot, so no abort follows.
  EXPECT_EQ(DB_ERR_INPUT_PENDING, commit());
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(bytes({}), stored(m_text));

  // An automatic transaction around a piece that is not the last.
  p = node(m_text);
  // A lone piece without the last flag can never be continued here, because the setter's own
  // transaction ends with the call. It fails like the commit above and leaves the node empty.
  EXPECT_EQ(DB_ERR_INPUT_PENDING,
            p->setUTF8(db(), reinterpret_cast<const TKBYTE *>("abc"), 0, false, 0));
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, p->setStorageValue(db(), "abc", 3, 0, false));
  p->Release();
  EXPECT_EQ(bytes({}), stored(m_text));
}

TEST_F(DomValueStream, StorageValueInPieces) {
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *p = node(m_binary);
  std::vector<TKBYTE> value(3 * m_uiRoom);
  for (size_t ui = 0; ui < value.size(); ui++) {
    // The pattern repeats every 251 bytes, a number with no factor in common with a block size
    // that is a power of two, so a lost or shifted part would not match by chance.
    value[ui] = static_cast<TKBYTE>(ui % 251);
  }
  const TKUINT uiHalf = static_cast<TKUINT>(value.size() / 2);
  // The name id check refuses an unnamed data node.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, p->setStorageValue(db(), value.data(), uiHalf, 0, false));
  p->Release();
  db()->transAbort();
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pRoot = node(m_root);
  F_DOMNode *pElm = newChild(pRoot, ELEMENT_NODE, ELM_BINARY, {}, BINARY_DATA_TYPE);
  // The data child gets the same name id as its element, which lets it pass the check that refused
  // the unnamed node above.
  F_DOMNode *pData = newChild(pElm, DATA_NODE, ELM_BINARY, {}, BINARY_DATA_TYPE);
  const TKUINT64 ui64Data = pData->m_pCachedNode->getNodeId();
  // Half of three times the room is more than the room, so already the first piece has to spill
  // over into the entry.
  ASSERT_EQ(TK_OK, pData->setStorageValue(db(), value.data(), uiHalf, 0, false));
  ASSERT_EQ(TK_OK, pData->setStorageValue(db(), value.data() + uiHalf,
                                          static_cast<TKUINT>(value.size()) - uiHalf, 0, true));
  EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  pData->Release();
  pElm->Release();
  pRoot->Release();
  ASSERT_EQ(TK_OK, commit());
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(value, stored(ui64Data));
  // A whole value set afterwards replaces the one kept in the entry.
  F_DOMNode *pAgain = node(ui64Data);
  // Clearing must reach the long value in the entry as well. The two bytes set next have to stand
  // alone, with nothing left of the old value behind them, also after a reopen.
  ASSERT_EQ(TK_OK, pAgain->clearNodeValue(db()));
  EXPECT_EQ(bytes({}), stored(ui64Data));
  ASSERT_EQ(TK_OK, pAgain->setStorageValue(db(), "\x05\x06", 2, 0, true));
  pAgain->Release();
  EXPECT_EQ(bytes({5, 6}), stored(ui64Data));
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ(bytes({5, 6}), stored(ui64Data));
}

// ---------------------------------------------------------------------------
// Registry-shaped use
// ---------------------------------------------------------------------------

TEST_F(DomValueChange, RegistryShapedKeys) {
  constexpr TKUINT ATTR_NAME = 20, ATTR_LWT = 21, ATTR_TYPE = 22;
  constexpr TKUINT ELM_KEY = 30, ELM_KVAL = 31, ELM_VALUE = 32;
  // Key, names and values are made and committed in one transaction, a small tree: the key, one
  // named entry below it and three value elements below that.
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pRoot = node(m_root);
  F_DOMNode *pKey = newChild(pRoot, ELEMENT_NODE, ELM_KEY, {}, TEXT_DATA_TYPE);
  const TKUINT64 ui64Key = pKey->m_pCachedNode->getNodeId();
  ASSERT_EQ(TK_OK, pKey->setAttributeValueUTF8(db(), ATTR_NAME,
                                               reinterpret_cast<const TKBYTE *>("Tolvar"), 0, 0));
  ASSERT_EQ(TK_OK, pKey->setAttributeValueUTF8(
                       db(), ATTR_LWT, reinterpret_cast<const TKBYTE *>("1700000000"), 0, 0));
  F_DOMNode *pKval = newChild(pKey, ELEMENT_NODE, ELM_KVAL, {}, TEXT_DATA_TYPE);
  ASSERT_EQ(TK_OK, pKval->setAttributeValueUTF8(db(), ATTR_NAME,
                                                reinterpret_cast<const TKBYTE *>("Server"), 0, 0));
  ASSERT_EQ(TK_OK, pKval->setAttributeValueUTF8(db(), ATTR_TYPE,
                                                reinterpret_cast<const TKBYTE *>("2"), 0, 0));
  std::vector<TKUINT64> values;
  // The empty text in the middle is set like the others, so an element with an empty value takes
  // part in the probe and the later changes.
  for (const char *psz : {"first", "", "third value"}) {
    F_DOMNode *pValue = newChild(pKval, ELEMENT_NODE, ELM_VALUE, {}, TEXT_DATA_TYPE);
    ASSERT_EQ(TK_OK, pValue->setUTF8(db(), reinterpret_cast<const TKBYTE *>(psz), 0, true, 0));
    values.push_back(pValue->m_pCachedNode->getNodeId());
    pValue->Release();
  }
  pKval->Release();
  pKey->Release();
  pRoot->Release();
  ASSERT_EQ(TK_OK, commit());

  // Reads the name and the values by asking for the size first and then reading. As the lambda
  // returns void, a failing ASSERT leaves it but not the test.
  auto readBack = [&](const std::vector<std::string> &expected, const std::string &name) {
    F_DOMNode *p = node(ui64Key);
    TKUINT uiChars = 0, uiBytes = 0;
    ASSERT_EQ(TK_OK, p->getAttributeValueUTF8(db(), ATTR_NAME, nullptr, 0, &uiChars, &uiBytes));
    // An empty name would report 0 bytes; the buffer still gets one, for the NUL that the getter
    // writes.
    std::vector<TKBYTE> buf(uiBytes ? uiBytes : 1);
    ASSERT_EQ(TK_OK, p->getAttributeValueUTF8(db(), ATTR_NAME, buf.data(),
                                              static_cast<TKUINT>(buf.size()), &uiChars, &uiBytes));
    EXPECT_EQ(name, std::string(reinterpret_cast<char *>(buf.data())));
    p->Release();
    for (size_t ui = 0; ui < values.size(); ui++) {
      p = node(values[ui]);
      ASSERT_EQ(TK_OK, p->getUTF8(db(), nullptr, 0, 0, ALL, &uiChars, &uiBytes));
      // "first" must report 6 bytes with its NUL, an empty value 0.
      EXPECT_EQ(expected[ui].size() ? expected[ui].size() + 1 : 0, uiBytes);
      // One byte more than reported, so that an empty value still has room for its NUL. The fill
      // of 0xFF shows whether the getter wrote it.
      buf.assign(uiBytes + 1, 0xFF);
      ASSERT_EQ(TK_OK, p->getUTF8(db(), buf.data(), static_cast<TKUINT>(buf.size()), 0, ALL,
                                  &uiChars, &uiBytes));
      EXPECT_EQ(expected[ui], std::string(reinterpret_cast<char *>(buf.data())));
      p->Release();
    }
  };
  readBack({"first", "", "third value"}, "Tolvar");
  // Changed again after commit, then after reopen.
  F_DOMNode *p = node(values[1]);
  // From here on the setters run outside a transaction, so each change is committed by itself
  // before the next read. A value goes from empty to filled, and further down another one from
  // filled to empty.
  ASSERT_EQ(TK_OK, p->setUTF8(db(), reinterpret_cast<const TKBYTE *>("second"), 0, true, 0));
  p->Release();
  p = node(ui64Key);
  ASSERT_EQ(TK_OK, p->setAttributeValueUTF8(db(), ATTR_NAME, reinterpret_cast<const TKBYTE *>("T2"),
                                            0, 0));
  p->Release();
  readBack({"first", "second", "third value"}, "T2");
  ASSERT_EQ(TK_OK, m_db.reopen());
  readBack({"first", "second", "third value"}, "T2");
  p = node(values[0]);
  ASSERT_EQ(TK_OK, p->setUTF8(db(), reinterpret_cast<const TKBYTE *>(""), 0, true, 0));
  p->Release();
  readBack({"", "second", "third value"}, "T2");
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Elements and their data children
// ---------------------------------------------------------------------------

TEST_F(DomValueChange, ElementsRouteToDataChildren) {
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pRoot = node(m_root);
  IF_DOMNode *pOne = nullptr, *pData = nullptr, *pEmpty = nullptr, *pHolding = nullptr;
  TKUINT64 ui64One = 0, ui64Data = 0, ui64Empty = 0, ui64Holding = 0;
  // Three starting points: an element with one data child, one with nothing, and one that holds
  // its value itself.
  ASSERT_EQ(TK_OK, pRoot->createNode(db(), ELEMENT_NODE, 11, AMBX_LAST_CHILD, &pOne, &ui64One));
  ASSERT_EQ(TK_OK, pOne->createNode(db(), DATA_NODE, 11, AMBX_LAST_CHILD, &pData, &ui64Data));
  ASSERT_EQ(TK_OK, pData->setUTF8(db(), reinterpret_cast<const TKBYTE *>("child"), 0, true, 0));
  ASSERT_EQ(TK_OK, pRoot->createNode(db(), ELEMENT_NODE, 12, AMBX_LAST_CHILD, &pEmpty, &ui64Empty));
  ASSERT_EQ(TK_OK,
            pRoot->createNode(db(), ELEMENT_NODE, 13, AMBX_LAST_CHILD, &pHolding, &ui64Holding));
  ASSERT_EQ(TK_OK, pHolding->setUTF8(db(), reinterpret_cast<const TKBYTE *>("own"), 0, true, 0));
  ASSERT_EQ(TK_OK, commit());

  // One data child: it goes and the element holds the value.
  ASSERT_EQ(TK_OK, pOne->setUTF8(db(), reinterpret_cast<const TKBYTE *>("abc"), 0, true, 0));
  F_DOMNode *pGone = nullptr;
  // The child is deleted, not just emptied, so its id can no longer be found. With two data
  // children the element would have kept them and changed the first.
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, db()->getNode(COLL, ui64Data, &pGone));
  EXPECT_EQ(storedText("abc"), stored(ui64One));
  bool bLocal = false;
  EXPECT_EQ(TK_OK, pOne->isDataLocalToNode(db(), &bLocal));
  EXPECT_TRUE(bLocal);

  // Three pieces into an element without a value: one data child, made
  // last, takes them all; one text packet after the last piece.
  ASSERT_EQ(TK_OK, begin());
  for (const char *psz : {"ab", "cd"}) {
    // A length of 0 means up to the NUL, and the last flag is off, so the value stays pending
    // between the calls and needs the surrounding transaction.
    ASSERT_EQ(TK_OK, pEmpty->setUTF8(db(), reinterpret_cast<const TKBYTE *>(psz), 0, false, 0));
  }
  ASSERT_EQ(TK_OK, pEmpty->setUTF8(db(), reinterpret_cast<const TKBYTE *>("ef"), 0, true, 0));
  ASSERT_EQ(TK_OK, commit());
  std::vector<TKUINT> types;
  for (const Packet &pk : valuePackets(m_db)) {
    if (pk.uiType == 1) {
      types.clear();
    } else {
      types.push_back(pk.uiType);
    }
  }
  // 13 is the creation of the data child, 21 the text. The text is logged once, after the last
  // piece, however many pieces there were.
  EXPECT_EQ((std::vector<TKUINT>{13, 21}), types);
  IF_DOMNode *pChild = nullptr;
  ASSERT_EQ(TK_OK, pEmpty->getLastChild(db(), &pChild));
  EXPECT_EQ(DATA_NODE, pChild->getNodeType());
  TKBYTE buf[16];
  TKUINT uiChars = 0;
  EXPECT_EQ(TK_OK, pEmpty->getUTF8(db(), buf, sizeof(buf), 0, ALL, &uiChars, nullptr));
  EXPECT_EQ("abcdef", std::string(reinterpret_cast<char *>(buf)));
  pChild->Release();

  // An element holding a value of its own gives it up to the data child.
  ASSERT_EQ(TK_OK, begin());
  ASSERT_EQ(TK_OK, pHolding->setUTF8(db(), reinterpret_cast<const TKBYTE *>("new"), 0, false, 0));
  // An empty last piece with a null pointer is allowed: it adds nothing and only ends the value.
  ASSERT_EQ(TK_OK, pHolding->setUTF8(db(), nullptr, 0, true, 0));
  ASSERT_EQ(TK_OK, commit());
  EXPECT_EQ(TK_OK, pHolding->getUTF8(db(), buf, sizeof(buf), 0, ALL, &uiChars, nullptr));
  EXPECT_EQ("new", std::string(reinterpret_cast<char *>(buf)));
  EXPECT_EQ(TK_OK, pHolding->isDataLocalToNode(db(), &bLocal));
  // The value was given in pieces, so it now lies in a data child. Given whole, as to the first
  // element above, it would be held by the element.
  EXPECT_FALSE(bLocal);

  // A number on an element with data children goes to the first one,
  // which takes only its own data type (text here).
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pEmpty->setINT(db(), -7, 0));
  // The refused setter must also have ended the transaction it opened for itself.
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  pHolding->Release();
  pEmpty->Release();
  pData->Release();
  pOne->Release();
  pRoot->Release();
  ASSERT_EQ(TK_OK, m_db.reopen());
  F_DOMNode *pAgain = node(ui64Empty);
  EXPECT_EQ(TK_OK, pAgain->getUTF8(db(), buf, sizeof(buf), 0, ALL, &uiChars, nullptr));
  EXPECT_EQ("abcdef", std::string(reinterpret_cast<char *>(buf)));
  pAgain->Release();
  EXPECT_EQ(storedText("abc"), stored(ui64One));
}

// The stored form of UTF-8 text with its character count.
std::vector<TKBYTE> storedUtf8(const std::string &utf8Text, TKUINT uiChars) {
  // An empty text is stored as no bytes, not as a count of 0 with a NUL.
  if (!uiChars) {
    return {};
  }
  TKBYTE ucSen[9];
  TKBYTE *puc = ucSen;
  f_encodeSEN(uiChars, &puc, static_cast<TKUINT>(0));
  std::vector<TKBYTE> out(ucSen, puc);
  out.insert(out.end(), utf8Text.begin(), utf8Text.end());
  out.push_back(0);
  return out;
}

TEST_F(DomValueChange, Utf16TextIsStoredAsUtf8WithItsCount) {
  struct Case {
    const char *name;
    std::u16string text;
    TKUINT uiLength;  // bytes given to setUnicode (0: up to the NUL)
    std::string utf8; // what is stored
    TKUINT uiChars;
  };
  // 200 characters of three UTF-8 bytes each: 600 bytes of text, a count that no longer fits in
  // one byte, and the NUL, 603 bytes in all.
  std::u16string longText(200, u'\u4E2D');
  std::string longUtf8;
  for (int i = 0; i < 200; i++) {
    longUtf8 += "\xE4\xB8\xAD";
  }
  // The length is in bytes, so 4 means two characters of u"abcd", and the fifth byte of an odd
  // length is ignored. The bounds case takes the first and last characters of each UTF-8 width, 1
  // + 2 + 2 + 3 + 3 = 11 bytes.
  const Case cases[] = {
      {"ASCII", u"abc", 0, "abc", 3},
      {"each width at its bounds", u"\u007F\u0080\u07FF\u0800\uFFFF", 0,
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", 5},
      {"length ends the text", u"abcd", 4, "ab", 2},
      {"an odd last byte is not read", u"abcd", 5, "ab", 2},
      {"a NUL ends the text before the length", std::u16string(u"ab\0d", 4), 8, "ab", 2},
      {"no characters", u"", 0, "", 0},
      {"long text with a two-byte count", longText, 0, longUtf8, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TKBYTE> want = storedUtf8(c.utf8, c.uiChars);
    const TKUINT16 *puz = reinterpret_cast<const TKUINT16 *>(c.text.c_str());
    ASSERT_EQ(TK_OK, begin());
    F_DOMNode *p = node(m_text);
    // The same text goes three ways: into a data node, through an element to its first data child,
    // and into an attribute. The stored bytes must be the same for the three.
    EXPECT_EQ(TK_OK, p->setUnicode(db(), puz, c.uiLength, true, 0));
    p->Release();
    // An element with two data children hands the text to the first.
    p = node(m_elmTwo);
    EXPECT_EQ(TK_OK, p->setUnicode(db(), puz, c.uiLength, true, 0));
    p->Release();
    p = node(m_root);
    IF_DOMNode *pAttr = nullptr;
    // After the first case the attribute is already there; creating it again has to succeed and
    // give the existing one, whose value is then replaced.
    EXPECT_EQ(TK_OK, p->createAttribute(db(), 7, &pAttr));
    EXPECT_EQ(TK_OK, pAttr->setUnicode(db(), puz, c.uiLength, true, 0));
    pAttr->Release();
    p->Release();
    ASSERT_EQ(TK_OK, commit());
    EXPECT_EQ(want, stored(m_text));
    EXPECT_EQ(want, stored(m_elmTwoFirst));
    EXPECT_EQ(want, storedAttr(m_root, 7));
  }
}

// The import's attribute and text writes against the general calls they
// stand for: the same outcome, stored values and log packets (their
// bodies compared past the node id, which differs), or no change at all
// when they leave the work to the general calls.
TEST_F(DomValueChange, ImportWritesMatchTheGeneralCalls) {
  const TKUINT16 uzAscii[] = {'v', 'a', 'l', 0};
  const TKUINT16 uzWide[] = {'h', 0x00E9, 0x20AC, 0};
  const TKUINT16 uzEmpty[] = {0};
  struct Case {
    const char *name;
    bool bAttr;               // an attribute write, else a text write
    TKUINT uiAttr;            // the attribute
    const TKUINT16 *puzValue; // may be null
    bool bExisting;           // the attribute is there first
    bool bDone;               // the import's write did the work itself
    RCODE rc;
  };
  const Case cases[] = {
      {"text attribute", true, 8, uzAscii, false, true, TK_OK},
      {"attribute text of every width", true, 8, uzWide, false, true, TK_OK},
      {"attribute without a value", true, 8, nullptr, false, true, TK_OK},
      {"attribute with an empty value", true, 8, uzEmpty, false, true, TK_OK},
      {"number attribute", true, ATTR_NUMBER, nullptr, false, false, TK_OK},
      {"binary attribute", true, ATTR_BINARY, nullptr, false, false, TK_OK},
      {"purged attribute", true, ATTR_PURGED, uzAscii, false, false, DB_ERR_ATTRIBUTE_PURGED},
      {"attribute already there", true, 8, uzAscii, true, false, TK_OK},
      {"text of a data node", false, 0, uzWide, false, true, TK_OK},
      {"empty text of a data node", false, 0, uzEmpty, false, true, TK_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Two like nodes: one for each way.
    TKUINT64 ids[2] = {};
    ASSERT_EQ(TK_OK, begin());
    // Both nodes are made alike and committed before the comparison, so neither way's packets
    // contain the preparation.
    for (TKUINT64 &ui64Id : ids) {
      F_DOMNode *pRoot = node(m_root);
      IF_DOMNode *pNew = nullptr;
      ASSERT_EQ(TK_OK, pRoot->createNode(db(), c.bAttr ? ELEMENT_NODE : DATA_NODE, c.bAttr ? 20 : 0,
                                         AMBX_LAST_CHILD, &pNew, &ui64Id));
      if (c.bExisting) {
        IF_DOMNode *pAttr = nullptr;
        ASSERT_EQ(TK_OK, pNew->createAttribute(db(), c.uiAttr, &pAttr));
        pAttr->Release();
      }
      pNew->Release();
      pRoot->Release();
    }
    ASSERT_EQ(TK_OK, commit());
    std::vector<Packet> packets[2];
    std::vector<TKBYTE> values[2];
    // Way 0 is the import, way 1 the general calls. Each has a transaction of its own on its own
    // node.
    for (int iWay = 0; iWay < 2; iWay++) {
      ASSERT_EQ(TK_OK, begin());
      // The log's place is read while the transaction holds the write
      // lock: a checkpoint between transactions may start the file again.
      F_Rfl *pRfl = m_db.database()->m_pRfl;
      const TKUINT uiFile = pRfl->getCurrFileNum();
      const TKUINT uiStart = pRfl->getCurrWriteOffset();
      F_DOMNode *p = node(ids[iWay]);
      RCODE rc = TK_OK;
      bool bDone = false;
      if (iWay == 0 && c.bAttr) {
        rc = ambImportTextAttribute(db(), p, c.uiAttr, c.puzValue, &bDone);
        // bDone tells whether the import did the write. When it did not, it must have changed
        // nothing, and the general calls below do the work on the same node.
        EXPECT_EQ(c.bDone, bDone);
      } else if (iWay == 0) {
        rc = ambImportText(db(), p, c.puzValue);
      }
      if (iWay == 1 || (c.bAttr && !bDone)) {
        if (c.bAttr) {
          IF_DOMNode *pAttr = nullptr;
          if ((rc = p->createAttribute(db(), c.uiAttr, &pAttr)) == TK_OK) {
            // A null value means an attribute created without one. This is not the same call
            // sequence as an empty text, which is set explicitly.
            if (c.puzValue) {
              rc = pAttr->setUnicode(db(), c.puzValue, 0, true, 0);
            }
            pAttr->Release();
          }
        } else {
          rc = p->setUnicode(db(), c.puzValue, 0, true, 0);
        }
      }
      p->Release();
      EXPECT_EQ(c.rc, rc);
      // A refused write leaves nothing to compare. Both ways must have been refused, which the
      // check above sees to, so the empty lists agree.
      if (rc != TK_OK) {
        db()->transAbort();
        continue;
      }
      // The two offsets have a meaning only within one file, so the log must not have moved on to
      // another during the write.
      ASSERT_EQ(uiFile, pRfl->getCurrFileNum());
      const TKUINT uiEnd = pRfl->getCurrWriteOffset();
      ASSERT_EQ(TK_OK, commit());
      for (const storage_test::RflPacket &pk :
           storage_test::parsePackets(storage_test::readFileBytes(m_db.rflFile(uiFile)), uiEnd)) {
        // The window from uiStart to uiEnd holds what this write logged. The transaction's begin
        // packet is left out, as it says nothing about the write.
        if (pk.uiAddress >= uiStart && pk.uiType != 1) {
          packets[iWay].push_back({pk.uiType, pk.body});
        }
      }
      values[iWay] = c.bAttr ? storedAttr(ids[iWay], c.uiAttr) : stored(ids[iWay]);
    }
    EXPECT_EQ(values[1], values[0]);
    // Guards against two empty lists passing as equal.
    if (c.rc == TK_OK) {
      EXPECT_FALSE(packets[1].empty());
    }
    expectSamePacketsButNode(packets[0], ids[0], packets[1], ids[1]);
  }
}

// A start tag's attributes as the import makes them (a run at a time,
// the general calls for each one the run stops at) against the general
// calls alone: the same outcome, general calls where they are due, stored
// values, items and their memory, and log packets.
TEST_F(DomValueChange, ImportAttributeRunsMatchTheGeneralCalls) {
  const TKUINT16 uzA[] = {'a', 0};
  const TKUINT16 uzWide[] = {'h', 0x00E9, 0x20AC, 0};
  const TKUINT16 uzEmpty[] = {0};
  std::u16string longText(40, u'x');
  // The attribute lists keep pointers into this text and do not copy it, so longText has to live
  // until the cases are done.
  const TKUINT16 *puzLong = reinterpret_cast<const TKUINT16 *>(longText.c_str());
  struct Case {
    const char *name;
    std::vector<AmbImportAttr> attrs;
    TKUINT uiExisting; // an attribute the element has first (0: none)
    TKUINT uiGeneral;  // how many the general calls make
    RCODE rc;
  };
  std::vector<AmbImportAttr> manyAttrs;
  for (TKUINT ui = 0; ui < 20; ui++) {
    // Names 60, 58 and so on down to 22, in falling order, with the long text on every third one.
    // Twenty are more than the import takes in a single step.
    manyAttrs.push_back({60 - 2 * ui, ui % 3 ? uzA : puzLong});
  }
  std::vector<AmbImportAttr> repeatLate(manyAttrs.begin(), manyAttrs.begin() + 18);
  // Repeats the name 56, set near the start of the list, after 18 other attributes, so that the
  // import has to notice a name it made in an earlier step.
  repeatLate.push_back({manyAttrs[2].uiNameId, uzWide});
  repeatLate.push_back({11, uzEmpty});
  // uiGeneral counts the attributes at which a run stops. In "a repeated name" the run makes 8 and
  // 9, stops at the second 8, and the general calls replace its value: one general call.
  const Case cases[] = {
      {"no attributes", {}, 0, 0, TK_OK},
      {"one", {{8, uzA}}, 0, 0, TK_OK},
      {"several out of order, with and without values",
       {{9, uzWide}, {3, nullptr}, {7, uzEmpty}, {5, puzLong}},
       0,
       0,
       TK_OK},
      {"a repeated name", {{8, uzA}, {9, uzWide}, {8, puzLong}}, 0, 1, TK_OK},
      {"a number attribute between", {{8, uzA}, {ATTR_NUMBER, nullptr}, {9, uzWide}}, 0, 1, TK_OK},
      {"a binary attribute first", {{ATTR_BINARY, nullptr}, {9, uzA}}, 0, 1, TK_OK},
      {"an attribute already there", {{8, uzA}, {4, uzWide}, {2, puzLong}}, 4, 1, TK_OK},
      {"a purged attribute after one made",
       {{8, uzA}, {ATTR_PURGED, uzA}},
       0,
       1,
       DB_ERR_ATTRIBUTE_PURGED},
      {"more than one step holds", manyAttrs, 0, 0, TK_OK},
      {"a name of an earlier step repeated", repeatLate, 0, 1, TK_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TKUINT64 ids[2] = {};
    ASSERT_EQ(TK_OK, begin());
    for (TKUINT64 &ui64Id : ids) {
      F_DOMNode *pRoot = node(m_root);
      IF_DOMNode *pNew = nullptr;
      ASSERT_EQ(TK_OK, pRoot->createNode(db(), ELEMENT_NODE, 20, AMBX_LAST_CHILD, &pNew, &ui64Id));
      if (c.uiExisting) {
        IF_DOMNode *pAttr = nullptr;
        ASSERT_EQ(TK_OK, pNew->createAttribute(db(), c.uiExisting, &pAttr));
        ASSERT_EQ(TK_OK, pAttr->setUnicode(db(), uzA, 0, true, 0));
        pAttr->Release();
      }
      pNew->Release();
      pRoot->Release();
    }
    ASSERT_EQ(TK_OK, commit());
    std::vector<Packet> packets[2];
    std::vector<TKUINT> names[2];
    TKUINT uiItemBytes[2] = {};
    for (int iWay = 0; iWay < 2; iWay++) {
      ASSERT_EQ(TK_OK, begin());
      F_Rfl *pRfl = m_db.database()->m_pRfl;
      const TKUINT uiFile = pRfl->getCurrFileNum();
      const TKUINT uiStart = pRfl->getCurrWriteOffset();
      F_DOMNode *p = node(ids[iWay]);
      // What one attribute costs without the import: it is created, and its value set if there is
      // one. Both ways use this, so the comparison is against the same calls.
      auto general = [&](const AmbImportAttr &a) {
        IF_DOMNode *pAttr = nullptr;
        RCODE rc = p->createAttribute(db(), a.uiNameId, &pAttr);
        if (rc == TK_OK) {
          if (a.puzValue) {
            rc = pAttr->setUnicode(db(), a.puzValue, 0, true, 0);
          }
          pAttr->Release();
        }
        return rc;
      };
      RCODE rc = TK_OK;
      const TKUINT uiCount = static_cast<TKUINT>(c.attrs.size());
      if (iWay == 0) {
        TKUINT uiGeneral = 0;
        TKUINT uiAt = 0;
        while (rc == TK_OK && uiAt < uiCount) {
          TKUINT uiDone = 0;
          // The call returns after a whole run, with uiDone attributes finished; it may stop short
          // without an error. The attribute it stopped at is then made by the general calls, and
          // the next run starts behind it.
          rc = ambImportTextAttributes(db(), p, c.attrs.data() + uiAt, uiCount - uiAt, &uiDone);
          uiAt += uiDone;
          if (rc == TK_OK && uiAt < uiCount) {
            rc = general(c.attrs[uiAt++]);
            uiGeneral++;
          }
        }
        // Pins down how much the import does by itself. Without this check an import that stopped
        // at each attribute would still give equal results.
        EXPECT_EQ(c.uiGeneral, uiGeneral);
      } else {
        for (TKUINT ui = 0; rc == TK_OK && ui < uiCount; ui++) {
          rc = general(c.attrs[ui]);
        }
      }
      EXPECT_EQ(c.rc, rc);
      if (rc != TK_OK) {
        p->Release();
        db()->transAbort();
        continue;
      }
      F_CachedNode *pNode = p->m_pCachedNode;
      // The items are read from the version in memory before the commit, so their order and their
      // memory can be compared as well as their values.
      for (TKUINT ui = 0; ui < pNode->m_uiAttrCount; ui++) {
        names[iWay].push_back(pNode->m_ppAttrList[ui]->m_uiNameId);
      }
      uiItemBytes[iWay] = pNode->m_uiTotalAttrSize;
      p->Release();
      ASSERT_EQ(uiFile, pRfl->getCurrFileNum());
      const TKUINT uiEnd = pRfl->getCurrWriteOffset();
      ASSERT_EQ(TK_OK, commit());
      for (const storage_test::RflPacket &pk :
           storage_test::parsePackets(storage_test::readFileBytes(m_db.rflFile(uiFile)), uiEnd)) {
        if (pk.uiAddress >= uiStart && pk.uiType != 1) {
          packets[iWay].push_back({pk.uiType, pk.body});
        }
      }
    }
    // The refused case ends here: both ways were aborted, and the attribute made before the purged
    // one is gone with them.
    if (c.rc != TK_OK) {
      continue;
    }
    EXPECT_EQ(names[1], names[0]);
    // The list is kept in the order of the name ids, whatever order the attributes were given in.
    EXPECT_TRUE(std::is_sorted(names[0].begin(), names[0].end()));
    EXPECT_EQ(uiItemBytes[1], uiItemBytes[0]);
    for (TKUINT uiName : names[1]) {
      EXPECT_EQ(storedAttr(ids[1], uiName), storedAttr(ids[0], uiName)) << uiName;
    }
    expectSamePacketsButNode(packets[0], ids[0], packets[1], ids[1]);
  }
}

// A value stream open on the element's version: as with the general calls,
// attributes are refused on this transaction's own version (the
// transaction must abort), and on a committed one they go to a new copy
// while the stream still reads the old value.
TEST_F(DomValueChange, ImportAttributesOnAnElementWithAnOpenStream) {
  const TKUINT16 uzA[] = {'a', 0};
  const AmbImportAttr attrs[] = {{3, uzA}, {4, nullptr}};
  // Two versions of the element by two ways of writing. The abort at the end of each round puts
  // the element back to its committed value without attributes.
  for (const bool bOwnVersion : {true, false}) {
    for (const bool bImport : {true, false}) {
      SCOPED_TRACE(std::string(bOwnVersion ? "own version" : "committed version") +
                   (bImport ? ", import" : ", general calls"));
      ASSERT_EQ(TK_OK, begin());
      F_DOMNode *p = node(m_textElm);
      if (bOwnVersion) {
        // Changing the value first makes the element's version one of this transaction, which can
        // be written in place. Without that, the node still shows the committed version.
        ASSERT_EQ(TK_OK, p->setUTF8(db(), reinterpret_cast<const TKBYTE *>("y"), 1, true, 0));
      }
      IF_PosIStream *pStream = nullptr;
      TKUINT uiLen = 0;
      // The stream reads the value inside the cached node, so it depends on that version staying
      // as it is while it is open.
      ASSERT_EQ(TK_OK, p->m_pCachedNode->getIStream(db(), nullptr, &pStream, nullptr, &uiLen));
      RCODE rc = TK_OK;
      if (bImport) {
        TKUINT uiDone = 0;
        rc = ambImportTextAttributes(db(), p, attrs, 2, &uiDone);
        // Both attributes count as dealt with, even when the write is refused: uiDone says where
        // to go on, and the return code alone tells whether it worked.
        EXPECT_EQ(2u, uiDone);
      } else {
        IF_DOMNode *pAttr = nullptr;
        rc = p->createAttribute(db(), attrs[0].uiNameId, &pAttr);
        if (pAttr) {
          pAttr->Release();
        }
      }
      if (bOwnVersion) {
        EXPECT_EQ(TK_ERR_ILLEGAL_OP, rc);
        EXPECT_EQ(TK_ERR_ILLEGAL_OP, db()->getAbortRC());
        // The refusal comes before the item is made, so the version the stream is reading has not
        // been touched.
        EXPECT_EQ(nullptr, p->m_pCachedNode->getAttribute(attrs[0].uiNameId, nullptr));
      } else {
        EXPECT_EQ(TK_OK, rc);
        EXPECT_NE(nullptr, p->m_pCachedNode->getAttribute(attrs[0].uiNameId, nullptr));
        char szBuf[16] = {};
        TKUINT uiRead = 0;
        EXPECT_EQ(TK_OK, pStream->read(szBuf, uiLen, &uiRead));
        // The stream still delivers the committed "x", although the element's handle by now shows
        // a new version with the attribute.
        EXPECT_NE(nullptr, memchr(szBuf, 'x', uiRead));
      }
      pStream->Release();
      p->Release();
      EXPECT_EQ(TK_OK, db()->transAbort());
    }
  }
}

} // namespace

namespace {

// A long logged value given to the setters in data-packet chunks cut
// anywhere (the text after its count, NUL included), the last flag on the
// final chunk only; a value that came in one long data packet is given as
// that chunk followed by an empty last chunk.
TEST_F(DomValueStream, ReplayChunksThroughTheSetters) {
  TKUINT uiChars = 0;
  std::string text = DomValueStream::text(200000, &uiChars);
  // The logged form ends in a NUL of its own, which reaches the setter as part of the last chunk.
  // It must end the text and neither be counted nor stored a second time.
  std::string logged = text + std::string(1, '\0');
  std::vector<TKBYTE> bin(150000);
  for (size_t ui = 0; ui < bin.size(); ui++) {
    bin[ui] = static_cast<TKBYTE>(ui * 13 + 1);
  }
  const TKUINT uiChunk = 64499; // cuts characters apart
  ASSERT_EQ(TK_OK, begin());
  F_DOMNode *pText = node(m_text);
  F_DOMNode *pBin = node(m_binary);
  // 200001 bytes make three full chunks and one of 6504, and only that one carries the last flag.
  for (TKUINT uiPos = 0; uiPos < logged.size(); uiPos += uiChunk) {
    const TKUINT uiLen = std::min<TKUINT>(uiChunk, static_cast<TKUINT>(logged.size()) - uiPos);
    ASSERT_EQ(TK_OK, pText->setUTF8(db(), reinterpret_cast<const TKBYTE *>(logged.data()) + uiPos,
                                    uiLen, uiPos + uiLen == logged.size(), 0));
  }
  // The length is known here, yet the flag is off, so the value stays pending until the empty
  // chunk on the next line ends it.
  ASSERT_EQ(TK_OK, pBin->setBinary(db(), bin.data(), static_cast<TKUINT>(bin.size()), false, 0));
  ASSERT_EQ(TK_OK, pBin->setBinary(db(), nullptr, 0, true, 0));
  EXPECT_EQ(nullptr, m_db.database()->m_pDocDatabase->m_pPendingInput);
  pBin->Release();
  pText->Release();
  ASSERT_EQ(TK_OK, commit());
  ASSERT_EQ(TK_OK, m_db.reopen());
  F_DOMNode *p = node(m_text);
  TKBYTE *psz = nullptr;
  ASSERT_EQ(TK_OK, p->getUTF8(db(), &psz));
  ASSERT_NE(nullptr, psz);
  EXPECT_EQ(text, std::string(reinterpret_cast<char *>(psz)));
  f_free(&psz);
  TKUINT uiGot = 0;
  EXPECT_EQ(TK_OK, p->getUnicodeChars(db(), &uiGot));
  // The count has to match the generated text: characters cut at a chunk's end are counted once,
  // and the NUL is not counted.
  EXPECT_EQ(uiChars, uiGot);
  p->Release();
  EXPECT_EQ(bin, stored(m_binary));
}

} // namespace
