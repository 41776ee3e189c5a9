// Concurrent Next calls on one lookup: every reply is handed out exactly
// once, whatever the interleaving. Also run under ThreadSanitizer.
// --lodestar-rounds=N repeats it on N lookups (default 3).
#include "fresh_child.h"
#include "lodestar_test_support.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace lodestartest;

namespace {

class concurrency : public cvplugintest::RegistryTest {};

// The threads share one lookup handle and pull from it until it runs dry. A lost reply then shows
// as a missing key in the tally, a doubled one as a count above 1.
TEST_F(concurrency, EightThreadsReceiveEachReplyOnce) {
  InFreshChild(
      [] {
        SlpFiles files;
        std::string fixture;
        for (int i = 0; i < 50; ++i) {
          fixture += "srv\tvrxap.tolvar\t-\tservice:vrxap.tolvar://192.0.2." +
                     std::to_string(i + 1) + ":524/T" + std::to_string(i) + "\n";
        }
        files.Fixture(fixture);
        IKstl *k = Load();
        INSP *insp = NewProvider(CLSID_PellorLODESTAR);
        // Each round is a new lookup of the same 50 replies.
        const long rounds = cvplugintest::Flag("lodestar-rounds", 3);
        for (long round = 0; round < rounds; ++round) {
          SCOPED_TRACE(round);
          GUID classId = TreeClass();
          NSPServiceInfo q{};
          q.size = 120;
          q.nameSpace = NS_SLP_DIRECTORY;
          q.pServiceClassId = &classId;
          HANDLE event = nullptr;
          ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
          HANDLE lookup = nullptr;
          ASSERT_EQ(insp->lpVtbl->NspLookupServiceBegin(
                        insp, &q, nullptr, NSP_RETURN_NAME | NSP_RETURN_ADDRESSES, event, &lookup),
                    0u);
          // The event is awaited once, before the threads start. After that they call Next back to
          // back and rely on its status alone to stop.
          ASSERT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, event, 30000000), 0u);

          std::mutex mutex;
          std::map<std::string, int> received;
          std::atomic<int> failures{0};
          std::vector<std::thread> threads;
          for (int t = 0; t < 8; ++t) {
            // The captures refer to this round's locals, so the joins have to come before the
            // ASSERT further down, which can leave the function early.
            threads.emplace_back([&] {
              for (;;) {
                // Ample room: code 7 never happens, and a size query would
                // race with the other threads' takes.
                UINT32 size = 4096;
                std::vector<UINT8> buffer(size);
                const KSSTATUS st = insp->lpVtbl->NspLookupServiceNext(
                    insp, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data()));
                if (st == Lds(0x1001)) {
                  return;
                }
                if (st != 0) {
                  failures.fetch_add(1);
                  return;
                }
                // Parsing works on the thread's own buffer and stays outside the lock, which
                // leaves the threads free to overlap in Next. The layout check is off because the
                // buffer is larger than the reply.
                const Result r = ReadResult(buffer.data(), size, false);
                std::lock_guard<std::mutex> lock(mutex);
                ++received[r.name + " " + (r.addresses.empty() ? "" : r.addresses[0])];
              }
            });
          }
          for (auto &t : threads) {
            t.join();
          }
          EXPECT_EQ(failures.load(), 0);
          ASSERT_EQ(received.size(), 50u);
          for (const auto &[reply, count] : received) {
            EXPECT_EQ(count, 1) << reply;
          }
          // End comes after the joins, so no thread can still be inside Next on this handle.
          EXPECT_EQ(insp->lpVtbl->NspLookupServiceEnd(insp, lookup), 0u);
          k->lpVtbl->KsoDestroyEvent(k, event);
        }
        insp->lpVtbl->Release(insp);
      },
      120);
}

} // namespace
