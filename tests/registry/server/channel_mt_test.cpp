// Connection channels and the worker pool, in process: malformed input,
// duplicate ids, interleaving of replies, pool growth, waiting for a worker
// and the stop.
#include "inprocess_support.h"

#include "channelproto.h"
#include "msgproto.h"

#include <dirent.h>

#include <cstring>
#include <map>
#include <thread>

namespace cvregtest {
namespace {

std::string Header(const std::string &text) {
  std::string header = text;
  header.resize(RegPktHdrLength, '\0');
  return header;
}

std::string DataHeader(uint32_t id, int32_t length) {
  char header[RegPktHdrLength];
  ChannelProto::buildReqDataPktHdr(id, length, header);
  return std::string(header, sizeof header);
}

int PoolTotal() {
  std::lock_guard<std::mutex> lock(cvregd::serverMutex);
  return cvregd::totalServerReqs;
}

int PoolIdle() {
  std::lock_guard<std::mutex> lock(cvregd::serverMutex);
  return cvregd::idleServerReqs;
}

using Channels = InProcessDaemon;

// Threads of this process, from /proc/self/task.
int ProcessThreads() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *entry = readdir(dir))
      n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST_F(Channels, MalformedInputEndsOnlyThatChannelAndTakesNoWorker) {
  StartPool();
  HANDLE key = MakeKey("Software\\Good");
  QueryValueReqMsg query(key, "Absent");
  const std::string request = Serialized(query);
  char errorHeader[RegPktHdrLength];
  ChannelProto::buildReqErrorPktHdr(7, 0, errorHeader);

  const std::vector<std::pair<const char *, std::string>> cases = {
      {"an error packet from the client", std::string(errorHeader, sizeof errorHeader)},
      {"an unknown type line", Header("Type03\r\nReqIdHdr =1\r\nPayloadLength =0\r\n\r\n")},
      {"a header that does not parse", std::string(RegPktHdrLength, 'x')},
      {"a header without its length line", Header("Type01\r\nReqIdHdr =1\r\n\r\n")},
      {"a negative length", Header("Type01\r\nReqIdHdr =1\r\nPayloadLength =FFFFFFFF\r\n\r\n")},
      {"a length above the limit",
       Header("Type01\r\nReqIdHdr =1\r\nPayloadLength =1000001\r\n\r\n")},
      {"half a payload, then the end",
       DataHeader(1, static_cast<int32_t>(request.size())) + request.substr(0, request.size() / 2)},
      {"half a header, then the end", DataHeader(1, 0).substr(0, 20)},
  };
  RawClient &good = Connect();
  uint32_t goodId = 1;
  for (auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    fakeengine::ResetCounts();
    // The worker that served the last good request goes back to the pool
    // only after its reply is out; wait for it, or the next good request
    // may grow the pool on its own.
    ASSERT_TRUE(FakeControl::waitFor([] { return PoolIdle() == PoolTotal(); }));
    const int total = PoolTotal();
    RawClient &bad = Connect();
    ASSERT_TRUE(bad.sendRaw(bytes));
    shutdown(bad.fd(), SHUT_WR);
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_TRUE(fakeengine::CallLog().empty());
    EXPECT_EQ(PoolTotal(), total); // no worker was asked for: the pool did not grow
    // Another connection keeps being served.
    auto r = Exchange<QueryValueRespMsg>(good, goodId++, query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->m_status, 0xC7F1000Bu);
  }
  EXPECT_TRUE(FakeControl::waitFor([] { return cvregd::numSChannelObjects.load() == 1; }));
}

TEST_F(Channels, DuplicateRequestIdGetsNoReplyWhileTheFirstIsServed) {
  StartPool();
  HANDLE key = MakeKey("Software\\Dup");
  RawClient &client = Connect();
  Block("RegQueryValueExA");
  QueryValueReqMsg query(key, "Absent");
  ASSERT_TRUE(client.send(5, query));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 1));
  ASSERT_TRUE(client.send(5, query)); // dropped without any reply
  CloseKeyReqMsg close(key);
  ASSERT_TRUE(client.send(6, close)); // the channel goes on reading
  auto closed = client.receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reqId, 6u);
  Release("RegQueryValueExA");
  auto first = client.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reqId, 5u);
  EXPECT_TRUE(client.quietFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(fakeengine::CallCount("RegQueryValueExA"), 1u);
  // Once served, the id may be used again.
  auto again = Exchange<QueryValueRespMsg>(client, 5, query);
  ASSERT_TRUE(again);
}

// Each request starts on the thread that read it, which hands the channel's
// reading to the worker's former thread. Many connections at once, each
// sending several requests in one write, or cut into pieces anywhere, through
// a pool small enough that requests wait for workers and finishing workers
// go straight to waiters: every request gets its own reply, and once the
// connections are gone exactly one thread per worker is left.
TEST_F(Channels, PipelinedRequestsOnManyConnectionsThroughASmallPoolAllGetTheirReplies) {
  // A thread made and joined first: a sanitizer's runtime starts its own
  // helper thread with the process's first thread, before the count.
  std::thread([] {}).join();
  const int threadsBefore = ProcessThreads();
  StartPool(1, 1, 3);
  HANDLE key = MakeKey("Software\\Busy");
  constexpr uint32_t kValues = 8;
  std::map<std::string, std::string> stored;
  for (uint32_t v = 0; v < kValues; ++v) {
    std::string name = "V" + std::to_string(v);
    std::string data(10 + v * 300, static_cast<char>('a' + v));
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 2, &data[0], static_cast<UINT32>(data.size() + 1)),
              0u);
    stored[name] = data + std::string(1, '\0');
  }
  constexpr int kConnections = 6, kRounds = 30;
  constexpr uint32_t kDepth = 4;
  std::vector<RawClient *> clients;
  for (int c = 0; c < kConnections; ++c)
    clients.push_back(&Connect());
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      RawClient &client = *clients[c];
      for (int round = 0; round < kRounds; ++round) {
        std::string bytes;
        std::map<uint32_t, std::string> expected;
        for (uint32_t i = 0; i < kDepth; ++i) {
          uint32_t id = static_cast<uint32_t>(round) * kDepth + i + 1;
          std::string name = "V" + std::to_string((id + static_cast<uint32_t>(c)) % kValues);
          QueryValueReqMsg query(key, name.c_str());
          std::string payload = Serialized(query);
          bytes += DataHeader(id, static_cast<int32_t>(payload.size())) + payload;
          expected[id] = stored[name];
        }
        // Even rounds in one write; odd ones in pieces of a length that
        // cuts headers and payloads at ever other places.
        size_t piece = round % 2 ? static_cast<size_t>(1 + (round * 7 + c) % 50) : bytes.size();
        for (size_t at = 0; at < bytes.size(); at += piece)
          ASSERT_TRUE(client.sendRaw(bytes.substr(at, piece)));
        ASSERT_NO_FATAL_FAILURE(ExpectQueryReplies(client, expected)) << "round " << round;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 3);
  for (RawClient *client : clients)
    client->close();
  EXPECT_TRUE(FakeControl::waitFor([] { return cvregd::numSChannelObjects.load() == 0; }));
  EXPECT_TRUE(FakeControl::waitFor([] { return PoolIdle() == PoolTotal(); }));
  // No thread left over by the changes of role: one per worker. (Threads of
  // an earlier test may still have been on their way out at the first count,
  // so it is an upper bound; a worker left without a thread would have
  // stopped its requests above.)
  EXPECT_TRUE(FakeControl::waitFor([&] { return ProcessThreads() <= threadsBefore + 3; }))
      << ProcessThreads() << " threads, " << threadsBefore << " before the pool";
}

TEST_F(Channels, TwentyFiveLargeRepliesOnOneConnectionArriveWhole) {
  StartPool();
  HANDLE key = MakeKey("Software\\Large");
  std::map<uint32_t, std::string> values;
  for (uint32_t i = 1; i <= 25; ++i) {
    std::string name = "V" + std::to_string(i);
    std::string data(200000 + i * 1000, static_cast<char>('a' + i % 26));
    ASSERT_EQ(
        RegSetValueExA(key, name.c_str(), 0 + 2, &data[0], static_cast<UINT32>(data.size() + 1)),
        0u);
    values[i] = data + std::string(1, '\0');
  }
  RawClient &client = Connect();
  Block("RegQueryValueExA");
  for (uint32_t i = 1; i <= 25; ++i) {
    QueryValueReqMsg query(key, ("V" + std::to_string(i)).c_str());
    ASSERT_TRUE(client.send(i, query));
  }
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 25));
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 25);
  Release("RegQueryValueExA");
  ASSERT_NO_FATAL_FAILURE(ExpectQueryReplies(client, values));
}

TEST_F(Channels, TwoConcurrentRequestsGrowThePoolFromOneToSix) {
  StartPool(); // 1, 5, 25
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 1);
  HANDLE key = MakeKey("Software\\Grow");
  RawClient &client = Connect();
  Block("RegQueryValueExA");
  QueryValueReqMsg query(key, "Absent");
  ASSERT_TRUE(client.send(1, query));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 1));
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 1); // the first ran on the initial worker
  ASSERT_TRUE(client.send(2, query));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 2));
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 6);
  EXPECT_EQ(PoolTotal(), 6);
  EXPECT_EQ(PoolIdle(), 4);
  Release("RegQueryValueExA");
  EXPECT_TRUE(client.receive());
  EXPECT_TRUE(client.receive());
}

TEST_F(Channels, NegativeGrowthNeverGrowsThePool) {
  StartPool(2, -5, 2);
  HANDLE key = MakeKey("Software\\Fixed");
  RawClient &a = Connect();
  RawClient &b = Connect();
  RawClient &c = Connect();
  Block("RegQueryValueExA");
  QueryValueReqMsg query(key, "Absent");
  ASSERT_TRUE(a.send(1, query));
  ASSERT_TRUE(b.send(1, query));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 2));
  ASSERT_TRUE(c.send(1, query));
  ASSERT_TRUE(
      FakeControl::waitFor([] { return cvregd::numIdleServerReqWaiterObjects.load() == 1; }));
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 2);
  Release("RegQueryValueExA");
  EXPECT_TRUE(a.receive());
  EXPECT_TRUE(b.receive());
  EXPECT_TRUE(c.receive());
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 2);
}

TEST_F(Channels, WaitingRequestsGetFinishingWorkersDirectlyInArrivalOrder) {
  StartPool();
  HANDLE key = MakeKey("Software\\Full");
  RawClient &busy = Connect();
  // 25 busy workers: 23 queries, one key enumeration, one key information.
  Block("RegQueryValueExA");
  Block("RegEnumKeyExA");
  Block("RegQueryInfoKeyA");
  Block("RegDeleteValueA");
  QueryValueReqMsg query(key, "Absent");
  for (uint32_t i = 1; i <= 23; ++i)
    ASSERT_TRUE(busy.send(i, query));
  EnumKeyReqMsg enumKey(key, 0);
  ASSERT_TRUE(busy.send(24, enumKey));
  QueryInfoKeyReqMsg info(key);
  ASSERT_TRUE(busy.send(25, info));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 23));
  ASSERT_TRUE(WaitWaiting("RegEnumKeyExA", 1));
  ASSERT_TRUE(WaitWaiting("RegQueryInfoKeyA", 1));
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 25);

  // The 26th and 27th wait, in that order, on connections of their own.
  RawClient &twentySixth = Connect();
  DeleteValueReqMsg deleteValue(key, "Absent");
  ASSERT_TRUE(twentySixth.send(26, deleteValue));
  ASSERT_TRUE(
      FakeControl::waitFor([] { return cvregd::numIdleServerReqWaiterObjects.load() == 1; }));
  RawClient &twentySeventh = Connect();
  CloseKeyReqMsg close(key);
  ASSERT_TRUE(twentySeventh.send(27, close));
  ASSERT_TRUE(
      FakeControl::waitFor([] { return cvregd::numIdleServerReqWaiterObjects.load() == 2; }));
  EXPECT_TRUE(twentySixth.quietFor(std::chrono::milliseconds(100)));

  // One worker finishes: it goes to the oldest waiter, not to the idle list.
  Release("RegEnumKeyExA");
  ASSERT_TRUE(busy.receive());
  ASSERT_TRUE(WaitWaiting("RegDeleteValueA", 1));
  EXPECT_EQ(cvregd::numIdleServerReqWaiterObjects.load(), 1);
  EXPECT_EQ(PoolIdle(), 0);
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 25);
  EXPECT_TRUE(twentySeventh.quietFor(std::chrono::milliseconds(100)));

  // The next one serves the 27th.
  Release("RegQueryInfoKeyA");
  ASSERT_TRUE(busy.receive());
  auto closed = twentySeventh.receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reqId, 27u);
  EXPECT_EQ(closed->type, ChannelProto::ReqDataCarrierPacketType);

  Release("RegDeleteValueA");
  Release("RegQueryValueExA");
  auto deleted = twentySixth.receive();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->reqId, 26u);
  for (int i = 0; i < 23; ++i)
    ASSERT_TRUE(busy.receive());
  EXPECT_EQ(cvregd::numServerReqObjects.load(), 25);
}

TEST_F(Channels, StopWakesAWaitingRequestWithAnErrorPacket) {
  StartPool(1, 0, 1);
  HANDLE key = MakeKey("Software\\Stop");
  RawClient &busy = Connect();
  RawClient &waiting = Connect();
  Block("RegQueryValueExA");
  QueryValueReqMsg query(key, "Absent");
  ASSERT_TRUE(busy.send(1, query));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 1));
  ASSERT_TRUE(waiting.send(0x1A, query));
  ASSERT_TRUE(
      FakeControl::waitFor([] { return cvregd::numIdleServerReqWaiterObjects.load() == 1; }));

  cvregd::BeginServerReqShutdown();
  auto reply = waiting.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, ChannelProto::ReqErrorCarrierPacketType);
  EXPECT_EQ(reply->reqId, 0x1Au);
  EXPECT_EQ(reply->length, 0);

  // The busy worker still finishes and replies, then ends.
  Release("RegQueryValueExA");
  auto served = busy.receive();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->reqId, 1u);
  EXPECT_TRUE(FakeControl::waitFor([] { return cvregd::numServerReqObjects.load() == 0; }));
}

TEST_F(Channels, ReplyAfterTheConnectionWentAwayIsDropped) {
  StartPool();
  HANDLE key = MakeKey("Software\\Gone");
  RawClient &client = Connect();
  Block("RegQueryValueExA");
  QueryValueReqMsg query(key, "Absent");
  ASSERT_TRUE(client.send(1, query));
  ASSERT_TRUE(WaitWaiting("RegQueryValueExA", 1));
  client.close();
  ASSERT_TRUE(FakeControl::waitFor([] { return cvregd::numSChannelObjects.load() == 1; }));
  Release("RegQueryValueExA");
  // The worker drops the last reference once its send has failed.
  EXPECT_TRUE(FakeControl::waitFor([] { return cvregd::numSChannelObjects.load() == 0; }));
  EXPECT_TRUE(FakeControl::waitFor([] { return PoolIdle() == 1; }));
}

} // namespace
} // namespace cvregtest
