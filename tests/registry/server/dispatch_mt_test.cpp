// Request dispatch: what each handler passes to the engine and what its
// response carries, over an in-process channel and the fake engine.
#include "inprocess_support.h"

#include "channelproto.h"
#include "msgproto.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace cvregtest {
namespace {

class Dispatch : public InProcessDaemon {
protected:
  void SetUp() override {
    InProcessDaemon::SetUp();
    StartPool();
  }

  // The engine calls made by the next exchange.
  void Forget() { fakeengine::ResetCounts(); }
  std::vector<std::string> Calls() { return fakeengine::CallLog(); }
};

TEST_F(Dispatch, EachHandlerPassesItsArgumentsAndReturnsTheEngineFields) {
  RawClient &client = Connect();
  uint32_t id = 1;

  // Create: parent, name, flags and access go through unchanged.
  Forget();
  CreateKeyReqMsg create(kLocalMachine, "Software\\Tolvar", 1, 2);
  auto created = Exchange<CreateKeyRespMsg>(client, id++, create);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->m_status, 0u);
  EXPECT_EQ(created->m_disposition, 1u);
  HANDLE key = created->m_keyHandle;
  EXPECT_GT(Value(key), uint64_t{1} << 32);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "RegCreateKeyExA parent=0x80000002 name=\"Software\\Tolvar\" flags=1 "
                         "access=2 handle=out disposition=out"}));

  // Open under another letter case gives a new, larger handle.
  Forget();
  OpenKeyReqMsg open(kLocalMachine, "software\\TOLVAR", 3, 4);
  auto opened = Exchange<OpenKeyRespMsg>(client, id++, open);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->m_status, 0u);
  EXPECT_GT(Value(opened->m_keyHandle), Value(key));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "RegOpenKeyExA parent=0x80000002 name=\"software\\TOLVAR\" flags=3 "
                         "access=4 handle=out"}));

  // Set: the body reaches the engine exactly as received.
  Forget();
  const unsigned char port[4] = {0x1F, 0, 0, 0};
  SetValueReqMsg set(key, "Port", 1, port, 4);
  auto setResponse = Exchange<SetValueRespMsg>(client, id++, set);
  ASSERT_TRUE(setResponse);
  EXPECT_EQ(setResponse->m_status, 0u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RegSetValueExA key=" + HandleText(key) +
                                               " name=\"Port\" type=1 data=buf=4 len=4"}));

  // Query: a size probe, then a read into the probed size plus 2.
  Forget();
  QueryValueReqMsg query(key, "port");
  auto queried = Exchange<QueryValueRespMsg>(client, id++, query);
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->m_status, 0u);
  EXPECT_EQ(queried->m_valueType, 1u);
  ASSERT_EQ(queried->m_valueDataLen, 4u);
  EXPECT_EQ(memcmp(queried->m_pValueData, port, 4), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RegQueryValueExA key=" + HandleText(key) +
                                                   " name=\"port\" type=out data=null len=0",
                                               "RegQueryValueExA key=" + HandleText(key) +
                                                   " name=\"port\" type=out data=buf=6 len=6"}));

  // Enumerate values: name and data probed together.
  Forget();
  EnumValueReqMsg enumValue(key, 0);
  auto enumerated = Exchange<EnumValueRespMsg>(client, id++, enumValue);
  ASSERT_TRUE(enumerated);
  EXPECT_EQ(enumerated->m_status, 0u);
  EXPECT_EQ(enumerated->m_valueName, "Port");
  EXPECT_EQ(enumerated->m_valueType, 1u);
  ASSERT_EQ(enumerated->m_valueDataLen, 4u);
  EXPECT_EQ(memcmp(enumerated->m_pValueData, port, 4), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "RegEnumValueA key=" + HandleText(key) +
                             " index=0 name=null namelen=0 type=out data=null len=0",
                         "RegEnumValueA key=" + HandleText(key) +
                             " index=0 name=buf=7 namelen=7 type=out data=buf=6 len=6"}));

  // Enumerate keys: the name is probed, then read with its last-write time.
  MakeKey("Software\\Tolvar\\Sub");
  Forget();
  EnumKeyReqMsg enumKey(key, 0);
  auto subkey = Exchange<EnumKeyRespMsg>(client, id++, enumKey);
  ASSERT_TRUE(subkey);
  EXPECT_EQ(subkey->m_status, 0u);
  EXPECT_EQ(subkey->m_subKeyName, "Sub");
  EXPECT_NE(subkey->m_lastWriteTime, 0u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RegEnumKeyExA key=" + HandleText(key) +
                                                   " index=0 name=null namelen=0 time=out",
                                               "RegEnumKeyExA key=" + HandleText(key) +
                                                   " index=0 name=buf=6 namelen=6 time=out"}));

  // Key information: seven outputs; the longest class is always 0.
  Forget();
  QueryInfoKeyReqMsg info(key);
  auto infoResponse = Exchange<QueryInfoKeyRespMsg>(client, id++, info);
  ASSERT_TRUE(infoResponse);
  EXPECT_EQ(infoResponse->m_status, 0u);
  EXPECT_EQ(infoResponse->m_subKeyCount, 1u);
  EXPECT_EQ(infoResponse->m_maxSubKeyLength, 4u);
  EXPECT_EQ(infoResponse->m_maxClassLength, 0u);
  EXPECT_EQ(infoResponse->m_valueCount, 1u);
  EXPECT_EQ(infoResponse->m_maxValueNameLength, 5u);
  EXPECT_EQ(infoResponse->m_maxValueLength, 4u);
  EXPECT_NE(infoResponse->m_lastWriteTime, 0u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"RegQueryInfoKeyA key=" + HandleText(key) +
                                               " outs=outoutoutoutoutoutout"}));

  // Delete value, delete key, close.
  Forget();
  DeleteValueReqMsg deleteValue(key, "PORT");
  auto deletedValue = Exchange<DeleteValueRespMsg>(client, id++, deleteValue);
  ASSERT_TRUE(deletedValue);
  EXPECT_EQ(deletedValue->m_status, 0u);
  DeleteKeyReqMsg deleteKey(key, "Sub");
  auto deletedKey = Exchange<DeleteKeyRespMsg>(client, id++, deleteKey);
  ASSERT_TRUE(deletedKey);
  EXPECT_EQ(deletedKey->m_status, 0u);
  CloseKeyReqMsg close(opened->m_keyHandle);
  auto closed = Exchange<CloseKeyRespMsg>(client, id++, close);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->m_status, 0u);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"RegDeleteValueA key=" + HandleText(key) + " name=\"PORT\"",
                                      "RegDeleteKeyA parent=" + HandleText(key) + " name=\"Sub\"",
                                      "RegCloseKey key=" + HandleText(opened->m_keyHandle)}));

  // Engine failures travel as the status of a normal response.
  auto closedAgain = Exchange<CloseKeyRespMsg>(client, id++, close);
  ASSERT_TRUE(closedAgain);
  EXPECT_EQ(closedAgain->m_status, 0xC7F10004u);
}

TEST_F(Dispatch, FailedProbesAnswerWithOneCallAndNoData) {
  RawClient &client = Connect();
  HANDLE key = MakeKey("Software\\Probe");
  MakeKey("Software\\Probe\\Child"); // the key has children, so a miss is bare code 11
  struct Case {
    const char *what;
    std::function<std::pair<KSSTATUS, bool>(uint32_t)> run; // status, data or name present
    const char *op;
  };
  std::vector<Case> cases = {
      {"missing value",
       [&](uint32_t id) {
         QueryValueReqMsg query(key, "Absent");
         auto r = Exchange<QueryValueRespMsg>(client, id, query);
         EXPECT_EQ(r->m_valueType, 0u);
         return std::make_pair(r->m_status, r->m_valueDataLen != 0 || r->m_pValueData != nullptr);
       },
       "RegQueryValueExA"},
      {"subkey index past the end",
       [&](uint32_t id) {
         EnumKeyReqMsg enumKey(key, 5);
         auto r = Exchange<EnumKeyRespMsg>(client, id, enumKey);
         EXPECT_EQ(r->m_lastWriteTime, 0u);
         return std::make_pair(r->m_status, !r->m_subKeyName.empty());
       },
       "RegEnumKeyExA"},
      {"value index past the end",
       [&](uint32_t id) {
         EnumValueReqMsg enumValue(key, 0);
         auto r = Exchange<EnumValueRespMsg>(client, id, enumValue);
         EXPECT_EQ(r->m_valueType, 0u);
         return std::make_pair(r->m_status, !r->m_valueName.empty() || r->m_valueDataLen != 0);
       },
       "RegEnumValueA"},
  };
  std::vector<KSSTATUS> expected = {0xC7F1000Bu, 0xC7F10009u, 0xC7F10009u};
  uint32_t id = 100;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    fakeengine::ResetCounts();
    auto [status, withData] = cases[i].run(id++);
    EXPECT_EQ(status, expected[i]);
    EXPECT_FALSE(withData);
    EXPECT_EQ(fakeengine::CallCount(cases[i].op), 1u);
  }
}

TEST_F(Dispatch, FailedEngineCallsAnswerWithZerosWhereTheEngineWroteNothing) {
  RawClient &client = Connect();
  m_control.setRules("status RegOpenKeyExA C7F10005\n"
                     "status RegCreateKeyExA C7F10001\n"
                     "status RegQueryInfoKeyA C7F10004\n");
  OpenKeyReqMsg open(kLocalMachine, "Software", 0, 0);
  auto opened = Exchange<OpenKeyRespMsg>(client, 1, open);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->m_status, 0xC7F10005u);
  EXPECT_EQ(opened->m_keyHandle, nullptr);
  CreateKeyReqMsg create(kLocalMachine, "Software", 0, 0);
  auto created = Exchange<CreateKeyRespMsg>(client, 2, create);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->m_status, 0xC7F10001u);
  EXPECT_EQ(created->m_keyHandle, nullptr);
  EXPECT_EQ(created->m_disposition, 0u);
  QueryInfoKeyReqMsg info(Handle(77));
  auto queried = Exchange<QueryInfoKeyRespMsg>(client, 3, info);
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->m_status, 0xC7F10004u);
  EXPECT_EQ(queried->m_subKeyCount + queried->m_maxSubKeyLength + queried->m_maxClassLength +
                queried->m_valueCount + queried->m_maxValueNameLength + queried->m_maxValueLength,
            0u);
  EXPECT_EQ(queried->m_lastWriteTime, 0u);
}

TEST_F(Dispatch, TenByteValueIsReadIntoTwelveBytes) {
  RawClient &client = Connect();
  HANDLE key = MakeKey("Software\\Ten");
  const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(RegSetValueExA(key, "Ten", 0, const_cast<char *>(data), 10), 0u);
  fakeengine::ResetCounts();
  QueryValueReqMsg query(key, "Ten");
  auto r = Exchange<QueryValueRespMsg>(client, 1, query);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_status, 0u);
  EXPECT_EQ(r->m_valueType, 0u);
  ASSERT_EQ(r->m_valueDataLen, 10u);
  EXPECT_EQ(memcmp(r->m_pValueData, data, 10), 0);
  auto calls = fakeengine::CallLog();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].find("data=buf=12 len=12"), std::string::npos) << calls[1];
}

TEST_F(Dispatch, RequestsThatDoNotParseGetProcessingErrorAndNoEngineCall) {
  RawClient &client = Connect();
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"unknown type line",
       std::string("Type0B\r\nKeyHandle =0x5\r\n\r\n") + std::string(15, '\0')},
      {"lower-case type digits",
       std::string("Type0a\r\nKeyHandle =0x5\r\n\r\n") + std::string(15, '\0')},
      {"no type line at all", "KeyHandle =0x5"},
      {"empty payload", ""},
      {"close without its handle line",
       std::string("Type01\r\nKeyHandel =0x5\r\n\r\n") + std::string(15, '\0')},
      {"query value too short", "Type08\r\nKeyHandle =0x5\r\n\r\n"},
      {"set value without its name", "Type09\r\nKeyHandle =0x5\r\nValueType =00000001\r\n\r\nabcd"},
  };
  uint32_t id = 1;
  for (auto &[what, payload] : cases) {
    SCOPED_TRACE(what);
    fakeengine::ResetCounts();
    ASSERT_TRUE(client.sendRequest(id, payload));
    auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 1);
    EXPECT_EQ(reply->reqId, id);
    EXPECT_EQ(reply->payload, "ProcessingError\r\n");
    EXPECT_TRUE(fakeengine::CallLog().empty());
    ++id;
  }
}

TEST_F(Dispatch, ValueGrownBetweenProbeAndReadReachesTheCaller) {
  RawClient &client = Connect();
  HANDLE key = MakeKey("Software\\Grow");
  ASSERT_EQ(RegSetValueExA(key, "Name", 2, const_cast<char *>("short"), 6), 0u);
  // The first probe's value grows by 20 bytes before the read.
  m_control.setRules("grow Name 20 1\n");
  fakeengine::ResetCounts();
  QueryValueReqMsg query(key, "Name");
  auto r = Exchange<QueryValueRespMsg>(client, 1, query);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_status, 0u);
  EXPECT_EQ(r->m_valueType, 2u);
  std::string expected = "short" + std::string(20, 'g') + std::string(1, '\0');
  ASSERT_EQ(r->m_valueDataLen, expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r->m_pValueData), r->m_valueDataLen), expected);
  EXPECT_EQ(fakeengine::CallCount("RegQueryValueExA"), 4u); // probe, short read, probe, read

  // A value that keeps growing gets the last answer after three rounds: the
  // code 7 status and no data.
  m_control.setRules("grow Name 20\n");
  fakeengine::ResetCounts();
  EnumValueReqMsg enumValue(key, 0);
  auto e = Exchange<EnumValueRespMsg>(client, 2, enumValue);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->m_status, 0xC7F10007u);
  EXPECT_EQ(e->m_valueDataLen, 0u);
  EXPECT_EQ(fakeengine::CallCount("RegEnumValueA"), 6u);
}

TEST_F(Dispatch, ResponseAboveThePayloadLimitBecomesProcessingError) {
  RawClient &client = Connect();
  HANDLE key = MakeKey("Software\\Big");
  // Its read buffer fits the limit; its response, with the header lines, does not.
  std::string big(RegMaxPayloadLength - 11, 'b');
  ASSERT_EQ(RegSetValueExA(key, "Big", 2, &big[0], static_cast<UINT32>(big.size() + 1)), 0u);
  QueryValueReqMsg query(key, "Big");
  ASSERT_TRUE(client.send(1, query));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "ProcessingError\r\n");
  // Only that call failed: the connection still serves.
  QueryValueReqMsg missing(key, "Small");
  auto r = Exchange<QueryValueRespMsg>(client, 2, missing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->m_status, 0xC7F1000Bu);
}

} // namespace
} // namespace cvregtest

namespace cvregtest {
namespace {

// The arrival line under many producers and a consumer that pops while they
// push: nothing is lost or popped twice, and each producer's nodes come out
// in the order it pushed them.
TEST(ArrivalQueue, ManyProducersOneConsumerKeepEachProducersOrderAndLoseNothing) {
  struct Node : cvregd::ArrivalNode {
    int producer = 0, seq = 0;
  };
  constexpr int kProducers = 8, kEach = 20000;
  std::unique_ptr<Node[]> nodes(new Node[kProducers * kEach]);
  cvregd::ArrivalQueue queue;
  std::atomic<int> started{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      ++started;
      while (started.load() < kProducers) {
      }
      for (int i = 0; i < kEach; ++i) {
        Node &node = nodes[p * kEach + i];
        node.producer = p;
        node.seq = i;
        queue.push(&node);
      }
    });
  std::vector<int> next(kProducers, 0);
  int popped = 0;
  std::mutex consumer; // the consumer runs under a lock, as under serverMutex
  while (popped < kProducers * kEach) {
    std::lock_guard<std::mutex> lock(consumer);
    cvregd::ArrivalNode *node = queue.pop();
    if (!node)
      continue; // empty, or the oldest not linked yet
    Node *n = static_cast<Node *>(node);
    ASSERT_EQ(n->seq, next[n->producer]) << "producer " << n->producer;
    ++next[n->producer];
    ++popped;
  }
  for (auto &t : producers)
    t.join();
  std::lock_guard<std::mutex> lock(consumer);
  EXPECT_EQ(queue.pop(), nullptr);
  EXPECT_FALSE(queue.peek());
}

// The state of a thread of this process ('S' while it sleeps in a wait).
char ThreadState(pid_t tid) {
  FILE *f = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
  if (!f)
    return '?';
  char text[512] = "";
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  const char *close = strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : '?';
}

using Fairness = InProcessDaemon;

// A receive thread that wants a worker while another holds serverMutex is in
// line from that moment: when the worker comes back, it goes to that thread,
// not to a thread that asks later but happens to take serverMutex first (the
// running thread of a busy connection always does, against one that must
// first be woken).
TEST_F(Fairness, AWorkerGoesToTheEarlierArrivalNotToTheThreadThatTakesTheLockFirst) {
  StartPool(1, 0, 1);
  cvregd::ServerReq *worker = cvregd::ObtainIdleServerReq();
  ASSERT_NE(worker, nullptr);

  std::atomic<pid_t> earlierTid{0};
  std::atomic<int> order{0};
  std::atomic<int> earlierServed{-1};
  std::unique_lock<std::mutex> held(cvregd::serverMutex);
  std::thread earlier([&] {
    earlierTid = static_cast<pid_t>(syscall(SYS_gettid));
    cvregd::ServerReq *got = cvregd::ObtainIdleServerReq();
    earlierServed = order++;
    EXPECT_EQ(got, worker);
    if (got)
      cvregd::IdleServerReq(got);
  });
  // It sleeps on serverMutex, in line already.
  ASSERT_TRUE(FakeControl::waitFor([&] { return earlierTid && ThreadState(earlierTid) == 'S'; }));
  // The worker comes back while the lock is held (as a returning worker that
  // finds no one it knows of), and this running thread asks again at once.
  cvregd::idleServerReqList.push_back(worker);
  ++cvregd::idleServerReqs;
  held.unlock();
  cvregd::ServerReq *again = cvregd::ObtainIdleServerReq();
  const int laterServed = order++;
  EXPECT_EQ(again, worker);
  if (again)
    cvregd::IdleServerReq(again); // lets the earlier one through, if still waiting
  earlier.join();
  EXPECT_EQ(earlierServed.load(), 0);
  EXPECT_EQ(laterServed, 1);
}

} // namespace
} // namespace cvregtest
