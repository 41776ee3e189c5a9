// Connection channels of the registry daemon.
//
// Every accepted connection gets one SChannel. Its receive thread reads
// packets, hands each request to a pooled worker (serverreq.h) and answers
// with an error packet when no worker takes it; workers send their replies
// through sendData, which holds the channel's mutex for the whole send so
// that replies on one connection never interleave.
//
// Lifetime: a channel is held through SmartSChannel references (the accept
// loop while it starts the channel, the receive thread for its whole life, a
// worker while it serves one of its requests) and is destroyed with the last
// one. The socket stays open, and its number reserved, until then: closing
// and failed sends only shut it down, so a receive thread never reads from a
// number that a later connection reuses.
#ifndef CV_REGISTRY_SERVER_SCHANNEL_H
#define CV_REGISTRY_SERVER_SCHANNEL_H

#include "recvbuffer.h"
#include "smartptr.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace cvregd {

class ServerReq;
class SChannel;
typedef SmartPtr<SChannel> SmartSChannel;

// The daemon's channel states; the client library has its own, unrelated set.
enum ChannelStates {
  State_FailedInitialization = 1,
  State_Connected = 2,
  State_Disconnected = 3,
  State_Closed = 4
};

// Request id -> the worker serving it.
typedef std::map<unsigned long, ServerReq *> RSMap;

class SChannel : public ObjRef {
public:
  // A channel for an accepted socket, which it owns from now on, with the
  // send time-out sendTimeoutMs set on it (daemon.h). Throws std::bad_alloc
  // when it cannot be made.
  explicit SChannel(int connSocket);
  // Shuts down and closes the socket (SO_LINGER 15 s).
  virtual ~SChannel();

  SChannel(const SChannel &) = delete;
  SChannel &operator=(const SChannel &) = delete;

  // Starts the receive thread; 0, or -1 (state State_FailedInitialization).
  int init();

  // The receive thread at the channel's start; owns the reference it is
  // given, and runs RunDaemonThread with it (serverreq.h).
  static void *connectionThread(void *pSmartSChannel);

  // Reads and hands over requests with the receive role pSmartSChannel (a
  // reference the caller gives up) until the channel ends (nullptr: the
  // channel is taken off the list and the reference dropped) or a request is
  // handed to a worker together with the role: the worker is returned, and
  // the calling thread runs its request (ServerReq::serve).
  static ServerReq *receive(SmartSChannel *pSmartSChannel);

  // Sends one data packet for reqId: the 55-byte header and the payload,
  // whole, under the channel's mutex. 0, or -1 when the channel is not
  // connected, the header cannot be built or the send fails or makes no
  // progress for the send time-out (the channel is then disconnected).
  int sendData(uint32_t reqId, char *pServerData, int serverDataLen);

  // Forgets a finished request id.
  void reqCompleted(unsigned reqId);

  // Ends the connection: state State_Closed, socket shut down both ways so
  // that the receive thread's read returns.
  void closeChannel();

  ChannelStates state();

private:
  // Shuts the socket down both ways; the number stays ours until destruction.
  void shutdownSocketLocked();

  ChannelStates m_state;
  int m_socket;
  std::mutex m_mutex;
  RSMap m_rsMap;
  // Bytes received and not yet used; passed with the receive role (the
  // hand-over under m_mutex orders them between the threads).
  cvreg::RecvBuffer m_recv;
};

// Takes a channel off the daemon's list (under serverMutex).
void RemoveFromSChannelList(SChannel *pSChannel);

// The same and its counterpart for a caller that holds serverMutex.
void RemoveFromSChannelListLocked(SChannel *pSChannel);
void AddToSChannelListLocked(SChannel *pSChannel);

// Closes every listed channel and waits, polling once a second, until no
// channel object is left.
void ShutdownSChannels();

} // namespace cvregd

#endif
