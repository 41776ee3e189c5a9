// The broker's provider database, through the shared object as callers
// reach it: OrvikCreateInstance(CLSID_TransportBroker, ...).
#include "fresh_child.h"
#include "plugin_instance.h"

#include "ks_transport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The fields are family, type and protocol, in that order. The cases below mix them: {2, 1, 17}
// joins the type of kTcp to the protocol of kUdp.
const PLSktType kTcp = {2, 1, 6};
const PLSktType kUdp = {2, 2, 17};

// The plugins have to be set up before the create call that looks for the class. A failed create
// leaves the pointer null, which each caller asserts on; the caller also releases the broker.
ITB *LoadBroker() {
  plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH});
  ITB *broker = nullptr;
  EXPECT_EQ(OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1,
                                reinterpret_cast<void **>(&broker)),
            0u);
  return broker;
}

// A lookup has to match interface, socket kind and flags together. An interface that no provider
// offers gives 0xC7EF0002, while a known interface with the wrong kind or flags gives 0xC7EF0017.
TEST(broker_providers, GetTransportProviderTable) {
  InFreshChild([] {
    ITB *broker = LoadBroker();
    ASSERT_NE(broker, nullptr);
    struct Case {
      const char *what;
      const GUID *iid;
      PLSktType kind;
      // Flags are compared as a whole, not as a mask: 0 and 15 each find a provider, but 1 and 14,
      // which are made of bits of 15, find none.
      UINT32 flags;
      KSSTATUS status;
      // Null in the rows that must fail, where the output is not looked at.
      const GUID *provider;
    } cases[] = {
        {"TLS", &IID_IConnectionTransport_1, kTcp, 15, 0, &CLSID_SslCtl},
        {"TCP", &IID_IConnectionTransport_1, kTcp, 0, 0, &CLSID_TCPMapper},
        {"UDP", &IID_IConnectionLessTransport_1, kUdp, 0, 0, &CLSID_UDPMapper},
        {"flags 1", &IID_IConnectionTransport_1, kTcp, 1, 0xC7EF0017, nullptr},
        {"flags 14", &IID_IConnectionTransport_1, kTcp, 14, 0xC7EF0017, nullptr},
        {"stream over UDP", &IID_IConnectionTransport_1, {2, 1, 17}, 0, 0xC7EF0017, nullptr},
        {"IPX family", &IID_IConnectionTransport_1, {6, 1, 6}, 0, 0xC7EF0017, nullptr},
        {"datagram on TCP's interface", &IID_IConnectionTransport_1, kUdp, 0, 0xC7EF0017, nullptr},
        {"TLS flags on UDP", &IID_IConnectionLessTransport_1, kUdp, 15, 0xC7EF0017, nullptr},
        {"unknown interface", &IID_ITransportBroker_1, kTcp, 0, 0xC7EF0002, nullptr},
    };
    for (const Case &c : cases) {
      // The row is const and the call takes a plain pointer, so it gets a copy. EXPECT lets the
      // remaining rows run after one fails.
      PLSktType kind = c.kind;
      GUID provider{};
      EXPECT_EQ(broker->lpVtbl->GetTransportProvider(broker, c.iid, &kind, c.flags, &provider),
                c.status)
          << c.what;
      if (c.provider != nullptr) {
        EXPECT_TRUE(KsIsEqualGuid(&provider, c.provider)) << c.what;
      }
    }
    PLSktType kind = kTcp;
    GUID provider{};
    const GUID *iid = &IID_IConnectionTransport_1;
    const KSSTATUS bad = 0xC7EF0004;
    // Valid arguments except for one null each time, so every pointer is shown to be checked by
    // itself.
    EXPECT_EQ(broker->lpVtbl->GetTransportProvider(broker, nullptr, &kind, 0, &provider), bad);
    EXPECT_EQ(broker->lpVtbl->GetTransportProvider(broker, iid, nullptr, 0, &provider), bad);
    EXPECT_EQ(broker->lpVtbl->GetTransportProvider(broker, iid, &kind, 0, nullptr), bad);
    broker->lpVtbl->Release(broker);
  });
}

TEST(broker_providers, EnumTransportProvidersInDatabaseOrder) {
  InFreshChild([] {
    ITB *broker = LoadBroker();
    ASSERT_NE(broker, nullptr);
    struct Row {
      const GUID *provider;
      PLSktType kind;
      UINT32 flags;
    };
    // Both providers share interface and socket kind and differ in flags, so only the order of the
    // rows tells which comes first.
    const Row tcp[] = {{&CLSID_TCPMapper, kTcp, 0}, {&CLSID_SslCtl, kTcp, 15}};
    HANDLE scan = nullptr;
    GUID provider{};
    PLSktType kind{};
    // Starts at a value no provider has, so the 0 expected for the first row must have been
    // written by the call.
    UINT32 flags = 99;
    for (const Row &row : tcp) {
      // The scan handle carries the position from one call to the next, so a failed step stops the
      // test: the later rows would no longer line up.
      ASSERT_EQ(broker->lpVtbl->EnumTransportProviders(broker, &IID_IConnectionTransport_1, &scan,
                                                       &provider, &kind, &flags),
                0u);
      EXPECT_TRUE(KsIsEqualGuid(&provider, row.provider));
      EXPECT_EQ(std::memcmp(&kind, &row.kind, sizeof kind), 0);
      EXPECT_EQ(flags, row.flags);
    }
    // Two rows were returned, so the third call reports the end with 0xC7EF0009.
    EXPECT_EQ(broker->lpVtbl->EnumTransportProviders(broker, &IID_IConnectionTransport_1, &scan,
                                                     &provider, &kind, &flags),
              0xC7EF0009u);

    // A null handle starts a new scan; the old one belongs to the list of the other interface.
    scan = nullptr;
    ASSERT_EQ(broker->lpVtbl->EnumTransportProviders(broker, &IID_IConnectionLessTransport_1, &scan,
                                                     &provider, &kind, &flags),
              0u);
    EXPECT_TRUE(KsIsEqualGuid(&provider, &CLSID_UDPMapper));
    EXPECT_EQ(broker->lpVtbl->EnumTransportProviders(broker, &IID_IConnectionLessTransport_1, &scan,
                                                     &provider, &kind, &flags),
              0xC7EF0009u);

    scan = nullptr;
    // An unknown interface fails with 0xC7EF0002, which differs from the end of a list that had
    // entries.
    EXPECT_EQ(broker->lpVtbl->EnumTransportProviders(broker, &IID_ITransportBroker_1, &scan,
                                                     &provider, &kind, &flags),
              0xC7EF0002u);
    const GUID *iid = &IID_IConnectionTransport_1;
    const KSSTATUS bad = 0xC7EF0004;
    auto *v = broker->lpVtbl;
    EXPECT_EQ(v->EnumTransportProviders(nullptr, iid, &scan, &provider, &kind, &flags), bad);
    EXPECT_EQ(v->EnumTransportProviders(broker, nullptr, &scan, &provider, &kind, &flags), bad);
    EXPECT_EQ(v->EnumTransportProviders(broker, iid, nullptr, &provider, &kind, &flags), bad);
    EXPECT_EQ(v->EnumTransportProviders(broker, iid, &scan, nullptr, &kind, &flags), bad);
    EXPECT_EQ(v->EnumTransportProviders(broker, iid, &scan, &provider, nullptr, &flags), bad);
    EXPECT_EQ(v->EnumTransportProviders(broker, iid, &scan, &provider, &kind, nullptr), bad);
    broker->lpVtbl->Release(broker);
  });
}

} // namespace
