// The DHCPINFORM messages as a scripted responder in the peer namespace
// receives them: their bytes, their addresses and their transaction ids.
#include "dhcp_test_support.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace dhcptest;

TEST(message, InformForThreeCodesIsByteForByte) {
  nettest::InNetNamespace([] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    Responder responder;
    ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
    const std::array<uint8_t, 6> mac = HardwareAddress(kClientLink);
    // Only a pointer is handed over, so the value must outlive whatever reads it. The id is
    // compared as it lies in memory, 44 33 22 11 on a little-endian machine, so no byte swap is
    // expected on its way to the wire.
    static const UINT32 kFixedXid = 0x11223344;
    g_pDhcpFixedXid = &kFixedXid;

    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    UCHAR codes[] = {85, 86, 87};
    PLSockaddr address = InterfaceAddress(kClientAddress);
    Recorder recorder;
    HANDLE h = nullptr;
    ASSERT_EQ(
        dhcp->lpVtbl->GetDhcpInfo(dhcp, codes, 3, &address, Recorder::Callback, &recorder, &h), 0u);
    EXPECT_EQ(reinterpret_cast<UINT64>(h) >> 32, 0u); // zero-extended
    ASSERT_TRUE(recorder.WaitEnded());
    const std::vector<Responder::Request> requests = responder.Requests();
    ASSERT_EQ(requests.size(), 1u); // answered by the first reply
    const Responder::Request &r = requests[0];
    EXPECT_EQ(r.from, kClientAddress);
    EXPECT_EQ(r.fromPort, 68);
    EXPECT_EQ(r.to, "255.255.255.255");
    const std::string xid(reinterpret_cast<const char *>(&kFixedXid), 4);
    const std::string expected = ExpectedInform({85, 86, 87}, mac, xid);
    // An IP datagram of 576 bytes less 20 of IP header and 8 of UDP header leaves 548. A message
    // of another size stops the test here, which keeps the fixed offsets below inside the string.
    ASSERT_EQ(r.bytes.size(), 548u);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(r.bytes[i])),
                static_cast<int>(static_cast<uint8_t>(expected[i])))
          << "byte " << i;
    }
    // The edge bytes named for this request.
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[244]), 3);
    // Option 55 starts at 243; its two head bytes and three codes reach 247, and one byte follows
    // at 248. Option 61 then takes 2 + 7 bytes from 249, which puts the end mark at 258.
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[249]), 61);
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[250]), 7);
    EXPECT_EQ(static_cast<uint8_t>(r.bytes[258]), 255);
    EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 0u);
  });
}

TEST(message, FiveCodesAreAllAskedForAndDelivered) {
  nettest::InNetNamespace([] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    Responder responder;
    ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    UCHAR codes[] = {1, 3, 85, 86, 87};
    PLSockaddr address = InterfaceAddress(kClientAddress);
    Recorder recorder;
    ASSERT_EQ(
        dhcp->lpVtbl->GetDhcpInfo(dhcp, codes, 5, &address, Recorder::Callback, &recorder, nullptr),
        0u);
    ASSERT_TRUE(recorder.WaitEnded());
    const auto requests = responder.Requests();
    ASSERT_GE(requests.size(), 1u);
    const std::string &m = requests[0].bytes;
    ASSERT_EQ(m.size(), 548u);
    // Two codes more than in the test above shift all that follows the list by two: the zero byte
    // is at 250, option 61 at 251 and the end mark at 260.
    EXPECT_EQ(m.substr(243, 7), std::string("\x37\x05\x01\x03\x55\x56\x57", 7));
    EXPECT_EQ(static_cast<uint8_t>(m[250]), 0);
    EXPECT_EQ(static_cast<uint8_t>(m[251]), 61);
    EXPECT_EQ(static_cast<uint8_t>(m[260]), 255);

    // Being a set, it tells which codes arrived but not their order; the loop checks the value of
    // each.
    std::set<int> seen;
    for (const Call &c : recorder.Options()) {
      seen.insert(c.tag);
      EXPECT_EQ(c.data, ResponderOption(c.tag)) << "option " << int(c.tag);
    }
    EXPECT_EQ(seen, (std::set<int>{1, 3, 85, 86, 87}));
    EXPECT_EQ(recorder.Ends(), 1);
    dhcp->lpVtbl->Release(dhcp);
  });
}

// The fixed id of the first test was set in that test's own child process, so it does not reach
// the ids compared here.
TEST(message, IdRepeatsAcrossSendsAndDiffersBetweenRequests) {
  nettest::InNetNamespace([] {
    Scene scene;
    ASSERT_TRUE(scene.ok());
    Responder responder;
    ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kSilence));
    IDHCP *dhcp = StartClient();
    ASSERT_NE(dhcp, nullptr);
    UCHAR codes[] = {85};
    PLSockaddr address = InterfaceAddress(kClientAddress);
    Recorder first;
    Recorder second;
    ASSERT_EQ(
        dhcp->lpVtbl->GetDhcpInfo(dhcp, codes, 1, &address, Recorder::Callback, &first, nullptr),
        0u);
    ASSERT_EQ(
        dhcp->lpVtbl->GetDhcpInfo(dhcp, codes, 1, &address, Recorder::Callback, &second, nullptr),
        0u);
    // The callback writes to both recorders, which are locals, so both ends must be seen before
    // the scope is left.
    ASSERT_TRUE(first.WaitEnded());
    ASSERT_TRUE(second.WaitEnded());
    const auto requests = responder.Requests();
    ASSERT_EQ(requests.size(), 6u);
    // Bytes 4 to 7 hold the transaction id. Unanswered, each request is sent three times; entries
    // 0 to 2 are the first request's and 3 to 5 the second's, which holds only while requests are
    // worked off one after the other.
    const std::string a = requests[0].bytes.substr(4, 4);
    const std::string b = requests[3].bytes.substr(4, 4);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(requests[i].bytes.substr(4, 4), a) << "send " << i;
      EXPECT_EQ(requests[3 + i].bytes.substr(4, 4), b) << "send " << i;
    }
    EXPECT_NE(a, b);
    dhcp->lpVtbl->Release(dhcp);
  });
}

} // namespace
