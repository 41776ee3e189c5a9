// One waiting caller of the registry client: the request id it waits for,
// and the reply or failure that the channel's receive thread hands it.
//
// A ClientReq lives on the caller's stack for one attempt. The caller enters
// it in the channel's map (CChannel::submitReq), waits (waitForCompletion),
// and removes it again (CChannel::removeReq) before it goes out of scope. The
// receive thread completes it (processServerData or processError) while it
// holds the channel's mutex, which keeps the request alive meanwhile, and
// wakes the caller only after it has released that mutex (wake), so that the
// caller never wakes into a lock the receive thread still holds.
//
// Threading: the reply fields are written by the completing thread under the
// channel's mutex and read by the caller once it has seen the request
// completed; the caller sleeps on a futex word (m_state), which is the only
// part of the object that the completing thread touches after the channel's
// mutex is released, and only as an address to wake: a wake that comes after
// the caller has already left is harmless.
#pragma once

#include <atomic>
#include <cstdint>

class ClientReq {
public:
  // No reply, not completed, no problem.
  explicit ClientReq(uint32_t reqId);
  // Frees a reply it still holds.
  ~ClientReq();
  ClientReq(const ClientReq &) = delete;
  ClientReq &operator=(const ClientReq &) = delete;

  // What processServerData and processError hand back: the word to wake
  // (wake) once the channel's mutex is released, or nullptr when the caller
  // does not sleep.
  using Waker = std::atomic<uint32_t> *;

  // With the channel's mutex held: takes the reply buffer (new[]) and its
  // length and marks the request completed. A second reply for a completed
  // request is freed and changes nothing.
  Waker processServerData(char *pServerData, int serverDataLength);

  // With the channel's mutex held: marks the request completed and failed
  // (nothing when it was already completed).
  Waker processError();

  // Wakes the caller of a completed request; any thread, no lock needed.
  static void wake(Waker waker);

  // Waits, without a time-out and with cancellation disabled, until the
  // request is completed. 0 hands over the reply (the caller frees it with
  // delete[]); -1 when the request failed (outputs untouched).
  int waitForCompletion(char **ppResponseData, int *pResponseDataLength);

  const uint32_t m_reqId;

private:
  enum : uint32_t { Waiting = 0, Sleeping = 1, Completed = 2 };
  Waker complete();

  // Written under the channel's mutex before m_state becomes Completed.
  char *m_pServerData = nullptr;
  int m_serverDataLen = 0;
  bool m_completed = false;
  bool m_internalProblem = false;
  std::atomic<uint32_t> m_state{Waiting};
};
