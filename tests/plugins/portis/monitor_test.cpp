// The I/O event monitor, white-box: entries of the tests' own over event
// descriptors and socket pairs, handed to AddMonitorEntry directly. Each
// case starts portis' module in a fresh child (kstl as the only plug-in).
//
// --monitor-rounds=N (default 200) sets the rounds of the race between a
// handler's TRUE and RemoveMonitorEntry.
#include "netns.h"
#include "syslog_test_support.h"
#include "test_helpers.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using plugintest::WaitUntil;

UINT32 MonitorRounds() {
  const std::string prefix = "--monitor-rounds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<UINT32>(std::strtoul(arg.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return 200;
}

struct Probe;

// What the monitor sees: a plain entry and the way back to its probe.
struct ProbeEntry {
  MonitorEntry entry;
  Probe *probe;
};

// One watched descriptor with a record of every handler call.
struct Probe {
  ProbeEntry link{};
  HANDLE monitor = nullptr;
  std::atomic<int> calls[5] = {};
  // Types 1 to 3; the result goes back to the monitor (FALSE without one).
  std::function<BOOLEAN(Probe &, UINT32)> onEvent;
  // Runs inside the IO_SHUTDOWN call, before it is counted.
  std::function<void(Probe &)> onShutdown;

  std::mutex mutex;
  std::vector<UINT32> order;
  std::vector<std::thread::id> threads;

  Probe(int fd, UINT32 mask) {
    link.probe = this;
    link.entry.hSocket = fd;
    link.entry.eventMask = mask;
    link.entry.ioEventHandler = Handle;
  }
  KSSTATUS Add() { return AddMonitorEntry(&link.entry, &monitor); }
  KSSTATUS Remove() { return RemoveMonitorEntry(&link.entry, monitor); }
  void SetMask(UINT32 mask) { __atomic_store_n(&link.entry.eventMask, mask, __ATOMIC_RELEASE); }
  int Count(UINT32 type) const { return calls[type].load(); }
  std::vector<UINT32> Order() {
    std::lock_guard<std::mutex> lock(mutex);
    return order;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }

  static BOOLEAN Handle(MonitorEntry *entry, UINT32 type) {
    Probe &p = *reinterpret_cast<ProbeEntry *>(entry)->probe;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      p.order.push_back(type);
      p.threads.push_back(std::this_thread::get_id());
    }
    BOOLEAN result = FALSE;
    if (type == IO_SHUTDOWN) {
      if (p.onShutdown) {
        p.onShutdown(p);
      }
    } else if (p.onEvent) {
      result = p.onEvent(p, type);
    }
    if (type < 5) {
      p.calls[type].fetch_add(1);
    }
    return result;
  }
};

// An event descriptor that the tests make readable by writing to it.
struct EventFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() { close(fd); }
  void Signal() const {
    const uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }
  void Drain() const {
    uint64_t value = 0;
    if (read(fd, &value, sizeof value) < 0) {
      return;
    }
  }
};

std::vector<IoEventMonitorView> Monitors() {
  std::vector<IoEventMonitorView> views(64);
  UINT32 n = ViewIoEventMonitors(views.data(), static_cast<UINT32>(views.size()));
  views.resize(n < views.size() ? n : views.size());
  return views;
}

IoEventMonitorView MonitorView(HANDLE handle) {
  for (const IoEventMonitorView &view : Monitors()) {
    if (view.objHandle == handle) {
      return view;
    }
  }
  ADD_FAILURE() << "no monitor " << handle;
  return IoEventMonitorView{};
}

UINT32 LiveMonitors() {
  return __atomic_load_n(&numIoEventMonitorObjects, __ATOMIC_ACQUIRE);
}

// Short waits so that idle monitors end within a test.
void FastIdle() {
  __atomic_store_n(&monitorWaitTime, 20u, __ATOMIC_RELEASE);
}

TEST(monitor, FiftyFirstEntryStartsASecondMonitorAndIdleMonitorsEnd) {
  InFreshChild([] {
    portistest::StartPortis();
    FastIdle();
    std::vector<std::unique_ptr<EventFd>> fds;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 51; ++i) {
      fds.push_back(std::make_unique<EventFd>());
      probes.push_back(std::make_unique<Probe>(fds.back()->fd, IO_EVENT_MASK_READ));
      probes.back()->onEvent = [fd = fds.back().get()](Probe &, UINT32) {
        fd->Drain();
        return BOOLEAN{FALSE};
      };
      ASSERT_EQ(probes.back()->Add(), 0u) << i;
      if (i == 49) {
        std::vector<IoEventMonitorView> one = Monitors();
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].numMonitorEntries, 50u);
      }
    }
    EXPECT_EQ(LiveMonitors(), 2u);
    EXPECT_NE(probes[50]->monitor, probes[0]->monitor);
    EXPECT_EQ(probes[49]->monitor, probes[0]->monitor);
    EXPECT_EQ(MonitorView(probes[50]->monitor).numMonitorEntries, 1u);

    // Both monitors dispatch.
    fds[0]->Signal();
    fds[50]->Signal();
    EXPECT_TRUE(WaitUntil([&] {
      return probes[0]->Count(READ_PENDING) >= 1 && probes[50]->Count(READ_PENDING) >= 1;
    }));

    for (auto &probe : probes) {
      ASSERT_EQ(probe->Remove(), 0u);
      EXPECT_EQ(probe->Count(IO_SHUTDOWN), 1);
    }
    // Five idle waits each, then both end.
    ASSERT_TRUE(WaitUntil([] { return LiveMonitors() == 0; }));
    EXPECT_TRUE(Monitors().empty());

    EventFd later;
    Probe again(later.fd, IO_EVENT_MASK_READ);
    again.onEvent = [&](Probe &, UINT32) {
      later.Drain();
      return BOOLEAN{FALSE};
    };
    ASSERT_EQ(again.Add(), 0u);
    EXPECT_EQ(LiveMonitors(), 1u);
    later.Signal();
    EXPECT_TRUE(WaitUntil([&] { return again.Count(READ_PENDING) == 1; }));
    ASSERT_EQ(again.Remove(), 0u);
  });
}

// A socket pair is always writable; data from the other end make it
// readable as well.
TEST(monitor, ReadBeforeWriteUntilTheReadBitIsCleared) {
  InFreshChild([] {
    portistest::StartPortis();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    Probe probe(pair[0], IO_EVENT_MASK_READ | IO_EVENT_MASK_WRITE);
    std::atomic<bool> done{false};
    probe.onEvent = [&](Probe &p, UINT32 type) {
      if (type == READ_PENDING && p.Count(READ_PENDING) == 2) {
        p.SetMask(IO_EVENT_MASK_WRITE); // still readable: the byte stays
      } else if (type == WRITE_PENDING) {
        p.SetMask(0);
        done = true;
      }
      return BOOLEAN{FALSE};
    };
    ASSERT_EQ(probe.Add(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(probe.Order(),
              (std::vector<UINT32>{READ_PENDING, READ_PENDING, READ_PENDING, WRITE_PENDING}));
    ASSERT_EQ(probe.Remove(), 0u);
    close(pair[0]);
    close(pair[1]);
  });
}

// An entry that asks for nothing is not watched; a mask change and the
// wake-up bring its readiness in.
TEST(monitor, MaskChangeWakesTheMonitor) {
  InFreshChild([] {
    portistest::StartPortis();
    EventFd fd;
    fd.Signal();
    Probe probe(fd.fd, 0);
    probe.onEvent = [&](Probe &p, UINT32) {
      p.SetMask(0);
      return BOOLEAN{FALSE};
    };
    ASSERT_EQ(probe.Add(), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.Count(READ_PENDING), 0);
    probe.SetMask(IO_EVENT_MASK_READ);
    ASSERT_EQ(MonitorEntryEventMaskChange(probe.monitor), 0u);
    EXPECT_TRUE(WaitUntil([&] { return probe.Count(READ_PENDING) == 1; }));
    EXPECT_EQ(MonitorView(probe.monitor).waitTimeouts, 0u) << "woken, not timed out";
    EXPECT_EQ(MonitorEntryEventMaskChange(reinterpret_cast<HANDLE>(0x7F7F7F7F)), 0xC7FA0003u);
    ASSERT_EQ(probe.Remove(), 0u);
  });
}

TEST(monitor, RemoveReturnsOnlyAfterTheOneShutdownCall) {
  InFreshChild([] {
    portistest::StartPortis();
    EventFd fd;
    Probe probe(fd.fd, IO_EVENT_MASK_READ);
    probe.onShutdown = [](Probe &) { std::this_thread::sleep_for(200ms); };
    ASSERT_EQ(probe.Add(), 0u);
    ASSERT_EQ(probe.Remove(), 0u);
    EXPECT_EQ(probe.Count(IO_SHUTDOWN), 1);
    EXPECT_EQ(probe.link.entry.stopMonitoring, 0u);
    // Nothing more comes: not a second shutdown, not an event.
    fd.Signal();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.Order(), std::vector<UINT32>{IO_SHUTDOWN});
    // The monitor holds no entry any more.
    EXPECT_EQ(MonitorView(probe.monitor).numMonitorEntries, 0u);
  });
}

// A handler that gives up its entry (TRUE) while another thread removes it:
// in half the rounds the handler waits until the remover has asked, in the
// others both go at once. Every remove returns and every entry gets one
// IO_SHUTDOWN.
TEST(monitor, HandlerTrueRacingRemoveEndsWithOneShutdownEach) {
  const UINT32 rounds = MonitorRounds();
  InFreshChild(
      [rounds] {
        portistest::StartPortis();
        for (UINT32 round = 0; round < rounds; ++round) {
          EventFd fd;
          Probe probe(fd.fd, IO_EVENT_MASK_READ);
          std::atomic<bool> inHandler{false};
          const bool waitForRemover = round % 2 == 0;
          probe.onEvent = [&](Probe &p, UINT32) {
            inHandler = true;
            if (waitForRemover) {
              const auto limit = std::chrono::steady_clock::now() + 2ms;
              while (__atomic_load_n(&p.link.entry.stopMonitoring, __ATOMIC_ACQUIRE) == 0 &&
                     std::chrono::steady_clock::now() < limit) {
              }
            }
            return BOOLEAN{TRUE};
          };
          ASSERT_EQ(probe.Add(), 0u);
          fd.Signal();
          while (!inHandler.load()) {
            std::this_thread::yield();
          }
          ASSERT_EQ(probe.Remove(), 0u) << "round " << round;
          ASSERT_TRUE(WaitUntil([&] { return probe.Count(IO_SHUTDOWN) == 1; })) << round;
          // The monitor may still be finishing its call; let it, then look
          // again: one shutdown, and the monitor no longer counts the entry.
          ASSERT_TRUE(WaitUntil([&] { return MonitorView(probe.monitor).numMonitorEntries == 0; }))
              << round;
          EXPECT_EQ(probe.Count(IO_SHUTDOWN), 1) << "round " << round;
          EXPECT_EQ(probe.Count(READ_PENDING), 1) << "round " << round;
        }
      },
      30 + rounds / 20);
}

TEST(monitor, ServiceShutdownRefusesEntriesAndEndsTheMonitors) {
  InFreshChild([] {
    portistest::StartPortis();
    FastIdle();
    EventFd fd;
    Probe probe(fd.fd, IO_EVENT_MASK_READ);
    ASSERT_EQ(probe.Add(), 0u);
    __atomic_store_n(&shutdownIoEventMonitors, TRUE, __ATOMIC_RELEASE);

    EventFd refusedFd;
    Probe refused(refusedFd.fd, IO_EVENT_MASK_READ);
    EXPECT_EQ(refused.Add(), 0xC7EE0001u);
    // The monitor ends at its next look at the flag; its entry gets its
    // shutdown all the same.
    EXPECT_TRUE(WaitUntil([] { return LiveMonitors() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return probe.Count(IO_SHUTDOWN) == 1; }));
    EXPECT_EQ(refused.Count(IO_SHUTDOWN), 0);
  });
}

// The monitor's rebuild meets a failing epoll_create1: the monitor goes,
// each entry gets IO_SHUTDOWN once on a work item (not the monitor's
// thread), the remove that asked for the rebuild returns, and the next entry
// gets another monitor.
TEST(monitor, FailedRebuildDeletesTheMonitorAndShutsItsEntriesDown) {
  InFreshChild([] {
    const int log = syslogtest::BindPrivateDevLog();
    if (log < 0) {
      GTEST_SKIP() << "no private mount namespace for /dev/log";
    }
    portistest::StartPortis();
    EventFd fds[3];
    std::vector<std::unique_ptr<Probe>> probes;
    for (EventFd &fd : fds) {
      probes.push_back(std::make_unique<Probe>(fd.fd, IO_EVENT_MASK_READ));
      probes.back()->onEvent = [&fd](Probe &, UINT32) {
        fd.Drain();
        return BOOLEAN{FALSE};
      };
      ASSERT_EQ(probes.back()->Add(), 0u);
    }
    const HANDLE first = probes[0]->monitor;
    fds[0].Signal();
    ASSERT_TRUE(WaitUntil([&] { return probes[0]->Count(READ_PENDING) == 1; }));
    const std::thread::id monitorThread = probes[0]->Threads().front();

    __atomic_store_n(&g_PortisFailEpollCreates, 1u, __ATOMIC_RELEASE);
    ASSERT_EQ(probes[1]->Remove(), 0u);
    for (auto &probe : probes) {
      EXPECT_TRUE(WaitUntil([&] { return probe->Count(IO_SHUTDOWN) == 1; }));
    }
    EXPECT_TRUE(WaitUntil([] { return LiveMonitors() == 0; }));
    std::this_thread::sleep_for(50ms);
    for (auto &probe : probes) {
      EXPECT_EQ(probe->Count(IO_SHUTDOWN), 1);
      EXPECT_NE(probe->Threads().back(), monitorThread) << "delivered on a work item";
    }

    EventFd laterFd;
    Probe later(laterFd.fd, IO_EVENT_MASK_READ);
    ASSERT_EQ(later.Add(), 0u);
    EXPECT_NE(later.monitor, first);
    EXPECT_EQ(LiveMonitors(), 1u);
    ASSERT_EQ(later.Remove(), 0u);

    bool logged = false;
    for (int i = 0; i < 50 && !logged; ++i) {
      const std::string line = syslogtest::NextLine(log);
      if (line.empty()) {
        break;
      }
      logged = line.find("corvane: epoll_create1 failed") != std::string::npos;
    }
    EXPECT_TRUE(logged);
    close(log);
  });
}

// A fresh network namespace has lo down; the monitors' wake-ups need no
// network, so no change waits for a time-out.
TEST(monitor, AddAndRemoveWithLoopbackDownNeverWaitForATimeout) {
  nettest::NamespaceOptions options;
  options.loopbackUp = false;
  nettest::InNetNamespace(
      [] {
        portistest::StartPortis();
        EventFd fd;
        HANDLE monitor = nullptr;
        for (int i = 0; i < 100; ++i) {
          Probe probe(fd.fd, IO_EVENT_MASK_READ);
          ASSERT_EQ(probe.Add(), 0u);
          ASSERT_EQ(probe.Remove(), 0u);
          ASSERT_EQ(probe.Count(IO_SHUTDOWN), 1);
          monitor = probe.monitor;
        }
        EXPECT_EQ(MonitorView(monitor).waitTimeouts, 0u);
      },
      options);
}

// A refused TCP connect watched for exceptions only: epoll reports EPOLLERR
// and EPOLLHUP, which the mask never asked for. The handler hears of it as
// an exception and stops watching; the monitor then waits quietly.
TEST(monitor, ErrorOnlyReadinessReachesTheHandlerAndDoesNotSpin) {
  nettest::InNetNamespace([] {
    portistest::StartPortis();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in nobody{};
    nobody.sin_family = AF_INET;
    nobody.sin_port = htons(9);
    nobody.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&nobody), sizeof nobody);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);

    Probe probe(fd, IO_EVENT_MASK_EXCEPT);
    probe.onEvent = [](Probe &p, UINT32) {
      p.SetMask(0);
      return BOOLEAN{FALSE};
    };
    ASSERT_EQ(probe.Add(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return probe.Count(EXCEPT_PENDING) == 1; }));
    const UINT64 before = MonitorView(probe.monitor).waitRounds;
    std::this_thread::sleep_for(1s);
    EXPECT_LE(MonitorView(probe.monitor).waitRounds, before + 2);
    EXPECT_EQ(probe.Order(), std::vector<UINT32>{EXCEPT_PENDING});
    ASSERT_EQ(probe.Remove(), 0u);
    close(fd);
  });
}

} // namespace
