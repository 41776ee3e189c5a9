// Connection channels of the registry daemon.
#include "schannel.h"

#include "channelproto.h"
#include "daemon.h"
#include "serverreq.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <new>

namespace cvregd {

namespace {

// The running channels; plain pointers, no references. Guarded by serverMutex.
std::list<SChannel *> sChannelList;

} // namespace

SChannel::SChannel(int connSocket) : m_state(State_Connected), m_socket(connSocket) {
  // ShutdownSChannels polls this count, so a channel counts as alive from here until its
  // destructor has finished with the socket.
  ++numSChannelObjects;
  // Bounds every send on this socket: a send that makes no progress for the
  // time-out fails with EAGAIN, and sendData gives the connection up instead
  // of holding its worker and the channel's mutex.
  timeval limit{};
  // The milliseconds are split into whole seconds and a microsecond rest: 2500 would give tv_sec 2
  // and tv_usec 500000.
  limit.tv_sec = sendTimeoutMs / 1000;
  limit.tv_usec = (sendTimeoutMs % 1000) * 1000;
  if (setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    LogError("SChannel::SChannel- Unable to set the send time-out, errno = %d\n", errno);
}

SChannel::~SChannel() {
  if (m_socket >= 0) {
    shutdown(m_socket, SHUT_RDWR);
    // Set before close, because it is close that then waits up to 15 seconds for data still queued
    // to go out.
    linger lingerOption{1, 15};
    setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
    close(m_socket);
    m_socket = -1;
  }
  // Comes after the close, so that ShutdownSChannels cannot see zero while a socket is still
  // lingering.
  --numSChannelObjects;
}

// The result is a snapshot: another thread may change the state as soon as the mutex is released.
ChannelStates SChannel::state() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

// The caller holds m_mutex. m_socket keeps its value, so this may run more than once on the same
// channel, for example after a failed send and again from closeChannel.
void SChannel::shutdownSocketLocked() {
  if (m_socket >= 0)
    shutdown(m_socket, SHUT_RDWR);
}

int SChannel::init() {
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State_Connected) {
      LogError("SChannel::init- invalid state, state = %d\n", m_state);
      m_state = State_FailedInitialization;
      return -1;
    }
  }
  SmartSChannel *pSmartSChannel = nullptr;
  try {
    // The thread's reference is made before the thread exists, so the channel cannot be destroyed
    // between the thread's start and its first use of it.
    pSmartSChannel = new SmartSChannel(this);
  } catch (...) {
    LogError("SChannel::init- Exception caught creating smart pointer\n");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State_FailedInitialization;
    return -1;
  }
  pthread_t thread;
  // On success the reference belongs to the new thread, which may already have deleted it; it must
  // not be touched here afterwards.
  int rc = CreateDaemonThread(&thread, connectionThread, pSmartSChannel);
  if (rc != 0) {
    LogError("SChannel::init- Unable to create channel connection thread, error = %#x\n", rc);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state = State_FailedInitialization;
    }
    // No thread was started, so the reference is still owned here.
    delete pSmartSChannel;
    status = -1;
  }
  LogTrace("SChannel::init- End, status = %#x\n", status);
  return status;
}

void *SChannel::connectionThread(void *argument) {
  SmartSChannel *pSmartSChannel = static_cast<SmartSChannel *>(argument);
  LogTrace("SChannel::connectionThread- Start, Obj = %p\n",
           static_cast<void *>(pSmartSChannel->get()));
  // Nobody joins this thread; shutdown waits for the object counts to reach zero instead.
  pthread_detach(pthread_self());
  // The thread starts with the receive role but is not tied to this channel: after a hand-over it
  // runs the worker's request, and may later read for a different channel.
  RunDaemonThread(nullptr, pSmartSChannel);
  return nullptr;
}

// Each pass reads one whole packet and tries to place it with a worker. A break leads to the
// common ending below, which disconnects, unlists and releases the channel; a continue drops only
// the packet. On a hand-over the function returns without touching pSmartSChannel, which the
// worker then holds.
ServerReq *SChannel::receive(SmartSChannel *pSmartSChannel) {
  SChannel *self = pSmartSChannel->get();
  bool connected;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    connected = self->m_state == State_Connected;
  }
  // The socket number stays ours until the destructor, which cannot run
  // while this thread holds its reference, so it is read without the mutex.
  const int sock = self->m_socket;

  // The state is read only once, above. A later closeChannel or failed send is noticed because it
  // shuts the socket down, which ends the blocked read.
  while (connected) {
    LogPacketTrace("SChannel::connectionThread- Receive Loop, Obj = %p\n",
                   static_cast<void *>(self));
    char header[RegPktHdrLength];
    // m_recv is used without the mutex because only the holder of the receive role touches it.
    // Bytes read beyond this packet stay in it for the next holder.
    cvreg::RecvBuffer::Result got = self->m_recv.readExact(sock, header, sizeof header);
    if (got == cvreg::RecvBuffer::Failed) {
      LogTrace("SChannel::connectionThread- The channel connection was aborted, Obj = %p\n",
               static_cast<void *>(self));
      break;
    }
    if (got == cvreg::RecvBuffer::Closed) {
      LogTrace("SChannel::connectionThread- The channel connection was terminated, Obj = %p\n",
               static_cast<void *>(self));
      break;
    }
    uint32_t reqId = 0;
    int32_t payloadLength = 0;
    if (!ChannelProto::getReqIdAndPayloadLength(header, RegPktHdrLength, &reqId, &payloadLength)) {
      LogTrace("SChannel::connectionThread- Unable to obtain payload length, Obj = %p\n",
               static_cast<void *>(self));
      break;
    }
    if (ChannelProto::getPktType(header) != ChannelProto::ReqDataCarrierPacketType) {
      LogError("SChannel::connectionThread- Unknown Packet Type, Obj = %p\n",
               static_cast<void *>(self));
      break;
    }
    LogPacketTrace("SChannel::connectionThread- Processing Request Data Packet, Obj = %p\n",
                   static_cast<void *>(self));
    // The length sizes an allocation: check it before anything is allocated.
    if (payloadLength < 0 || payloadLength > RegMaxPayloadLength) {
      LogError("SChannel::connectionThread- Invalid payload length, length = %d, Obj = %p\n",
               payloadLength, static_cast<void *>(self));
      break;
    }
    // An empty payload still gets one byte, so a null pointer can only mean that the allocation
    // failed, and nothrow turns that into an orderly end of the channel.
    char *pClientData = new (std::nothrow) char[payloadLength > 0 ? payloadLength : 1];
    if (!pClientData) {
      LogError(
          "SChannel::connectionThread- Unable to allocate payload buffer, length = %d, Obj = %p\n",
          payloadLength, static_cast<void *>(self));
      break;
    }
    if (self->m_recv.readExact(sock, pClientData, static_cast<size_t>(payloadLength)) !=
        cvreg::RecvBuffer::Complete) {
      LogTrace("SChannel::connectionThread- Connection aborted prematurely, Obj = %p\n",
               static_cast<void *>(self));
      delete[] pClientData;
      break;
    }

    bool duplicate;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      // The answer stays valid after the unlock: only the receive role inserts ids, while other
      // threads only erase them.
      duplicate = self->m_rsMap.count(reqId) != 0;
    }
    if (duplicate) {
      LogError("SChannel::connectionThread- Received duplicate reqId\n");
      delete[] pClientData;
      // The payload has already been read, so the stream stands at the next header and the channel
      // can go on. The first request keeps the id, and no error packet is sent for the second.
      continue;
    }

    // Never hold the channel's mutex while waiting for a worker.
    ServerReq *pServerReq = ObtainIdleServerReq();

    // These flags record what is decided under the mutex and is acted on after its release. With
    // no worker, only the buffer is left to free; after a failed insert, the buffer and the
    // worker; after a failed start, only the worker.
    bool ownsData = true;
    bool returnWorker = false;
    bool endChannel = false;
    bool handedOver = false;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      bool sendError = false;
      // ObtainIdleServerReq waits while all workers are busy; null means that the daemon is
      // terminating or that no waiter could be set up.
      if (!pServerReq) {
        LogError("SChannel::connectionThread- Failed to obtain idle ServerReq, Obj = %p\n",
                 static_cast<void *>(self));
        sendError = true;
      } else {
        bool inserted = false;
        try {
          // An exception from the insertion leaves inserted false, so it is handled like a refused
          // insertion.
          inserted = self->m_rsMap.emplace(reqId, pServerReq).second;
        } catch (...) {
        }
        if (!inserted) {
          LogError("SChannel::connectionThread- Unable to insert ServerReq into ServerReqMap, Obj "
                   "= %p\n",
                   static_cast<void *>(self));
          sendError = true;
          returnWorker = true;
        } else {
          // startReqProcessing takes over the buffer even when it fails, in which case it frees it
          // itself; freeing it here too would be a double delete.
          ownsData = false;
          // This takes the worker's mutex inside the channel's. The worker must therefore never
          // call into the channel while holding its own mutex; serve releases it first.
          if (pServerReq->startReqProcessing(self, reqId, pClientData, payloadLength,
                                             pSmartSChannel) != 0) {
            LogError("SChannel::connectionThread- StartRequest failed, Obj = %p\n",
                     static_cast<void *>(self));
            // If the id stayed in the map, every later packet with it would be dropped as a
            // duplicate.
            if (self->m_rsMap.erase(reqId) == 0)
              LogError(
                  "SChannel::connectionThread- Error, failed to find object in map, Obj = %p\n",
                  static_cast<void *>(self));
            sendError = true;
            returnWorker = true;
          } else {
            handedOver = true;
          }
        }
      }
      if (sendError) {
        char errorHeader[RegPktHdrLength];
        if (ChannelProto::buildReqErrorPktHdr(reqId, 0, errorHeader) != 0) {
          LogError("SChannel::connectionThread- Error building Req End Pkt Header, Obj = %p\n",
                   static_cast<void *>(self));
        } else {
          ssize_t sent;
          do {
            // Sent directly, since sendData would lock m_mutex, which this thread already holds.
            // Holding it also keeps the error packet from landing in the middle of a reply.
            sent = send(sock, errorHeader, sizeof errorHeader, MSG_NOSIGNAL);
          } while (sent < 0 && errno == EINTR);
          if (sent != static_cast<ssize_t>(sizeof errorHeader)) {
            LogTrace("SChannel::connectionThread- Connection aborted prematurely, Obj = %p\n",
                     static_cast<void *>(self));
            // The loop is left only after the mutex is released, because the ending below locks it
            // again.
            endChannel = true;
          }
        }
      }
    }
    // The request and the receive role went to the worker: this thread runs
    // the request, the worker's former thread reads on.
    if (handedOver)
      return pServerReq;
    if (ownsData)
      delete[] pClientData;
    // A worker that was not handed the request goes back only now, after the
    // channel's mutex is released (serverMutex comes first in the lock order).
    if (returnWorker && IdleServerReq(pServerReq) != 0) {
      LogError("ServerReq::startReqProcessing- Attempt to idle ServerReq failed, Obj = %p\n",
               static_cast<void *>(pServerReq));
      // The pool has already taken the worker off its total, so it must be stopped here; its own
      // thread then destroys it. After a successful return to the pool it must not be touched, as
      // it may already serve another channel.
      pServerReq->stop();
    }
    if (endChannel)
      break;
  }

  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // A State_Closed set by closeChannel is kept. Workers still serving this channel hold their
    // own references, and their sendData now returns -1.
    if (self->m_state == State_Connected)
      self->m_state = State_Disconnected;
  }
  // The list holds plain pointers, so the channel leaves it before the reference is dropped.
  // m_mutex is already released here, because serverMutex must be taken first.
  RemoveFromSChannelList(self);
  // This may destroy the channel, so self is not used after it.
  delete pSmartSChannel;
  LogTrace("SChannel::connectionThread- End\n");
  return nullptr;
}

int SChannel::sendData(uint32_t reqId, char *pServerData, int serverDataLen) {
  LogTrace("SChannel::sendData- Start, Obj = %p\n", static_cast<void *>(this));
  int status = 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  char header[RegPktHdrLength];
  if (m_state != State_Connected) {
    LogTrace("SChannel::sendData- Channel not connected, state = %#x\n", m_state);
    status = -1;
  } else if (ChannelProto::buildReqDataPktHdr(reqId, serverDataLen, header) != 0) {
    LogError("SChannel::sendData- Error building Req Data Pkt Header, Obj = %p\n",
             static_cast<void *>(this));
    // Nothing has been sent yet, so the stream is intact and the channel stays connected.
    status = -1;
  } else {
    size_t headerLeft = sizeof header;
    size_t dataLeft = serverDataLen > 0 ? static_cast<size_t>(serverDataLen) : 0;
    // Each pass sends what is left of both pieces. With a 55-byte header and 100 bytes of data, a
    // send of 80 uses up the header and 25 data bytes; the next pass starts at pServerData + 25
    // with 75 left.
    while (headerLeft + dataLeft > 0) {
      iovec pieces[2];
      int count = 0;
      if (headerLeft > 0)
        pieces[count++] = {header + (sizeof header - headerLeft), headerLeft};
      if (dataLeft > 0)
        pieces[count++] = {pServerData + (serverDataLen - dataLeft), dataLeft};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<size_t>(count);
      // A send that times out after part of the data returns that part; the
      // next one then makes no progress at all and fails with EAGAIN, which
      // ends the connection like any other send error: a packet cut short
      // leaves the stream unusable anyway.
      ssize_t sent = sendmsg(m_socket, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          LogError("SChannel::sendData- send timed out, the client reads no replies, Obj = %p\n",
                   static_cast<void *>(this));
        LogError("SChannel::sendData- sendmsgn error, errno = %d\n", errno);
        m_state = State_Disconnected;
        // Wakes the thread blocked in a read on this socket, which then takes the channel off the
        // list.
        shutdownSocketLocked();
        status = -1;
        break;
      }
      size_t n = static_cast<size_t>(sent);
      size_t fromHeader = std::min(n, headerLeft);
      headerLeft -= fromHeader;
      dataLeft -= n - fromHeader;
    }
  }
  LogTrace("SChannel::sendData- End, retStatus = %#x\n", static_cast<unsigned>(status));
  return status;
}

// Called by serve once the request has run and before the worker returns to the pool. From then on
// the client may use the id again.
void SChannel::reqCompleted(unsigned reqId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_rsMap.erase(reqId) == 0)
    LogTrace("SChannel::reqCompleted- ServerReq not found in map, Obj = %p\n",
             static_cast<void *>(this));
}

void SChannel::closeChannel() {
  // Waits for a send in progress, since sendData holds the same mutex throughout.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state = State_Closed;
  shutdownSocketLocked();
}

void RemoveFromSChannelListLocked(SChannel *pSChannel) {
  auto it = std::find(sChannelList.begin(), sChannelList.end(), pSChannel);
  if (it == sChannelList.end()) {
    LogError("CVRegD -RemoveFromSChannelList- Error, did not find object in list\n");
    return;
  }
  sChannelList.erase(it);
}

// The caller must hold neither serverMutex, which is not recursive, nor a channel's mutex, which
// comes later in the lock order.
void RemoveFromSChannelList(SChannel *pSChannel) {
  std::lock_guard<std::mutex> lock(serverMutex);
  RemoveFromSChannelListLocked(pSChannel);
}

void AddToSChannelListLocked(SChannel *pSChannel) {
  sChannelList.push_back(pSChannel);
}

void ShutdownSChannels() {
  LogTrace("CVRegD -ShutdownSChannels- Start\n");
  {
    // Released before the wait below: the receive threads need serverMutex to take their channels
    // off the list, and would otherwise never finish.
    std::lock_guard<std::mutex> lock(serverMutex);
    for (SChannel *pSChannel : sChannelList)
      pSChannel->closeChannel();
  }
  // Workers still running a request hold references too, so this also waits for those requests to
  // end.
  while (numSChannelObjects.load() > 0)
    sleep(1);
  LogTrace("CVRegD -ShutdownSChannels- End\n");
}

} // namespace cvregd
