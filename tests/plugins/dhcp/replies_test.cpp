// Replies as the client treats them: dnsmasq's answers, the callback's
// answers, malformed and missing replies from the scripted responder,
// argument checks, cancels, and a port that cannot be bound.
#include "dhcp_test_support.h"
#include "utf8.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

namespace dhcptest {
// Test names and failure messages show the reply by name.
void PrintTo(Reply reply, std::ostream *out) {
  // Indexed by the enumerator's value, so the names must follow the order of Reply, and a new
  // reply needs its name at the same place. They also become parameterized test names, which
  // allows only letters, digits and underscores, without duplicates. The function sits in Reply's
  // namespace because googletest finds it by argument-dependent lookup.
  static const char *const kNames[] = {"Normal",      "HeaderOnly",  "BadCookie",     "OtherXid",
                                       "BootRequest", "OtherChaddr", "TruncatedLast", "CookieOnly",
                                       "Silence",     "MissingOne"};
  *out << kNames[static_cast<int>(reply)];
}
} // namespace dhcptest

namespace {

using namespace dhcptest;
using namespace std::chrono_literals;

// Nanoseconds in a millisecond, the unit of the clockNs fields.
constexpr int64_t kMs = 1000000;
// Receive times stand in for send times: allow for delivery to the
// responder.
constexpr int64_t kSlack = 20 * kMs;

// The codes and the address live only until this returns, while the request is served later, so
// the client must have copied what it needs by then. The recorder is passed on as a plain pointer
// and must outlive the request; that is why the tests wait for the worker to go idle before theirs
// leaves scope.
UINT32 Queue(IDHCP *dhcp, std::vector<UCHAR> codes, Recorder *recorder, HANDLE *out = nullptr) {
  PLSockaddr address = InterfaceAddress(kClientAddress);
  return dhcp->lpVtbl->GetDhcpInfo(dhcp, codes.data(), static_cast<UINT8>(codes.size()), &address,
                                   Recorder::Callback, recorder, out);
}

// Runs `body` with a scripted responder answering by `reply` and a started
// client, inside a network namespace of its own; releases the client after.
void WithResponder(Reply reply, const std::function<void(Responder &, IDHCP *)> &body) {
  nettest::InNetNamespace([reply, &body] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    Responder responder;
    ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), reply));
    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    // A failing ASSERT inside `body` returns from `body` alone, so the client is still released.
    body(responder, dhcp);
    dhcp->lpVtbl->Release(dhcp);
  });
}

TEST(replies, DnsmasqAnswersEveryOptionOnceThenEnds) {
  nettest::InNetNamespace([] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    DhcpServer server;
    // UTF-8 text passes through unchanged.
    const std::string tree = "TREE-\xC3\x84\xE2\x82\xAC";
    ASSERT_TRUE(server.Start(scene.peer(), scene.dir(), tree, "O=Tolvar"));
    // Static because the client reads it through a global pointer. It is stored in network order,
    // so the log shows the same decimal number, and it is set before the client starts.
    static const UINT32 kFixedXid = htonl(3735928559u);
    g_pDhcpFixedXid = &kFixedXid;
    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    Recorder recorder;
    ASSERT_EQ(Queue(dhcp, {85, 86, 87}, &recorder), 0u);
    ASSERT_TRUE(recorder.WaitEnded());
    // The final callback may arrive while the worker is still finishing. Once it is idle, no
    // further call or send can change the counts below.
    ASSERT_TRUE(WaitWorkerIdle());

    std::map<int, std::string> options;
    for (const Call &c : recorder.Options()) {
      // emplace reports false for a tag already in the map, which catches an option delivered
      // twice.
      EXPECT_TRUE(options.emplace(c.tag, c.data).second) << "option " << int(c.tag) << " twice";
    }
    ASSERT_EQ(options.size(), 3u) << server.Log();
    // The length is given explicitly because these are raw bytes, where a zero would otherwise end
    // the string.
    EXPECT_EQ(options[85], std::string(reinterpret_cast<const char *>(kOption85), 8));
    EXPECT_EQ(options[86], tree);
    EXPECT_EQ(options[87], "O=Tolvar");
    EXPECT_EQ(recorder.Ends(), 1);
    // Status 2 marks the final call. Finding it last shows that every option came before it.
    EXPECT_EQ(recorder.Calls().back().status, 2u);
    const std::string log = server.Log();
    EXPECT_NE(log.find("3735928559"), std::string::npos) << log;
    EXPECT_NE(log.find("requested options: 85"), std::string::npos) << log;

    // The provider's conversion of the tree name.
    std::string text = options[86];
    UNICODE_STRING wide{};
    ASSERT_EQ(UTF8ToUnicode(&wide, reinterpret_cast<const UCHAR *>(text.c_str())), 0u);
    const std::u16string expected = u"TREE-\u00C4\u20AC";
    // The two characters past ASCII take 2 and 3 bytes in UTF-8 but one UTF-16 unit each: 10 bytes
    // become 7 units, a Length of 14.
    EXPECT_EQ(std::u16string(wide.Buffer, wide.Length / 2), expected);
    FreeUTF8Unicode(&wide);
    dhcp->lpVtbl->Release(dhcp);
  });
}

// A recorder made with 2 ends the request from inside the callback.
TEST(replies, CallbackEndingAtFirstOptionGetsNoFinalCall) {
  WithResponder(Reply::kNormal, [](Responder &responder, IDHCP *dhcp) {
    Recorder recorder(2);
    ASSERT_EQ(Queue(dhcp, {85, 86, 87}, &recorder), 0u);
    // WaitEnded would not do here, because the final call it waits for must not come. The test
    // waits for the first call, then for the worker.
    ASSERT_TRUE(plugintest::WaitUntil([&] { return !recorder.Calls().empty(); }));
    ASSERT_TRUE(WaitWorkerIdle());
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 0u);
    EXPECT_EQ(calls[0].tag, 85);
    EXPECT_EQ(responder.Requests().size(), 1u);
  });
}

// A recorder made with 1 leaves each option unanswered, so even complete replies do not stop the
// resends.
TEST(replies, OptionsNeverTakenMeanThreeSendsThenTheEnd) {
  WithResponder(Reply::kNormal, [](Responder &responder, IDHCP *dhcp) {
    Recorder recorder(1);
    ASSERT_EQ(Queue(dhcp, {85, 86}, &recorder), 0u);
    ASSERT_TRUE(recorder.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    const auto requests = responder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The waits double: 250, 500 and 1000 ms. A first request that reaches the responder late
    // shortens the measured gap, so with the slack 230, 480 and 980 ms already pass.
    EXPECT_GE(requests[1].clockNs - requests[0].clockNs, 250 * kMs - kSlack);
    EXPECT_GE(requests[2].clockNs - requests[1].clockNs, 500 * kMs - kSlack);
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 7u); // two options from each reply, then the end
    EXPECT_EQ(calls.back().status, 2u);
    // The last wait also runs its full length before the request is given up.
    EXPECT_GE(calls.back().clockNs - requests[2].clockNs, 1000 * kMs - kSlack);
  });
}

// Replies that must be ignored as a whole.
class IgnoredReply : public ::testing::TestWithParam<Reply> {};

// An ignored reply must look just like silence: all three sends, no option delivered, and one
// final call after about 1750 ms of waiting.
TEST_P(IgnoredReply, IsIgnoredAndTheRequestSentAgain) {
  const Reply reply = GetParam();
  WithResponder(reply, [](Responder &responder, IDHCP *dhcp) {
    Recorder recorder;
    ASSERT_EQ(Queue(dhcp, {85, 86, 87}, &recorder), 0u);
    ASSERT_TRUE(recorder.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    EXPECT_EQ(responder.Requests().size(), 3u);
    EXPECT_TRUE(recorder.Options().empty());
    EXPECT_EQ(recorder.Ends(), 1);
  });
}

// Only replies that deliver no option belong here; the truncated and the incomplete one deliver
// some and have tests of their own. The printed name ends the test's name, as in
// "IgnoredReply.IsIgnoredAndTheRequestSentAgain/BadCookie".
INSTANTIATE_TEST_SUITE_P(replies, IgnoredReply,
                         ::testing::Values(Reply::kHeaderOnly, Reply::kBadCookie, Reply::kOtherXid,
                                           Reply::kBootRequest, Reply::kOtherChaddr,
                                           Reply::kCookieOnly, Reply::kSilence),
                         [](const ::testing::TestParamInfo<Reply> &info) {
                           return ::testing::PrintToString(info.param);
                         });

// Options are handed over as they are read, before the damage at the end is met. The reply then
// does not count as an answer, so the request is sent again and a callback can see the same option
// up to three times.
TEST(replies, TruncatedLastOptionDeliversTheOthersButAnswersNothing) {
  WithResponder(Reply::kTruncatedLast, [](Responder &responder, IDHCP *dhcp) {
    Recorder recorder;
    ASSERT_EQ(Queue(dhcp, {85, 86, 87}, &recorder), 0u);
    ASSERT_TRUE(recorder.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    EXPECT_EQ(responder.Requests().size(), 3u);
    const auto options = recorder.Options();
    ASSERT_EQ(options.size(), 6u); // 85 and 86 from each of three replies
    for (size_t i = 0; i < options.size(); ++i) {
      EXPECT_EQ(options[i].tag, i % 2 == 0 ? 85 : 86);
    }
    EXPECT_EQ(recorder.Ends(), 1);
  });
}

// A well-formed reply settles the request even if it lacks a requested option. Here 86 is absent
// and the caller learns of it only by not being called for it.
TEST(replies, MissingOptionIsNotAskedAgain) {
  WithResponder(Reply::kMissingOne, [](Responder &responder, IDHCP *dhcp) {
    Recorder recorder;
    ASSERT_EQ(Queue(dhcp, {85, 86, 87}, &recorder), 0u);
    ASSERT_TRUE(recorder.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    EXPECT_EQ(responder.Requests().size(), 1u);
    const auto options = recorder.Options();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].tag, 85);
    EXPECT_EQ(options[1].tag, 87);
  });
}

// No responder is started, since each of these calls must be refused before anything is sent.
TEST(replies, BadArgumentsAndUnknownInterfaces) {
  nettest::InNetNamespace([] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    // Six real entries, so "count 6" is refused for the count itself and not for a short array.
    UCHAR codes[6] = {1, 3, 6, 85, 86, 87};
    PLSockaddr address = InterfaceAddress(kClientAddress);
    // Well formed, but not an address of an interface in this namespace, which gives it a status
    // of its own.
    PLSockaddr unknown = InterfaceAddress("198.51.100.99");
    Recorder recorder;
    const auto v = dhcp->lpVtbl;
    struct Case {
      const char *what;
      UCHAR *codes;
      UINT8 count;
      PLSockaddr *address;
      DHCP_CALLBACK callback;
      KSSTATUS expected;
    } cases[] = {
        {"count 0", codes, 0, &address, Recorder::Callback, kBadArgument},
        {"count 6", codes, 6, &address, Recorder::Callback, kBadArgument},
        {"no codes", nullptr, 1, &address, Recorder::Callback, kBadArgument},
        {"no address", codes, 1, nullptr, Recorder::Callback, kBadArgument},
        {"no callback", codes, 1, &address, nullptr, kBadArgument},
        {"unknown interface", codes, 1, &unknown, Recorder::Callback, kUnknownAddress},
    };
    for (const Case &c : cases) {
      // A marker value: a refused call must leave the caller's handle untouched.
      HANDLE h = reinterpret_cast<HANDLE>(7);
      EXPECT_EQ(v->GetDhcpInfo(dhcp, c.codes, c.count, c.address, c.callback, &recorder, &h),
                c.expected)
          << c.what;
      EXPECT_EQ(h, reinterpret_cast<HANDLE>(7)) << c.what;
    }
    // A refusal is told by the return value alone, without even a final call. Nothing was queued,
    // so the worker must be idle without waiting.
    EXPECT_TRUE(recorder.Calls().empty());
    EXPECT_TRUE(WorkerIdle());
    dhcp->lpVtbl->Release(dhcp);
  });
}

TEST(replies, CancelDuringTheSecondWaitEndsTheRequest) {
  WithResponder(Reply::kSilence, [](Responder &responder, IDHCP *dhcp) {
    // Emptied first, so that the ring counts below cover this request only.
    OrvikTestClearStatusRing();
    Recorder recorder;
    HANDLE h = nullptr;
    ASSERT_EQ(Queue(dhcp, {85}, &recorder, &h), 0u);
    // The second request marks the end of the 250 ms wait and the start of the 500 ms one, the
    // wait to be cut short.
    ASSERT_TRUE(plugintest::WaitUntil([&] { return responder.Requests().size() >= 2; }));
    const int64_t cancelledAt = ClockNs();
    EXPECT_EQ(dhcp->lpVtbl->CancelGetDhcpInfo(dhcp, h), 0u);
    // The end of a request already being served is waited for, whereas one still in the queue gets
    // its final call inside the cancel itself.
    ASSERT_TRUE(recorder.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    // The wait ended at once: well before the 500 ms were over.
    EXPECT_LT(recorder.Calls().back().clockNs - cancelledAt, 400 * kMs);
    EXPECT_EQ(responder.Requests().size(), 2u);
    EXPECT_EQ(recorder.Calls().size(), 1u);
    // A cancel that succeeds leaves no failure status behind.
    EXPECT_EQ(RingEntriesOfFacility(KS_FACILITY_DHCP_CLIENT), 0u);

    // The handle is dead once the request has ended. Both counts below see the same single ring
    // entry, first by its status and then by its facility.
    EXPECT_EQ(dhcp->lpVtbl->CancelGetDhcpInfo(dhcp, h), kNotFound);
    EXPECT_EQ(RingEntries(kNotFound), 1u);
    EXPECT_EQ(RingEntriesOfFacility(KS_FACILITY_DHCP_CLIENT), 1u);
  });
}

// The silent responder keeps the first request busy through all its waits, about 1750 ms, which
// leaves time to cancel the second while it is still behind it.
TEST(replies, RequestCancelledWhileQueuedIsNeverSent) {
  WithResponder(Reply::kSilence, [](Responder &responder, IDHCP *dhcp) {
    Recorder served;
    Recorder queued;
    HANDLE hQueued = nullptr;
    ASSERT_EQ(Queue(dhcp, {85}, &served), 0u);
    ASSERT_EQ(Queue(dhcp, {86}, &queued, &hQueued), 0u);
    // A request on the wire proves that the worker has taken up the first one, so the second can
    // only be in the queue.
    ASSERT_TRUE(plugintest::WaitUntil([&] { return !responder.Requests().empty(); }));
    ASSERT_EQ(dhcp->lpVtbl->CancelGetDhcpInfo(dhcp, hQueued), 0u);
    // The final call came on this thread, before the cancel returned.
    const auto calls = queued.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 2u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());

    ASSERT_TRUE(served.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    const auto requests = responder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto &r : requests) {
      // The fixed offset relies on the client's packet layout; a change to what it writes before
      // the code list moves this byte.
      EXPECT_EQ(static_cast<uint8_t>(r.bytes[245]), 85); // only the served request's code
    }
    // Counted again after the worker went idle: it must not end the cancelled request a second
    // time.
    EXPECT_EQ(queued.Calls().size(), 1u);
  });
}

TEST(replies, PortHeldMeansFiveAttemptsThenTheEnd) {
  nettest::InNetNamespace([] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    Responder responder;
    ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
    // The test holds 192.0.2.2:68 itself.
    const int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(68);
    inet_pton(AF_INET, kClientAddress, &at.sin_addr);
    // Without address reuse on this socket, another bind to the same address and port fails for as
    // long as it stays open.
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    // Set before the client starts, so that it already holds at the first retry.
    g_DhcpSocketRetryPause = 10000;

    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    OrvikTestClearStatusRing();
    Recorder recorder;
    ASSERT_EQ(Queue(dhcp, {85}, &recorder), 0u);
    ASSERT_TRUE(recorder.WaitEnded());
    ASSERT_TRUE(WaitWorkerIdle());
    // The one call is the final one; failing to get a port is not reported in any other way to the
    // callback.
    EXPECT_EQ(recorder.Calls().size(), 1u);
    EXPECT_TRUE(responder.Requests().empty());
    EXPECT_EQ(RingEntries(0xC7EE0018), 5u); // the transport's failed bind, once per attempt
    // Closed only after the worker is idle, since an earlier close could let one of the attempts
    // succeed.
    close(held);
    dhcp->lpVtbl->Release(dhcp);
  });
}

} // namespace
