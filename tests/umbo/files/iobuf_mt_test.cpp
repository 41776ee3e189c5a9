// I/O buffers, buffer managers and asynchronous completion: real POSIX
// asynchronous transfers on direct handles, failures injected through the
// system-call seam, and completion from other threads.
#include "support/async_io_fixture.h"
#include "support/seams.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

using umbo_test::AsyncFileTest;
using umbo_test::readRaw;
using umbo_test::ScopedAllocFailure;
using umbo_test::ScopedNow;

namespace {

// Follows I/O buffers from allocation through submission on a direct handle to completion, and
// checks who learns the result. A buffer comes from a manager or straight from m_pFs, is submitted
// through the handle, and may be released at once because the pending write holds its own
// reference. Its completion code reaches the buffer, its callback and, for managed buffers, the
// manager, which keeps a failure until waitForAllPendingIO collects it. Faults strike either when
// a request is submitted or when its result is fetched, and these take different paths. Transfers
// use whole multiples of kBlock, since direct I/O needs aligned sizes and offsets.
const TKUINT kBlock = 4096;

// Gives each test a direct handle on the file "data". The manager is made on demand by makeMgr,
// because its limits are what many of the tests are about.
class IOBufferTest : public AsyncFileTest {
protected:
  void SetUp() override {
    AsyncFileTest::SetUp();
    m_pHdl = directHandle("data");
    ASSERT_NE(nullptr, m_pHdl);
    // Without asynchronous support on this handle, the tests below would not reach the paths they
    // are meant to check.
    ASSERT_TRUE(m_pHdl->canDoAsync());
  }
  void TearDown() override {
    // Both pointers may be null here: the setup can stop before it has a handle, and some tests
    // need no shared manager.
    if (m_pHdl) {
      m_pHdl->Release();
    }
    if (m_pMgr) {
      m_pMgr->Release();
    }
    AsyncFileTest::TearDown();
  }

  // Returns void because ASSERT_EQ leaves the function it stands in with a plain return. One call
  // per test is the rule, as the teardown releases a single manager.
  void makeMgr(TKUINT uiMaxBuffers, TKUINT uiMaxBytes, bool bReuse) {
    ASSERT_EQ(TK_OK, AmbAllocIOBufferMgr(uiMaxBuffers, uiMaxBytes, bReuse, &m_pMgr));
  }

  // Fills the buffer and submits it as an asynchronous write at the offset.
  RCODE submit(IF_IOBuffer *pBuf, TKUINT64 ui64Offset, char cFill) {
    // The fill has to precede the write, since the kernel may read this memory from submission
    // until completion. The buffer's own size sets the length of the transfer.
    memset(pBuf->getBufferPtr(), cFill, pBuf->getBufferSize());
    return m_pHdl->write(ui64Offset, pBuf->getBufferSize(), pBuf);
  }

  F_FileHdl *m_pHdl = nullptr;
  IF_IOBufferMgr *m_pMgr = nullptr;
};

// Filled by whichever thread completes the buffer. The thread field is not atomic, so it is read
// only after that completion is known to be over, on the same thread or after a join.
struct CallbackLog {
  std::atomic<int> calls{0};
  std::atomic<RCODE> rc{TK_OK};
  pthread_t thread{};
};

// The count goes up last, so whoever sees it raised also finds the code and the thread filled in.
// The buffer already carries its completion code when the callback runs.
void recordCallback(IF_IOBuffer *pBuf, void *pvData) {
  CallbackLog *pLog = static_cast<CallbackLog *>(pvData);
  pLog->rc = pBuf->getCompletionCode();
  pLog->thread = pthread_self();
  pLog->calls++;
}

// Makes an accepted request fail when its result is fetched. A fault on FSC_AIO_WRITE, by
// contrast, refuses the request at submission.
F_FileFault kernelFailure(int iErrno) {
  F_FileFault fault = f_fileFaultInit(FSC_AIO_ERROR);
  fault.iErrno = iErrno;
  return fault;
}

// ---------------------------------------------------------------------------
// Buffer managers
// ---------------------------------------------------------------------------

TEST_F(IOBufferTest, AFailedCompletionStaysUntilWaitForAllPendingIOCollectsIt) {
  makeMgr(4, 16 * kBlock, true);
  ASSERT_EQ(0, f_fileFaultAdd(kernelFailure(EIO)));

  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pBuf));
  ASSERT_EQ(TK_OK, submit(pBuf, 0, 'a'));
  EXPECT_TRUE(m_pMgr->isIOPending());
  // EIO reaches the caller as TK_ERR_DISK_FULL, the code to look for in the rest of this test.
  EXPECT_EQ(TK_ERR_DISK_FULL, pBuf->waitToComplete());
  pBuf->Release();
  EXPECT_FALSE(m_pMgr->isIOPending());

  IF_IOBuffer *pOther = nullptr;
  // Asked twice to show that getBuffer reports the stored failure without clearing it. Until it is
  // collected, the manager hands out no further buffers.
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pMgr->getBuffer(kBlock, &pOther));
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pMgr->getBuffer(kBlock, &pOther));
  EXPECT_EQ(nullptr, pOther);

  // The first call returns the failure and clears it, the second finds nothing, and only then does
  // getBuffer work again.
  EXPECT_EQ(TK_ERR_DISK_FULL, m_pMgr->waitForAllPendingIO());
  EXPECT_EQ(TK_OK, m_pMgr->waitForAllPendingIO());
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pOther));
  pOther->Release();
}

TEST_F(IOBufferTest, AtItsLimitGetBufferWaitsForThePendingBufferAndReusesIt) {
  // With room for a single buffer, the second getBuffer cannot simply allocate another.
  makeMgr(1, 16 * kBlock, true);
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pBuf));
  CallbackLog log;
  pBuf->setCompletionCallback(recordCallback, &log);
  ASSERT_EQ(TK_OK, submit(pBuf, kBlock, 'b'));
  ASSERT_TRUE(pBuf->isPending());
  // Keeps only the address for the comparison below, not a reference.
  IF_IOBuffer *pWritten = pBuf;
  pBuf->Release(); // the write keeps it alive

  // The only buffer is pending: getBuffer completes it here and hands it
  // out again.
  IF_IOBuffer *pAgain = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pAgain));
  EXPECT_EQ(pWritten, pAgain);
  EXPECT_EQ(1, log.calls.load());
  EXPECT_EQ(TK_OK, log.rc.load());
  // The callback runs on the thread that does the waiting, which here is the caller of getBuffer.
  EXPECT_TRUE(pthread_equal(pthread_self(), log.thread));
  EXPECT_FALSE(pAgain->isPending());
  EXPECT_FALSE(pAgain->isComplete());
  // The write went to the second block, so the first 4096 bytes are skipped.
  EXPECT_EQ(std::string(kBlock, 'b'), readRaw(p("data")).substr(kBlock, kBlock));

  // Used but not pending: nothing to wait for.
  IF_IOBuffer *pNone = nullptr;
  EXPECT_EQ(TK_ERR_MEM, m_pMgr->getBuffer(kBlock, &pNone));
  EXPECT_EQ(nullptr, pNone);
  pAgain->Release();
}

TEST_F(IOBufferTest, ByteLimitsAndBuffersThatAreNotKept) {
  // Four buffers are allowed but only two blocks of bytes, so the byte limit is reached first.
  makeMgr(4, 2 * kBlock, false);
  IF_IOBuffer *pBuf = nullptr;
  // 8193 bytes exceed the limit of 8192 even in an empty manager, so waiting could not help.
  EXPECT_EQ(TK_ERR_MEM, m_pMgr->getBuffer(2 * kBlock + 1, &pBuf));
  EXPECT_EQ(nullptr, pBuf);

  IF_IOBuffer *pFirst = nullptr;
  IF_IOBuffer *pSecond = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pFirst));
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pSecond));
  EXPECT_EQ(TK_ERR_MEM, m_pMgr->getBuffer(1, &pBuf)); // bytes exhausted, nothing pending
  // Without keep-for-reuse a released buffer gives its bytes back.
  pFirst->Release();
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pBuf));
  pBuf->Release();
  pSecond->Release();
}

TEST_F(IOBufferTest, AnAvailableBufferTooSmallForTheRequestIsReplaced) {
  // With reuse on, the released small buffer stays with the manager, and the larger request has to
  // get past it.
  makeMgr(2, 64 * kBlock, true);
  IF_IOBuffer *pSmall = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pSmall));
  pSmall->Release();

  IF_IOBuffer *pLarge = nullptr;
  // The request is for 16 * 4096 = 65536 bytes. Handing out the kept 4096-byte buffer would let
  // the memset below run past its end.
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(16 * kBlock, &pLarge));
  ASSERT_GE(pLarge->getBufferSize(), 16 * kBlock);
  memset(pLarge->getBufferPtr(), 'L', 16 * kBlock); // all of it is ours
  pLarge->Release();

  // A smaller request takes the larger buffer as it is.
  IF_IOBuffer *pAgain = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pAgain));
  EXPECT_EQ(pLarge, pAgain);
  // The size reported is still 65536 although 4096 were asked for. Code that takes its transfer
  // length from getBufferSize on a reused buffer would move all 16 blocks.
  EXPECT_EQ(16 * kBlock, pAgain->getBufferSize());
  pAgain->Release();
}

// Buffers on both sides of the size from which a buffer is a mapping of
// its own: page-aligned, zero-filled, all of their bytes usable, and an
// allocation failure is reported for both.
TEST_F(IOBufferTest, SmallAndLargeBuffersAreAlignedAndZeroFilled) {
  const TKUINT uiPage = static_cast<TKUINT>(sysconf(_SC_PAGESIZE));
  // The sizes are 4096, 258048, 262144 and 524388 bytes, on either side of and exactly at 256 KB.
  // The last is no multiple of a page and still has to be reported unrounded. The braces give all
  // four the same type, which the list needs.
  for (TKUINT uiSize :
       {kBlock, TKUINT{256 * 1024 - kBlock}, TKUINT{256 * 1024}, TKUINT{512 * 1024 + 100}}) {
    SCOPED_TRACE(uiSize);
    IF_IOBufferMgr *pMgr = nullptr;
    // Four times the size leaves the limits out of play, so an error below can only come from the
    // allocation itself. Without reuse, each release really gives the buffer up.
    ASSERT_EQ(TK_OK, AmbAllocIOBufferMgr(2, 4 * uiSize, false, &pMgr));
    // The second round matters for the zero check, as it may be given the memory that the first
    // round filled with 'x'.
    for (int iTime = 0; iTime < 2; iTime++) {
      IF_IOBuffer *pBuf = nullptr;
      ASSERT_EQ(TK_OK, pMgr->getBuffer(uiSize, &pBuf));
      const TKBYTE *puc = pBuf->getBufferPtr();
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(puc) % uiPage);
      EXPECT_EQ(uiSize, pBuf->getBufferSize());
      EXPECT_TRUE(std::all_of(puc, puc + uiSize, [](TKBYTE b) { return b == 0; }));
      // A used buffer that goes is not seen again by the next one.
      memset(pBuf->getBufferPtr(), 'x', uiSize);
      pBuf->Release();
    }
    {
      // The inner block ends the failure before the manager is released and the next size begins.
      ScopedAllocFailure fail(ScopedAllocFailure::kAll);
      IF_IOBuffer *pBuf = nullptr;
      EXPECT_EQ(TK_ERR_MEM, pMgr->getBuffer(uiSize, &pBuf));
    }
    pMgr->Release();
  }
}

TEST_F(IOBufferTest, ManagerCreationFailures) {
  // A recognisable value that is not dereferenced, used to show that a failed creation leaves the
  // caller's pointer untouched.
  IF_IOBufferMgr *pMgr = reinterpret_cast<IF_IOBufferMgr *>(0x1);
  {
    // The number selects which allocation fails, so this and the next block stop the creation at
    // two different stages.
    ScopedAllocFailure fail(1); // the manager
    EXPECT_EQ(TK_ERR_MEM, AmbAllocIOBufferMgr(1, kBlock, true, &pMgr));
  }
  {
    ScopedAllocFailure fail(2); // its mutex
    EXPECT_EQ(TK_ERR_MEM, AmbAllocIOBufferMgr(1, kBlock, true, &pMgr));
  }
  EXPECT_EQ(reinterpret_cast<IF_IOBufferMgr *>(0x1), pMgr);

  makeMgr(2, 4 * kBlock, true);
  IF_IOBuffer *pBuf = nullptr;
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, m_pMgr->getBuffer(kBlock, &pBuf));
  }
  EXPECT_EQ(nullptr, pBuf);
  // Asks for the whole limit of 4 blocks. Had the failed block stayed counted, the total would be
  // 5 and the request would be refused.
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(4 * kBlock, &pBuf)); // the failure gave its bytes back
  pBuf->Release();
}

// ---------------------------------------------------------------------------
// Callback data and clean-up
// ---------------------------------------------------------------------------

TEST_F(IOBufferTest, CallbackDataGrowsOneEntryAtATime) {
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(512, &pBuf));
  EXPECT_EQ(512u, pBuf->getBufferSize());
  EXPECT_EQ(0u, (TKUINT)pBuf->getBufferPtr() % 4096);

  int aiSlots[20];
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(TK_OK, pBuf->addCallbackData(&aiSlots[i]));
  }
  {
    // The first 16 entries are in, and the next one needs memory. When that cannot be had, the add
    // fails and the list keeps its 16 entries.
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, pBuf->addCallbackData(&aiSlots[16]));
  }
  EXPECT_EQ(16u, pBuf->getCallbackDataCount());
  // Starts again at index 16, the entry that was just refused, and the count goes to 17 and then
  // 18.
  for (int i = 16; i < 18; i++) {
    ASSERT_EQ(TK_OK, pBuf->addCallbackData(&aiSlots[i]));
    EXPECT_EQ((TKUINT)i + 1, pBuf->getCallbackDataCount());
  }
  for (TKUINT i = 0; i < 18; i++) {
    EXPECT_EQ(&aiSlots[i], pBuf->getCallbackData(i));
  }
  // An index just past the last entry yields null instead of reading beyond the list.
  EXPECT_EQ(nullptr, pBuf->getCallbackData(18));

  // Clean-up runs a callback that never ran, once, and empties the list.
  CallbackLog log;
  pBuf->setCompletionCallback(recordCallback, &log);
  // cleanupBuffer is called through the concrete class here, as if the buffer were about to be
  // reused.
  F_IOBuffer *pImp = static_cast<F_IOBuffer *>(pBuf);
  pImp->cleanupBuffer();
  pImp->cleanupBuffer();
  EXPECT_EQ(1, log.calls.load());
  EXPECT_EQ(0u, pBuf->getCallbackDataCount());
  EXPECT_EQ(nullptr, pBuf->getCallbackData(0));
  // The clean-up used up the callback, so a later completion has nothing left to call and the
  // count stays at 1.
  pBuf->notifyComplete(TK_OK);
  EXPECT_EQ(1, log.calls.load());
  pBuf->Release();
}

TEST_F(IOBufferTest, AReusedBufferStartsClean) {
  makeMgr(1, kBlock, true);
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pBuf));
  CallbackLog log;
  pBuf->setCompletionCallback(recordCallback, &log);
  int iSlot = 0;
  ASSERT_EQ(TK_OK, pBuf->addCallbackData(&iSlot));
  // Marks the buffer and completes it by hand, which gives a chosen error code without any
  // transfer.
  pBuf->setPending();
  pBuf->notifyComplete(TK_ERR_FILE_EOF);
  EXPECT_EQ(1, log.calls.load());
  pBuf->setCompletionCallback(recordCallback, &log); // never fires
  pBuf->Release();
  // Collects the failure reported above. Without this the next getBuffer would return
  // TK_ERR_FILE_EOF instead of the buffer.
  EXPECT_EQ(TK_ERR_FILE_EOF, m_pMgr->waitForAllPendingIO());

  ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pBuf));
  EXPECT_EQ(2, log.calls.load()); // the clean-up ran the left-over callback
  EXPECT_EQ(0u, pBuf->getCallbackDataCount());
  // The code was TK_ERR_FILE_EOF before the reuse, so TK_OK shows that it was reset.
  EXPECT_EQ(TK_OK, pBuf->getCompletionCode());
  EXPECT_FALSE(pBuf->isComplete());
  pBuf->Release();
}

// ---------------------------------------------------------------------------
// Asynchronous transfers
// ---------------------------------------------------------------------------

TEST_F(IOBufferTest, ARealAsynchronousWriteCompletesItsBuffer) {
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(2 * kBlock, &pBuf));
  // The counter includes earlier calls, so only the difference is checked.
  const unsigned uiSubmitted = f_fileCallCount(FSC_AIO_WRITE);
  {
    // The time is fixed before submission and moved on before the wait, so the elapsed time does
    // not depend on the disk.
    ScopedNow now(1700000000000000LL);
    ASSERT_EQ(TK_OK, submit(pBuf, 0, 'w'));
    EXPECT_TRUE(pBuf->isPending());
    TKUINT64 ui64Pos = 0;
    m_pHdl->tell(&ui64Pos);
    EXPECT_EQ(2 * kBlock, ui64Pos); // advanced at submission
    now.set(1700000000000000LL + 250 * 1000);
    EXPECT_EQ(TK_OK, pBuf->waitToComplete());
  }
  EXPECT_EQ(uiSubmitted + 1, f_fileCallCount(FSC_AIO_WRITE));
  EXPECT_TRUE(pBuf->isComplete());
  EXPECT_FALSE(pBuf->isPending());
  EXPECT_EQ(TK_OK, pBuf->getCompletionCode());
  // 250 * 1000 microseconds are 250 milliseconds. The frozen clock has already gone out of scope,
  // so the value must have been stored at completion and not worked out now.
  EXPECT_EQ(250u, pBuf->getElapsedTime());
  EXPECT_EQ(std::string(2 * kBlock, 'w'), readRaw(p("data")));
  EXPECT_EQ(TK_OK, pBuf->waitToComplete()); // again: nothing left to wait for

  // An asynchronous read into a buffer.
  IF_IOBuffer *pIn = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pIn));
  // Reads the second of the two blocks just written, so the 'w' bytes have to come from the file
  // at that offset.
  ASSERT_EQ(TK_OK, m_pHdl->read(kBlock, kBlock, pIn));
  EXPECT_EQ(TK_OK, pIn->waitToComplete());
  EXPECT_EQ(std::string(kBlock, 'w'), std::string((char *)pIn->getBufferPtr(), kBlock));
  pIn->Release();
  pBuf->Release();
}

TEST_F(IOBufferTest, AFailureInTheKernelWakesTheWaiter) {
  ASSERT_EQ(0, f_fileFaultAdd(kernelFailure(EIO)));
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pBuf));
  CallbackLog log;
  pBuf->setCompletionCallback(recordCallback, &log);
  ASSERT_EQ(TK_OK, submit(pBuf, 0, 'k'));

  // Starts with a code that is not expected below, so the result must have been stored by the
  // thread.
  std::atomic<RCODE> waited{TK_ERR_IO_PENDING};
  pthread_t waiter{};
  // The other thread only waits. The submission stays on the test thread, so the callback's thread
  // shows which of the two completed the buffer.
  std::thread thread([&] {
    waiter = pthread_self();
    waited = pBuf->waitToComplete();
  });
  // The join comes before the checks because waiter and log.thread are plain variables written on
  // the other thread.
  thread.join();
  EXPECT_EQ(TK_ERR_DISK_FULL, waited.load());
  EXPECT_EQ(TK_ERR_DISK_FULL, pBuf->getCompletionCode());
  EXPECT_EQ(1, log.calls.load());
  EXPECT_TRUE(pthread_equal(waiter, log.thread));
  EXPECT_EQ(1u, f_fileFaultFired(FSC_AIO_ERROR));

  // A failure at submission completes the buffer at once.
  F_FileFault refuse = f_fileFaultInit(FSC_AIO_WRITE);
  refuse.iErrno = EBADF;
  ASSERT_EQ(0, f_fileFaultAdd(refuse));
  // The failure arrives twice, as the return value and as the buffer's completion code. A caller
  // must therefore not complete the buffer again after a refused write.
  EXPECT_EQ(TK_ERR_WRITE_FAILED, submit(pBuf, 0, 'x'));
  EXPECT_TRUE(pBuf->isComplete());
  EXPECT_EQ(TK_ERR_WRITE_FAILED, pBuf->getCompletionCode());
  pBuf->Release();
}

TEST_F(IOBufferTest, NoRoomForARequestFallsBackToASynchronousTransfer) {
  F_FileFault busy = f_fileFaultInit(FSC_AIO_WRITE);
  // EAGAIN means the system has no room for another asynchronous request. Two refusals are needed,
  // one for the buffered write and one for the write without a buffer further down.
  busy.iErrno = EAGAIN;
  busy.uiTimes = 2;
  ASSERT_EQ(0, f_fileFaultAdd(busy));

  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pBuf));
  const unsigned uiWrites = f_fileCallCount(FSC_PWRITE);
  ASSERT_EQ(TK_OK, submit(pBuf, kBlock, 's'));
  // One more plain write proves that the data went out synchronously after the refusal.
  EXPECT_EQ(uiWrites + 1, f_fileCallCount(FSC_PWRITE));
  EXPECT_TRUE(pBuf->isComplete()); // completed on this thread
  EXPECT_EQ(TK_OK, pBuf->getCompletionCode());
  EXPECT_EQ(TK_OK, pBuf->waitToComplete());
  TKUINT64 ui64Pos = 0;
  m_pHdl->tell(&ui64Pos);
  // The write began at one block and was one block long, so the handle stands at two, just as
  // after an asynchronous write.
  EXPECT_EQ(2 * kBlock, ui64Pos);

  // Without a buffer the same, and the bytes are counted.
  TKUINT uiDone = 0;
  // The buffer only lends its aligned memory here. The handle gets a bare pointer, so the result
  // comes back through uiDone and not through a completion.
  ASSERT_EQ(TK_OK, m_pHdl->write(0, kBlock, pBuf->getBufferPtr(), &uiDone));
  EXPECT_EQ(kBlock, uiDone);
  EXPECT_EQ(std::string(2 * kBlock, 's'), readRaw(p("data")));

  // A short synchronous write reports a full disk to the buffer.
  busy.uiTimes = 1;
  ASSERT_EQ(0, f_fileFaultAdd(busy));
  F_FileFault shortWrite = f_fileFaultInit(FSC_PWRITE);
  // After the refusal, the plain write takes 512 of the 4096 bytes.
  shortWrite.maxBytes = 512;
  ASSERT_EQ(0, f_fileFaultAdd(shortWrite));
  EXPECT_EQ(TK_ERR_DISK_FULL, submit(pBuf, 0, 't'));
  EXPECT_EQ(TK_ERR_DISK_FULL, pBuf->getCompletionCode());

  // Reads fall back the same way.
  F_FileFault busyRead = f_fileFaultInit(FSC_AIO_READ);
  busyRead.iErrno = EAGAIN;
  ASSERT_EQ(0, f_fileFaultAdd(busyRead));
  // Wipes the 't' bytes of the failed write, so that 's' can only come from the file. The second
  // block still holds it, because the short write went to the first.
  memset(pBuf->getBufferPtr(), 0, kBlock);
  ASSERT_EQ(TK_OK, m_pHdl->read(kBlock, kBlock, pBuf));
  EXPECT_TRUE(pBuf->isComplete());
  EXPECT_EQ(std::string(kBlock, 's'), std::string((char *)pBuf->getBufferPtr(), kBlock));
  pBuf->Release();
}

TEST_F(IOBufferTest, ABufferReleasedBeforeItsWriteCompletesLivesUntilCompletion) {
  // Without reuse the manager does not keep released buffers, so the pending writes are what holds
  // them.
  makeMgr(4, 16 * kBlock, false);
  for (int i = 0; i < 4; i++) {
    IF_IOBuffer *pBuf = nullptr;
    ASSERT_EQ(TK_OK, m_pMgr->getBuffer(kBlock, &pBuf));
    ASSERT_EQ(TK_OK, submit(pBuf, i * kBlock, (char)('0' + i)));
    pBuf->Release();
  }
  // Relies on the writes counting as pending until someone collects them, however quickly the disk
  // finishes.
  EXPECT_TRUE(m_pMgr->isIOPending());
  EXPECT_EQ(TK_OK, m_pMgr->waitForAllPendingIO());
  EXPECT_FALSE(m_pMgr->isIOPending());
  // Each buffer carried its own digit to its own block, so memory given up too early or mixed up
  // would show in the file.
  EXPECT_EQ(std::string(kBlock, '0') + std::string(kBlock, '1') + std::string(kBlock, '2') +
                std::string(kBlock, '3'),
            readRaw(p("data")));
}

TEST_F(IOBufferTest, EarlyFailuresStillCompleteTheBuffer) {
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pBuf));

  // No client can be had.
  f_freeAsyncClientPool();
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, m_pHdl->write(0, kBlock, pBuf));
  }
  EXPECT_TRUE(pBuf->isComplete());
  EXPECT_EQ(TK_ERR_MEM, pBuf->getCompletionCode());
  ASSERT_EQ(TK_OK, f_initAsyncClientPool());

  // A client refuses a second buffer, and needs a file handle.
  F_FileAsyncClient *pClient = nullptr;
  // Walks a client by hand through the steps of a transfer: obtain it, attach the buffer, report
  // the result, release it.
  ASSERT_EQ(TK_OK, m_pHdl->allocFileAsyncClient(&pClient));
  ASSERT_EQ(TK_OK, pClient->prepareForAsync(pBuf));
  EXPECT_TRUE(pBuf->isPending());
  // The first buffer is still attached, and accepting a second would leave the first without
  // anyone to complete it.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pClient->prepareForAsync(pBuf));
  pClient->notifyComplete(TK_ERR_READ_FAILED, 0);
  EXPECT_EQ(TK_ERR_READ_FAILED, pBuf->getCompletionCode());
  pClient->notifyComplete(TK_OK, 0); // reported once only
  // The first result stands: the later TK_OK did not replace the read error.
  EXPECT_EQ(TK_ERR_READ_FAILED, pClient->getCompletionCode());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pClient->prepareForAsync(nullptr)); // the handle left
  pClient->Release();
  pBuf->Release();
}

// ---------------------------------------------------------------------------
// The client pool and threads
// ---------------------------------------------------------------------------

TEST_F(IOBufferTest, ThePoolKeepsAtMost32IdleClients) {
  EXPECT_EQ(0u, f_getAvailAsyncClientCount());
  // Eight more clients than the pool will keep, all in use at once.
  std::vector<F_FileAsyncClient *> clients(40);
  for (F_FileAsyncClient *&pClient : clients) {
    ASSERT_EQ(TK_OK, m_pHdl->allocFileAsyncClient(&pClient));
  }
  // 40 clients and the test itself make 41 references.
  EXPECT_EQ(41, m_pHdl->getRefCount()); // each client holds the handle
  for (F_FileAsyncClient *pClient : clients) {
    pClient->Release();
  }
  // Of the 40 released clients 32 stay in the pool. The handle is back to one reference, so idle
  // clients do not keep a file open.
  EXPECT_EQ(32u, f_getAvailAsyncClientCount());
  EXPECT_EQ(1, m_pHdl->getRefCount());

  // Transfers take their clients from the pool and give them back.
  TKUINT uiDone = 0;
  IF_IOBuffer *pBuf = nullptr;
  ASSERT_EQ(TK_OK, m_pFs->allocIOBuffer(kBlock, &pBuf));
  ASSERT_EQ(TK_OK, m_pHdl->write(0, kBlock, pBuf->getBufferPtr(), &uiDone));
  // The write borrows a client and returns it before it ends, so the count is 32 again.
  EXPECT_EQ(32u, f_getAvailAsyncClientCount());
  pBuf->Release();

  f_freeAsyncClientPool();
  EXPECT_EQ(0u, f_getAvailAsyncClientCount());
  // Set up again so that whatever runs after this test finds a pool in place.
  ASSERT_EQ(TK_OK, f_initAsyncClientPool());
}

TEST_F(IOBufferTest, ThreadsShareAManagerAndThePool) {
  // More buffers than threads: at the limit some buffer is always pending
  // or available, so getBuffer waits or reuses instead of refusing.
  makeMgr(6, 6 * kBlock, true);
  // Each thread holds at most one buffer at a time. A caller of getBuffer thus faces at most 3 of
  // the 6 held by others, and the other 3 are pending or available.
  const int kThreads = 4;
  const int kRounds = 40;
  std::vector<F_FileHdl *> handles;
  for (int t = 0; t < kThreads; t++) {
    // A file for each thread keeps the results apart, so a stray block can be traced.
    F_FileHdl *pHdl = directHandle("t" + std::to_string(t));
    ASSERT_NE(nullptr, pHdl);
    handles.push_back(pHdl);
  }
  std::atomic<int> failures{0};
  std::atomic<int> completions{0};
  // Captures nothing, so that it converts to a plain function pointer. The counter comes in
  // through the callback data instead.
  auto countCompletion = [](IF_IOBuffer *, void *pvData) {
    static_cast<std::atomic<int> *>(pvData)->fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop changes it while the threads start.
    // What is captured by reference lives until the joins below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        IF_IOBuffer *pBuf = nullptr;
        if (RC_BAD(m_pMgr->getBuffer(kBlock, &pBuf))) {
          failures++;
          continue;
        }
        pBuf->setCompletionCallback(countCompletion, &completions);
        memset(pBuf->getBufferPtr(), 'a' + t, kBlock);
        // The offsets run in steps of one block up to 39 * 4096 = 159744, widened to 64 bits
        // before the multiplication.
        if (RC_BAD(handles[t]->write((TKUINT64)r * kBlock, kBlock, pBuf))) {
          failures++;
        }
        // Odd rounds wait for their own write. Even rounds leave it pending, so it may be
        // completed by another thread inside getBuffer or by the final wait.
        if (r % 2) {
          pBuf->waitToComplete();
        }
        pBuf->Release();
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // Has to come after the joins and before the counts, since writes left over from even rounds may
  // still be open.
  EXPECT_EQ(TK_OK, m_pMgr->waitForAllPendingIO());
  EXPECT_EQ(0, failures.load());
  // 4 * 40 = 160 callbacks, one for each write whichever thread completed it. A lost or doubled
  // completion would change the sum.
  EXPECT_EQ(kThreads * kRounds, completions.load());
  EXPECT_LE(f_getAvailAsyncClientCount(), 32u);
  for (int t = 0; t < kThreads; t++) {
    // Compared block by block, so that a failure names the blocks.
    const std::string got = readRaw(p("t" + std::to_string(t)));
    EXPECT_EQ(kRounds * kBlock, got.size());
    std::string bad;
    for (size_t i = 0; i < got.size(); i += kBlock) {
      if (got.compare(i, kBlock, std::string(kBlock, (char)('a' + t))) != 0) {
        // Lists the block number and the first byte found there: "5:b " means that block 5 starts
        // with the letter thread 1 writes.
        bad += std::to_string(i / kBlock) + ":" + got[i] + " ";
      }
    }
    EXPECT_EQ("", bad) << "thread " << t;
    handles[t]->Release();
  }
}

} // namespace
