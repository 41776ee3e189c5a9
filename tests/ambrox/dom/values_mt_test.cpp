// Registry-shaped values on several threads: two readers on handles of their
// own read a key's name attribute and its values by probe-then-read while a
// writer changes them, one generation per transaction. Every read
// transaction sees one committed generation throughout.
//
// DomValueReadMt runs 1 s by default; "--domvalue-mt-seconds=N" on the test
// program's command line runs N seconds.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/doc_db.h"

using namespace doc_test;

namespace {

// The first argument with the prefix decides: "--domvalue-mt-seconds=5" gives 5, while 0, a
// negative number or a text without digits falls back to 1.
int runSeconds() {
  const std::string prefix = "--domvalue-mt-seconds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const int i = atoi(arg.c_str() + prefix.size());
      return i > 0 ? i : 1;
    }
  }
  return 1;
}

constexpr TKUINT ELM_KEY = 30;
constexpr TKUINT ELM_KVAL = 31;
constexpr TKUINT ELM_VALUE = 32;
constexpr TKUINT ATTR_NAME = 20;
constexpr TKUINT VALUES = 4;
constexpr TKUINT ALL = ~static_cast<TKUINT>(0);

// The text of value uiValue in generation uiGen (its length varies, so the
// probe matters).
std::string valueText(TKUINT uiGen, TKUINT uiValue) {
  // Generation 9, value 2 gives "g9/2.." since 9 % 7 is 2. The changing tail makes the length
  // differ between neighbouring generations, so a size probed in one would not suit the text of
  // another.
  return "g" + std::to_string(uiGen) + "/" + std::to_string(uiValue) + std::string(uiGen % 7, '.');
}

// With uiAttr 0 the node's own value is read, otherwise that attribute. The first call has no
// buffer and only asks for the size; both calls must run in the caller's transaction, or a commit
// in between could change the length.
std::string readUTF8(F_Db *pDb, IF_DOMNode *pNode, TKUINT uiAttr, RCODE *pRc) {
  TKUINT uiChars = 0, uiBytes = 0;
  *pRc = uiAttr ? pNode->getAttributeValueUTF8(pDb, uiAttr, nullptr, 0, &uiChars, &uiBytes)
                : pNode->getUTF8(pDb, nullptr, 0, 0, ALL, &uiChars, &uiBytes);
  if (*pRc != TK_OK) {
    return "";
  }
  std::vector<TKBYTE> buf(uiBytes + 1, 0xFF);
  *pRc = uiAttr ? pNode->getAttributeValueUTF8(pDb, uiAttr, buf.data(), uiBytes, &uiChars, &uiBytes)
                : pNode->getUTF8(pDb, buf.data(), uiBytes, 0, ALL, &uiChars, &uiBytes);
  return std::string(reinterpret_cast<char *>(buf.data()));
}

TEST(DomValueReadMt, TwoReadersAndAWriter) {
  DocDb docs;
  ASSERT_EQ(TK_OK, docs.create());
  F_Db *pWriter = docs.db();
  TKUINT64 ui64Key = 0;
  std::vector<TKUINT64> values;
  // Generation 0 is committed in full before a reader starts, so the first read transaction
  // already finds the key, its name and four values that belong together.
  ASSERT_EQ(TK_OK, pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pKey = nullptr;
  IF_DOMNode *pKval = nullptr;
  ASSERT_EQ(TK_OK, pWriter->createRootElement(COLL, ELM_KEY, &pKey, &ui64Key));
  ASSERT_EQ(TK_OK, pKey->setAttributeValueUTF8(pWriter, ATTR_NAME,
                                               reinterpret_cast<const TKBYTE *>("g0"), 0, 0));
  ASSERT_EQ(TK_OK,
            pKey->createNode(pWriter, ELEMENT_NODE, ELM_KVAL, AMBX_LAST_CHILD, &pKval, nullptr));
  for (TKUINT ui = 0; ui < VALUES; ui++) {
    IF_DOMNode *pValue = nullptr;
    TKUINT64 ui64Id = 0;
    ASSERT_EQ(TK_OK, pKval->createNode(pWriter, ELEMENT_NODE, ELM_VALUE, AMBX_LAST_CHILD, &pValue,
                                       &ui64Id));
    const std::string text = valueText(0, ui);
    ASSERT_EQ(TK_OK,
              pValue->setUTF8(pWriter, reinterpret_cast<const TKBYTE *>(text.c_str()), 0, true, 0));
    values.push_back(ui64Id);
    pValue->Release();
  }
  pKval->Release();
  ASSERT_EQ(TK_OK, pWriter->transCommit(nullptr));

  std::atomic<bool> bStop{false};
  // Also read by the writer's loop, so that the first mismatch ends the run early.
  std::atomic<int> iFailures{0};
  std::atomic<TKUINT> uiReads{0};
  std::vector<std::thread> readers;
  for (int iReader = 0; iReader < 2; iReader++) {
    F_Db *pDb = docs.newHandle();
    ASSERT_NE(nullptr, pDb);
    // The handle is captured by value because pDb ends with each pass of the loop; the counters
    // and ids captured by reference outlive the threads, which are joined below.
    readers.emplace_back([&, pDb] {
      while (!bStop.load()) {
        if (pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
          iFailures++;
          return;
        }
        F_DOMNode *pNode = nullptr;
        RCODE rc = pDb->getNode(COLL, ui64Key, &pNode);
        const std::string name = rc == TK_OK ? readUTF8(pDb, pNode, ATTR_NAME, &rc) : "";
        const std::string gen = name.substr(1);
        for (TKUINT ui = 0; rc == TK_OK && ui < VALUES; ui++) {
          if ((rc = pDb->getNode(COLL, values[ui], &pNode)) == TK_OK) {
            const std::string text = readUTF8(pDb, pNode, 0, &rc);
            // The expected text is built from the generation found in the name: "g12" gives 12,
            // and value 3 must then be valueText(12, 3). A transaction that saw parts of two
            // commits would fail here.
            if (rc == TK_OK && text != valueText(static_cast<TKUINT>(atoi(gen.c_str())), ui)) {
              iFailures++;
            }
          }
        }
        if (rc != TK_OK) {
          iFailures++;
        }
        if (pNode) {
          pNode->Release();
        }
        pDb->transAbort();
        uiReads++;
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds());
  TKUINT uiGen = 0;
  while (std::chrono::steady_clock::now() < end && !iFailures.load()) {
    uiGen++;
    ASSERT_EQ(TK_OK, pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    const std::string name = "g" + std::to_string(uiGen);
    ASSERT_EQ(TK_OK, pKey->setAttributeValueUTF8(
                         pWriter, ATTR_NAME, reinterpret_cast<const TKBYTE *>(name.c_str()), 0, 0));
    // The name and the four values change in the same transaction; splitting it would let readers
    // see a mixed generation quite correctly and break the test's premise.
    for (TKUINT ui = 0; ui < VALUES; ui++) {
      F_DOMNode *pValue = nullptr;
      ASSERT_EQ(TK_OK, pWriter->getNode(COLL, values[ui], &pValue));
      const std::string text = valueText(uiGen, ui);
      ASSERT_EQ(TK_OK, pValue->setUTF8(pWriter, reinterpret_cast<const TKBYTE *>(text.c_str()), 0,
                                       true, 0));
      pValue->Release();
    }
    ASSERT_EQ(TK_OK, pWriter->transCommit(nullptr));
  }
  // The readers leave after the pass they are in, and are joined before the key is released and
  // the counters are judged.
  bStop = true;
  for (std::thread &t : readers) {
    t.join();
  }
  pKey->Release();
  EXPECT_EQ(0, iFailures.load());
  // Without these two checks a run in which no read or no commit took place would pass unnoticed.
  EXPECT_GT(uiReads.load(), 0u);
  EXPECT_GT(uiGen, 0u);
}

} // namespace
