// Eight threads queueing and cancelling requests at once against the
// scripted responder: every request ends with exactly one final call, and
// the worker ends idle.
//
// --dhcp-requests=N (default 100) sets the number of requests in all.
#include "dhcp_test_support.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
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

} // namespace
