// The request exchange of libcvreg against a scripted server on the daemon's
// socket path: request ids, many callers on one connection and the reading
// role they pass among them, error packets, malformed replies, and the calls
// that must send nothing at all.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channelproto.h"
#include "client_support.h"
#include "cvreg.h"
#include "msgproto.h"
#include "scripted_server.h"

using namespace cvregtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const HANDLE kKey = reinterpret_cast<HANDLE>(uintptr_t{0x100000005});

std::string CloseOk() {
  return Serialized(CloseKeyRespMsg(0));
}

// A call of CVRegCloseKey on its own thread.
struct AsyncClose {
  std::atomic<bool> done{false};
  KSSTATUS status = 0;
  std::thread thread;
  explicit AsyncClose(HANDLE h = kKey) {
    thread = std::thread([this, h] {
      status = CVRegCloseKey(h);
      done = true;
    });
  }
  ~AsyncClose() {
    if (thread.joinable())
      thread.join();
  }
  KSSTATUS wait() {
    thread.join();
    return status;
  }
};

} // namespace

TEST(ClientExchange, IdsStartAtTwoOnEveryConnection) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  RawClient *connection = nullptr;
  for (uint32_t expected : {2u, 3u}) {
    AsyncClose call;
    if (!connection)
      connection = server.accept();
    ASSERT_NE(connection, nullptr);
    auto packet = server.receive(*connection);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, ChannelProto::ReqDataCarrierPacketType);
    EXPECT_EQ(packet->reqId, expected);
    ASSERT_TRUE(connection->sendRequest(packet->reqId, CloseOk()));
    EXPECT_EQ(call.wait(), 0u);
    if (expected == 3)
      connection->close(); // the daemon goes away
  }
  // The next call reconnects (one attempt) and counts from 2 again.
  AsyncClose call;
  RawClient *second = server.accept();
  ASSERT_NE(second, nullptr);
  auto packet = server.receive(*second);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->reqId, 2u);
  ASSERT_TRUE(second->sendRequest(packet->reqId, CloseOk()));
  EXPECT_EQ(call.wait(), 0u);
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientExchange, FiftyThreadsShareOneConnectionAndGetTheirOwnReplies) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  constexpr int kThreads = 50;
  std::vector<std::thread> threads;
  std::vector<KSSTATUS> statuses(kThreads, 0xFFFFFFFF);
  std::vector<std::string> data(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "value" + std::to_string(i);
      char buffer[64] = {};
      UINT32 length = sizeof buffer;
      UINT32 type = 0;
      statuses[i] = CVRegQueryValueExA(kKey, name.c_str(), nullptr, &type, buffer, &length);
      data[i].assign(buffer, length);
    });
  }
  RawClient *connection = server.accept();
  ASSERT_NE(connection, nullptr);
  std::vector<ScriptedServer::Packet> packets;
  for (int i = 0; i < kThreads; ++i) {
    auto packet = server.receive(*connection);
    ASSERT_TRUE(packet) << "request " << i;
    packets.push_back(*packet);
  }
  // Answer newest first: each reply carries the name its request asked for.
  for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
    std::unique_ptr<QueryValueReqMsg> request(
        QueryValueReqMsg::deserialize(&it->payload[0], static_cast<int>(it->payload.size())));
    ASSERT_TRUE(request);
    std::string name = request->m_valueName;
    ASSERT_TRUE(connection->sendRequest(
        it->reqId, Serialized(QueryValueRespMsg(0, KSO_REG_BINARY, name.data(),
                                                static_cast<UINT32>(name.size())))));
  }
  for (auto &t : threads)
    t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(statuses[i], 0u) << i;
    EXPECT_EQ(data[i], "value" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.acceptPending(), 0);
}

// Value queries on their own threads; each asks for the value named
// "value<i>", which the tests below answer with that name as its data.
struct AsyncQueries {
  std::vector<std::thread> threads;
  std::vector<KSSTATUS> statuses;
  std::vector<std::string> data;
  explicit AsyncQueries(int n) : statuses(n, 0xFFFFFFFF), data(n) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, i] {
        std::string name = "value" + std::to_string(i);
        char buffer[64] = {};
        UINT32 length = sizeof buffer;
        statuses[i] = CVRegQueryValueExA(kKey, name.c_str(), nullptr, nullptr, buffer, &length);
        data[i].assign(buffer, length);
      });
    }
  }
  ~AsyncQueries() { join(); }
  void join() {
    for (auto &t : threads)
      if (t.joinable())
        t.join();
  }
  void expectAnswered() {
    join();
    for (size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_EQ(statuses[i], 0u) << i;
      EXPECT_EQ(data[i], "value" + std::to_string(i));
    }
  }
};

// Reads n requests and returns the answer to each, header and payload, all
// in one string: the value's name as its data.
std::string ReadAndAnswer(ScriptedServer &server, RawClient &connection, int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    auto packet = server.receive(connection);
    EXPECT_TRUE(packet) << "request " << i;
    if (!packet)
      return bytes;
    std::unique_ptr<QueryValueReqMsg> request(QueryValueReqMsg::deserialize(
        &packet->payload[0], static_cast<int>(packet->payload.size())));
    EXPECT_TRUE(request);
    if (!request)
      return bytes;
    const std::string &name = request->m_valueName;
    std::string payload = Serialized(
        QueryValueRespMsg(0, KSO_REG_BINARY, name.data(), static_cast<UINT32>(name.size())));
    char header[RegPktHdrLength];
    ChannelProto::buildReqDataPktHdr(packet->reqId, static_cast<int32_t>(payload.size()), header);
    bytes += std::string(header, sizeof header) + payload;
  }
  return bytes;
}

// The reading caller reads whatever has arrived: replies packed into one
// write, or cut anywhere, each reach their caller. Then the daemon goes away
// while callers wait: every one is failed, tries again on a new connection
// and gets its answer there.
TEST(ClientExchange, RepliesPackedOrCutAnywhereReachTheirCallersAndALostDaemonFailsEveryWaiter) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  constexpr int kCalls = 8;
  RawClient *connection = nullptr;
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{60}}) {
    SCOPED_TRACE(piece ? "pieces of " + std::to_string(piece) + " bytes" : "one write");
    AsyncQueries calls(kCalls);
    if (!connection)
      connection = server.accept();
    ASSERT_NE(connection, nullptr);
    std::string replies = ReadAndAnswer(server, *connection, kCalls);
    for (size_t at = 0; at < replies.size(); at += piece ? piece : replies.size())
      ASSERT_TRUE(connection->sendRaw(replies.substr(at, piece ? piece : replies.size())));
    calls.expectAnswered();
  }
  {
    SCOPED_TRACE("the daemon goes away mid-call");
    AsyncQueries calls(kCalls);
    for (int i = 0; i < kCalls; ++i)
      ASSERT_TRUE(server.receive(*connection)) << "request " << i;
    connection->close();
    RawClient *second = server.accept();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->sendRaw(ReadAndAnswer(server, *second, kCalls)));
    calls.expectAnswered();
  }
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientExchange, ErrorPacketFailsOnlyThatAttemptAndTheResendHasANewId) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  AsyncClose first;
  RawClient *connection = server.accept();
  ASSERT_NE(connection, nullptr);
  auto a = server.receive(*connection);
  ASSERT_TRUE(a);
  AsyncClose second;
  auto b = server.receive(*connection);
  ASSERT_TRUE(b);
  ASSERT_TRUE(ScriptedServer::sendError(*connection, a->reqId));
  ASSERT_TRUE(connection->sendRequest(b->reqId, CloseOk()));
  EXPECT_EQ(second.wait(), 0u);
  // The first caller sends again, with a new id, on the same connection.
  auto resend = server.receive(*connection);
  ASSERT_TRUE(resend);
  EXPECT_NE(resend->reqId, a->reqId);
  EXPECT_NE(resend->reqId, b->reqId);
  EXPECT_EQ(resend->payload, a->payload);
  EXPECT_FALSE(first.done);
  ASSERT_TRUE(connection->sendRequest(resend->reqId, CloseOk()));
  EXPECT_EQ(first.wait(), 0u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(ClientExchange, ThreeErrorPacketsGiveCodeOne) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  AsyncClose call;
  RawClient *connection = server.accept();
  ASSERT_NE(connection, nullptr);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto packet = server.receive(*connection);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(ScriptedServer::sendError(*connection, packet->reqId));
  }
  EXPECT_EQ(Code(call.wait()), 1);
  EXPECT_TRUE(connection->quietFor(milliseconds(200)));
}

// A reply header whose length is negative or above the limit ends the
// channel; the waiting caller tries again on a new connection.
class BadReplyLength : public ::testing::TestWithParam<int32_t> {};

TEST_P(BadReplyLength, EndsTheChannelAndTheCallIsRetried) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  AsyncClose call;
  RawClient *first = server.accept();
  ASSERT_NE(first, nullptr);
  auto packet = server.receive(*first);
  ASSERT_TRUE(packet);
  ASSERT_TRUE(ScriptedServer::sendHeader(*first, packet->reqId, GetParam()));
  EXPECT_TRUE(first->waitClosed(seconds(10))) << "the client keeps the channel";
  RawClient *second = server.accept();
  ASSERT_NE(second, nullptr);
  auto again = server.receive(*second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reqId, 2u);
  ASSERT_TRUE(second->sendRequest(again->reqId, CloseOk()));
  EXPECT_EQ(call.wait(), 0u);
}

TEST_P(BadReplyLength, ThreeTimesGivesCodeOneAndTheProcessLives) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  AsyncClose call;
  for (int attempt = 0; attempt < 3; ++attempt) {
    RawClient *connection = server.accept();
    ASSERT_NE(connection, nullptr);
    auto packet = server.receive(*connection);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(ScriptedServer::sendHeader(*connection, packet->reqId, GetParam()));
  }
  EXPECT_EQ(Code(call.wait()), 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BadReplyLength,
                         ::testing::Values(int32_t{-1}, int32_t{INT32_MIN}, RegMaxPayloadLength + 1,
                                           int32_t{INT32_MAX}));

// Replies the channel cannot use end it (or the attempt) without harm.
TEST(ClientExchange, MalformedRepliesFailCleanly) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  {
    // A processing error in place of the response: code 1, no resend.
    AsyncClose call;
    RawClient *connection = server.accept();
    ASSERT_NE(connection, nullptr);
    auto packet = server.receive(*connection);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(connection->sendRequest(packet->reqId, "ProcessingError\r\n"));
    EXPECT_EQ(Code(call.wait()), 1);
    EXPECT_TRUE(connection->quietFor(milliseconds(100)));
    // A reply for an id nobody waits for is dropped; the real one follows.
    AsyncClose next;
    auto p2 = server.receive(*connection);
    ASSERT_TRUE(p2);
    ASSERT_TRUE(connection->sendRequest(p2->reqId + 100, CloseOk()));
    ASSERT_TRUE(connection->sendRequest(p2->reqId, CloseOk()));
    EXPECT_EQ(next.wait(), 0u);
    // An unknown packet type ends the channel; the caller retries elsewhere.
    AsyncClose third;
    auto p3 = server.receive(*connection);
    ASSERT_TRUE(p3);
    const std::string text = "Type07\r\nReqIdHdr =2\r\nPayloadLength =0\r\n\r\n";
    std::string header(RegPktHdrLength, '\0');
    header.replace(0, text.size(), text);
    ASSERT_TRUE(connection->sendRaw(header));
    EXPECT_TRUE(connection->waitClosed(seconds(10)));
    RawClient *again = server.accept();
    ASSERT_NE(again, nullptr);
    auto p4 = server.receive(*again);
    ASSERT_TRUE(p4);
    // Half a header and then the close: the channel ends, the caller tries
    // again.
    ASSERT_TRUE(again->sendRaw(std::string("Type01\r\nReq")));
    again->close();
    RawClient *last = server.accept();
    ASSERT_NE(last, nullptr);
    auto p5 = server.receive(*last);
    ASSERT_TRUE(p5);
    ASSERT_TRUE(last->sendRequest(p5->reqId, CloseOk()));
    EXPECT_EQ(third.wait(), 0u);
  }
}

// Every call that must not reach the daemon: required arguments missing, a
// name with CR LF, a request over the payload limit. The server listens but
// accepts nothing; afterwards nobody has connected.
TEST(ClientExchange, RefusedCallsSendNothing) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  HANDLE h = kKey;
  HANDLE out = nullptr;
  UINT32 u = 0;
  int n = 8;
  char buffer[8];
  std::vector<char> huge(static_cast<size_t>(RegMaxPayloadLength) + 1, 'x');
  std::string hugeName(static_cast<size_t>(RegMaxPayloadLength), 'n');
  struct Case {
    const char *what;
    std::function<KSSTATUS()> call;
  };
  const Case cases[] = {
      {"open: no parent", [&] { return CVRegOpenKeyExA(nullptr, "a", 0, 0, &out); }},
      {"open: no name", [&] { return CVRegOpenKeyExA(h, nullptr, 0, 0, &out); }},
      {"open: no handle out", [&] { return CVRegOpenKeyExA(h, "a", 0, 0, nullptr); }},
      {"open: CR LF", [&] { return CVRegOpenKeyExA(h, "a\r\nb", 0, 0, &out); }},
      {"open: over the limit", [&] { return CVRegOpenKeyExA(h, hugeName.c_str(), 0, 0, &out); }},
      {"create: no parent",
       [&] { return CVRegCreateKeyExA(nullptr, "a", 0, nullptr, 0, 0, nullptr, &out, &u); }},
      {"create: no name",
       [&] { return CVRegCreateKeyExA(h, nullptr, 0, nullptr, 0, 0, nullptr, &out, &u); }},
      {"create: no handle out",
       [&] { return CVRegCreateKeyExA(h, "a", 0, nullptr, 0, 0, nullptr, nullptr, &u); }},
      {"create: CR LF",
       [&] { return CVRegCreateKeyExA(h, "a\r\n", 0, nullptr, 0, 0, nullptr, &out, &u); }},
      {"close: no handle", [&] { return CVRegCloseKey(nullptr); }},
      {"delete key: no parent", [&] { return CVRegDeleteKeyA(nullptr, "a"); }},
      {"delete key: no name", [&] { return CVRegDeleteKeyA(h, nullptr); }},
      {"delete key: CR LF", [&] { return CVRegDeleteKeyA(h, "\r\n"); }},
      {"delete value: no handle", [&] { return CVRegDeleteValueA(nullptr, "v"); }},
      {"delete value: no name", [&] { return CVRegDeleteValueA(h, nullptr); }},
      {"delete value: CR LF", [&] { return CVRegDeleteValueA(h, "v\r\nw"); }},
      {"enum key: no handle",
       [&] { return CVRegEnumKeyExA(nullptr, 0, buffer, &n, nullptr, nullptr, nullptr, nullptr); }},
      {"enum key: no length",
       [&] { return CVRegEnumKeyExA(h, 0, buffer, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"enum value: no handle",
       [&] { return CVRegEnumValueA(nullptr, 0, buffer, &n, nullptr, &u, nullptr, nullptr); }},
      {"enum value: no name length",
       [&] { return CVRegEnumValueA(h, 0, buffer, nullptr, nullptr, &u, nullptr, nullptr); }},
      {"enum value: data without length",
       [&] { return CVRegEnumValueA(h, 0, buffer, &n, nullptr, &u, buffer, nullptr); }},
      {"query: no handle",
       [&] { return CVRegQueryValueExA(nullptr, "v", nullptr, &u, buffer, &u); }},
      {"query: data without length",
       [&] { return CVRegQueryValueExA(h, "v", nullptr, &u, buffer, nullptr); }},
      {"query: CR LF", [&] { return CVRegQueryValueExA(h, "\r\n", nullptr, &u, nullptr, &u); }},
      {"set: no handle", [&] { return CVRegSetValueExA(nullptr, "v", 0, 0, buffer, 1); }},
      {"set: no data", [&] { return CVRegSetValueExA(h, "v", 0, 0, nullptr, 1); }},
      {"set: length 0", [&] { return CVRegSetValueExA(h, "v", 0, 0, buffer, 0); }},
      {"set: CR LF", [&] { return CVRegSetValueExA(h, "v\r\n", 0, 0, buffer, 1); }},
      {"set: over the limit",
       [&] {
         return CVRegSetValueExA(h, "v", 0, 0, huge.data(), static_cast<UINT32>(huge.size()));
       }},
      {"set: limit reached with the name",
       [&] {
         return CVRegSetValueExA(h, "v", 0, 0, huge.data(),
                                 static_cast<UINT32>(RegMaxPayloadLength) - 10);
       }},
      {"query info: no handle",
       [&] {
         return CVRegQueryInfoKeyA(nullptr, nullptr, nullptr, nullptr, &u, &u, &u, &u, &u, &u,
                                   nullptr, nullptr);
       }},
  };
  // Refused before any connection: the listening server never sees one
  // (a call that connected, and so could have sent, would leave it one).
  for (const Case &c : cases) {
    EXPECT_EQ(Code(c.call()), 4) << c.what;
  }
  EXPECT_EQ(server.acceptPending(), 0) << "a refused call connected";
}

// ---- the reading role ------------------------------------------------------------
//
// Nobody reads the socket for the library: the first caller that finds no
// reader reads, hands the other callers their replies, and passes the role
// on once its own has come. A role lost on the way leaves callers asleep for
// ever, so these tests bound every wait and end the process when one hangs.

namespace {

// One value query ("value<i>") on its own thread.
struct Query {
  std::atomic<bool> done{false};
  KSSTATUS status = 0xFFFFFFFF;
  std::string data;
  std::thread thread;
  explicit Query(int i) {
    thread = std::thread([this, i] {
      std::string name = "value" + std::to_string(i);
      char buffer[64] = {};
      UINT32 length = sizeof buffer;
      status = CVRegQueryValueExA(kKey, name.c_str(), nullptr, nullptr, buffer, &length);
      data.assign(buffer, length);
      done = true;
    });
  }
  ~Query() {
    if (thread.joinable())
      thread.join();
  }
};

// Waits (generously) until done; a caller that never returns ends the test
// process, since its thread cannot be joined.
void ExpectReturns(const std::atomic<bool> &done, const std::string &what) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!done) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << what << " never returned";
      std::fflush(stdout);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// The answer to a query packet: its value's name as the data.
std::string AnswerFor(ScriptedServer::Packet packet) {
  std::unique_ptr<QueryValueReqMsg> request(
      QueryValueReqMsg::deserialize(&packet.payload[0], static_cast<int>(packet.payload.size())));
  if (!request)
    return "";
  const std::string &name = request->m_valueName;
  return Serialized(
      QueryValueRespMsg(0, KSO_REG_BINARY, name.data(), static_cast<UINT32>(name.size())));
}

// Starts n queries one after another, each sent before the next starts, so
// that query 0 (which found nobody reading) holds the reading role.
std::vector<std::unique_ptr<Query>> StartInTurn(ScriptedServer &server, RawClient *&connection,
                                                int n,
                                                std::vector<ScriptedServer::Packet> &packets) {
  std::vector<std::unique_ptr<Query>> queries;
  packets.clear();
  for (int i = 0; i < n; ++i) {
    queries.push_back(std::make_unique<Query>(i));
    if (!connection)
      connection = server.accept();
    if (!connection)
      return queries;
    auto packet = server.receive(*connection);
    EXPECT_TRUE(packet) << "request " << i;
    if (!packet)
      return queries;
    packets.push_back(*packet);
  }
  return queries;
}

} // namespace

// Every order in which four replies can come, one at a time, each preceded by
// a reply and an error packet for ids nobody waits for: the reader's own
// reply first (the role must pass on while the others sleep), last, or
// between. Each caller returns once its reply is in, with its own data.
TEST(ClientReadingRole, EveryAnswerOrderReachesEveryCaller) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  constexpr int kCalls = 4;
  std::vector<int> order(kCalls);
  for (int i = 0; i < kCalls; ++i)
    order[i] = i;
  RawClient *connection = nullptr;
  do {
    std::string text;
    for (int i : order)
      text += std::to_string(i);
    SCOPED_TRACE("answer order " + text);
    std::vector<ScriptedServer::Packet> packets;
    auto queries = StartInTurn(server, connection, kCalls, packets);
    ASSERT_EQ(packets.size(), size_t{kCalls});
    for (int i : order) {
      ASSERT_TRUE(connection->sendRequest(packets[i].reqId + 1000, AnswerFor(packets[i])));
      ASSERT_TRUE(ScriptedServer::sendError(*connection, packets[i].reqId + 2000));
      ASSERT_TRUE(connection->sendRequest(packets[i].reqId, AnswerFor(packets[i])));
      ExpectReturns(queries[i]->done, "caller " + std::to_string(i));
    }
    for (int i = 0; i < kCalls; ++i) {
      queries[i]->thread.join();
      EXPECT_EQ(queries[i]->status, 0u) << i;
      EXPECT_EQ(queries[i]->data, "value" + std::to_string(i));
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(server.connections(), 1);
}

// The connection ends while one caller reads and the others sleep: every
// caller's attempt fails, and each tries again and is answered on a new
// connection. The client gives up a stream that lost its framing at once.
TEST(ClientReadingRole, AnEndWhileOneReadsFailsEveryCallerAndEachRetries) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  constexpr int kCalls = 4;
  struct End {
    const char *what;
    bool serverCloses;
    std::function<bool(RawClient &, uint32_t readerId)> send;
  };
  const std::string unknownType = [] {
    const std::string text = "Type07\r\nReqIdHdr =2\r\nPayloadLength =0\r\n\r\n";
    std::string header(RegPktHdrLength, '\0');
    return header.replace(0, text.size(), text);
  }();
  const End ends[] = {
      {"the daemon closes", true, [](RawClient &, uint32_t) { return true; }},
      {"half a header, then the close", true,
       [](RawClient &c, uint32_t) { return c.sendRaw(std::string("Type01\r\nReq")); }},
      {"the reader's header and half its payload, then the close", true,
       [](RawClient &c, uint32_t id) { return ScriptedServer::sendHeader(c, id, 40, "half"); }},
      {"an unknown packet type", false,
       [&](RawClient &c, uint32_t) { return c.sendRaw(unknownType); }},
      {"a negative length", false,
       [](RawClient &c, uint32_t id) { return ScriptedServer::sendHeader(c, id, -5); }},
  };
  RawClient *connection = nullptr;
  for (const End &end : ends) {
    SCOPED_TRACE(end.what);
    std::vector<ScriptedServer::Packet> packets;
    auto queries = StartInTurn(server, connection, kCalls, packets);
    ASSERT_EQ(packets.size(), size_t{kCalls});
    ASSERT_TRUE(end.send(*connection, packets[0].reqId));
    if (end.serverCloses)
      connection->close();
    else
      EXPECT_TRUE(connection->waitClosed(seconds(20))) << "the client keeps the channel";
    connection = server.accept();
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->sendRaw(ReadAndAnswer(server, *connection, kCalls)));
    for (int i = 0; i < kCalls; ++i) {
      ExpectReturns(queries[i]->done, "caller " + std::to_string(i));
      queries[i]->thread.join();
      EXPECT_EQ(queries[i]->status, 0u) << i;
      EXPECT_EQ(queries[i]->data, "value" + std::to_string(i));
    }
  }
  EXPECT_EQ(server.connections(), 1 + static_cast<int>(std::size(ends)));
}

// Nobody watches the socket between calls; a daemon gone meanwhile must
// still cost the next call none of its three attempts: here the new daemon
// fails the first two and answers the third.
TEST(ClientReadingRole, ADaemonGoneBetweenCallsCostsTheNextCallNoAttempt) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  {
    AsyncClose call;
    RawClient *first = server.accept();
    ASSERT_NE(first, nullptr);
    auto packet = server.receive(*first);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(first->sendRequest(packet->reqId, CloseOk()));
    EXPECT_EQ(call.wait(), 0u);
    first->close();
  }
  AsyncClose call;
  RawClient *second = server.accept();
  ASSERT_NE(second, nullptr);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto packet = server.receive(*second, seconds(20));
    ASSERT_TRUE(packet) << "attempt " << attempt;
    if (attempt < 3)
      ASSERT_TRUE(ScriptedServer::sendError(*second, packet->reqId));
    else
      ASSERT_TRUE(second->sendRequest(packet->reqId, CloseOk()));
  }
  EXPECT_EQ(call.wait(), 0u);
  EXPECT_EQ(server.connections(), 2);
}

// A caller cancelled while it reads for others finishes its call first (and
// is cancelled at its next cancellation point): the caller asleep behind it
// still gets its reply.
TEST(ClientReadingRole, ACancelledReaderFinishesItsCallAndTheOthersStillGetTheirs) {
  CVREG_FRESH_PROCESS({});
  ScriptedServer server;
  ASSERT_TRUE(server.listen());
  struct Cancelled {
    std::atomic<bool> done{false};
    std::atomic<bool> survivedCancel{false};
    KSSTATUS status = 0xFFFFFFFF;
  } reader;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void *arg) -> void * {
                  auto *self = static_cast<Cancelled *>(arg);
                  char buffer[64] = {};
                  UINT32 length = sizeof buffer;
                  self->status =
                      CVRegQueryValueExA(kKey, "value0", nullptr, nullptr, buffer, &length);
                  self->done = true;
                  pthread_testcancel();
                  self->survivedCancel = true;
                  return nullptr;
                },
                &reader),
            0);
  RawClient *connection = server.accept();
  ASSERT_NE(connection, nullptr);
  auto first = server.receive(*connection);
  ASSERT_TRUE(first);
  Query other(1);
  auto second = server.receive(*connection);
  ASSERT_TRUE(second);
  ASSERT_EQ(pthread_cancel(thread), 0);
  ASSERT_TRUE(connection->sendRequest(second->reqId, AnswerFor(*second)));
  ExpectReturns(other.done, "the caller behind the cancelled reader");
  EXPECT_EQ(other.status, 0u);
  EXPECT_FALSE(reader.done);
  ASSERT_TRUE(connection->sendRequest(first->reqId, AnswerFor(*first)));
  void *result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(reader.done);
  EXPECT_EQ(reader.status, 0u);
  EXPECT_FALSE(reader.survivedCancel);
}
