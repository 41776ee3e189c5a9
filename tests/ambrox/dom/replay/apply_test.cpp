// The documents layer's appliers, called as the log replay calls them
// (a checked, decoded packet inside the replayed update transaction): what
// only the documents can refuse, and values that reach the nodes whole.
#include "support/doc_db.h"

#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rflapplier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace doc_test;

namespace {

using Bytes = std::vector<TKBYTE>;

// The data packets of a continued value, in the pieces given; a piece
// longer than what is still owed, or none left, is damage as the log's
// reader has it.
class ChunkReader : public IF_RflDataReader {
public:
  explicit ChunkReader(std::vector<Bytes> chunks = {}) : m_chunks(std::move(chunks)) {}
  RCODE next(TKUINT uiRemaining, const TKBYTE **ppucData, TKUINT *puiLen) override {
    if (m_uiRead >= m_chunks.size() || m_chunks[m_uiRead].size() > uiRemaining) {
      return DB_ERR_BAD_RFL_PACKET;
    }
    *ppucData = m_chunks[m_uiRead].data();
    *puiLen = static_cast<TKUINT>(m_chunks[m_uiRead].size());
    m_uiRead++;
    return TK_OK;
  }
  size_t m_uiRead = 0;

private:
  std::vector<Bytes> m_chunks;
};

class ReplayApply : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    IF_DOMNode *pRoot = nullptr;
    ASSERT_EQ(TK_OK, db()->createRootElement(COLL, 1, &pRoot, &m_ui64Root));
    pRoot->Release();
  }
  void TearDown() override {
    if (db()->getTransType() != AMBX_NO_TRANS) {
      (void)db()->transAbort();
    }
  }
  F_Db *db() { return m_db.db(); }
  RCODE apply(const RFL_NODE_PACKET &packet, IF_RflDataReader *pData = nullptr) {
    IF_RflApplier *pApplier = rflGetApplier(packet.uiType);
    if (!pApplier) {
      ADD_FAILURE() << "no applier for type " << packet.uiType;
      return TK_ERR_FAILURE;
    }
    ChunkReader none;
    return pApplier->apply(db(), packet, pData ? pData : &none);
  }
  RFL_NODE_PACKET packet(TKUINT uiType, TKUINT64 ui64NodeId) {
    RFL_NODE_PACKET p;
    p.uiType = uiType;
    p.uiCollection = COLL;
    p.ui64NodeId = ui64NodeId;
    return p;
  }
  IF_DOMNode *root() {
    IF_DOMNode *pNode = nullptr;
    EXPECT_EQ(TK_OK, db()->getNode(COLL, m_ui64Root, &pNode));
    return pNode;
  }

  DocDb m_db;
  TKUINT64 m_ui64Root = 0;
};

// A node the log names that does not exist is damage, whatever the packet
// does with it; an attribute that does not exist is the lookup's own
// status.
TEST_F(ReplayApply, NodesTheLogNamesMustExist) {
  const TKUINT64 kMissing = 987654321;
  const TKBYTE ucText[] = {'x', 0};
  struct Case {
    const char *pszName;
    TKUINT uiType;
    void (*setUp)(RFL_NODE_PACKET *p, TKUINT64 ui64Root);
  } cases[] = {
      {"delete", RFL_NODE_DELETE_PACKET, nullptr},
      {"children delete", RFL_NODE_CHILDREN_DELETE_PACKET, nullptr},
      {"create from it", RFL_NODE_CREATE_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64) {
         p->uiNodeType = ELEMENT_NODE;
         p->uiNameId = 2;
         p->uiLocation = AMBX_LAST_CHILD;
       }},
      {"insert into it", RFL_INSERT_BEFORE_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64 ui64Root) { p->ui64ChildId = ui64Root; }},
      {"insert it", RFL_INSERT_BEFORE_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64 ui64Root) {
         p->ui64ChildId = p->ui64NodeId;
         p->ui64NodeId = ui64Root;
       }},
      {"flags", RFL_NODE_FLAGS_UPDATE_PACKET, [](RFL_NODE_PACKET *p, TKUINT64) { p->uiFlags = 1; }},
      {"number", RFL_NODE_SET_NUMBER_VALUE_PACKET, nullptr},
      {"text", RFL_NODE_SET_TEXT_VALUE_PACKET, nullptr},
      {"meta value", RFL_NODE_SET_META_VALUE_PACKET, nullptr},
      {"attribute value", RFL_ATTR_SET_VALUE_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64) { p->uiAttrName = ATTR_TEXT; }},
      {"attribute create", RFL_ATTRIBUTE_CREATE_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64) { p->uiAttrName = ATTR_TEXT; }},
      {"attribute delete", RFL_ATTRIBUTE_DELETE_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64) { p->uiAttrName = ATTR_TEXT; }},
      {"clear value", RFL_NODE_CLEAR_VALUE_PACKET, nullptr},
      {"encryption definition key", RFL_ENC_DEF_KEY_PACKET,
       [](RFL_NODE_PACKET *p, TKUINT64) { p->uiCollection = AMBX_DICT_COLLECTION; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    RFL_NODE_PACKET p = packet(c.uiType, kMissing);
    p.pucValue = ucText;
    p.uiValueLen = sizeof(ucText);
    if (c.setUp) {
      c.setUp(&p, m_ui64Root);
    }
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, apply(p));
  }
  // The root exists, its attribute does not.
  RFL_NODE_PACKET p = packet(RFL_NODE_CLEAR_VALUE_PACKET, m_ui64Root);
  p.uiAttrName = ATTR_TEXT;
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, apply(p));
}

// A create must give the node the id the original got: any other id would
// send every later packet of the transaction to the wrong node.
TEST_F(ReplayApply, ACreateMustGetTheLoggedId) {
  RFL_NODE_PACKET p = packet(RFL_NODE_CREATE_PACKET, m_ui64Root);
  p.uiNodeType = ELEMENT_NODE;
  p.uiNameId = 2;
  p.uiLocation = AMBX_LAST_CHILD;
  p.ui64NewNodeId = m_ui64Root; // taken already
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, apply(p));
}

// An attribute's stored value is set as its defined type reads it.
TEST_F(ReplayApply, AttributeValuesAreSetAsTheirTypeReadsThem) {
  struct Case {
    const char *pszName;
    TKUINT uiAttr;
    Bytes stored;
    RCODE rc;
  } cases[] = {
      {"text after its character count", ATTR_TEXT, {2, 'h', 'i', 0}, TK_OK},
      {"empty text", ATTR_TEXT + 1, {}, TK_OK},
      {"text cut inside its count", ATTR_TEXT + 2, {0xC0}, DB_ERR_BAD_RFL_PACKET},
      {"positive number", ATTR_NUMBER, {0x2C, 0x01}, TK_OK},
      {"negative number", ATTR_NUMBER + 1, {0x2C, 0x81}, TK_OK},
      {"binary", ATTR_BINARY, {9, 8, 7}, TK_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    RFL_NODE_PACKET p = packet(RFL_ATTR_SET_VALUE_PACKET, m_ui64Root);
    p.uiAttrName = c.uiAttr;
    p.pucValue = c.stored.data();
    p.uiValueLen = static_cast<TKUINT>(c.stored.size());
    EXPECT_EQ(c.rc, apply(p));
  }
  IF_DOMNode *pRoot = root();
  ASSERT_NE(nullptr, pRoot);
  char szText[16] = {};
  TKUINT uiChars = 0;
  TKUINT uiBytes = 0;
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueUTF8(db(), ATTR_TEXT, reinterpret_cast<TKBYTE *>(szText),
                                                sizeof(szText), &uiChars, &uiBytes));
  EXPECT_STREQ("hi", szText);
  TKUINT64 ui64Num = 0;
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueUINT64(db(), ATTR_NUMBER, &ui64Num));
  EXPECT_EQ(300u, ui64Num);
  TKINT64 i64Num = 0;
  EXPECT_EQ(TK_OK, pRoot->getAttributeValueINT64(db(), ATTR_NUMBER + 1, &i64Num));
  EXPECT_EQ(-300, i64Num);
  pRoot->Release();
}

// A value continued in data packets is read to its length exactly and set
// whole; a short one sets nothing.
TEST_F(ReplayApply, AContinuedValueIsSetWhole) {
  std::string text(8999, 'x');
  Bytes first(text.begin(), text.begin() + 5000);
  Bytes second(text.begin() + 5000, text.end());
  second.push_back(0);
  RFL_NODE_PACKET p = packet(RFL_NODE_SET_TEXT_VALUE_PACKET, m_ui64Root);
  p.bContinued = true;
  p.uiValueLen = 9000;

  ChunkReader shortReader({first});
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, apply(p, &shortReader));
  IF_DOMNode *pRoot = root();
  ASSERT_NE(nullptr, pRoot);
  TKUINT uiLen = 1;
  EXPECT_EQ(TK_OK, pRoot->getDataLength(db(), &uiLen));
  EXPECT_EQ(0u, uiLen);

  ChunkReader reader({first, second});
  EXPECT_EQ(TK_OK, apply(p, &reader));
  EXPECT_EQ(2u, reader.m_uiRead);
  TKBYTE *pszValue = nullptr;
  ASSERT_EQ(TK_OK, pRoot->getUTF8(db(), &pszValue));
  EXPECT_EQ(text, reinterpret_cast<const char *>(pszValue));
  f_free(&pszValue);
  pRoot->Release();
}

} // namespace
