// The TCP transport on 127.0.0.1: echo round trips between two transport
// sockets (a connected one and the one a single-listen socket became) with
// messages of 10 and of 11 fragments (the eleventh needs an array of I/O
// vectors), and connect/close cycles against a plain listening socket.
#include "internal.h"
#include "orvik_testhooks.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Measures echo latency and connect/close cost through a transport object that is created once, on
// first use, and shared by both benchmarks. For the echo, the client sends a packet, OnEchoData
// copies what arrives into a new packet and sends it back, and Returned counts the bytes until the
// benchmark thread may go on. Packets complete through callbacks, which Waitable turns into a
// blocking wait. Pair must have finished its handshake on both ends before the first send. The
// plugin path and the environment variable are set before the class object is requested, and a
// failed setup aborts the program.
I_CONNECTION_TP *Transport() {
  static I_CONNECTION_TP *const tp = [] {
    // No registry daemon here: the module start's settings read fails at once.
    setenv("CORVANE_MAX_REGIPC_SETUP_TIME", "0", 1);
    OrvikTestSetPluginPath(KSTL_SO_PATH);
    void *cf = nullptr;
    if (DllGetClassObject(&CLSID_TCPMapper, &IID_IClassFactory, &cf) != 0) {
      std::abort();
    }
    auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
    void *out = nullptr;
    if (factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IConnectionTransport_1, &out) != 0) {
      std::abort();
    }
    return static_cast<I_CONNECTION_TP *>(out);
  }();
  return tp;
}

PLSockaddr Loopback(uint16_t port) {
  PLSockaddr address;
  InitIp4Address(&address, PLSktType{2, 1, 6});
  address.Sockaddr.Ip4.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", address.Sockaddr.Ip4.sin_addr);
  return address;
}

// A packet completed through a flag and a condition variable.
struct Waitable {
  AsyncPkt pkt{}; // first: the routine gets its address
  CompEntry comp{};
  std::vector<FragEntry> frags;
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;

  // Links the completion entry and the fragments into circular lists whose heads lie in pkt. The
  // fragments point into the caller's strings, so `parts` must outlive the packet. Without parts,
  // or with an empty vector, the fragment list head points to itself and bytesToTransfer stays 0.
  explicit Waitable(const std::vector<std::string> *parts = nullptr) {
    pkt.compList.Flink = pkt.compList.Blink = &comp.listEntry;
    comp.listEntry.Flink = comp.listEntry.Blink = &pkt.compList;
    comp.completionType = CTL_CALLBACK_COMPLETION_TYPE;
    comp.pCallbackProcedure = OnComplete;
    pkt.fragList.Flink = pkt.fragList.Blink = &pkt.fragList;
    if (parts != nullptr) {
      // Sized once before linking: the list holds addresses of these elements, so growing the
      // vector later would leave the links dangling.
      frags.resize(parts->size());
      for (size_t i = 0; i < parts->size(); ++i) {
        frags[i].pBuffer = const_cast<char *>((*parts)[i].data());
        frags[i].byteCount = static_cast<UINT32>((*parts)[i].size());
        // Inserts at the tail, so the fragments go out in the order of `parts`; for the first one,
        // Blink is still the head itself, and the head's Flink gets set.
        frags[i].listEntry.Flink = &pkt.fragList;
        frags[i].listEntry.Blink = pkt.fragList.Blink;
        pkt.fragList.Blink->Flink = &frags[i].listEntry;
        pkt.fragList.Blink = &frags[i].listEntry;
        pkt.bytesToTransfer += frags[i].byteCount;
      }
    }
  }
  static void OnComplete(AsyncPkt *p) {
    auto *self = reinterpret_cast<Waitable *>(p);
    // Notifying under the lock matters for Waitables on the stack: the waiter cannot return and
    // destroy the condition variable while notify_all still runs.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->completed = true;
    self->done.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return completed; });
    // Rearms the object, so one packet can be sent again after each wait, as BM_TcpEcho does.
    completed = false;
  }
};

// The echoing side: every receive goes back out in a packet of its own,
// freed by its completion.
struct EchoPacket {
  AsyncPkt pkt{};
  CompEntry comp{};
  FragEntry frag{};
  std::string data;
};

std::atomic<HANDLE> g_echoSocket{nullptr};

void FreeEcho(AsyncPkt *p) {
  delete reinterpret_cast<EchoPacket *>(p);
}

// Consumes everything it is given and echoes it piece by piece; a message that arrives in several
// pieces goes back as several packets.
void OnEchoData(PVOID, UINT32, UINT32 length, PVOID data, UINT32 *consumed) {
  auto *echo = new EchoPacket;
  echo->data.assign(static_cast<const char *>(data), length);
  echo->pkt.compList.Flink = echo->pkt.compList.Blink = &echo->comp.listEntry;
  echo->comp.listEntry.Flink = echo->comp.listEntry.Blink = &echo->pkt.compList;
  echo->comp.completionType = CTL_CALLBACK_COMPLETION_TYPE;
  echo->comp.pCallbackProcedure = FreeEcho;
  echo->pkt.fragList.Flink = echo->pkt.fragList.Blink = &echo->frag.listEntry;
  echo->frag.listEntry.Flink = echo->frag.listEntry.Blink = &echo->pkt.fragList;
  // Taken after the string is filled; changing `data` afterwards could move the bytes away from
  // this pointer.
  echo->frag.pBuffer = echo->data.data();
  echo->frag.byteCount = length;
  echo->pkt.bytesToTransfer = length;
  I_CONNECTION_TP *tp = Transport();
  // Once the send is pending, the packet belongs to FreeEcho and must not be touched here; on any
  // other result it is deleted on the spot.
  if (tp->lpVtbl->Send(tp, g_echoSocket.load(), 0, &echo->pkt) != KS_TRANSPORT_PENDING) {
    delete echo;
  }
  *consumed = length;
}

struct Returned {
  std::mutex mutex;
  std::condition_variable arrived;
  // Running total over the object's life, never reset, so waiters compare against a cumulative
  // target.
  uint64_t bytes = 0;
  static void OnData(PVOID context, UINT32, UINT32 length, PVOID, UINT32 *consumed) {
    auto *self = static_cast<Returned *>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->bytes += length;
    self->arrived.notify_all();
    *consumed = length;
  }
  void WaitFor(uint64_t total) {
    std::unique_lock<std::mutex> lock(mutex);
    // Compares totals because TCP keeps no message boundaries: 1000 bytes may arrive as 600 and
    // 400, and only the second callback satisfies the wait.
    arrived.wait(lock, [&] { return bytes >= total; });
  }
};

void OnDisconnect(PVOID, UINT32) {}

Waitable g_listenConnectPkt;

KSSTATUS OnConnect(PVOID, PLSockaddr *, HANDLE, void **ctx, PFN_DISCCALLBACK *disc,
                   AsyncPkt **pkt) {
  *ctx = nullptr;
  *disc = OnDisconnect;
  *pkt = &g_listenConnectPkt.pkt;
  return 0;
}

// A connected pair: `client` (receiving into `returned`) and the echoing
// socket a single-listen socket became. Made once.
struct EchoPair {
  HANDLE client = nullptr;
  Returned returned;
};

EchoPair &Pair() {
  // Never deleted, so `returned` stays valid for callbacks that arrive late.
  static EchoPair *const pair = [] {
    auto *p = new EchoPair;
    I_CONNECTION_TP *tp = Transport();
    const I_CONNECTION_TPVtbl *v = tp->lpVtbl;
    PLSockaddr local = Loopback(0);
    HANDLE server = nullptr;
    if (v->OpenSocket(tp, SCHANDLE{}, nullptr, OnEchoData, &local, 0, &server) != 0 ||
        v->SetListenMode(tp, server, CTL_SINGLE_LISTEN_MODE, 0, 1, OnConnect) != 0) {
      std::abort();
    }
    // Stored before the client connects, since OnEchoData finds its socket only through this
    // global.
    g_echoSocket = server;
    PLSockaddr bound{};
    UINT32 length = sizeof bound;
    // The socket was opened with port 0, so the port to connect to has to be read back here.
    v->GetLocalAddress(tp, server, &bound, &length);
    PLSockaddr to = Loopback(ntohs(bound.Sockaddr.Ip4.sin_port));
    for (int attempt = 0;; ++attempt) {
      // Each attempt opens a new client socket, because a failed one is closed below.
      if (v->OpenSocket(tp, SCHANDLE{}, &p->returned, Returned::OnData, &local, 0, &p->client) !=
          0) {
        std::abort();
      }
      Waitable connect;
      if (v->Connect(tp, p->client, &to, 1, &connect.pkt, OnDisconnect) == KS_TRANSPORT_PENDING) {
        connect.Wait();
        if (connect.pkt.status == 0) {
          break;
        }
      }
      // The listen thread had not listened yet.
      Waitable close;
      v->CloseSocket(tp, p->client, &close.pkt);
      close.Wait();
      // Attempts count from 0, so the 102nd failure aborts, after 101 pauses of 10 ms, about a
      // second.
      if (attempt > 100) {
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The client's completion covers only its own end; this waits for the packet OnConnect handed
    // out, so the echoing socket is ready too.
    g_listenConnectPkt.Wait();
    return p;
  }();
  return *pair;
}

void BM_TcpEcho(benchmark::State &state) {
  const size_t fragments = static_cast<size_t>(state.range(0));
  EchoPair &pair = Pair();
  I_CONNECTION_TP *tp = Transport();
  std::vector<std::string> parts(fragments, std::string(100, 'e'));
  Waitable send(&parts);
  const UINT32 bytes = send.pkt.bytesToTransfer;
  uint64_t expected = 0;
  {
    std::lock_guard<std::mutex> lock(pair.returned.mutex);
    // The pair outlives a single run, so counting starts from the bytes already received: with
    // 5000 there and 10 fragments of 100, the first round trip waits for 6000.
    expected = pair.returned.bytes;
  }
  for (auto _ : state) {
    if (tp->lpVtbl->Send(tp, pair.client, 0, &send.pkt) != KS_TRANSPORT_PENDING) {
      state.SkipWithError("send refused");
      break;
    }
    // The same packet is sent in the next iteration, so its completion must be in before it is
    // reused, besides the echo.
    send.Wait();
    expected += bytes;
    pair.returned.WaitFor(expected);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
// Wall time, because the benchmark thread mostly sleeps while other threads do the work.
BENCHMARK(BM_TcpEcho)->Arg(10)->Arg(11)->UseRealTime();

void BM_TcpConnectClose(benchmark::State &state) {
  I_CONNECTION_TP *tp = Transport();
  const I_CONNECTION_TPVtbl *v = tp->lpVtbl;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t saLength = sizeof sa;
  // The port in `sa` is 0 at the bind; getsockname then overwrites it with the assigned one, used
  // for `to` below.
  if (bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      listen(listener, 1024) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &saLength) != 0) {
    state.SkipWithError("no listener");
    close(listener);
    return;
  }
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        close(fd);
      }
    }
  });
  PLSockaddr to = Loopback(ntohs(sa.sin_port));
  Returned sink;
  for (auto _ : state) {
    HANDLE h = nullptr;
    if (v->OpenSocket(tp, SCHANDLE{}, &sink, Returned::OnData, nullptr, 0, &h) != 0) {
      state.SkipWithError("open refused");
      break;
    }
    Waitable connect;
    // Waits only for a pending call; otherwise a completion might never come to end the wait.
    if (v->Connect(tp, h, &to, 1, &connect.pkt, OnDisconnect) == KS_TRANSPORT_PENDING) {
      connect.Wait();
    }
    Waitable closing;
    if (v->CloseSocket(tp, h, &closing.pkt) == KS_TRANSPORT_PENDING) {
      closing.Wait();
    }
  }
  // The flag is set before the shutdown, which wakes a blocked accept4, so the acceptor sees it
  // and leaves. The descriptor is closed only after the join, so the thread never accepts on a
  // reused number.
  stop = true;
  shutdown(listener, SHUT_RDWR);
  acceptor.join();
  close(listener);
}
BENCHMARK(BM_TcpConnectClose)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
