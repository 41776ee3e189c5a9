// One waiting caller of the registry client: the request id it waits for,
// and the reply or failure that the channel's receive thread hands it.
//
// A ClientReq lives on the caller's stack for one attempt. The caller enters
// it in the channel's map (CChannel::submitReq), waits (waitForCompletion),
// and removes it again (CChannel::removeReq) before it goes out of scope. The
// receive thread completes it (processServerData or processError) while it
// holds the channel's mutex, which keeps the request alive meanwhile.
//
// Threading: the caller's thread and the receive thread use it at once; every
// field below the id is guarded by m_mutex. Lock order: the channel's mutex,
// then this mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

class ClientReq {
public:
  // No reply, not completed, no problem. Throws std::bad_alloc when the
  // mutex or the condition cannot be initialised (logged).
  explicit ClientReq(uint32_t reqId);
  // Frees a reply it still holds.
  ~ClientReq();
  ClientReq(const ClientReq &) = delete;
  ClientReq &operator=(const ClientReq &) = delete;

  // Takes the reply buffer (new[]) and its length, marks the request
  // completed and wakes the caller. A second reply for a completed request is
  // freed and changes nothing.
  void processServerData(char *pServerData, int serverDataLength);

  // Marks the request completed and failed, and wakes the caller.
  void processError();

  // Waits, without a time-out and with cancellation disabled, until the
  // request is completed. 0 hands over the reply (the caller frees it with
  // delete[]); -1 when the request failed (outputs untouched).
  int waitForCompletion(char **ppResponseData, int *pResponseDataLength);

  const uint32_t m_reqId;

private:
  void wakeLocked();

  char *m_pServerData = nullptr;
  int m_serverDataLen = 0;
  bool m_submitThreadActive = true;
  bool m_completed = false;
  bool m_internalProblem = false;
  pthread_mutex_t m_mutex;
  pthread_cond_t m_condition;
};
