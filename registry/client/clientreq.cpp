#include "clientreq.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

ClientReq::Waker ClientReq::signal(uint32_t state) {
  // Release: what was written before (the reply fields, or the receive
  // buffer that a new reader takes over) is the caller's once it sees the
  // new state.
  return m_state.exchange(state, std::memory_order_acq_rel) == Sleeping ? &m_state : nullptr;
}

ClientReq::Waker ClientReq::complete() {
  m_completed = true;
  return signal(Completed);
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

ClientReq::Waker ClientReq::grantReading() {
  return signal(Reading);
}

void ClientReq::takeReading() {
  m_state.store(Reading, std::memory_order_relaxed);
}

void ClientReq::wake(Waker waker) {
  if (waker)
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(waker), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

bool ClientReq::awaitTurn() {
  uint32_t state = m_state.load(std::memory_order_acquire);
  while (state != Completed && state != Reading) {
    if (state == Waiting &&
        !m_state.compare_exchange_weak(state, Sleeping, std::memory_order_acquire))
      continue; // state reloaded: signalled meanwhile, or a spurious failure
    // Returns at once when the word is no longer Sleeping; a wake-up, a
    // signal or a spurious return all lead back to the check.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&m_state), FUTEX_WAIT_PRIVATE, Sleeping,
            nullptr, nullptr, 0);
    state = m_state.load(std::memory_order_acquire);
  }
  return state == Reading;
}

int ClientReq::takeResult(char **ppResponseData, int *pResponseDataLength) {
  if (m_internalProblem)
    return -1;
  *ppResponseData = m_pServerData;
  *pResponseDataLength = m_serverDataLen;
  m_pServerData = nullptr;
  m_serverDataLen = 0;
  return 0;
}
