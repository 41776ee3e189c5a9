// Requests across threads against the scripted responder: eight threads
// queueing and cancelling at once (every request ends with exactly one final
// call, and the worker ends idle), and a worker that comes back to the queue
// after requests were cancelled there, while a new request that took over a
// cancelled one's handle is being created.
//
// --dhcp-requests=N (default 100) sets the number of requests in all.
#include "dhcp_test_support.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace dhcptest;

UINT32 RequestCount() {
  const std::string prefix = "--dhcp-requests=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<UINT32>(std::strtoul(arg.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return 100;
}

TEST(requests_mt, EightThreadsQueueAndCancel) {
  nettest::InNetNamespace(
      [] {
        Scene scene;
        ASSERT_TRUE(scene.ok());
        Responder responder;
        ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
        IDHCP *dhcp = StartClient();
        ASSERT_NE(dhcp, nullptr);

        constexpr int kThreads = 8;
        const UINT32 total = RequestCount();
        std::vector<std::unique_ptr<Recorder>> recorders;
        for (UINT32 i = 0; i < total; ++i) {
          recorders.push_back(std::make_unique<Recorder>());
        }
        std::atomic<UINT32> next{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (UINT32 i = next++; i < total; i = next++) {
              UCHAR codes[] = {85, 86, 87};
              PLSockaddr address = InterfaceAddress(kClientAddress);
              HANDLE h = nullptr;
              if (dhcp->lpVtbl->GetDhcpInfo(dhcp, codes, 3, &address, Recorder::Callback,
                                            recorders[i].get(), &h) != 0) {
                ++failures;
                continue;
              }
              // Every other request of every other thread is cancelled at
              // once: queued, being served or already answered.
              if ((i + static_cast<UINT32>(t)) % 2 == 0) {
                const KSSTATUS st = dhcp->lpVtbl->CancelGetDhcpInfo(dhcp, h);
                if (st != 0 && st != kNotFound) {
                  ++failures;
                }
              }
            }
          });
        }
        for (std::thread &th : threads) {
          th.join();
        }
        EXPECT_EQ(failures.load(), 0);
        for (UINT32 i = 0; i < total; ++i) {
          ASSERT_TRUE(recorders[i]->WaitEnded(std::chrono::seconds(60))) << "request " << i;
        }
        ASSERT_TRUE(WaitWorkerIdle(std::chrono::seconds(60)));
        for (UINT32 i = 0; i < total; ++i) {
          EXPECT_EQ(recorders[i]->Ends(), 1) << "request " << i;
          const auto calls = recorders[i]->Calls();
          EXPECT_EQ(calls.back().status, 2u) << "request " << i;
        }
        EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 0u);
      },
      {}, 300);
}

// Where the first option of the held request waits, keeping the request's
// lock on the transport's thread, so that the worker, which needs that lock
// before it can end the request, stays on it until the gate opens.
class Gate {
public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitEntered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// What the creation seam does for the last request (on the test's thread):
// it notes whether the new record took the handle of a cancelled request,
// lets the worker go and waits until it has gone idle, all before the record
// is filled in and queued.
struct LastCreate {
  std::vector<HANDLE> cancelled;
  Gate *gate = nullptr;
  bool armed = false;
  bool tookCancelledHandle = false;
  bool workerWentIdle = false;
};
LastCreate lastCreate;

void ReleaseTheWorkerAndWaitForIdle(HANDLE hRequest) {
  if (!lastCreate.armed) {
    return;
  }
  lastCreate.armed = false;
  lastCreate.tookCancelledHandle =
      std::find(lastCreate.cancelled.begin(), lastCreate.cancelled.end(), hRequest) !=
      lastCreate.cancelled.end();
  lastCreate.gate->Open();
  lastCreate.workerWentIdle = WaitWorkerIdle(std::chrono::seconds(60));
}

// Two ways for a cancelled request's handle to come back while the worker
// is held: the cancelled record was alone in its block, which goes back to
// memory at its free and is made again, instance bytes reset, for the next
// request; or one slot is freed 256 times, which brings its instance byte
// round to the first cancelled request's again. Requests are two to a block.
struct HandleComesBack {
  const char *how;
  bool liveNeighbour; // a queued request fills the held one's block
  int cancels;
};
const HandleComesBack kHandleComesBack[] = {
    {"its block is given back and made again", true, 1},
    {"its slot's instance byte wraps", false, 256},
};

// Codes by role, so the responder's log tells whose INFORM it got.
constexpr UCHAR kHeldCode = 85;
constexpr UCHAR kNeighbourCode = 86;
constexpr UCHAR kCancelledCode = 87;
constexpr UCHAR kLastCode = 88;

TEST(requests_mt, CancelledWhileQueuedNeverServesTheRequestThatTakesItsHandle) {
  for (const HandleComesBack &c : kHandleComesBack) {
    SCOPED_TRACE(c.how);
    nettest::InNetNamespace(
        [&c] {
          Scene scene;
          ASSERT_TRUE(scene.ok());
          Responder responder;
          ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
          IDHCP *dhcp = StartClient();
          ASSERT_NE(dhcp, nullptr);
          PLSockaddr address = InterfaceAddress(kClientAddress);
          auto queue = [&](UCHAR code, Recorder *recorder, HANDLE *out) {
            return dhcp->lpVtbl->GetDhcpInfo(dhcp, &code, 1, &address, Recorder::Callback, recorder,
                                             out);
          };

          Gate gate;
          Recorder held([&gate](size_t) {
            gate.Wait();
            return 0u;
          });
          ASSERT_EQ(queue(kHeldCode, &held, nullptr), 0u);
          ASSERT_TRUE(gate.WaitEntered(std::chrono::seconds(60)));

          Recorder neighbour;
          if (c.liveNeighbour) {
            ASSERT_EQ(queue(kNeighbourCode, &neighbour, nullptr), 0u);
          }
          std::vector<std::unique_ptr<Recorder>> cancelled;
          for (int i = 0; i < c.cancels; ++i) {
            cancelled.push_back(std::make_unique<Recorder>());
            HANDLE h = nullptr;
            ASSERT_EQ(queue(kCancelledCode, cancelled.back().get(), &h), 0u);
            ASSERT_EQ(dhcp->lpVtbl->CancelGetDhcpInfo(dhcp, h), 0u);
            lastCreate.cancelled.push_back(h);
          }

          lastCreate.gate = &gate;
          lastCreate.armed = true;
          g_pDhcpRequestCreatedSeam = ReleaseTheWorkerAndWaitForIdle;
          Recorder last;
          const KSSTATUS st = queue(kLastCode, &last, nullptr);
          g_pDhcpRequestCreatedSeam = nullptr;
          gate.Open(); // in case the seam never ran
          ASSERT_EQ(st, 0u);
          ASSERT_TRUE(lastCreate.tookCancelledHandle)
              << "the case did not bring a cancelled request's handle back";
          ASSERT_TRUE(lastCreate.workerWentIdle);

          ASSERT_TRUE(held.WaitEnded(std::chrono::seconds(60)));
          ASSERT_TRUE(last.WaitEnded(std::chrono::seconds(60)));
          if (c.liveNeighbour) {
            ASSERT_TRUE(neighbour.WaitEnded(std::chrono::seconds(60)));
          }
          ASSERT_TRUE(WaitWorkerIdle(std::chrono::seconds(60)));

          // Each cancelled request ended at its cancel, on this thread.
          for (const auto &r : cancelled) {
            const auto calls = r->Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].status, 2u);
            EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
          }
          // The last request was served after it was queued: its end comes
          // from the worker or the transport, never from its own queueing.
          const auto lastCalls = last.Calls();
          EXPECT_EQ(last.Ends(), 1);
          EXPECT_NE(lastCalls.back().thread, std::this_thread::get_id());
          EXPECT_EQ(held.Ends(), 1);
          EXPECT_EQ(neighbour.Ends(), c.liveNeighbour ? 1 : 0);

          // Every INFORM sent was a filled-in live request's: from the
          // interface address, asking for one code, never a cancelled one's.
          in_addr client{};
          ASSERT_EQ(inet_pton(AF_INET, kClientAddress, &client), 1);
          const auto requests = responder.Requests();
          EXPECT_FALSE(requests.empty());
          for (const auto &r : requests) {
            ASSERT_GE(r.bytes.size(), 246u);
            EXPECT_EQ(std::memcmp(r.bytes.data() + 12, &client, 4), 0) << "ciaddr";
            EXPECT_EQ(static_cast<uint8_t>(r.bytes[244]), 1) << "number of codes";
            const auto code = static_cast<uint8_t>(r.bytes[245]);
            EXPECT_TRUE(code == kHeldCode || code == kLastCode ||
                        (c.liveNeighbour && code == kNeighbourCode))
                << "code " << int{code};
          }
          EXPECT_EQ(dhcp->lpVtbl->Release(dhcp), 0u);
        },
        {}, 300);
  }
}

} // namespace
