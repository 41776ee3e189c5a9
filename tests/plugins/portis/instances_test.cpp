// Interface instances: the TCP and UDP transports' _IInstance records and
// the broker's pool records, their QueryInterface, counts and release.
#include "fresh_child.h"
#include "plugin_instance.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

namespace {

// Checks reference counting and interface queries on live instances, comparing what the vtable
// calls return with the counts held in the records behind the pointers. A TransportCase carries
// what differs between TCP and UDP, so one test body serves both, while the broker has a test of
// its own because it also keeps a global object count. Every body runs in a fresh child and must
// call StartPortis before it touches a factory or pIKstl. From there control goes from the factory
// to a first instance, then through QueryInterface to a second, and back down through Release to
// zero.
struct TransportCase {
  const char *name;
  CFInstance *factory;
  const GUID *iid;
  UINT32 facility;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TransportCase &c, std::ostream *os) {
  *os << c.name;
}

class transport : public ::testing::TestWithParam<TransportCase> {};

// Reads the count straight from the record, so looking does not change it as an AddRef and Release
// pair would. The cast holds for transport instances only; broker pointers go through BrokerCount.
UINT32 CountOf(ORVIK_IUnknown *instance) {
  return reinterpret_cast<IInstance *>(instance)->cReference;
}

TEST_P(transport, OwnInterfaceMakesANewInstanceUnknownGivesTheSame) {
  InFreshChild([c = GetParam()] {
    portistest::StartPortis();
    // The baseline is taken after the start, so memory the module itself acquired while starting
    // is not mistaken for an instance.
    const kstltest::Counters start = kstltest::ReadCounters(pIKstl, "PORTIS");
    ORVIK_IClassFactory *cf = portistest::Factory(c.factory);
    void *out = nullptr;
    ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, c.iid, &out), 0u);
    auto *first = static_cast<ORVIK_IUnknown *>(out);
    EXPECT_EQ(CountOf(first), 1u);
    EXPECT_GT(kstltest::ReadCounters(pIKstl, "PORTIS").nonPagedInUse, start.nonPagedInUse);

    // Asking for the instance's own interface makes another record with a count of 1 and leaves
    // the first at 1, so the two pointers need separate releases.
    ASSERT_EQ(first->lpVtbl->QueryInterface(first, c.iid, &out), 0u);
    auto *second = static_cast<ORVIK_IUnknown *>(out);
    EXPECT_NE(second, first);
    EXPECT_EQ(CountOf(second), 1u);
    EXPECT_EQ(CountOf(first), 1u);
    EXPECT_EQ(second->lpVtbl, first->lpVtbl);

    // IID_IUnknown instead returns the same record and raises its count from 1 to 2.
    ASSERT_EQ(first->lpVtbl->QueryInterface(first, &IID_IUnknown, &out), 0u);
    EXPECT_EQ(out, first);
    EXPECT_EQ(CountOf(first), 2u);

    const KSSTATUS refused = KsStatusMake(3, c.facility, 2);
    // The bogus non-null value shows that a refused query itself writes null to the result.
    out = reinterpret_cast<void *>(1);
    EXPECT_EQ(first->lpVtbl->QueryInterface(first, &IID_ITransportBroker_1, &out), refused);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(first->lpVtbl->QueryInterface(first, &IID_IClassFactory, &out), refused);
    // A missing result pointer is refused with code 4, distinct from code 2 for an interface that
    // is not served.
    EXPECT_EQ(first->lpVtbl->QueryInterface(first, &IID_IUnknown, nullptr),
              KsStatusMake(3, c.facility, 4));

    // The count is still 2 here because the refused queries took no reference; AddRef makes it 3,
    // and three releases bring it to 0.
    EXPECT_EQ(first->lpVtbl->AddRef(first), 3u);
    EXPECT_EQ(first->lpVtbl->Release(first), 2u);
    EXPECT_EQ(first->lpVtbl->Release(first), 1u);
    EXPECT_EQ(first->lpVtbl->Release(first), 0u);
    EXPECT_EQ(second->lpVtbl->Release(second), 0u);
    // Both records went back to kstl.
    const kstltest::Counters end = kstltest::ReadCounters(pIKstl, "PORTIS");
    EXPECT_EQ(end.nonPagedInUse, start.nonPagedInUse);
  });
}

// Socket slots called with nothing: both transports refuse the missing
// arguments with code 4.
TEST_P(transport, SocketSlotsCalledWithoutArguments) {
  InFreshChild([c = GetParam()] {
    portistest::StartPortis();
    ORVIK_IClassFactory *cf = portistest::Factory(c.factory);
    void *out = nullptr;
    ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, c.iid, &out), 0u);
    auto *instance = static_cast<ORVIK_IUnknown *>(out);
    const KSSTATUS refused = KsStatusMake(3, c.facility, 4);
    // The two vtables differ in slots and argument lists, so the facility decides which interface
    // type the pointer is cast to.
    if (c.facility == KS_FACILITY_TCP) {
      auto *tcp = reinterpret_cast<I_CONNECTION_TP *>(instance);
      const I_CONNECTION_TPVtbl *v = tcp->lpVtbl;
      // Each empty brace pair is a zero or null of the parameter's type; only the instance pointer
      // is real.
      EXPECT_EQ(v->OpenSocket(tcp, {}, {}, {}, {}, {}, {}), refused);
      EXPECT_EQ(v->CloseSocket(tcp, {}, {}), refused);
      EXPECT_EQ(v->Connect(tcp, {}, {}, {}, {}, {}), refused);
      EXPECT_EQ(v->SetListenMode(tcp, {}, {}, {}, {}, {}), refused);
      EXPECT_EQ(v->Recv(tcp, {}, {}), refused);
      EXPECT_EQ(v->Send(tcp, {}, {}, {}), refused);
      EXPECT_EQ(v->Disconnect(tcp, {}, {}, {}), refused);
      EXPECT_EQ(v->GetLocalAddress(tcp, {}, {}, {}), refused);
      EXPECT_EQ(v->GetRemoteAddress(tcp, {}, {}, {}), refused);
      EXPECT_EQ(v->Control(tcp, {}, {}, {}, {}, {}, {}), refused);
    } else {
      auto *udp = reinterpret_cast<I_CONNECTIONLESS_TP *>(instance);
      const I_CONNECTIONLESS_TPVtbl *v = udp->lpVtbl;
      EXPECT_EQ(v->OpenSocket(udp, {}, {}, {}, {}, {}), refused);
      EXPECT_EQ(v->CloseSocket(udp, {}, {}), refused);
      EXPECT_EQ(v->Connect(udp, {}, {}), refused);
      EXPECT_EQ(v->Send(udp, {}, {}, {}), refused);
      EXPECT_EQ(v->Disconnect(udp, {}), refused);
      EXPECT_EQ(v->GetLocalAddress(udp, {}, {}, {}), refused);
      EXPECT_EQ(v->Control(udp, {}, {}, {}, {}, {}, {}), refused);
    }
    // A result of 0 shows that none of the refused calls kept a reference.
    EXPECT_EQ(instance->lpVtbl->Release(instance), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    instances, transport,
    ::testing::Values(
        TransportCase{"tcp", &iTcpClassFactory, &IID_IConnectionTransport_1, KS_FACILITY_TCP},
        TransportCase{"udp", &iUdpClassFactory, &IID_IConnectionLessTransport_1, KS_FACILITY_UDP}),
    [](const ::testing::TestParamInfo<TransportCase> &info) {
      return std::string(info.param.name);
    });

// The broker's counterpart of CountOf, since its records have a different type.
UINT32 BrokerCount(ITB *broker) {
  return reinterpret_cast<BrokerInstance *>(broker)->cReference;
}

TEST(instances, BrokerInstancesAreRecordsOfTheInstancePool) {
  InFreshChild([] {
    portistest::StartPortis();
    ITB *first = portistest::NewBroker();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(BrokerCount(first), 1u);
    EXPECT_EQ(numBrokerInstanceObjects, 1u);
    EXPECT_NE(netChangeTimerHandle, nullptr) << "the first instance starts the rescan timer";

    void *out = nullptr;
    ASSERT_EQ(first->lpVtbl->QueryInterface(first, &IID_ITransportBroker_1, &out), 0u);
    auto *second = static_cast<ITB *>(out);
    EXPECT_NE(second, first);
    EXPECT_EQ(BrokerCount(second), 1u);
    EXPECT_EQ(numBrokerInstanceObjects, 2u);

    ASSERT_EQ(first->lpVtbl->QueryInterface(first, &IID_IUnknown, &out), 0u);
    EXPECT_EQ(out, first);
    EXPECT_EQ(BrokerCount(first), 2u);
    out = reinterpret_cast<void *>(1);
    // The low digits are the same codes the transports use: 2 for an interface not served, 4 for a
    // missing result pointer.
    EXPECT_EQ(first->lpVtbl->QueryInterface(first, &IID_IConnectionTransport_1, &out), 0xC7EF0002u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(first->lpVtbl->QueryInterface(first, &IID_IUnknown, nullptr), 0xC7EF0004u);

    // The IID_IUnknown query left the count at 2, so the first release keeps the record and the
    // second deletes it, taking the global count from 2 to 1.
    EXPECT_EQ(first->lpVtbl->Release(first), 1u);
    EXPECT_EQ(first->lpVtbl->Release(first), 0u);
    EXPECT_EQ(numBrokerInstanceObjects, 1u) << "the last release deletes the record";
    EXPECT_EQ(second->lpVtbl->Release(second), 0u);
    EXPECT_EQ(numBrokerInstanceObjects, 0u);
  });
}

} // namespace
