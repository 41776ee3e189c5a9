// The replay of every packet type, from golden bodies (the bytes the log
// writers' tests expect), against the recording seam layer: which calls a
// packet makes with which arguments, which bodies are refused, and the
// reports a status object gets.
#include "support/recording_upper.h"
#include "support/replay_log.h"
#include "support/reserved_trees.h"

#include "ambrox/storage/rfl_seam.h"

#include <functional>
#include <string>
#include <vector>

using namespace replay_test;

namespace {

// The longest of six encoded numbers, each the largest of its length. The expected results below
// show their values: kSen4 gives 268435455 (2^28 - 1), kSen5 gives 2^35 - 1, kSen6 gives 2^42 - 1,
// and so on by 7 bits a byte up to kSen8 with 2^56 - 1. This one, with nine bytes, gives 2^64 - 1.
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
  // The order matters: the expected calls and goldenReports() are matched to this list by
  // position. A new entry needs its partner at the same place in both.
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

// Works on one global ReplayRecord that the fake layer fills. SetUp() starts it afresh, replay()
// switches recording on for a single open, and calls() gives what was recorded.
class ReplayTest : public ReplayLogTest {
protected:
  void SetUp() override {
    ReplayLogTest::SetUp();
    replayRecord() = ReplayRecord();
  }
  void TearDown() override {
    // Status objects live on a test's stack, so the global pointer must not outlast the test, even
    // one that an ASSERT ended early.
    rflSetReplayStatus(nullptr);
    replayRecord().bOn = false;
    EXPECT_EQ(0, replayRecord().iNodesAlive) << "fake nodes not released";
  }
  // A fresh database and record for the next case of a table.
  void newCase() {
    // Checked before the record is replaced, because the new record starts its own count and a
    // leak would go unseen.
    EXPECT_EQ(0, replayRecord().iNodesAlive) << "fake nodes not released";
    // This also forgets attribute types, missing nodes and the next new id. A test that needs them
    // in its next case has to set them again.
    replayRecord() = ReplayRecord();
    newDatabase();
  }
  // The packets of a golden case in the log, with its id.
  std::vector<Packet> packetsOf(const Golden &g, TKUINT64 ui64Id, const Bytes &body) {
    std::vector<Packet> ops;
    if (g.bOnePacket) {
      // The body is a parameter of its own so that a test can pass a damaged one. Here the id goes
      // in front of it, and g.data is not used: no one-packet golden has any.
      return {{g.uiType, cat({sen({ui64Id}), body})}};
    }
    ops.push_back({g.uiType, body});
    // The data packets must follow their operation directly, inside the same transaction.
    for (const Bytes &d : g.data) {
      ops.push_back({RFL_DATA_PACKET, d});
    }
    return inTrans(ui64Id, ops);
  }
  // Writes the packets, replays them with the calls recorded; the open's
  // status.
  RCODE replay(const std::vector<Packet> &packets) {
    writeLog(packets);
    // Recording is on only during the open that replays the log, so calls made while the log is
    // written or the database is set up do not count.
    replayRecord().calls.clear();
    replayRecord().bOn = true;
    const RCODE rc = openAndClose();
    replayRecord().bOn = false;
    return rc;
  }
  // The recorded calls without the node-cache frees of opens and closes.
  static std::vector<std::string> calls() {
    // The cache frees come from opening and closing, not from a packet. The other calls keep their
    // order, which the tests compare too.
    std::vector<std::string> out;
    for (const std::string &c : replayRecord().calls) {
      if (c != "freeNodeCache") {
        out.push_back(c);
      }
    }
    return out;
  }
};

using Calls = std::vector<std::string>;

TEST_F(ReplayTest, EveryGoldenBodyReplaysIntoItsSeamCalls) {
  // The golden attribute value has name 0x20, shown as 32 in the calls; its type decides which
  // setter the replay uses.
  replayRecord().attrTypes[0x20] = TEXT_DATA_TYPE;
  struct Expect {
    const char *pszName;
    // The status of the whole open. A case can fail after some calls were made, as "encrypted
    // node" does, so status and calls are both compared.
    RCODE rc;
    Calls calls;
    // The id the fake layer gives to the next node it creates, or 0 to leave it alone. It must
    // equal the id in the packet: 7 in the body of "document root create", 10 in that of "child
    // create".
    TKUINT64 ui64NextNewId;
  } expects[] = {
      {"reduce", TK_OK, {}, 0},
      {"upgrade", TK_OK, {}, 0},
      {"index suspend", TK_OK, {"indexSuspend 128"}, 0},
      {"index resume", TK_OK, {"indexResume 16383"}, 0},
      // A chain free that freed blocks is the documents layer's own work
      // (F_Db::maintBlockChainFree reads the "Delete" document directly,
      // not through this seam): this database has no such document.
      {"block chain free", DB_ERR_BAD_RFL_PACKET, {}, 0},
      {"enable encryption", TK_OK, {}, 0},
      {"wrap key", TK_OK, {}, 0},
      {"node delete",
       TK_OK,
       {"getNode 65534:34359738367 flags 64", "deleteNode 65534:34359738367"},
       0},
      {"children delete", TK_OK, {"getNode 1:2 flags 64", "deleteChildren 1:2 name 3"}, 0},
      {"document root create", TK_OK, {"createRootNode 1 name 128 type 1"}, 7},
      {"child create", TK_OK, {"getNode 1:9 flags 64", "createNode 1:9 type 3 name 5 at 2"}, 10},
      {"document done", TK_OK, {"documentDone 1:4398046511103"}, 0},
      {"insert before",
       TK_OK,
       {"getNode 1:2 flags 64", "getNode 1:3 flags 64", "insertBefore 1:2 child 1:3 ref null"},
       0},
      {"flags update", TK_OK, {"getNode 1:2 flags 64", "addModeFlags 1:2 16"}, 0},
      {"set prefix", TK_OK, {"getAttribute 1:2@3", "setPrefixId 1:2@3 4"}, 0},
      // Collection 1 is not defined in this database.
      {"next node id", DB_ERR_BAD_COLLECTION, {}, 0},
      // Its key is replaced in collection 1's tree, which does not exist.
      {"encrypted node",
       DB_ERR_BAD_COLLECTION,
       {"getNode 1:2 flags 64", "updateIndexKeys 1 1:2 action 2"},
       0},
      // A magnitude of 2^64 - 1 made negative fits no 64-bit value.
      {"number", DB_ERR_BAD_RFL_PACKET, {}, 0},
      {"text", TK_OK, {"getNode 1:2 flags 64", "setUTF8 1:2 68656c6c6f00 last enc 0"}, 0},
      {"empty text", TK_OK, {"getNode 1:2 flags 64", "setUTF8 1:2  last enc 0"}, 0},
      {"binary", TK_OK, {"getNode 1:2 flags 64", "setBinary 1:2 050607 last enc 0"}, 0},
      {"roll over key", DB_ERR_ENCRYPTION_UNAVAILABLE, {}, 0},
      {"encryption definition key",
       TK_OK,
       {"getNode 65535:9 flags 64", "createAttribute 65535:9 name 4294966823",
        "removeModeFlags 65535:9@4294966823 3", "setBinary 65535:9@4294966823 0102 last enc 0",
        "addModeFlags 65535:9@4294966823 3", "createAttribute 65535:9 name 4294966827",
        "removeModeFlags 65535:9@4294966827 3", "setUINT64 65535:9@4294966827 128 enc 0",
        "addModeFlags 65535:9@4294966827 3"},
       0},
      {"meta value", TK_OK, {"getNode 1:2 flags 64", "setMetaValue 1:2 72057594037927935"}, 0},
      {"attribute value",
       TK_OK,
       {"getNode 1:2 flags 64", "getDataType 4294966785 32", "setAttrUTF8 1:2 @32 686900 enc 0"},
       0},
      // Decrypting needs a key this system cannot hold.
      {"encrypted attribute value", DB_ERR_ENCRYPTION_UNAVAILABLE, {}, 0},
      {"attribute create", TK_OK, {"getNode 1:2 flags 64", "createAttribute 1:2 name 32"}, 0},
      {"attribute delete", TK_OK, {"getNode 1:2 flags 64", "deleteAttribute 1:2 name 32"}, 0},
      {"clear value", TK_OK, {"getNode 1:2 flags 64", "clearValue 1:2"}, 0},
  };
  const std::vector<Golden> golden = goldenPackets();
  // ASSERT and not EXPECT, because the loop would otherwise read past the end of the shorter list.
  ASSERT_EQ(golden.size(), sizeof(expects) / sizeof(expects[0]));
  for (size_t i = 0; i < golden.size(); i++) {
    const Golden &g = golden[i];
    const Expect &e = expects[i];
    SCOPED_TRACE(g.pszName);
    // Catches two lists of equal length but different order, which the size check would let
    // through.
    ASSERT_STREQ(g.pszName, e.pszName);
    // Set after newCase() of the round before, which put a fresh record in place.
    if (e.ui64NextNewId) {
      replayRecord().ui64NextNewId = e.ui64NextNewId;
    }
    // Each case gets a fresh log after what the last one left.
    EXPECT_EQ(e.rc, replay(packetsOf(g, firstId(), g.body)));
    EXPECT_EQ(e.calls, calls());
    newCase();
    // newCase() dropped the attribute type with the old record, and the attribute value cases
    // further down the list need it.
    replayRecord().attrTypes[0x20] = TEXT_DATA_TYPE;
  }
}

// A body must end right after its last field: one byte more, or one byte
// less, is a damaged packet, refused before anything is applied.
TEST_F(ReplayTest, ABodyLongerOrShorterByOneByteIsRefused) {
  std::vector<Golden> golden = goldenPackets();
  // The begin packet is framing and not in the golden list. Its empty body stands for the id
  // alone, which the loop fills in.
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
        // A regular commit follows, so the begin's length is the one thing wrong with this log.
        packets = {{RFL_TRANS_BEGIN_PACKET, body}, {RFL_TRANS_COMMIT_PACKET, sen({firstId()})}};
      } else {
        // The id goes in front before the length is changed. "roll over key" has an empty body, so
        // for it the byte cut off is the last one of its id.
        Bytes body = g.bOnePacket ? cat({sen({firstId()}), g.body}) : g.body;
        if (iDelta > 0) {
          body.push_back(0);
        } else if (!body.empty()) {
          body.pop_back();
        }
        if (g.bOnePacket) {
          packets = {{g.uiType, body}};
        } else {
          // Data packets are left out, even for "encrypted node": the refusal has to come from the
          // body itself.
          packets = inTrans(firstId(), {{g.uiType, body}});
        }
      }
      EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(packets));
      // An empty list shows that not even the node lookup was made.
      EXPECT_EQ(Calls(), calls());
    }
  }
  // Commit and abort carry only their id.
  for (TKUINT uiEnd : {RFL_TRANS_COMMIT_PACKET, RFL_TRANS_ABORT_PACKET}) {
    SCOPED_TRACE(uiEnd);
    // The extra zero stands after the id in the packet that ends the transaction. The calls are
    // not compared here, since the suspend of index 5 comes before the damaged packet.
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay({{RFL_TRANS_BEGIN_PACKET, sen({firstId()})},
                                             {RFL_INDEX_SUSPEND_PACKET, {5}},
                                             {uiEnd, cat({sen({firstId()}), {0}})}}));
  }
}

// Numbers, signs, flags and lengths that do not fit what they feed are
// refused before anything is applied or allocated.
TEST_F(ReplayTest, NumbersTooWideForTheirUseAreRefused) {
  // 2^32, the smallest number that no longer fits in 32 bits. Cut to that width it would become 0,
  // and kBig + 1 would become 1, a valid collection number.
  const TKUINT64 kBig = 0x100000000ULL;
  // In the "negative beyond 64 bits" case the magnitude is 2^63 + 1 with sign 1. The smallest
  // signed 64-bit value is -2^63, so this is the first magnitude that does not fit; 2^63 itself is
  // accepted in the next test.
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
    // The begin and commit around the packet are sound, so the status can be put down to the one
    // bad field.
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(inTrans(firstId(), {{c.uiType, c.body}})));
    EXPECT_EQ(Calls(), calls());
  }
  // A reduction count wider than 32 bits.
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay({{RFL_REDUCE_PACKET, sen({firstId(), kBig})}}));
}

TEST_F(ReplayTest, NumbersAndSignsReachTheSetters) {
  // The calls show these names in decimal: 0x22 is 34, 0x23 is 35 and 0x24 is 36.
  replayRecord().attrTypes[0x22] = NUMBER_DATA_TYPE;
  replayRecord().attrTypes[0x23] = BINARY_DATA_TYPE;
  // A type that is neither text, number nor binary. The replay looks it up and then gives
  // TK_ERR_UNSUPPORTED without reaching a setter.
  replayRecord().attrTypes[0x24] = 7;
  // A number is a magnitude followed by a sign byte: 5 with sign 1 arrives as setINT64 -5, and 5
  // with sign 0 as setUINT64 5. A magnitude of 2^63 with sign 1 becomes -9223372036854775808,
  // which has no positive partner in 64 signed bits.
  struct Case {
    const char *pszName;
    Packet packet;
    RCODE rc;
    // For the cases that fail, the list shows how far the replay got: the node and the type were
    // looked up, and no setter followed.
    Calls calls;
  } cases[] = {
      {"negative",
       {20, cat({sen({1, 2, 5}), {1}})},
       TK_OK,
       {"getNode 1:2 flags 64", "setINT64 1:2 -5 enc 0"}},
      {"smallest",
       {20, cat({sen({1, 2, 1ULL << 63}), {1}})},
       TK_OK,
       {"getNode 1:2 flags 64", "setINT64 1:2 -9223372036854775808 enc 0"}},
      {"positive",
       {20, cat({sen({1, 2, 5}), {0}})},
       TK_OK,
       {"getNode 1:2 flags 64", "setUINT64 1:2 5 enc 0"}},
      {"attribute number",
       {27, cat({sen({1, 2, 0x22, 0, 3, 0}), {1, 5, 0}})},
       TK_OK,
       {"getNode 1:2 flags 64", "getDataType 4294966785 34", "readStorageAsNumber type 2 010500",
        "setAttrINT64 1:2 @34 -5 enc 0"}},
      {"attribute binary",
       {27, cat({sen({1, 2, 0x23, 0, 2, 0}), {9, 8}})},
       TK_OK,
       {"getNode 1:2 flags 64", "getDataType 4294966785 35", "setAttrBinary 1:2 @35 0908 enc 0"}},
      {"attribute of another type",
       {27, cat({sen({1, 2, 0x24, 0, 1, 0}), {1}})},
       TK_ERR_UNSUPPORTED,
       {"getNode 1:2 flags 64", "getDataType 4294966785 36"}},
      // Empty values are stored as no bytes; the text setters read a
      // length of 0 as "up to the NUL", so they get no pointer at all.
      {"empty text",
       {21, sen({1, 2, 0, 0})},
       TK_OK,
       {"getNode 1:2 flags 64", "setUTF8 1:2  last enc 0"}},
      {"empty binary",
       {22, sen({1, 2, 0, 0})},
       TK_OK,
       {"getNode 1:2 flags 64", "setBinary 1:2  last enc 0"}},
      {"empty attribute text",
       {27, sen({1, 2, 0x20, 0, 0, 0})},
       TK_OK,
       {"getNode 1:2 flags 64", "getDataType 4294966785 32", "setAttrUTF8 1:2 @32  enc 0"}},
      {"empty attribute binary",
       {27, sen({1, 2, 0x23, 0, 0, 0})},
       TK_OK,
       {"getNode 1:2 flags 64", "getDataType 4294966785 35", "setAttrBinary 1:2 @35  enc 0"}},
      // The character count is longer than the bytes stored.
      {"attribute text cut inside its count",
       {27, cat({sen({1, 2, 0x20, 0, 1, 0}), {0xC0}})},
       DB_ERR_BAD_RFL_PACKET,
       {"getNode 1:2 flags 64", "getDataType 4294966785 32"}},
  };
  // The cases share one database and one record. A newCase() here would drop the attribute types
  // set above.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(c.rc, replay(inTrans(firstId(), {c.packet})));
    EXPECT_EQ(c.calls, calls());
  }
}

// A value continued in data packets reaches the setter whole, in one call,
// whether it came in one packet (above 1.6 blocks too) or several: given in
// pieces, an element's value would go into a new data child. Data packets
// must add up exactly, and a short total applies nothing.
TEST_F(ReplayTest, ContinuedValuesArriveWhole) {
  // The product is formed first and then cut to a whole number: 32768 / 5 gives 6553. The first
  // two cases therefore use 6553 and 6554 bytes, one on each side of the limit.
  const TKUINT uiSplit = 4096 * 8 / 5; // the fixture's 4 KiB blocks
  replayRecord().attrTypes[0x23] = BINARY_DATA_TYPE;
  // Makes one data packet of uiLen equal bytes. The content does not matter, because these cases
  // compare lengths.
  auto data = [](TKUINT uiLen) { return Packet{RFL_DATA_PACKET, Bytes(uiLen, 'x')}; };
  // The recorded calls give a long value by its length, such as "len9000", where the short values
  // of the other tests appear as hex bytes.
  auto lenStr = [](TKUINT uiLen) { return "len" + std::to_string(uiLen); };
  struct Case {
    const char *pszName;
    // The lengths are chosen around the announced total: 5000 + 4000 meets 9000 exactly, 11 goes
    // past 10 in one packet, 4 stays short of 10, and 6 + 6 goes past 10 only with the second
    // packet.
    std::vector<Packet> packets;
    RCODE rc;
    // Element and attribute values differ when the data does not add up. For an element the node
    // has already been fetched, so getNode is listed; for an attribute the list is empty.
    Calls calls;
  } cases[] = {
      {"one packet at the limit",
       {{21, sen({1, 2, uiSplit, 1})}, data(uiSplit)},
       TK_OK,
       {"getNode 1:2 flags 64", "setUTF8 1:2 " + lenStr(uiSplit) + " last enc 0"}},
      {"one packet above it",
       {{22, sen({1, 2, uiSplit + 1, 1})}, data(uiSplit + 1)},
       TK_OK,
       {"getNode 1:2 flags 64", "setBinary 1:2 " + lenStr(uiSplit + 1) + " last enc 0"}},
      {"two packets",
       {{21, sen({1, 2, 9000, 1})}, data(5000), data(4000)},
       TK_OK,
       {"getNode 1:2 flags 64", "setUTF8 1:2 len9000 last enc 0"}},
      {"an empty continued value changes nothing",
       {{21, sen({1, 2, 0, 1})}},
       TK_OK,
       {"getNode 1:2 flags 64"}},
      {"a data packet beyond the length",
       {{21, sen({1, 2, 10, 1})}, data(11)},
       DB_ERR_BAD_RFL_PACKET,
       {"getNode 1:2 flags 64"}},
      {"data packets short of the length",
       {{21, sen({1, 2, 10, 1})}, data(4)},
       DB_ERR_BAD_RFL_PACKET,
       {"getNode 1:2 flags 64"}},
      {"attribute value in two packets",
       {{27, sen({1, 2, 0x23, 0, 9000, 1})}, data(5000), data(4000)},
       TK_OK,
       {"getNode 1:2 flags 64", "getDataType 4294966785 35",
        "setAttrBinary 1:2 @35 len9000 enc 0"}},
      // The whole stored value is collected before anything is applied.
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
    // Each case is a whole transaction, so in the short cases the commit packet arrives where more
    // data is due.
    EXPECT_EQ(c.rc, replay(inTrans(firstId(), c.packets)));
    EXPECT_EQ(c.calls, calls());
  }
}

TEST_F(ReplayTest, NodesTheLogNamesMustExist) {
  // The fake layer does not find node 2 in any of the cases below.
  replayRecord().missing = {2};
  struct Case {
    const char *pszName;
    Packet packet;
    // The last lookup listed is the one that fails. In "insert it" the parent 3 is found first,
    // and then the child 2 is missing.
    Calls calls;
  } cases[] = {
      {"delete", {11, sen({1, 2})}, {"getNode 1:2 flags 64"}},
      {"create from it", {13, cat({sen({1, 2, 5, 10}), {3, 2}})}, {"getNode 1:2 flags 64"}},
      {"insert it", {15, sen({1, 3, 2, 0})}, {"getNode 1:3 flags 64", "getNode 1:2 flags 64"}},
      {"attribute create", {28, sen({1, 2, 5, 0})}, {"getNode 1:2 flags 64"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // A missing node is turned into DB_ERR_BAD_RFL_PACKET: the log does not fit the database it is
    // replayed on.
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(inTrans(firstId(), {c.packet})));
    EXPECT_EQ(c.calls, calls());
  }
  // A create that gives another id than logged.
  replayRecord().missing.clear();
  // The packet below says that node 10 was created, but the layer will give 11. Later packets
  // would name the node by its logged id, so the replay has to refuse the mismatch.
  replayRecord().ui64NextNewId = 11;
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET,
            replay(inTrans(firstId(), {{13, cat({sen({1, 9, 5, 10}), {3, 2}})}})));
  // A failing attribute lookup is returned as it is.
  replayRecord().rcGetAttribute = DB_ERR_DOM_NOT_FOUND;
  // Here the status comes through unchanged, unlike the missing nodes above, which end in
  // DB_ERR_BAD_RFL_PACKET.
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, replay(inTrans(firstId(), {{17, sen({1, 2, 3, 4})}})));
  EXPECT_EQ(Calls({"getAttribute 1:2@3"}), calls());
}

// Logs of earlier releases may hold a chain free of count 0: the replay
// only deletes the "Delete" document when no chain is left in it.
TEST_F(ReplayTest, AChainFreeOfCountZeroOnlyDeletesAnEmptyDocument) {
  // The document's id in the maintenance collection 0xFFFD, which the calls show as 65533:40.
  const TKUINT64 kDoc = 40;
  // The body holds the document, the start and end block, and the count, here all 0 but the
  // document. No chain is found, so the mode flags are taken off and the document is deleted, in
  // that order.
  EXPECT_EQ(TK_OK, replay(inTrans(firstId(), {{8, sen({kDoc, 0, 0, 0})}})));
  EXPECT_EQ(Calls({"getNode 65533:40 flags 64", "firstChildElement 65533:40 name 4294966807",
                   "removeModeFlags 65533:40 3", "deleteNode 65533:40"}),
            calls());
  // Now the lookup finds a chain. The replay stops there with TK_OK and the document stays.
  replayRecord().docsWithChains = {kDoc};
  EXPECT_EQ(TK_OK, replay(inTrans(firstId() + 1, {{8, sen({kDoc, 0, 0, 0})}})));
  EXPECT_EQ(Calls({"getNode 65533:40 flags 64", "firstChildElement 65533:40 name 4294966807"}),
            calls());
  // With the document itself missing, even a count of 0 is refused.
  replayRecord().missing = {kDoc};
  EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(inTrans(firstId() + 2, {{8, sen({kDoc, 0, 0, 0})}})));
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

// Records every report; answers RESTORE_STOP at the report numbered
// iStopAt (from 0), or fails it with rcFail.
class RecordingStatus : public IF_RestoreStatus {
public:
  std::vector<std::string> reports;
  // Reports are numbered from 0, so -1 matches none and the object just records.
  int iStopAt = -1;
  int iFailAt = -1;
  RCODE rcFail = TK_OK;

  // Every report method ends here. The report is stored before the answer is chosen, so the one
  // that stops or fails the replay is in the list as well. If both numbers are the same, the
  // failure wins.
  RCODE answer(eRestoreAction *pe, const std::string &what) {
    // The caller has to preset the action, because this object writes to it only in order to stop.
    EXPECT_EQ(RESTORE_CONTINUE, *pe) << what;
    // Taken before the push, so the first report has number 0.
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
  // Widens any unsigned argument to one type; a bool comes out as 0 or 1.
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
  // The numbers are the transaction, the document, the start block, the end block and the count.
  // The golden packet gives 2097152 for the start, 268435455 for the end and 3 for the count.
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
  // The golden body 0x81 0xFF 0x82 0x00 holds two numbers of two bytes each, reported as 511 and
  // 512.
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
  // The last number is the name of the children to delete: 3 here matches "name 3" in the seam
  // call of the same packet.
  RCODE reportNodeChildrenDelete(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d,
                                 TKUINT a) override {
    return answer(pe, "nodeChildrenDelete " + n(t) + " " + n(c) + " " + n(d) + " " + n(a));
  }
  // Three golden packets arrive here: the document root with parent 0, the child with parent 9,
  // and the attribute create, which reports type 8 and the attribute's name 32.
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
  // Text, binary and clear value packets share this report, so it does not tell which kind of
  // value was set.
  RCODE reportNodeSetValue(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d) override {
    return answer(pe, "nodeSetValue " + n(t) + " " + n(c) + " " + n(d));
  }
  RCODE reportAttributeSetValue(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d,
                                TKUINT a) override {
    return answer(pe, "attributeSetValue " + n(t) + " " + n(c) + " " + n(d) + " " + n(a));
  }
  // The golden body is 1, 2, 0, 0x10, 1, but the report reads "1 2 16 1": the third field, 0
  // there, has no argument here.
  RCODE reportNodeFlagsUpdate(eRestoreAction *pe, TKUINT64 t, TKUINT c, TKUINT64 d, TKUINT f,
                              bool b) override {
    return answer(pe,
                  "nodeFlagsUpdate " + n(t) + " " + n(c) + " " + n(d) + " " + n(f) + " " + n(b));
  }
  // a is the attribute and p the prefix: "1 2 3 4" belongs to the call "setPrefixId 1:2@3 4".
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

// Adds nothing to the fixture; the separate name gives the tests on reports a suite of their own.
class ReplayReports : public ReplayTest {};

// The report of each golden case after its id T (the one-packet types
// have no begin or commit report); null where a case makes none.
const std::vector<const char *> &goldenReports() {
  // Matched to goldenPackets() by position. A null entry keeps the places aligned and makes the
  // tests skip that packet.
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
  // The loop reads both lists with one index, so unequal lengths must end the test here.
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
    // Report 0 of a longer transaction is its begin and report 1 the operation's, while a
    // one-packet transaction reports its operation as 0.
    rflSetReplayStatus(&status);
    const TKUINT64 T = firstId();
    // A stop is no error, so the open succeeds. That holds even for packets whose operation fails
    // when it is applied, such as "block chain free", because the stop comes first.
    EXPECT_EQ(TK_OK, replay(packetsOf(g, T, g.body)));
    EXPECT_EQ(Calls(), calls()) << "a stopped operation was applied";
    std::vector<std::string> expected;
    if (!g.bOnePacket) {
      expected.push_back("beginTrans " + std::to_string(T));
    }
    std::string r = apszReports[i];
    // Replaces the first capital T in the text. This works as long as no report name in
    // goldenReports() has one; "beginTrans", for example, is built separately.
    r.replace(r.find('T'), 1, std::to_string(T));
    expected.push_back(r);
    // The exact list also shows that nothing was reported after the stop, not even the commit.
    EXPECT_EQ(expected, status.reports);
    // The pointer is taken back before status goes out of scope and before newCase() works with a
    // new database.
    rflSetReplayStatus(nullptr);
    newCase();
  }
}

// A damaged body is refused before its operation is reported: the status
// object hears of nothing the replay did not take in.
TEST_F(ReplayReports, ADamagedBodyIsRefusedBeforeItsReport) {
  std::vector<Golden> golden = goldenPackets();
  // Marked as one-packet so that no begin report is expected below: the damaged packet is the
  // begin itself.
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
      // The extra zero goes after the body's last field. packetsOf() still adds the data packets,
      // so only the body is wrong.
      packets = packetsOf(g, T, cat({g.body, {0}}));
    }
    EXPECT_EQ(DB_ERR_BAD_RFL_PACKET, replay(packets));
    EXPECT_EQ(Calls(), calls());
    std::vector<std::string> expected;
    if (!g.bOnePacket) {
      expected.push_back("beginTrans " + std::to_string(T));
    }
    // The list ends with the begin of a longer transaction and is empty for a one-packet one. The
    // refusal does not show up as a report either.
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
    // No golden packet ends with this status on its own, so seeing it from the open means it came
    // from the report.
    status.rcFail = TK_ERR_MEM;
    rflSetReplayStatus(&status);
    EXPECT_EQ(TK_ERR_MEM, replay(packetsOf(g, firstId(), g.body)));
    EXPECT_EQ(Calls(), calls());
    // With a failure at report 1 there must be exactly two reports: the begin and the failing one.
    // Nothing may follow, not even an error report.
    EXPECT_EQ(size_t(status.iFailAt + 1), status.reports.size());
    rflSetReplayStatus(nullptr);
    newCase();
  }
  // The begin's own report.
  RecordingStatus status;
  // Report 0 is now the begin of an ordinary transaction, which the loop above never let fail.
  status.iFailAt = 0;
  status.rcFail = TK_ERR_MEM;
  rflSetReplayStatus(&status);
  EXPECT_EQ(TK_ERR_MEM, replay(inTrans(firstId(), {{RFL_INDEX_SUSPEND_PACKET, sen({7})}})));
  EXPECT_EQ(Calls(), calls());
  // The suspend of index 7 is neither applied nor reported once the begin's report has failed.
  EXPECT_EQ(std::vector<std::string>({"beginTrans " + std::to_string(firstId())}), status.reports);
  rflSetReplayStatus(nullptr);
}

TEST_F(ReplayReports, AStopEndsTheReplayAtTheLastCommit) {
  const TKUINT64 T = firstId();
  // The first transaction leaves a mark that can be read back later: next node id 5000 in
  // collection 0xFFFE. It makes no recorded seam call, which is why the first two cases expect an
  // empty list.
  std::vector<Packet> packets = inTrans(T, {{RFL_SET_NEXT_NODE_ID_PACKET, sen({0xFFFE, 5000})}});
  const std::vector<Packet> second =
      inTrans(T + 1, {{RFL_INDEX_SUSPEND_PACKET, sen({7})}, {RFL_INDEX_RESUME_PACKET, sen({7})}});
  // Both transactions go into one log, so a single open replays them in order.
  packets.insert(packets.end(), second.begin(), second.end());
  struct Case {
    const char *pszName;
    // Counted over the whole log: 0 to 2 are the begin, the operation and the commit of T; 3 is
    // the begin of T + 1, 4 the suspend, 5 the resume and 6 the commit.
    int iStopAt;
    // With the stop at the second commit, both index calls have been made already, though their
    // transaction does not get committed.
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
    // Taken back before the database is opened again below, so that open reports nothing into the
    // list being compared. It also comes before the ASSERT, which could leave the test early.
    rflSetReplayStatus(nullptr);
    EXPECT_EQ(c.calls, calls());
    EXPECT_EQ(c.reports, status.reports);
    // The first transaction committed; the stopped one left nothing.
    IF_Db *pDb = nullptr;
    // Opened directly and not through replay(), so recording is off and the record stays as it
    // was.
    ASSERT_EQ(TK_OK, sys()->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    // 5000 is the value from the first transaction, so its commit held although the replay stopped
    // later.
    EXPECT_EQ(5000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    // The handle has to be released before newCase() replaces the database it belongs to.
    pDb->Release();
    newCase();
  }
}

TEST_F(ReplayReports, AFailingReportEndsTheReplayWithItsStatus) {
  RecordingStatus status;
  // Report 0 is the begin and is answered normally; report 1, for the suspend of index 7, fails,
  // so the suspend never reaches the seam.
  status.iFailAt = 1;
  status.rcFail = TK_ERR_MEM;
  rflSetReplayStatus(&status);
  EXPECT_EQ(TK_ERR_MEM, replay(inTrans(firstId(), {{RFL_INDEX_SUSPEND_PACKET, sen({7})}})));
  EXPECT_EQ(Calls(), calls());
  rflSetReplayStatus(nullptr);
}

} // namespace
