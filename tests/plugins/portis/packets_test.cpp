// The pieces both transports share: packet completion, deferred calls on
// kstl's work-item threads, and non-blocking sockets.
#include "fresh_child.h"
#include "plugin_instance.h"
#include "test_helpers.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A packet whose completion list holds `entries` in order.
struct Packet {
  // Zeroed, so an entry field that a test leaves unset is null.
  AsyncPkt pkt{};
  CompEntry entries[2]{};

  // Builds a circular list with the head in the packet itself. `count` may be 0 to 2, the size of
  // `entries`. The links point into this object, so a copy of it would still be linked to the
  // original.
  explicit Packet(int count) {
    LIST_ENTRY *head = &pkt.compList;
    head->Flink = head->Blink = head;
    for (int i = 0; i < count; ++i) {
      // Inserts at the tail. With two entries the order is head, entries[0], entries[1], head, so
      // entries[0] is the one that `head->Flink` names.
      LIST_ENTRY *link = &entries[i].listEntry;
      link->Blink = head->Blink;
      link->Flink = head;
      head->Blink->Flink = link;
      head->Blink = link;
    }
  }
};

// The completion routine receives nothing but the packet, so its results go through globals.
std::atomic<int> g_calls{0};
std::atomic<AsyncPkt *> g_lastPacket{nullptr};

void CountCompletion(AsyncPkt *pkt) {
  // Stored before the count, so whoever sees the new count also sees the packet that belongs to
  // it.
  g_lastPacket = pkt;
  ++g_calls;
}

// Any status other than 0 reads as not signalled, a failed wait included.
bool Signalled(HANDLE event) {
  return pIKstl->lpVtbl->KsoWaitForSingleEvent(pIKstl, event, 0) == 0;
}

TEST(packets, CompletionUsesOnlyTheFirstEntry) {
  InFreshChild([] {
    portistest::StartPortis();
    HANDLE event = nullptr;
    ASSERT_EQ(pIKstl->lpVtbl->KsoAllocEvent(pIKstl, KsoNotificationEvent, &event), 0u);

    // Type 1 signals its event and calls nothing, not even a later entry's
    // routine.
    Packet signal(2);
    signal.entries[0].completionType = CTL_SIGNAL_EVENT_COMPLETION_TYPE;
    signal.entries[0].event = event;
    signal.entries[1].completionType = CTL_CALLBACK_COMPLETION_TYPE;
    signal.entries[1].pCallbackProcedure = CountCompletion;
    CompleteAsyncPkt(&signal.pkt);
    EXPECT_TRUE(Signalled(event));
    EXPECT_EQ(g_calls, 0);
    // Reset by hand, so that the later checks for an unsignalled event start from a clear one.
    ASSERT_EQ(pIKstl->lpVtbl->KsoResetEvent(pIKstl, event, nullptr), 0u);

    // Type 0 calls its routine, on this thread, with the packet itself.
    Packet call(2);
    call.entries[0].completionType = CTL_CALLBACK_COMPLETION_TYPE;
    call.entries[0].pCallbackProcedure = CountCompletion;
    call.entries[1].completionType = CTL_SIGNAL_EVENT_COMPLETION_TYPE;
    call.entries[1].event = event;
    CompleteAsyncPkt(&call.pkt);
    // Checked without any wait: the routine must have run before CompleteAsyncPkt returned.
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_lastPacket, &call.pkt);
    EXPECT_FALSE(Signalled(event));

    // Without an entry there is nothing to complete.
    Packet none(0);
    CompleteAsyncPkt(&none.pkt);
    // The second form of empty: a null forward link, as in a zeroed packet, instead of a head
    // linked to itself.
    none.pkt.compList.Flink = nullptr;
    CompleteAsyncPkt(&none.pkt);
    EXPECT_EQ(g_calls, 1);
    EXPECT_FALSE(Signalled(event));
    EXPECT_EQ(pIKstl->lpVtbl->KsoDestroyEvent(pIKstl, event), 0u);
  });
}

// Only `ran` is atomic. The plain fields are written before it is set and may be read once it has
// been seen as true.
struct Seen {
  std::atomic<bool> ran{false};
  std::thread::id thread;
  PVOID first = nullptr;
  PVOID second = nullptr;
};

void RecordCall(PVOID pContext1, PVOID pContext2) {
  auto *seen = static_cast<Seen *>(pContext1);
  seen->thread = std::this_thread::get_id();
  seen->first = pContext1;
  seen->second = pContext2;
  // Must stay the last store: its release order publishes the three fields above to the waiting
  // thread.
  seen->ran.store(true, std::memory_order_release);
}

TEST(packets, ScheduledCallRunsOnAWorkerAndLeavesNothingBehind) {
  InFreshChild([] {
    portistest::StartPortis();
    // Read after the start of the module, so that what the start itself holds is part of the
    // baseline.
    const kstltest::Counters start = kstltest::ReadCounters(pIKstl, "PORTIS");
    Seen seen;
    int marker = 0;
    ASSERT_EQ(ScheduleWorkItem(RecordCall, &seen, &marker), 0u);
    ASSERT_TRUE(plugintest::WaitUntil([&] { return seen.ran.load(std::memory_order_acquire); }));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.first, &seen);
    EXPECT_EQ(seen.second, &marker);
    // The worker destroys the work item and frees the record after the call.
    EXPECT_TRUE(plugintest::WaitUntil([&] {
      const kstltest::Counters now = kstltest::ReadCounters(pIKstl, "PORTIS");
      return now.workItemInUse == start.workItemInUse && now.nonPagedInUse == start.nonPagedInUse;
    }));
    // Read afresh, so that a failure names which of the two counters did not return.
    const kstltest::Counters end = kstltest::ReadCounters(pIKstl, "PORTIS");
    EXPECT_EQ(end.workItemInUse, start.workItemInUse);
    EXPECT_EQ(end.nonPagedInUse, start.nonPagedInUse);
  });
}

TEST(packets, NonBlockingKeepsTheOtherStatusFlags) {
  InFreshChild([] {
    portistest::StartPortis();
    char name[] = "/tmp/portis-flags-XXXXXX";
    int file = mkstemp(name);
    ASSERT_GE(file, 0);
    // The file lives on through its descriptor alone, so no name stays behind in /tmp.
    unlink(name);
    // F_SETFL replaces the settable flags as a whole. Setting O_NONBLOCK without reading the old
    // flags first would lose O_APPEND.
    ASSERT_EQ(fcntl(file, F_SETFL, O_APPEND), 0);
    EXPECT_EQ(MakeSocketNonBlocking(file), 0u);
    EXPECT_EQ(fcntl(file, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
    EXPECT_EQ(fcntl(file, F_GETFL) & O_ACCMODE, O_RDWR);

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(MakeSocketNonBlocking(sock), 0u);
    EXPECT_NE(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);

    close(sock);
    close(file);
    // The closed number must still be unused here, so nothing may open a descriptor after the
    // closes above.
    EXPECT_EQ(MakeSocketNonBlocking(sock), 0xC7EE0001u);
    EXPECT_EQ(MakeSocketNonBlocking(-1), 0xC7EE0001u);
  });
}

} // namespace
