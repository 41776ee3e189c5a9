// The UDP transport and the I/O event monitor: a datagram round trip
// between two sockets on 127.0.0.1 (send, the monitor's wake-up, dispatch,
// the receive callback, and the same way back), and the hand-over and
// removal of a monitor entry.
#include "internal.h"
#include "orvik_testhooks.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// portis' module started once per program over kstl; aborts when it cannot
// start: no figure means anything then.
I_CONNECTIONLESS_TP *Transport() {
  static I_CONNECTIONLESS_TP *const tp = [] {
    // No registry daemon here: the module start's settings read fails at once.
    setenv("CORVANE_MAX_REGIPC_SETUP_TIME", "0", 1);
    OrvikTestSetPluginPath(KSTL_SO_PATH);
    void *cf = nullptr;
    if (DllGetClassObject(&CLSID_UDPMapper, &IID_IClassFactory, &cf) != 0) {
      std::abort();
    }
    auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
    void *out = nullptr;
    if (factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IConnectionLessTransport_1, &out) !=
        0) {
      std::abort();
    }
    return static_cast<I_CONNECTIONLESS_TP *>(out);
  }();
  return tp;
}

PLSockaddr Loopback(uint16_t portNetworkOrder) {
  PLSockaddr address;
  InitIp4Address(&address, PLSktType{2, 2, 17});
  address.Sockaddr.Ip4.sin_port = portNetworkOrder;
  inet_pton(AF_INET, "127.0.0.1", address.Sockaddr.Ip4.sin_addr);
  return address;
}

// Counts datagrams and wakes the benchmark's thread.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable arrived;
  uint64_t count = 0;

  static void OnDatagram(PVOID context, PLSockaddr *, UINT32, UINT32, PVOID) {
    auto *self = static_cast<Arrivals *>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    self->arrived.notify_one();
  }
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait(lock, [&] { return count >= n; });
  }
};

void NoCompletion(AsyncPkt *) {}

// A packet of one fragment, completed through a routine that does nothing.
struct OneFragment {
  AsyncPkt pkt{};
  CompEntry comp{};
  FragEntry frag{};
  explicit OneFragment(void *data, UINT32 size) {
    pkt.compList.Flink = pkt.compList.Blink = &comp.listEntry;
    comp.listEntry.Flink = comp.listEntry.Blink = &pkt.compList;
    comp.completionType = CTL_CALLBACK_COMPLETION_TYPE;
    comp.pCallbackProcedure = NoCompletion;
    pkt.fragList.Flink = pkt.fragList.Blink = &frag.listEntry;
    frag.listEntry.Flink = frag.listEntry.Blink = &pkt.fragList;
    frag.pBuffer = data;
    frag.byteCount = size;
    pkt.bytesToTransfer = size;
  }
};

HANDLE OpenLoopback(Arrivals *arrivals) {
  I_CONNECTIONLESS_TP *tp = Transport();
  PLSockaddr local = Loopback(0);
  HANDLE h = nullptr;
  if (tp->lpVtbl->OpenSocket(tp, arrivals, Arrivals::OnDatagram, &local, 0, &h) != 0) {
    std::abort();
  }
  return h;
}

void Close(HANDLE h) {
  I_CONNECTIONLESS_TP *tp = Transport();
  AsyncPkt pkt{};
  CompEntry comp{};
  pkt.compList.Flink = pkt.compList.Blink = &comp.listEntry;
  comp.listEntry.Flink = comp.listEntry.Blink = &pkt.compList;
  comp.pCallbackProcedure = NoCompletion;
  tp->lpVtbl->CloseSocket(tp, h, &pkt);
}

PLSockaddr LocalOf(HANDLE h) {
  I_CONNECTIONLESS_TP *tp = Transport();
  PLSockaddr address{};
  UINT32 length = sizeof address;
  tp->lpVtbl->GetLocalAddress(tp, h, &address, &length);
  return address;
}

// state.range(0): datagram size in bytes.
void BM_UdpRoundTrip(benchmark::State &state) {
  I_CONNECTIONLESS_TP *tp = Transport();
  Arrivals atA, atB;
  HANDLE a = OpenLoopback(&atA);
  HANDLE b = OpenLoopback(&atB);
  PLSockaddr toA = LocalOf(a);
  PLSockaddr toB = LocalOf(b);
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  uint64_t trips = 0;
  for (auto _ : state) {
    OneFragment there(payload.data(), static_cast<UINT32>(payload.size()));
    if (tp->lpVtbl->Send(tp, a, &toB, &there.pkt) != KS_TRANSPORT_PENDING) {
      state.SkipWithError("send refused");
      break;
    }
    atB.WaitFor(trips + 1);
    OneFragment back(payload.data(), static_cast<UINT32>(payload.size()));
    if (tp->lpVtbl->Send(tp, b, &toA, &back.pkt) != KS_TRANSPORT_PENDING) {
      state.SkipWithError("send refused");
      break;
    }
    atA.WaitFor(++trips);
  }
  state.SetItemsProcessed(static_cast<int64_t>(trips) * 2);
  Close(a);
  Close(b);
}
BENCHMARK(BM_UdpRoundTrip)->Arg(64)->Arg(1400)->UseRealTime();

BOOLEAN IgnoreEvents(MonitorEntry *, UINT32) {
  return FALSE;
}

// One entry handed to a monitor and taken back: the wake-up, the hand-over,
// the rebuild and the IO_SHUTDOWN call. state.range(0) other entries stay
// watched on the same monitor (each rebuild adds them again).
void BM_MonitorAddRemove(benchmark::State &state) {
  Transport();
  const int others = static_cast<int>(state.range(0));
  std::vector<int> fds;
  std::vector<MonitorEntry> watched(static_cast<size_t>(others));
  std::vector<HANDLE> monitors(watched.size());
  for (size_t i = 0; i < watched.size(); ++i) {
    fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    watched[i].hSocket = fds.back();
    watched[i].eventMask = IO_EVENT_MASK_READ;
    watched[i].ioEventHandler = IgnoreEvents;
    AddMonitorEntry(&watched[i], &monitors[i]);
  }
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (auto _ : state) {
    MonitorEntry entry{};
    entry.hSocket = fd;
    entry.eventMask = IO_EVENT_MASK_READ;
    entry.ioEventHandler = IgnoreEvents;
    HANDLE monitor = nullptr;
    if (AddMonitorEntry(&entry, &monitor) != 0) {
      state.SkipWithError("add refused");
      break;
    }
    RemoveMonitorEntry(&entry, monitor);
  }
  for (size_t i = 0; i < watched.size(); ++i) {
    RemoveMonitorEntry(&watched[i], monitors[i]);
    close(fds[i]);
  }
  close(fd);
}
BENCHMARK(BM_MonitorAddRemove)->Arg(0)->Arg(40)->UseRealTime();

} // namespace
