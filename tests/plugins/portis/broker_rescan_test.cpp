// The rescan against everything else that runs: the timer and its thread,
// registrations racing a rescan, and a long run of rescans with concurrent
// registrations and address changes. Runs under ThreadSanitizer too.
//
// --broker-rounds=N (default 20) sets how many timer rescans the long test
// waits for.
#include "netns.h"
#include "test_helpers.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using portistest::Handlers;
using Words = std::vector<std::string>;

constexpr UINT64 kFastInterval = 200000; // microseconds

// Looks through the arguments googletest keeps; the first match wins. "--broker-rounds=50" gives
// 50, and text that is not a number gives 0, with which the long test makes no address changes.
UINT32 BrokerRounds() {
  const std::string prefix = "--broker-rounds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<UINT32>(std::strtoul(arg.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return 20;
}

// vc0 192.0.2.2/24 and vp0 198.51.100.2/24, both up.
void TwoLinks() {
  nettest::Net net = nettest::Local();
  ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
  ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.2/24"));
  ASSERT_TRUE(net.AddAddress("vp0", "198.51.100.2/24"));
  ASSERT_TRUE(net.SetLinkUp("vc0", true));
  ASSERT_TRUE(net.SetLinkUp("vp0", true));
}

// A timer tick that cannot start its rescan thread must skip that rescan only. The next tick has
// to try again.
TEST(broker_rescan, RefusedRescanThreadLeavesTheTimerRunning) {
  nettest::InNetNamespace([] {
    TwoLinks();
    portistest::StartPortis();
    monitorNetChangeInterval = kFastInterval;
    // Asks for one refused thread. The count is lowered on another thread, hence the atomic store
    // here and the atomic load in the wait; its return to 0 shows that the refusal has happened.
    __atomic_store_n(&g_PortisFailRescanThreads, 1, __ATOMIC_RELEASE);
    ITB *broker = portistest::NewBroker();
    ASSERT_NE(broker, nullptr);
    ASSERT_EQ(broker->lpVtbl->RegTransportNotificationHandler(broker, Handlers::Get(0)), 0u);
    const UINT32 before = portistest::Rescans();
    ASSERT_TRUE(plugintest::WaitUntil([] {
      return __atomic_load_n(&g_PortisFailRescanThreads, __ATOMIC_ACQUIRE) == 0;
    })) << "the timer fired";
    EXPECT_EQ(portistest::Rescans(), before) << "no thread, no rescan";
    // Added only after the refusal, so the report of this address can come from nothing but a
    // later tick.
    ASSERT_TRUE(nettest::Local().AddAddress("vp0", "198.51.100.7/24", "vp0:7"));
    EXPECT_TRUE(plugintest::WaitUntil([] { return !Handlers::History(0, "198.51.100.7").empty(); }))
        << "no rescan after the refused thread";
    EXPECT_EQ(Handlers::History(0, "198.51.100.7"), (Words{"up"}));
    broker->lpVtbl->Release(broker);
  });
}

// Holds a rescan at one point of the seam until released.
class Pause {
public:
  // Must come before the rescan is started. `paused` and `released` are never set back, so a
  // second use in the same process would find the gate already open.
  static void Arm(int point, const std::string &address) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().point = point;
    State().address = address;
    // Installed last, when point and address are in place. The hook takes the same mutex, so it
    // cannot see half of the setting.
    __atomic_store_n(&g_PortisRescanPause, &Pause::Hook, __ATOMIC_RELEASE);
  }
  static bool WaitPaused() {
    std::unique_lock<std::mutex> lock(State().mutex);
    // The predicate covers a pause reached before this wait began, and the time limit turns a
    // rescan that never gets there into a false result.
    return State().changed.wait_for(lock, 20s, [] { return State().paused; });
  }
  static void Release() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().released = true;
    State().changed.notify_all();
  }

private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int point = 0;
    std::string address;
    bool paused = false;
    bool released = false;
  };
  // A function-local static is built on first use, safely even when threads race for it, and gives
  // the test and the hook the same state.
  static Shared &State() {
    static Shared shared;
    return shared;
  }
  static void Hook(int point, const PLSockaddr *address) {
    std::unique_lock<std::mutex> lock(State().mutex);
    // Runs on the rescanning thread for each point and address it passes; all but the armed pair
    // go straight on.
    if (point != State().point || portistest::AddressText(address) != State().address) {
      return;
    }
    State().paused = true;
    State().changed.notify_all();
    // Waiting gives up the mutex, which Release needs in order to set the flag. There is no time
    // limit, so every path through a test has to call Release.
    State().changed.wait(lock, [] { return State().released; });
  }
};

// Runs a rescan that the pause seam holds, registers handler 0 on `broker`
// from another thread meanwhile, and releases the rescan. The registration
// must wait for the whole rescan.
void RegisterDuringPausedRescan(ITB *broker) {
  std::thread rescan(Ip4NetIfChangeHandler);
  if (!Pause::WaitPaused()) {
    ADD_FAILURE() << "the rescan never reached the pause";
    // Needed on the failure path too: the rescan might still reach the pause later, and the join
    // would then never return.
    Pause::Release();
    rescan.join();
    return;
  }
  std::atomic<bool> registered{false};
  std::thread registration([&] {
    EXPECT_EQ(broker->lpVtbl->RegTransportNotificationHandler(broker, Handlers::Get(0)), 0u);
    registered = true;
  });
  // A registration that does not wait would be done long before this.
  std::this_thread::sleep_for(300ms);
  // Only shows that the registration has not finished yet; the histories the callers check show
  // that it then reported correctly.
  EXPECT_FALSE(registered) << "the registration reported while a rescan was half done";
  Pause::Release();
  rescan.join();
  // Both threads are joined before returning, since the registration thread writes to a local
  // variable by reference.
  registration.join();
}

TEST(broker_rescan, RegistrationDuringARescanHearsANewInterfaceUpOnce) {
  nettest::InNetNamespace([] {
    TwoLinks();
    portistest::StartPortis();
    ITB *broker = portistest::NewBroker();
    ASSERT_NE(broker, nullptr);
    // Added after the module started, so the paused rescan is the one that creates its record.
    ASSERT_TRUE(nettest::Local().AddAddress("vp0", "198.51.100.3/24", "vp0:1"));
    Pause::Arm(PORTIS_RESCAN_RECORD_CREATED, "198.51.100.3");
    RegisterDuringPausedRescan(broker);
    // With the record made but the rescan unfinished, a registration let in now could hear the
    // interface from the list and then again from the rescan.
    EXPECT_EQ(Handlers::History(0, "198.51.100.3"), (Words{"up"}));
    EXPECT_EQ(Handlers::History(0, "192.0.2.2"), (Words{"up"}));
    EXPECT_EQ(Handlers::History(0, "198.51.100.2"), (Words{"up"}));
    EXPECT_TRUE(Handlers::Contradictions(0).empty());
    broker->lpVtbl->Release(broker);
  });
}

TEST(broker_rescan, RegistrationDuringARescanNeverHearsAVanishedInterfaceUp) {
  nettest::InNetNamespace([] {
    TwoLinks();
    portistest::StartPortis();
    ITB *broker = portistest::NewBroker();
    ASSERT_NE(broker, nullptr);
    ASSERT_TRUE(nettest::Local().DelAddress("vp0", "198.51.100.2/24"));
    // Holds the rescan while the vanished address is still in the list, the moment at which a
    // registration that did not wait would report it up.
    Pause::Arm(PORTIS_RESCAN_BEFORE_DELETE, "198.51.100.2");
    RegisterDuringPausedRescan(broker);
    // Neither up nor down: by the time the registration runs, the record is gone.
    EXPECT_TRUE(Handlers::History(0, "198.51.100.2").empty());
    EXPECT_EQ(Handlers::View(0), (std::set<std::string>{"192.0.2.2"}));
    EXPECT_EQ(portistest::KnownInterfaces(broker), (Words{"192.0.2.2"}));
    broker->lpVtbl->Release(broker);
  });
}

// Timer rescans every 200 ms while a thread keeps registering handlers on
// new instances (and dropping old ones) and the test adds and removes
// labelled addresses. Every handler's view must stay consistent (each
// interface up once, never down unless up) and end equal to the broker's
// list.
TEST(broker_rescan, ConcurrentRegistrationsAndChangesKeepEveryViewTrue) {
  const UINT32 rounds = BrokerRounds();
  nettest::InNetNamespace(
      [rounds] {
        TwoLinks();
        portistest::StartPortis();
        monitorNetChangeInterval = kFastInterval;
        ITB *base = portistest::NewBroker();
        ASSERT_NE(base, nullptr);

        std::atomic<bool> stop{false};
        // Belongs to the registration thread until it is joined; the test reads the array only
        // after that.
        ITB *instances[Handlers::kSlots] = {};
        std::thread registrations([&] {
          // A fixed seed repeats the sequence of sleeps, though not the way the threads
          // interleave.
          std::mt19937 random(7);
          for (int next = 0; !stop; next = (next + 1) % Handlers::kSlots) {
            ITB *&instance = instances[next];
            if (instance != nullptr) {
              // The old instance is deregistered and released before its slot is reset, so that no
              // late report from it lands in the history of the next one.
              instance->lpVtbl->DeRegTransportNotificationHandler(instance);
              instance->lpVtbl->Release(instance);
              instance = nullptr;
            }
            Handlers::Reset(next);
            void *out = nullptr;
            ASSERT_EQ(base->lpVtbl->QueryInterface(base, &IID_ITransportBroker_1, &out), 0u);
            instance = static_cast<ITB *>(out);
            ASSERT_EQ(
                instance->lpVtbl->RegTransportNotificationHandler(instance, Handlers::Get(next)),
                0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
          }
        });

        nettest::Net net = nettest::Local();
        std::mt19937 random(11);
        bool present[8] = {};
        const UINT32 first = portistest::Rescans();
        while (portistest::Rescans() < first + rounds) {
          const unsigned which = random() % 8;
          const bool onVc0 = which < 4;
          const std::string dev = onVc0 ? "vc0" : "vp0";
          const std::string cidr =
              (onVc0 ? "192.0.2." : "198.51.100.") + std::to_string(10 + which % 4) + "/24";
          const bool changed =
              present[which] ? net.DelAddress(dev, cidr)
                             : net.AddAddress(dev, cidr, dev + ":" + std::to_string(which % 4));
          if (!changed) {
            // Leaves the loop and not the test, because the registration thread must still be
            // stopped and joined: destroying a running std::thread ends the process.
            break;
          }
          present[which] = !present[which];
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 80));
        }
        stop = true;
        registrations.join();

        // Two more rescans: the second starts after the last change.
        const UINT32 settled = portistest::Rescans() + 2;
        // One rescan may already have been under way when the last address changed, and may have
        // missed it; that is why a single further one would not do.
        ASSERT_TRUE(plugintest::WaitUntil([&] { return portistest::Rescans() >= settled; }));
        const Words known = portistest::KnownInterfaces(base);
        const std::set<std::string> list(known.begin(), known.end());
        // Equal sizes mean that the broker lists no address twice.
        EXPECT_EQ(list.size(), known.size());
        for (int slot = 0; slot < Handlers::kSlots; ++slot) {
          // The thread may have been stopped before it reached this slot.
          if (instances[slot] == nullptr) {
            continue;
          }
          EXPECT_TRUE(Handlers::Contradictions(slot).empty())
              << "handler " << slot << ": "
              << ::testing::PrintToString(Handlers::Contradictions(slot));
          // Both checks are needed: a view can end up right although an interface was reported up
          // twice on the way.
          EXPECT_EQ(Handlers::View(slot), list) << "handler " << slot;
          instances[slot]->lpVtbl->Release(instances[slot]);
        }
        base->lpVtbl->Release(base);
      },
      {}, 60 + rounds);
}

} // namespace
