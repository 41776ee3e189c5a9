#include "clientreq.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "cchannel.h"
#include "reglog.h"

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

ClientReq::ClientReq(uint32_t reqId) : m_reqId(reqId) {
  numClientReqObjects.fetch_add(1);
}

ClientReq::~ClientReq() {
  delete[] m_pServerData;
  numClientReqObjects.fetch_sub(1);
}

ClientReq::Waker ClientReq::complete() {
  m_completed = true;
  // Release: the reply fields above are the caller's once it sees Completed.
  return m_state.exchange(Completed, std::memory_order_acq_rel) == Sleeping ? &m_state : nullptr;
}

ClientReq::Waker ClientReq::processServerData(char *pServerData, int serverDataLength) {
  if (m_completed) {
    // A repeated reply for the same id must not replace (and leak) the first.
    delete[] pServerData;
    return nullptr;
  }
  m_pServerData = pServerData;
  m_serverDataLen = serverDataLength;
  return complete();
}

ClientReq::Waker ClientReq::processError() {
  if (m_completed)
    return nullptr;
  m_internalProblem = true;
  return complete();
}

void ClientReq::wake(Waker waker) {
  if (waker)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(waker), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

int ClientReq::waitForCompletion(char **ppResponseData, int *pResponseDataLength) {
  CTRACE("ClientReq::waitForCompletion- Start, Obj = %08X\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  int oldState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  uint32_t state = m_state.load(std::memory_order_acquire);
  while (state != Completed) {
    if (state == Waiting &&
        !m_state.compare_exchange_weak(state, Sleeping, std::memory_order_acquire))
      continue; // state reloaded: completed meanwhile, or a spurious failure
    // Returns at once when the word is no longer Sleeping; a wake-up, a
    // signal or a spurious return all lead back to the check.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m_state), FUTEX_WAIT_PRIVATE, Sleeping,
            nullptr, nullptr, 0);
    state = m_state.load(std::memory_order_acquire);
  }
  int result = -1;
  if (!m_internalProblem) {
    *ppResponseData = m_pServerData;
    *pResponseDataLength = m_serverDataLen;
    m_pServerData = nullptr;
    m_serverDataLen = 0;
    result = 0;
  }
  pthread_setcancelstate(oldState, nullptr);
  CTRACE("ClientReq::waitForCompletion- End, retStatus = %08X\n", static_cast<unsigned>(result));
  return result;
}
