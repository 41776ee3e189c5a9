// Dotted IPv4 text as the SLP provider and the host-to-address service read
// it, in both failure forms.
#include "nsp_common.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

namespace {

// The address is in plain decimal form, so that inet_pton can produce the expected bytes whatever
// notation the text uses.
struct Case {
  const char *text;
  const char *address; // nullptr: not dotted
};

// Parts may be hexadecimal or octal (0300 is 3 * 64 = 192), and text after white space is ignored.
// Two refused rows catch a lost overflow: 4294967488 is 2^32 + 192 and would wrap to 192 in 32
// bits, and 0x1C0 is 448, whose low byte is also 192.
const Case kCases[] = {
    {"192.0.2.4", "192.0.2.4"},
    {"0xC0.0.2.4", "192.0.2.4"},
    {"0Xc0.0x0.0x2.0x4", "192.0.2.4"},
    {"0300.000.002.003", "192.0.2.3"},
    {"192.0.2.4 x", "192.0.2.4"},
    {"198.51.100.255\t", "198.51.100.255"},
    {"192.0.2", nullptr},
    {"192.0.2.4.5", nullptr},
    {"192.0.2.4.", nullptr},
    {"192.0.2.4x", nullptr},
    {"300.0.2.3", nullptr},
    {"192.0.2.256", nullptr},
    {"4294967488.0.2.3", nullptr},
    {"0x1C0.0.2.3", nullptr},
    {"host.example", nullptr},
    {"", nullptr},
};

TEST(dotted, BothFormsOverTheTable) {
  for (const Case &c : kCases) {
    for (NspDottedFailure form : {NSP_DOTTED_BARE, NSP_DOTTED_BUILT}) {
      SCOPED_TRACE(std::string(c.text) + (form == NSP_DOTTED_BUILT ? " built" : " bare"));
      // Emptied for each conversion, so that the entry count below belongs to this one alone.
      OrvikTestClearStatusRing();
      PLSockaddr out;
      // The fill pattern shows which fields were written. SockaddrMax gets its own marker because
      // it must survive success as well as failure.
      std::memset(&out, 0xAB, sizeof out);
      out.SockaddrMax = 77;
      const KSSTATUS st = ConvertIPStringToSockAddr(c.text, &out, form);
      OrvikTestStatusRecord ring[8];
      const size_t entries = OrvikTestSnapshotStatusRing(ring, 8);
      if (c.address == nullptr) {
        // The built form returns the full status word and records it once in the ring; the bare
        // form returns plain 4 and records nothing.
        if (form == NSP_DOTTED_BUILT) {
          EXPECT_EQ(st, 0xC7FB0004u) << std::hex << st;
          ASSERT_EQ(entries, 1u);
          EXPECT_EQ(ring[0].word, 0xC7FB0004u);
        } else {
          EXPECT_EQ(st, 4u);
          EXPECT_EQ(entries, 0u);
        }
        EXPECT_EQ(out.SockaddrMax, 77); // untouched
        EXPECT_EQ(out.Sock.Family, static_cast<INT32>(0xABABABAB));
        continue;
      }
      ASSERT_EQ(st, 0u) << std::hex << st;
      EXPECT_EQ(entries, 0u);
      EXPECT_EQ(out.Sock.Family, 2);
      EXPECT_EQ(out.Sock.Type, 0);
      EXPECT_EQ(out.Sock.Protocol, 0);
      EXPECT_EQ(out.SockaddrMax, 77); // the caller's value stays
      EXPECT_EQ(out.SockaddrLen, 16);
      EXPECT_EQ(out.Sockaddr.Ip4.sin_family, 2);
      EXPECT_EQ(out.Sockaddr.Ip4.sin_port, 0);
      // inet_pton writes network byte order, so the bytes can be compared directly.
      in_addr expected{};
      ASSERT_EQ(inet_pton(AF_INET, c.address, &expected), 1);
      EXPECT_EQ(std::memcmp(out.Sockaddr.Ip4.sin_addr, &expected, 4), 0);
      const UINT8 zeros[8] = {};
      EXPECT_EQ(std::memcmp(out.Sockaddr.Ip4.sin_zero, zeros, 8), 0);
    }
  }
}

} // namespace
