// One waiting caller of the registry client: the request id it waits for,
// and the reply or failure that it reads itself or that another caller hands
// it.
//
// A ClientReq lives on the caller's stack for one attempt. The caller enters
// it in the channel's map (CChannel::submitReq), waits (CChannel::waitForReply)
// and removes it again (CChannel::removeReq) before it goes out of scope.
// While it waits, it either holds the channel's reading role and reads the
// socket itself, or sleeps until the thread that reads completes it
// (processServerData or processError) or hands it the role (grantReading).
// Those three run while the channel's mutex is held, which keeps the request
// alive meanwhile, and the caller is woken only after that mutex is released
// (wake), so that it never wakes into a lock the other thread still holds.
//
// Threading: the reply fields are written under the channel's mutex and read
// by the caller once it has seen the request completed; the caller sleeps on
// a futex word (m_state), which is the only part of the object that another
// thread touches after the channel's mutex is released, and only as an
// address to wake: a wake that comes after the caller has already left is
// harmless.
#pragma once

#include <atomic>
#include <cstdint>

class ClientReq {
public:
  // No reply, not completed, no problem, not reading.
  explicit ClientReq(uint32_t reqId);
  // Frees a reply it still holds.
  ~ClientReq();
  ClientReq(const ClientReq &) = delete;
  ClientReq &operator=(const ClientReq &) = delete;

  // What processServerData, processError and grantReading hand back: the
  // word to wake (wake) once the channel's mutex is released, or nullptr
  // when the caller does not sleep.
  using Waker = std::atomic<uint32_t> *;

  // With the channel's mutex held: takes the reply buffer (new[]) and its
  // length and marks the request completed. A second reply for a completed
  // request is freed and changes nothing.
  Waker processServerData(char *pServerData, int serverDataLength);

  // With the channel's mutex held: marks the request completed and failed
  // (nothing when it was already completed).
  Waker processError();

  // With the channel's mutex held, on a request that is not completed: its
  // caller now holds the channel's reading role. takeReading is the same for
  // the caller's own thread (nothing to wake).
  Waker grantReading();
  void takeReading();

  // With the channel's mutex held.
  bool completed() const { return m_completed; }

  // Wakes the caller of a completed request; any thread, no lock needed.
  static void wake(Waker waker);

  // Sleeps, without a time-out, until the request is completed (false) or
  // its caller holds the reading role (true; at once when it already does).
  // No cancellation point: the caller disables cancellation around it.
  bool awaitTurn();

  // On a completed request: 0 hands over the reply (the caller frees it with
  // delete[]); -1 when the request failed (outputs untouched).
  int takeResult(char **ppResponseData, int *pResponseDataLength);

  const uint32_t m_reqId;

private:
  enum : uint32_t { Waiting = 0, Sleeping = 1, Completed = 2, Reading = 3 };
  Waker signal(uint32_t state);
  Waker complete();

  // Written under the channel's mutex before m_state becomes Completed.
  char *m_pServerData = nullptr;
  int m_serverDataLen = 0;
  bool m_completed = false;
  bool m_internalProblem = false;
  std::atomic<uint32_t> m_state{Waiting};
};
