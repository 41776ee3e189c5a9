// The TCP transport's settings and controls, with the registry fixture's
// daemon: "TcpWindowSize" of "Client\Parameters" read at transport start
// (each case in a fresh child, since portis starts once per process), and
// the window and threshold controls.
#include "fresh_child.h"
#include "registry_fixture.h"
#include "tcp_helpers.h"

#include <gtest/gtest.h>

namespace {

using cvplugintest::RegValue;
using namespace tcptest;

class tcp_config : public cvplugintest::RegistryTest {};

const char16_t kParameters[] = u"Client\\Parameters";

// The window recorded in the socket named by `h` (white-box).
UINT32 RecordedWindow(HANDLE h) {
  // Holds a shared reference on the pool's object just while the field is read. A handle that
  // names no socket fails the test and gives 0, which none of the expected windows equals.
  PVOID user = nullptr;
  if (pTcpSocketPool->lpVtbl->ReferenceObjectByHandle(pTcpSocketPool, h, KSO_OBJECT_SHARED_ACCESS,
                                                      &user) != 0) {
    ADD_FAILURE() << "no socket";
    return 0;
  }
  UINT32 window = static_cast<TcpSocket *>(user)->recvWindow;
  pTcpSocketPool->lpVtbl->DereferenceObject(pTcpSocketPool, user, KSO_OBJECT_SHARED_ACCESS);
  return window;
}

TEST_F(tcp_config, WindowSizeFromTheRegistry) {
  // Only 16384 is taken from the registry here; zero, a missing value and a value of the wrong
  // size all end at 8760. The two bytes 0x00 0x40 would be 16384 as a little-endian number, so
  // that case also shows that a short value is not simply widened.
  struct Case {
    const char *what;
    bool present;
    RegValue value;
    UINT32 expected;
  } cases[] = {
      {"16384", true, RegValue::Uint32(u"TcpWindowSize", 16384), 16384},
      {"zero", true, RegValue::Uint32(u"TcpWindowSize", 0), 8760},
      {"absent", false, RegValue::Uint32(u"TcpWindowSize", 1), 8760},
      {"two bytes", true, RegValue::Binary(u"TcpWindowSize", {0x00, 0x40}), 8760},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InFreshChild([&c] {
      IKstl *k = kstltest::NewInstance("TCPCONFIG");
      ASSERT_NE(k, nullptr);
      ASSERT_TRUE(cvplugintest::SeedValues(k, kParameters, {c.value}));
      // The value is seeded first and then deleted, so the key exists and just the value is
      // missing.
      if (!c.present) {
        // The key calls get a writable buffer, hence the local copies of the constant strings.
        std::u16string key = kParameters;
        HANDLE h = nullptr;
        ASSERT_EQ(k->lpVtbl->KsoOpenKey(k, key.data(), KSO_KEY_ALL_ACCESS, &h), 0u);
        std::u16string name = u"TcpWindowSize";
        ASSERT_EQ(k->lpVtbl->KsoDeleteValue(k, h, name.data()), 0u);
        k->lpVtbl->KsoCloseKey(k, h);
      }
      // Has to come after the seeding, because this call starts the module.
      Tcp tcp = InternalTcp();
      // Checked twice: in the module's setting, and below in a socket opened under it.
      EXPECT_EQ(tcpRecvWindowSize, c.expected);
      Inbox inbox;
      HANDLE s = tcp.OpenAt(&inbox);
      EXPECT_EQ(RecordedWindow(s), c.expected);
      tcp.CloseAndWait(s);
      EXPECT_EQ(tcp.Release(), 0u);
    });
  }
}

TEST_F(tcp_config, Controls) {
  InFreshChild([] {
    Tcp tcp = InternalTcp();
    Inbox inbox;
    HANDLE s = tcp.OpenAt(&inbox);
    // One below the smallest window that is accepted, 4096.
    Set_tcp_recv_window small{4095};
    EXPECT_EQ(tcp.Control(s, CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE, &small, sizeof small), Code(4));
    EXPECT_EQ(tcp.Control(s, CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE, nullptr, 4), Code(4));
    Set_tcp_recv_window enough{4096};
    // A good value, but a length that does not cover the structure.
    EXPECT_EQ(tcp.Control(s, CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE, &enough, 3), Code(4));
    EXPECT_EQ(tcp.Control(s, CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE, &enough, sizeof enough), 0u);
    EXPECT_EQ(RecordedWindow(s), 4096u);
    // The first number is the upper threshold and the second the lower one, so 10 and 20 are the
    // wrong way round.
    Set_send_queue_thresholds inverted{10, 20};
    EXPECT_EQ(
        tcp.Control(s, CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE, &inverted, sizeof inverted),
        Code(4));
    Set_send_queue_thresholds fine{20, 10};
    EXPECT_EQ(tcp.Control(s, CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE, &fine, 4), Code(4));
    EXPECT_EQ(tcp.Control(s, CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE, &fine, sizeof fine), 0u);
    // Long enough, and 8192 is above the 4096 minimum: a code wrongly handled as the window
    // control would succeed and be noticed.
    UINT32 anything[4] = {8192, 8192, 0, 0};
    for (UINT32 code = 3; code <= 8; ++code) {
      EXPECT_EQ(tcp.Control(s, code, anything, sizeof anything), Code(4)) << code;
    }
    EXPECT_EQ(tcp.Control(s, 0, anything, sizeof anything), Code(4));
    tcp.CloseAndWait(s);
    // The same request was accepted above, so the refusal comes from the closed handle.
    EXPECT_EQ(tcp.Control(s, CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE, &enough, sizeof enough),
              Code(4));
    EXPECT_EQ(tcp.Release(), 0u);
  });
}

} // namespace
