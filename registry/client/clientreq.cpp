#include "clientreq.h"

#include <new>

#include "cchannel.h"
#include "reglog.h"

using cvreg::RegLogError;

ClientReq::ClientReq(uint32_t reqId) : m_reqId(reqId) {
  if (pthread_mutex_init(&m_mutex, nullptr) != 0) {
    RegLogError("ClientReq::ClientReq- Mutex initialization failed\n");
    throw std::bad_alloc();
  }
  if (pthread_cond_init(&m_condition, nullptr) != 0) {
    RegLogError("ClientReq::ClientReq- Condition initialization failed\n");
    pthread_mutex_destroy(&m_mutex);
    throw std::bad_alloc();
  }
  numClientReqObjects.fetch_add(1);
}

ClientReq::~ClientReq() {
  delete[] m_pServerData;
  pthread_cond_destroy(&m_condition);
  pthread_mutex_destroy(&m_mutex);
  numClientReqObjects.fetch_sub(1);
}

void ClientReq::wakeLocked() {
  // The caller sleeps only while it has cleared the flag; set it again so a
  // second completion does not signal a caller that is already awake.
  if (!m_submitThreadActive) {
    m_submitThreadActive = true;
    pthread_cond_signal(&m_condition);
  }
}

void ClientReq::processServerData(char *pServerData, int serverDataLength) {
  pthread_mutex_lock(&m_mutex);
  if (m_completed) {
    // A repeated reply for the same id must not replace (and leak) the first.
    pthread_mutex_unlock(&m_mutex);
    delete[] pServerData;
    return;
  }
  m_pServerData = pServerData;
  m_serverDataLen = serverDataLength;
  m_completed = true;
  wakeLocked();
  pthread_mutex_unlock(&m_mutex);
}

void ClientReq::processError() {
  pthread_mutex_lock(&m_mutex);
  if (!m_completed) {
    m_completed = true;
    m_internalProblem = true;
  }
  wakeLocked();
  pthread_mutex_unlock(&m_mutex);
}

int ClientReq::waitForCompletion(char **ppResponseData, int *pResponseDataLength) {
  CTRACE("ClientReq::waitForCompletion- Start, Obj = %08X\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  int oldState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  int result = -1;
  pthread_mutex_lock(&m_mutex);
  while (!m_completed) {
    m_submitThreadActive = false;
    pthread_cond_wait(&m_condition, &m_mutex);
  }
  if (!m_internalProblem) {
    *ppResponseData = m_pServerData;
    *pResponseDataLength = m_serverDataLen;
    m_pServerData = nullptr;
    m_serverDataLen = 0;
    result = 0;
  }
  pthread_mutex_unlock(&m_mutex);
  pthread_setcancelstate(oldState, nullptr);
  CTRACE("ClientReq::waitForCompletion- End, retStatus = %08X\n", static_cast<unsigned>(result));
  return result;
}
