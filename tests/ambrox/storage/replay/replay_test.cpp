// The replay of every packet type, from golden bodies (the bytes the log
// writers' tests expect), against stand-in appliers: what storage applies
// itself, what it hands to the layers above, decoded, which bodies are
// refused, and the reports a status object gets.
#include "support/recording_applier.h"
#include "support/replay_log.h"
#include "support/reserved_trees.h"

#include "ambrox/storage/rfl_seam.h"
#include "ambrox/storage/rflapplier.h"

#include <functional>
#include <string>
#include <vector>

using namespace replay_test;

namespace {

const Bytes kSen9 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kSen8 = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kSen7 = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kSen6 = {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kSen5 = {0xF7, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kSen4 = {0xEF, 0xFF, 0xFF, 0xFF};

// One golden packet. One-packet transactions carry their id first (filled
// in by the test); the others are replayed inside begin and commit.
struct Golden {
  const char *pszName;
  TKUINT uiType;
  bool bOnePacket;
  Bytes body;              // after the transaction id of a one-packet type
  std::vector<Bytes> data; // data packets that follow
};

// The writers' golden bodies, one per packet type (abort is framing).
std::vector<Golden> goldenPackets() {
  return {
      {"reduce", 4, true, {0x7F}, {}},
      {"upgrade", 5, true, {0x81, 0xFF, 0x82, 0x00}, {}},
      {"index suspend", 6, false, {0x80, 0x80}, {}},
      {"index resume", 7, false, {0xBF, 0xFF}, {}},
      {"block chain free",
       8,
       false,
       cat({{0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0}, {0xE0, 0x20, 0, 0}, kSen4, {3}}),
       {}},
      {"enable encryption", 9, true, {3, 0xAA, 0xBB, 0xCC}, {}},
      {"wrap key", 10, true, {0}, {}},
      {"node delete", 11, false, cat({{0xC0, 0xFF, 0xFE}, kSen5}), {}},
      {"children delete", 12, false, {1, 2, 3}, {}},
      {"document root create", 13, false, {1, 0, 0x80, 0x80, 7, 1, 0}, {}},
      {"child create", 13, false, {1, 9, 5, 10, 3, 2}, {}},
      {"document done", 14, false, cat({{1}, kSen6}), {}},
      {"insert before", 15, false, {1, 2, 3, 0}, {}},
      {"flags update", 16, false, {1, 2, 0, 0x10, 1}, {}},
      {"set prefix", 17, false, {1, 2, 3, 4}, {}},
      {"next node id", 18, false, cat({{1}, kSen7}), {}},
      {"encrypted node", 19, false, {1, 2, 5}, {{0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}},
      {"number", 20, false, cat({{1, 2}, kSen9, {1}}), {}},
      {"text", 21, false, {1, 2, 6, 0, 'h', 'e', 'l', 'l', 'o', 0}, {}},
      {"empty text", 21, false, {1, 2, 0, 0}, {}},
      {"binary", 22, false, {1, 2, 3, 0, 5, 6, 7}, {}},
      {"roll over key", 24, true, {}, {}},
      {"encryption definition key", 25, false, {9, 0x80, 0x80, 2, 1, 2}, {}},
      {"meta value", 26, false, cat({{1, 2}, kSen8}), {}},
      {"attribute value", 27, false, {1, 2, 0x20, 0, 4, 0, 2, 'h', 'i', 0}, {}},
      {"encrypted attribute value",
       27,
       false,
       {1, 2, 0x21, 3, 2, 3, 5, 0, 0x11, 0x22, 0x33, 0x44, 0x55},
       {}},
      {"attribute create", 28, false, {1, 2, 0x20, 0}, {}},
      {"attribute delete", 29, false, {1, 2, 0x20}, {}},
      {"clear value", 30, false, {1, 2, 0}, {}},
  };
}

class ReplayTest : public ReplayLogTest {
protected:
  void SetUp() override {
    ReplayLogTest::SetUp();
    replayRecord() = ReplayRecord();
  }
  void TearDown() override {
    rflSetReplayStatus(nullptr);
    replayRecord().bOn = false;
  }
  // A fresh database and record for the next case of a table.
  void newCase() {
    replayRecord() = ReplayRecord();
    newDatabase();
  }
  // The packets of a golden case in the log, with its id.
  std::vector<Packet> packetsOf(const Golden &g, TKUINT64 ui64Id, const Bytes &body) {
    std::vector<Packet> ops;
    if (g.bOnePacket) {
      return {{g.uiType, cat({sen({ui64Id}), body})}};
    }
    ops.push_back({g.uiType, body});
    for (const Bytes &d : g.data) {
      ops.push_back({RFL_DATA_PACKET, d});
    }
    return inTrans(ui64Id, ops);
  }
  // Writes the packets, replays them with the calls recorded; the open's
  // status.
  RCODE replay(const std::vector<Packet> &packets) {
    writeLog(packets);
    replayRecord().calls.clear();
    replayRecord().bOn = true;
    const RCODE rc = openAndClose();
    replayRecord().bOn = false;
    return rc;
  }
  // The packets the stand-ins received.
  static std::vector<std::string> calls() { return replayRecord().calls; }
};

using Calls = std::vector<std::string>;

TEST_F(ReplayTest, EveryGoldenBodyReachesItsApplierDecoded) {
  struct Expect {
    const char *pszName;
    RCODE rc;
    Calls calls;
  } expects[] = {
      {"reduce", TK_OK, {}},
      {"upgrade", TK_OK, {}},
      {"index suspend", TK_OK, {"indexSuspend 128"}},
      {"index resume", TK_OK, {"indexResume 16383"}},
      {"block chain free", TK_OK, {"blockChainFree 65533:72057594037927936 count 3 end 268435455"}},
      {"enable encryption", TK_OK, {}},
      {"wrap key", TK_OK, {}},
      {"node delete", TK_OK, {"nodeDelete 65534:34359738367"}},
      {"children delete", TK_OK, {"childrenDelete 1:2 name 3"}},
      {"document root create", TK_OK, {"nodeCreate 1:0 name 128 new 7 type 1 at 0"}},
      {"child create", TK_OK, {"nodeCreate 1:9 name 5 new 10 type 3 at 2"}},
      {"document done", TK_OK, {"documentDone 1:4398046511103"}},
      {"insert before", TK_OK, {"insertBefore 1:2 child 3 ref 0"}},
      {"flags update", TK_OK, {"flagsUpdate 1:2 add 16"}},
      {"set prefix", TK_OK, {"setPrefix 1:2@3 4"}},
      // Storage's own: collection 1 is not defined in this database.
      {"next node id", DB_ERR_BAD_COLLECTION, {}},
      // The applier reads the record from the data packet that follows.
      {"encrypted node", TK_OK, {"encryptedNodeUpdate 1:2 continued 5", "data a1a2a3a4a5"}},
      // A magnitude of 2^64 - 1 made negative fits no 64-bit value.
      {"number", DB_ERR_BAD_RFL_PACKET, {}},
      {"text", TK_OK, {"setText 1:2 68656c6c6f00"}},
      {"empty text", TK_OK, {"setText 1:2 "}},
      {"binary", TK_OK, {"setBinary 1:2 050607"}},
      {"roll over key", DB_ERR_ENCRYPTION_UNAVAILABLE, {}},
      {"encryption definition key", TK_OK, {"encDefKey 65535:9 size 128 key 0102"}},
      {"meta value", TK_OK, {"setMetaValue 1:2 72057594037927935"}},
      // The stored value whole, the text's character count included.
      {"attribute value", TK_OK, {"setAttrValue 1:2@32 02686900"}},
      // Decrypting needs a key this system cannot hold.
      {"encrypted attribute value", DB_ERR_ENCRYPTION_UNAVAILABLE, {}},
      {"attribute create", TK_OK, {"attributeCreate 1:2@32"}},
      {"attribute delete", TK_OK, {"attributeDelete 1:2@32"}},
      {"clear value", TK_OK, {"clearValue 1:2"}},
  };
  const std::vector<Golden> golden = goldenPackets();
  ASSERT_EQ(golden.size(), sizeof(expects) / sizeof(expects[0]));
  for (size_t i = 0; i < golden.size(); i++) {
    const Golden &g = golden[i];
    const Expect &e = expects[i];
    SCOPED_TRACE(g.pszName);
    ASSERT_STREQ(g.pszName, e.pszName);
    // Each case gets a fresh log after what the last one left.
    EXPECT_EQ(e.rc, replay(packetsOf(g, firstId(), g.body)));
    EXPECT_EQ(e.calls, calls());
    newCase();
  }
}

// A body must end right after its last field: one byte more, or one byte
// less, is a damaged packet, refused before anything is applied.
TEST_F(ReplayTest, ABodyLongerOrShorterByOneByteIsRefused) {
  std::vector<Golden> golden = goldenPackets();
  golden.push_back({"begin", RFL_TRANS_BEGIN_PACKET, true, {}, {}});
  for (const Golden &g : golden) {
    for (int iDelta : {+1, -1}) {
      SCOPED_TRACE(std::string(g.pszName) + (iDelta > 0 ? " +1" : " -1"));
      std::vector<Packet> packets;
      if (g.uiType == RFL_TRANS_BEGIN_PACKET) {
        Bytes body = sen({firstId()});
        if (iDelta > 0) {
          body.push_back(0);
        } else {
          body.pop_back();
        }
        packets = {{RFL_TRANS_BEGIN_PACKET, body}, {RFL_TRANS_COMMIT_PACKET, sen({firstId()})}};
      } else {
        Bytes body = g.bOnePacket ? cat({sen({firstId()}), g.body}) : g.body;
        if (iDelta > 0) {
          body.push_back(0);
        } else if (!body.empty()) {
          body.pop_back();
        }
        if (g.bOnePacket) {
          packets = {{g.uiType, body}};
        } else {
          packets = inTrans(firstId(), {{g.uiType, body}});
        }
      }
      EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(packets));
      EXPECT_EQ(Calls(), calls());
    }
  }
  // Commit and abort carry only their id.
  for (TKUINT uiEnd : {RFL_TRANS_COMMIT_PACKET, RFL_TRANS_ABORT_PACKET}) {
    SCOPED_TRACE(uiEnd);
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay({{RFL_TRANS_BEGIN_PACKET, sen({firstId()})},
                                             {RFL_INDEX_SUSPEND_PACKET, {5}},
                                             {uiEnd, cat({sen({firstId()}), {0}})}}));
  }
}

// Numbers, signs, flags and lengths that do not fit what they feed are
// refused before anything is applied or allocated.
TEST_F(ReplayTest, NumbersTooWideForTheirUseAreRefused) {
  const TKUINT64 kBig = 0x100000000ULL;
  struct Case {
    const char *pszName;
    TKUINT uiType;
    Bytes body;
  } cases[] = {
      {"collection", 11, sen({kBig + 1, 2})},
      {"name", 12, sen({1, 2, kBig})},
      {"flags", 16, cat({sen({1, 2, 0, kBig}), {1}})},
      {"add byte neither 0 nor 1", 16, cat({sen({1, 2, 0, 0x10}), {2}})},
      {"prefix", 17, sen({1, 2, 0, kBig})},
      {"index", 6, sen({kBig})},
      {"sign byte", 20, cat({sen({1, 2, 5}), {2}})},
      {"negative beyond 64 bits", 20, cat({sen({1, 2, (1ULL << 63) + 1}), {1}})},
      {"value length", 21, sen({1, 2, kBig, 1})},
      {"continued flag", 22, sen({1, 2, 0, 2})},
      {"attribute stored length", 27, sen({1, 2, 0x20, 0, kBig + 5, 1})},
      {"attribute vector beyond the value", 27, cat({sen({1, 2, 0x20, 3, 9, 3, 2, 0}), {7, 7}})},
      {"block address", 8, sen({1, kBig, 0, 3})},
      {"count", 8, sen({1, 0, 0, kBig})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(inTrans(firstId(), {{c.uiType, c.body}})));
    EXPECT_EQ(Calls(), calls());
  }
  // A reduction count wider than 32 bits.
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay({{RFL_REDUCE_PACKET, sen({firstId(), kBig})}}));
}

// Numbers keep their sign and magnitude; values, empty ones too, arrive as
// the bytes the packet holds (what they mean is for the layers above).
TEST_F(ReplayTest, NumbersSignsAndValuesReachTheApplier) {
  struct Case {
    const char *pszName;
    Packet packet;
    Calls calls;
  } cases[] = {
      {"negative", {20, cat({sen({1, 2, 5}), {1}})}, {"setNumber 1:2 -5"}},
      {"smallest",
       {20, cat({sen({1, 2, 1ULL << 63}), {1}})},
       {"setNumber 1:2 -9223372036854775808"}},
      {"positive", {20, cat({sen({1, 2, 5}), {0}})}, {"setNumber 1:2 5"}},
      {"largest", {20, cat({sen({1, 2, ~0ULL}), {0}})}, {"setNumber 1:2 18446744073709551615"}},
      {"attribute number",
       {27, cat({sen({1, 2, 0x22, 0, 3, 0}), {1, 5, 0}})},
       {"setAttrValue 1:2@34 010500"}},
      {"attribute binary",
       {27, cat({sen({1, 2, 0x23, 0, 2, 0}), {9, 8}})},
       {"setAttrValue 1:2@35 0908"}},
      {"empty text", {21, sen({1, 2, 0, 0})}, {"setText 1:2 "}},
      {"empty binary", {22, sen({1, 2, 0, 0})}, {"setBinary 1:2 "}},
      {"empty attribute value", {27, sen({1, 2, 0x20, 0, 0, 0})}, {"setAttrValue 1:2@32 "}},
      {"flags removed from an attribute",
       {16, cat({sen({1, 2, 7, 3}), {0}})},
       {"flagsUpdate 1:2@7 remove 3"}},
      {"clear an attribute's value", {30, sen({1, 2, 7})}, {"clearValue 1:2@7"}},
      {"insert before a child", {15, sen({1, 2, 3, 4})}, {"insertBefore 1:2 child 3 ref 4"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(TK_OK, replay(inTrans(firstId(), {c.packet})));
    EXPECT_EQ(c.calls, calls());
  }
}

// A value continued in data packets is read by its applier, whole, whether
// it came in one packet (above 1.6 blocks too) or several. Data packets
// must add up exactly: one beyond the length, or a log that ends or goes
// on with another packet before the length is reached, is damage. An
// attribute's value is collected before it is handed over, so a short one
// reaches nobody.
TEST_F(ReplayTest, ContinuedValuesArriveWhole) {
  const TKUINT uiSplit = 4096 * 8 / 5; // the fixture's 4 KiB blocks
  auto data = [](TKUINT uiLen) { return Packet{RFL_DATA_PACKET, Bytes(uiLen, 'x')}; };
  auto lenStr = [](TKUINT uiLen) { return "len" + std::to_string(uiLen); };
  struct Case {
    const char *pszName;
    std::vector<Packet> packets;
    RCODE rc;
    Calls calls;
  } cases[] = {
      {"one packet at the limit",
       {{21, sen({1, 2, uiSplit, 1})}, data(uiSplit)},
       TK_OK,
       {"setText 1:2 continued " + std::to_string(uiSplit), "data " + lenStr(uiSplit)}},
      {"one packet above it",
       {{22, sen({1, 2, uiSplit + 1, 1})}, data(uiSplit + 1)},
       TK_OK,
       {"setBinary 1:2 continued " + std::to_string(uiSplit + 1), "data " + lenStr(uiSplit + 1)}},
      {"two packets",
       {{21, sen({1, 2, 9000, 1})}, data(5000), data(4000)},
       TK_OK,
       {"setText 1:2 continued 9000", "data len9000"}},
      {"an empty continued value",
       {{21, sen({1, 2, 0, 1})}},
       TK_OK,
       {"setText 1:2 continued 0", "data "}},
      {"a data packet beyond the length",
       {{21, sen({1, 2, 10, 1})}, data(11)},
       DB_ERR_BAD_RFL_PACKET,
       {"setText 1:2 continued 10"}},
      {"data packets short of the length",
       {{21, sen({1, 2, 10, 1})}, data(4)},
       DB_ERR_BAD_RFL_PACKET,
       {"setText 1:2 continued 10"}},
      {"another packet inside the value",
       {{22, sen({1, 2, 10, 1})}, data(4), {11, sen({1, 3})}},
       DB_ERR_BAD_RFL_PACKET,
       {"setBinary 1:2 continued 10"}},
      {"an encrypted record short of its length",
       {{19, sen({1, 2, 10})}, data(4)},
       DB_ERR_BAD_RFL_PACKET,
       {"encryptedNodeUpdate 1:2 continued 10"}},
      {"attribute value in two packets",
       {{27, sen({1, 2, 0x23, 0, 9000, 1})}, data(5000), data(4000)},
       TK_OK,
       {"setAttrValue 1:2@35 len9000"}},
      {"attribute value short of its length",
       {{27, sen({1, 2, 0x23, 0, 10, 1})}, data(4)},
       DB_ERR_BAD_RFL_PACKET,
       {}},
      {"attribute value beyond its length",
       {{27, sen({1, 2, 0x23, 0, 10, 1})}, data(6), data(6)},
       DB_ERR_BAD_RFL_PACKET,
       {}},
      {"a data packet outside a value", {data(3)}, DB_ERR_BAD_RFL_PACKET, {}},
      {"a packet type beyond the catalogue", {{31, {}}}, DB_ERR_BAD_RFL_PACKET, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(c.rc, replay(inTrans(firstId(), c.packets)));
    EXPECT_EQ(c.calls, calls());
  }
}

// Every packet type the layers above apply, and only those, went to a
// registered applier; the rest are storage's own.
TEST_F(ReplayTest, TheLayersAboveApplyTheDocumentAndIndexPackets) {
  EXPECT_EQ(std::vector<TKUINT>(
                {6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22, 25, 26, 27, 28, 29, 30}),
            recordedPacketTypes());
}

// A packet type nobody registered an applier for ends the replay with a
// clear status before anything of its transaction is kept; the other types
// still replay.
TEST_F(ReplayTest, APacketWithoutAnApplierEndsTheReplay) {
  IF_RflApplier *pApplier = rflGetApplier(RFL_NODE_DELETE_PACKET);
  ASSERT_NE(nullptr, pApplier);
  rflSetApplier(RFL_NODE_DELETE_PACKET, nullptr);
  const TKUINT64 T = firstId();
  std::vector<Packet> packets = inTrans(T, {{RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFE, 5000})},
                                            {RFL_NODE_CLEAR_VALUE_PACKET, sen({1, 2, 0})},
                                            {RFL_NODE_DELETE_PACKET, sen({1, 2})},
                                            {RFL_NODE_CLEAR_VALUE_PACKET, sen({1, 3, 0})}});
  EXPECT_EQ(TK_ERR_UNSUPPORTED, replay(packets));
  EXPECT_EQ(Calls({"clearValue 1:2"}), calls());
  // Types beyond the log's are not taken.
  rflSetApplier(RFL_NODE_CLEAR_VALUE_PACKET + 1, pApplier);
  EXPECT_EQ(nullptr, rflGetApplier(RFL_NODE_CLEAR_VALUE_PACKET + 1));
  rflSetApplier(RFL_NODE_DELETE_PACKET, pApplier);

  // The failed replay kept nothing of the transaction, and the database
  // stays unopened until its log replays: with the applier back, it does.
  EXPECT_EQ(TK_OK, replay(packets));
  EXPECT_EQ(Calls({"clearValue 1:2", "nodeDelete 1:2", "clearValue 1:3"}), calls());
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, sys()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  EXPECT_EQ(5000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
  pDb->Release();
}

// An applier's failure ends the replay with its status: no packet after it
// is read or handed over, and its transaction is not kept.
TEST_F(ReplayTest, AnAppliersFailureEndsTheReplayWithItsStatus) {
  const TKUINT64 T = firstId();
  std::vector<Packet> packets = inTrans(T, {{RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFE, 5000})}});
  const std::vector<Packet> second =
      inTrans(T + 1, {{RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFE, 6000})},
                      {RFL_NODE_SET_META_VALUE_PACKET, sen({1, 2, 9})},
                      {RFL_NODE_DELETE_PACKET, sen({1, 2})},
                      {RFL_INDEX_SUSPEND_PACKET, sen({7})}});
  packets.insert(packets.end(), second.begin(), second.end());
  struct Case {
    const char *pszName;
    TKUINT uiFailingType;
    RCODE rcFail;
    Calls calls;
  } cases[] = {
      {"a damaged node",
       RFL_NODE_SET_META_VALUE_PACKET,
       DB_ERR_BAD_RFL_PACKET,
       {"setMetaValue 1:2 9"}},
      {"out of memory",
       RFL_NODE_DELETE_PACKET,
       TK_ERR_MEM,
       {"setMetaValue 1:2 9", "nodeDelete 1:2"}},
      {"the index layer's",
       RFL_INDEX_SUSPEND_PACKET,
       DB_ERR_BAD_INDEX,
       {"setMetaValue 1:2 9", "nodeDelete 1:2", "indexSuspend 7"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    replayRecord().failures[c.uiFailingType] = c.rcFail;
    EXPECT_EQ(c.rcFail, replay(packets));
    EXPECT_EQ(c.calls, calls());
    // The log still holds both transactions: without the failure the
    // replay keeps both, the second one's next node id last.
    replayRecord().failures.clear();
    EXPECT_EQ(TK_OK, replay(packets));
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, sys()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    EXPECT_EQ(6000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    pDb->Release();
    newCase();
  }
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

// Records every report; answers RESTORE_STOP at the report numbered
// iStopAt (from 0), or fails it with rcFail.
class RecordingStatus : public IF_RestoreStatus {
public:
  std::vector<std::string> reports;
  int iStopAt = -1;
  int iFailAt = -1;
  RCODE rcFail = TK_OK;

  RCODE answer(eRestoreAction *pe, const std::string &what) {
    EXPECT_EQ(RESTORE_CONTINUE, *pe) << what;
    const int iAt = static_cast<int>(reports.size());
    reports.push_back(what);
    if (iAt == iFailAt) {
      return rcFail;
    }
    if (iAt == iStopAt) {
      *pe = RESTORE_STOP;
    }
    return TK_OK;
  }
  static std::string n(unsigned long long u) { return std::to_string(u); }

  RCODE reportProgress(eRestoreAction *pe, TKUINT64 a, TKUINT64 b) override {
    return answer(pe, "progress " + n(a) + " " + n(b));
  }
  RCODE reportError(eRestoreAction *pe, RCODE rc) override { return answer(pe, "error " + n(rc)); }
  RCODE reportOpenRflFile(eRestoreAction *pe, TKUINT f) override {
    return answer(pe, "openRflFile " + n(f));
  }
  RCODE reportRflRead(eRestoreAction *pe, TKUINT f, TKUINT b) override {
    return answer(pe, "rflRead " + n(f) + " " + n(b));
  }
  RCODE reportBeginTrans(eRestoreAction *pe, TKUINT64 t) override {
    return answer(pe, "beginTrans " + n(t));
  }
  RCODE reportCommitTrans(eRestoreAction *pe, TKUINT64 t) override {
    return answer(pe, "commitTrans " + n(t));
  }
  RCODE reportAbortTrans(eRestoreAction *pe, TKUINT64 t) override {
    return answer(pe, "abortTrans " + n(t));
  }
  RCODE reportBlockChainFree(eRestoreAction *pe, TKUINT64 t, TKUINT64 d, TKUINT s, TKUINT e,
                             TKUINT c) override {
    return answer(pe, "blockChainFree " + n(t) + " " + n(d) + " " + n(s) + " " + n(e) + " " + n(c));
  }
  RCODE reportIndexSuspend(eRestoreAction *pe, TKUINT64 t, TKUINT i) override {
    return answer(pe, "indexSuspend " + n(t) + " " + n(i));
  }
  RCODE reportIndexResume(eRestoreAction *pe, TKUINT64 t, TKUINT i) override {
    return answer(pe, "indexResume " + n(t) + " " + n(i));
  }
  RCODE reportReduce(eRestoreAction *pe, TKUINT64 t, TKUINT c) override {
    return answer(pe, "reduce " + n(t) + " " + n(c));
  }
  RCODE reportUpgrade(eRestoreAction *pe, TKUINT64 t, TKUINT o, TKUINT v) override {
    return answer(pe, "upgrade " + n(t) + " " + n(o) + " " + n(v));
  }
  RCODE reportEnableEncryption(eRestoreAction *pe, TKUINT64 t) override {
    return answer(pe, "enableEncryption " + n(t));
  }
  RCODE reportWrapKey(eRestoreAction *pe, TKUINT64 t) override {
    return answer(pe, "wrapKey " + n(t));
  }
  RCODE reportRollOverDbKey(eRestoreAction *pe, TKUINT64 t) override {
    return answer(pe, "rollOverDbKey " + n(t));
  }
  RCODE reportDocumentDone(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d) override {
    return answer(pe, "documentDone " + n(t) + " " + n(c) + " " + n(d));
  }
  RCODE reportNodeDelete(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d) override {
    return answer(pe, "nodeDelete " + n(t) + " " + n(c) + " " + n(d));
  }
  RCODE reportAttributeDelete(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d,
                              TKUINT a) override {
    return answer(pe, "attributeDelete " + n(t) + " " + n(c) + " " + n(d) + " " + n(a));
  }
  RCODE reportNodeChildrenDelete(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d,
                                 TKUINT a) override {
    return answer(pe, "nodeChildrenDelete " + n(t) + " " + n(c) + " " + n(d) + " " + n(a));
  }
  RCODE reportNodeCreate(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 r, TKUINT ty, TKUINT nm,
                         TKUINT l) override {
    return answer(pe, "nodeCreate " + n(t) + " " + n(c) + " " + n(r) + " " + n(ty) + " " + n(nm) +
                          " " + n(l));
  }
  RCODE reportInsertBefore(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 p, TKUINT64 ch,
                           TKUINT64 r) override {
    return answer(pe, "insertBefore " + n(t) + " " + n(c) + " " + n(p) + " " + n(ch) + " " + n(r));
  }
  RCODE reportEncryptedNodeUpdate(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d) override {
    return answer(pe, "encryptedNodeUpdate " + n(t) + " " + n(c) + " " + n(d));
  }
  RCODE reportNodeSetValue(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d) override {
    return answer(pe, "nodeSetValue " + n(t) + " " + n(c) + " " + n(d));
  }
  RCODE reportAttributeSetValue(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d,
                                TKUINT a) override {
    return answer(pe, "attributeSetValue " + n(t) + " " + n(c) + " " + n(d) + " " + n(a));
  }
  RCODE reportNodeFlagsUpdate(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d, TKUINT f,
                              bool b) override {
    return answer(pe,
                  "nodeFlagsUpdate " + n(t) + " " + n(c) + " " + n(d) + " " + n(f) + " " + n(b));
  }
  RCODE reportNodeSetPrefixId(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d, TKUINT a,
                              TKUINT p) override {
    return answer(pe,
                  "nodeSetPrefixId " + n(t) + " " + n(c) + " " + n(d) + " " + n(a) + " " + n(p));
  }
  RCODE reportNodeSetMetaValue(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d,
                               TKUINT64 v) override {
    return answer(pe, "nodeSetMetaValue " + n(t) + " " + n(c) + " " + n(d) + " " + n(v));
  }
  RCODE reportSetNextNodeId(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 v) override {
    return answer(pe, "setNextNodeId " + n(t) + " " + n(c) + " " + n(v));
  }
};

class ReplayReports : public ReplayTest {};

// The report of each golden case after its id T (the one-packet types
// have no begin or commit report); null where a case makes none.
const std::vector<const char *> &goldenReports() {
  static const std::vector<const char *> reports = {
      "reduce T 127",
      "upgrade T 511 512",
      "indexSuspend T 128",
      "indexResume T 16383",
      "blockChainFree T 72057594037927936 2097152 268435455 3",
      "enableEncryption T",
      "wrapKey T",
      "nodeDelete T 65534 34359738367",
      "nodeChildrenDelete T 1 2 3",
      "nodeCreate T 1 0 1 128 0",
      "nodeCreate T 1 9 3 5 2",
      "documentDone T 1 4398046511103",
      "insertBefore T 1 2 3 0",
      "nodeFlagsUpdate T 1 2 16 1",
      "nodeSetPrefixId T 1 2 3 4",
      "setNextNodeId T 1 562949953421311",
      "encryptedNodeUpdate T 1 2",
      nullptr, // the number does not decode
      "nodeSetValue T 1 2",
      "nodeSetValue T 1 2",
      "nodeSetValue T 1 2",
      "rollOverDbKey T",
      nullptr, // no report
      "nodeSetMetaValue T 1 2 72057594037927935",
      "attributeSetValue T 1 2 32",
      "attributeSetValue T 1 2 33",
      "nodeCreate T 1 2 8 32 5",
      "attributeDelete T 1 2 32",
      "nodeSetValue T 1 2",
  };
  return reports;
}

TEST_F(ReplayReports, EveryPacketReportsWithItsArguments) {
  const std::vector<Golden> golden = goldenPackets();
  const std::vector<const char *> &apszReports = goldenReports();
  ASSERT_EQ(golden.size(), apszReports.size());
  for (size_t i = 0; i < golden.size(); i++) {
    const Golden &g = golden[i];
    SCOPED_TRACE(g.pszName);
    if (!apszReports[i]) {
      continue;
    }
    RecordingStatus status;
    // Stop at the operation's report: nothing of it is applied, and the
    // replay ends cleanly.
    status.iStopAt = g.bOnePacket ? 0 : 1;
    rflSetReplayStatus(&status);
    const TKUINT64 T = firstId();
    EXPECT_EQ(TK_OK, replay(packetsOf(g, T, g.body)));
    EXPECT_EQ(Calls(), calls()) << "a stopped operation was applied";
    std::vector<std::string> expected;
    if (!g.bOnePacket) {
      expected.push_back("beginTrans " + std::to_string(T));
    }
    std::string r = apszReports[i];
    r.replace(r.find('T'), 1, std::to_string(T));
    expected.push_back(r);
    EXPECT_EQ(expected, status.reports);
    rflSetReplayStatus(nullptr);
    newCase();
  }
}

// A damaged body is refused before its operation is reported: the status
// object hears of nothing the replay did not take in.
TEST_F(ReplayReports, ADamagedBodyIsRefusedBeforeItsReport) {
  std::vector<Golden> golden = goldenPackets();
  golden.push_back({"begin", RFL_TRANS_BEGIN_PACKET, true, {}, {}});
  for (const Golden &g : golden) {
    SCOPED_TRACE(g.pszName);
    RecordingStatus status;
    rflSetReplayStatus(&status);
    const TKUINT64 T = firstId();
    std::vector<Packet> packets;
    if (g.uiType == RFL_TRANS_BEGIN_PACKET) {
      packets = {{RFL_TRANS_BEGIN_PACKET, cat({sen({T}), {0}})},
                 {RFL_TRANS_COMMIT_PACKET, sen({T})}};
    } else {
      packets = packetsOf(g, T, cat({g.body, {0}}));
    }
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(packets));
    EXPECT_EQ(Calls(), calls());
    std::vector<std::string> expected;
    if (!g.bOnePacket) {
      expected.push_back("beginTrans " + std::to_string(T));
    }
    EXPECT_EQ(expected, status.reports);
    rflSetReplayStatus(nullptr);
    newCase();
  }
}

// A report that fails ends the replay with its status, whichever packet
// it was made for, and nothing of that packet is applied.
TEST_F(ReplayReports, EveryFailingReportEndsTheReplayWithItsStatus) {
  const std::vector<Golden> golden = goldenPackets();
  const std::vector<const char *> &apszReports = goldenReports();
  ASSERT_EQ(golden.size(), apszReports.size());
  for (size_t i = 0; i < golden.size(); i++) {
    const Golden &g = golden[i];
    SCOPED_TRACE(g.pszName);
    if (!apszReports[i]) {
      continue;
    }
    RecordingStatus status;
    status.iFailAt = g.bOnePacket ? 0 : 1;
    status.rcFail = TK_ERR_MEM;
    rflSetReplayStatus(&status);
    EXPECT_EQ(TK_ERR_MEM, replay(packetsOf(g, firstId(), g.body)));
    EXPECT_EQ(Calls(), calls());
    EXPECT_EQ(size_t(status.iFailAt + 1), status.reports.size());
    rflSetReplayStatus(nullptr);
    newCase();
  }
  // The begin's own report.
  RecordingStatus status;
  status.iFailAt = 0;
  status.rcFail = TK_ERR_MEM;
  rflSetReplayStatus(&status);
  EXPECT_EQ(TK_ERR_MEM, replay(inTrans(firstId(), {{RFL_INDEX_SUSPEND_PACKET, sen({7})}})));
  EXPECT_EQ(Calls(), calls());
  EXPECT_EQ(std::vector<std::string>({"beginTrans " + std::to_string(firstId())}), status.reports);
  rflSetReplayStatus(nullptr);
}

TEST_F(ReplayReports, AStopEndsTheReplayAtTheLastCommit) {
  const TKUINT64 T = firstId();
  std::vector<Packet> packets = inTrans(T, {{RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFE, 5000})}});
  const std::vector<Packet> second =
      inTrans(T + 1, {{RFL_INDEX_SUSPEND_PACKET, sen({7})}, {RFL_INDEX_RESUME_PACKET, sen({7})}});
  packets.insert(packets.end(), second.begin(), second.end());
  struct Case {
    const char *pszName;
    int iStopAt;
    Calls calls;
    std::vector<std::string> reports;
  } cases[] = {
      {"at a begin",
       3,
       {},
       {"beginTrans " + std::to_string(T), "setNextNodeId " + std::to_string(T) + " 65534 5000",
        "commitTrans " + std::to_string(T), "beginTrans " + std::to_string(T + 1)}},
      {"inside the transaction",
       4,
       {},
       {"beginTrans " + std::to_string(T), "setNextNodeId " + std::to_string(T) + " 65534 5000",
        "commitTrans " + std::to_string(T), "beginTrans " + std::to_string(T + 1),
        "indexSuspend " + std::to_string(T + 1) + " 7"}},
      {"at a commit",
       6,
       {"indexSuspend 7", "indexResume 7"},
       {"beginTrans " + std::to_string(T), "setNextNodeId " + std::to_string(T) + " 65534 5000",
        "commitTrans " + std::to_string(T), "beginTrans " + std::to_string(T + 1),
        "indexSuspend " + std::to_string(T + 1) + " 7",
        "indexResume " + std::to_string(T + 1) + " 7", "commitTrans " + std::to_string(T + 1)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    RecordingStatus status;
    status.iStopAt = c.iStopAt;
    rflSetReplayStatus(&status);
    EXPECT_EQ(TK_OK, replay(packets));
    rflSetReplayStatus(nullptr);
    EXPECT_EQ(c.calls, calls());
    EXPECT_EQ(c.reports, status.reports);
    // The first transaction committed; the stopped one left nothing.
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, sys()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    EXPECT_EQ(5000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    pDb->Release();
    newCase();
  }
}

TEST_F(ReplayReports, AFailingReportEndsTheReplayWithItsStatus) {
  RecordingStatus status;
  status.iFailAt = 1;
  status.rcFail = TK_ERR_MEM;
  rflSetReplayStatus(&status);
  EXPECT_EQ(TK_ERR_MEM, replay(inTrans(firstId(), {{RFL_INDEX_SUSPEND_PACKET, sen({7})}})));
  EXPECT_EQ(Calls(), calls());
  rflSetReplayStatus(nullptr);
}

} // namespace
