#include "cchannel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "channelproto.h"
#include "clientreq.h"

using cvreg::RegLogError;

namespace {

unsigned Obj(const void *p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void SetLinger(int fd) {
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 15;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

} // namespace

// ---- process-wide state -------------------------------------------------------

pthread_mutex_t clientMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<SmartCChannel *> g_pSmartCChannel{nullptr};
std::atomic<int> ipcInitAttempts{0};
std::atomic<int> ipcInitSuccessfulAttempts{0};
std::atomic<bool> registryEngineInitialized{false};
std::atomic<bool> registryEngineForbidden{false};
int MaxIpcSetupTime = 1;
bool DoNotBypassRegDaemon = false;
std::atomic<int> numCChannelObjects{0};
std::atomic<int> numClientReqObjects{0};

namespace {
// The process whose state this is; a fork child finds another pid here.
std::atomic<pid_t> stateOwnerPid{0};
// Channels a fork child inherited and left alone (never freed: their
// mutexes may be held by parent threads that do not exist here).
CChannel *abandonedChannels = nullptr;
int abandonedChannelCount = 0;
SmartCChannel *abandonedSmartPtrs[16];
int abandonedSmartPtrCount = 0;
} // namespace

extern "C" {
CVREG_EXPORT int CDebugLevel = 0;
}

namespace cvreg {
void RegLogWrite(int priority, const char *text) {
  if (RegLogWanted(priority, CDebugLevel)) {
    syslog(priority, "%s", text);
  }
}
} // namespace cvreg

void ClientLogError(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  RegLogError(line);
}

// ---- CChannel -------------------------------------------------------------------

CChannel::CChannel(sockaddr_un *pRemoteAddress) {
  if (pthread_mutex_init(&m_mutex, nullptr) != 0) {
    RegLogError("CChannel::CChannel- Mutex initialization failed\n");
    throw std::bad_alloc();
  }
  m_remoteAddrUn = *pRemoteAddress;
  numCChannelObjects.fetch_add(1);
}

CChannel::CChannel(sockaddr_in *pRemoteAddress) {
  if (pthread_mutex_init(&m_mutex, nullptr) != 0) {
    RegLogError("CChannel::CChannel- Mutex initialization failed\n");
    throw std::bad_alloc();
  }
  m_remoteAddrIn = *pRemoteAddress;
  m_useTcpSocket = true;
  numCChannelObjects.fetch_add(1);
}

CChannel::~CChannel() {
  if (m_socket != -1) {
    shutdown(m_socket, SHUT_RDWR);
    SetLinger(m_socket);
    close(m_socket);
    m_socket = -1;
  }
  pthread_mutex_destroy(&m_mutex);
  numCChannelObjects.fetch_sub(1);
}

int CChannel::openSocket() {
  m_socket = socket(m_useTcpSocket ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return m_socket == -1 ? -1 : 0;
}

int CChannel::connectSocket() {
  int rc;
  if (m_useTcpSocket) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      ClientLogError("CChannel::connectSocket- Unable to bind socket, error = %d", errno);
      return -1;
    }
    rc = connect(m_socket, reinterpret_cast<sockaddr *>(&m_remoteAddrIn), sizeof m_remoteAddrIn);
  } else {
    // The family field and the path without its NUL, as the daemon binds it.
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                               strnlen(m_remoteAddrUn.sun_path, sizeof m_remoteAddrUn.sun_path));
    do {
      rc = connect(m_socket, reinterpret_cast<sockaddr *>(&m_remoteAddrUn), length);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) {
    int saved = errno;
    ClientLogError("CChannel::connectSocket- Connection creation failed, error = %d\n", saved);
    errno = saved;
    return -1;
  }
  return 0;
}

int CChannel::init() {
  CTRACE("CChannel::init- Start, Obj = %08X\n", Obj(this));
  int status = -1;
  pthread_mutex_lock(&m_mutex);
  if (m_state != State_Uninitialized) {
    ClientLogError("CChannel::init- invalid state, state = %d\n", m_state);
    m_state = State_FailedInitialization;
  } else if (openSocket() != 0) {
    ClientLogError("CChannel::init- Unable to open socket, error = %d\n", errno);
    m_state = State_FailedInitialization;
  } else if (connectSocket() != 0) {
    ClientLogError("CChannel::init- Connection creation failed, error = %d\n", errno);
    m_state = State_FailedInitialization;
  } else {
    m_state = State_Connected;
    status = 0;
  }
  pthread_mutex_unlock(&m_mutex);
  CTRACE("CChannel::init- End, status = %08X\n", static_cast<unsigned>(status));
  return status;
}

void CChannel::shutdownLocked() {
  // Only shut down: the reading caller may be blocked in (or about to enter)
  // poll or recv on this number, and a close would let the number be reused
  // under it. The destructor closes at the last reference.
  if (m_socket != -1) {
    shutdown(m_socket, SHUT_RDWR);
  }
}

void CChannel::closeChannel() {
  pthread_mutex_lock(&m_mutex);
  m_state = State_Closed;
  shutdownLocked();
  pthread_mutex_unlock(&m_mutex);
}

void CChannel::dropInForkChild() {
  if (m_socket != -1) {
    close(m_socket); // the child's copy only; never shutdown, which the parent would feel
  }
}

bool CChannel::ok() {
  pthread_mutex_lock(&m_mutex);
  if (m_state == State_Connected && !m_reading) {
    // A reader would find the end itself; while nobody reads, the daemon may
    // have gone since the last call, and the request would be lost to it.
    pollfd entry{};
    entry.fd = m_socket;
    entry.events = POLLRDHUP;
    if (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      CTRACE("CChannel::ok- The daemon has hung up, Obj = %08X\n", Obj(this));
      m_state = State_Disconnected;
      shutdownLocked();
    }
  }
  bool connected = m_state == State_Connected;
  pthread_mutex_unlock(&m_mutex);
  return connected;
}

ChannelStates CChannel::state() {
  pthread_mutex_lock(&m_mutex);
  ChannelStates s = m_state;
  pthread_mutex_unlock(&m_mutex);
  return s;
}

uint32_t CChannel::allocReqId() {
  return m_reqIdAllocator.fetch_add(1) + 1;
}

int CChannel::submitReq(uint32_t reqId, ClientReq &clientReq, char *pClientData,
                        int clientDataLen) {
  CTRACE("CChannel::submitReq- Start, Obj = %08X\n", Obj(this));
  int status = -1;
  pthread_mutex_lock(&m_mutex);
  if (m_state != State_Connected) {
    CTRACE("CChannel::submitReq- Channel not connected, state = %08X\n",
           static_cast<unsigned>(m_state));
  } else if (!m_rcMap.emplace(reqId, &clientReq).second) {
    ClientLogError(
        "CChannel::submitReq- Unable to insert ClientReq into ClientReqMap, Obj = %08X\n",
        Obj(this));
  } else {
    char header[RegPktHdrLength];
    if (clientDataLen < 0 || clientDataLen > RegMaxPayloadLength ||
        ChannelProto::buildReqDataPktHdr(reqId, clientDataLen, header) != 0) {
      ClientLogError("CChannel::submitReq- Error building Req Data Pkt Header, Obj = %08X\n",
                     Obj(this));
      if (m_rcMap.erase(reqId) == 0) {
        RegLogError("CChannel::submitReq- Error, did not find object in map to remove\n");
      }
    } else {
      iovec pieces[2];
      pieces[0].iov_base = header;
      pieces[0].iov_len = RegPktHdrLength;
      pieces[1].iov_base = pClientData;
      pieces[1].iov_len = static_cast<size_t>(clientDataLen);
      iovec *next = pieces;
      int count = clientDataLen > 0 ? 2 : 1;
      status = 0;
      while (count > 0) {
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(m_socket, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EINTR) {
            continue;
          }
          ClientLogError("CChannel::submitReq- sendmsg error, errno = %d\n", errno);
          m_state = State_Disconnected;
          shutdownLocked();
          // Failed at once: its caller never waits, so the reading role must
          // not be handed to it while it stays entered until removeReq (the
          // other waiters would sleep with nobody reading). Its own thread
          // is not asleep: nothing to wake.
          (void)clientReq.processError();
          status = -1;
          break;
        }
        // Continue from the first byte not yet sent.
        size_t done = static_cast<size_t>(sent);
        while (count > 0 && done >= next->iov_len) {
          done -= next->iov_len;
          ++next;
          --count;
        }
        if (count > 0) {
          next->iov_base = static_cast<char *>(next->iov_base) + done;
          next->iov_len -= done;
        }
      }
      if (status == 0 && !m_reading) {
        m_reading = true;
        clientReq.takeReading();
      }
    }
  }
  pthread_mutex_unlock(&m_mutex);
  CTRACE("CChannel::submitReq- End, retStatus = %08X\n", static_cast<unsigned>(status));
  return status;
}

void CChannel::removeReq(uint32_t reqId) {
  pthread_mutex_lock(&m_mutex);
  if (m_rcMap.erase(reqId) == 0) {
    RegLogError("CChannel::removeReq- Error, did not find object in map\n");
  }
  pthread_mutex_unlock(&m_mutex);
}

int CChannel::waitForReply(ClientReq &clientReq, char **ppServerData, int *pServerDataLen) {
  CTRACE("CChannel::waitForReply- Start, Obj = %08X\n", Obj(this));
  while (clientReq.awaitTurn()) {
    readReplies(clientReq);
  }
  int status = clientReq.takeResult(ppServerData, pServerDataLen);
  CTRACE("CChannel::waitForReply- End, retStatus = %08X\n", static_cast<unsigned>(status));
  return status;
}

ClientReq::Waker CChannel::passReadingLocked(ClientReq &own) {
  // The oldest request still waiting: its reply is likely the next to come.
  for (auto &entry : m_rcMap) {
    if (entry.second != &own && !entry.second->completed()) {
      return entry.second->grantReading();
    }
  }
  m_reading = false;
  return nullptr;
}

void CChannel::endReading() {
  pthread_mutex_lock(&m_mutex);
  if (m_state == State_Connected) {
    m_state = State_Disconnected;
  }
  // Nobody reads the rest of a stream that failed or lost its framing: the
  // daemon learns at once that this connection is over.
  shutdownLocked();
  // Woken under the mutex (a rare path): it keeps each request alive.
  for (auto &entry : m_rcMap) {
    ClientReq::wake(entry.second->processError());
  }
  m_reading = false;
  pthread_mutex_unlock(&m_mutex);
}

void CChannel::readReplies(ClientReq &own) {
  for (;;) {
    CTRACE_PACKET("CChannel::readReplies- Receive Loop, Obj = %08X\n", Obj(this));
    char header[RegPktHdrLength];
    cvreg::RecvBuffer::Result got = m_recv.readExact(m_socket, header, sizeof header);
    if (got == cvreg::RecvBuffer::Failed) {
      CTRACE("CChannel::readReplies- The channel connection was aborted, Obj = %08X\n", Obj(this));
      break;
    }
    if (got == cvreg::RecvBuffer::Closed) {
      CTRACE("CChannel::readReplies- The channel connection was terminated, Obj = %08X\n",
             Obj(this));
      break;
    }
    uint32_t reqId = 0;
    int32_t payloadLength = 0;
    if (!ChannelProto::getReqIdAndPayloadLength(header, RegPktHdrLength, &reqId, &payloadLength)) {
      CTRACE("CChannel::readReplies- Unable to obtain payload length, Obj = %08X\n", Obj(this));
      break;
    }
    ChannelProto::PacketTypes type = ChannelProto::getPktType(header);
    char *payload = nullptr;
    if (type == ChannelProto::ReqDataCarrierPacketType) {
      CTRACE_PACKET("CChannel::readReplies- Processing Request Data Packet, Obj = %08X\n",
                    Obj(this));
      // The length comes from the daemon: check it before it sizes anything.
      if (payloadLength < 0 || payloadLength > RegMaxPayloadLength) {
        ClientLogError("CChannel::readReplies- Invalid payload length, Obj = %08X\n", Obj(this));
        break;
      }
      payload = new (std::nothrow) char[payloadLength > 0 ? payloadLength : 1];
      if (!payload) {
        ClientLogError("CChannel::readReplies- Unable to allocate payload, Obj = %08X\n",
                       Obj(this));
        break;
      }
      if (payloadLength > 0 &&
          m_recv.readExact(m_socket, payload, static_cast<size_t>(payloadLength)) !=
              cvreg::RecvBuffer::Complete) {
        CTRACE("CChannel::readReplies- Connection aborted prematurely, Obj = %08X\n", Obj(this));
        delete[] payload;
        break;
      }
    } else if (type == ChannelProto::ReqErrorCarrierPacketType) {
      CTRACE("CChannel::readReplies- Processing Request Error Packet, Obj = %08X\n", Obj(this));
    } else {
      ClientLogError("CChannel::readReplies- Unknown Packet Type, Obj = %08X\n", Obj(this));
      break;
    }
    ClientReq::Waker waker = nullptr;
    ClientReq::Waker nextReader = nullptr;
    bool found = false;
    bool ownDone = false;
    pthread_mutex_lock(&m_mutex);
    auto it = m_rcMap.find(reqId);
    if (it != m_rcMap.end()) {
      found = true;
      if (payload) {
        waker = it->second->processServerData(payload, payloadLength);
        payload = nullptr;
      } else {
        waker = it->second->processError();
      }
      ownDone = own.completed();
      if (ownDone) {
        nextReader = passReadingLocked(own);
      }
    }
    pthread_mutex_unlock(&m_mutex);
    // After the unlock: a caller, once awake, takes this mutex at once to
    // remove its request.
    ClientReq::wake(waker);
    ClientReq::wake(nextReader);
    if (!found) {
      ClientLogError("CChannel::readReplies- Error, did not find object in map, Obj = %08X\n",
                     Obj(this));
      delete[] payload;
    }
    if (ownDone) {
      return;
    }
  }
  endReading();
}

// ---- connection management --------------------------------------------------------

int IpcInit() {
  CTRACE("CVReg -IpcInit- Start\n");
  ipcInitAttempts.fetch_add(1);
  int status = -1;
  SmartCChannel *pSmart = nullptr;
  try {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kRegSocketPath, sizeof kRegSocketPath);
    pSmart = new SmartCChannel(new CChannel(&address));
    if ((*pSmart)->init() == 0) {
      g_pSmartCChannel = pSmart;
      pSmart = nullptr;
      ipcInitSuccessfulAttempts.fetch_add(1);
      status = 0;
    }
  } catch (...) {
    RegLogError("CVReg -IpcInit- Exception caught\n");
  }
  delete pSmart;
  CTRACE("CVReg -IpcInit- End, status = %#x\n", static_cast<unsigned>(status));
  return status;
}

void IpcShutdown() {
  CTRACE("CVReg -IpcShutdown- Start\n");
  // Unpublished before it is closed and freed: another thread may fork at
  // any moment, and the fork child's handler reads the pointer without the
  // mutex this thread holds; it must find a live channel or none.
  if (SmartCChannel *current = g_pSmartCChannel.exchange(nullptr)) {
    (*current)->closeChannel();
    delete current;
  }
  CTRACE("CVReg -IpcShutdown- End\n");
}

namespace {
void SleepOneSecond() {
  timespec rest{1, 0};
  // An interrupted sleep sleeps the rest once more.
  if (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    nanosleep(&rest, nullptr);
  }
}
} // namespace

SmartCChannel *getCChannel() {
  CTRACE("CVReg -getCChannel- Start\n");
  SmartCChannel *result = nullptr;
  pthread_mutex_lock(&clientMutex);
  if (!registryEngineInitialized.load()) {
    if (g_pSmartCChannel.load() && !(*g_pSmartCChannel.load())->ok()) {
      IpcShutdown();
    }
    if (!g_pSmartCChannel.load()) {
      if (ipcInitAttempts.load() == 0) {
        for (int attempt = 0; attempt < MaxIpcSetupTime; ++attempt) {
          if (IpcInit() == 0) {
            break;
          }
          SleepOneSecond();
        }
      } else {
        IpcInit();
      }
    }
    if (SmartCChannel *current = g_pSmartCChannel.load()) {
      try {
        result = new SmartCChannel(*current);
      } catch (...) {
        result = nullptr;
      }
    }
  }
  pthread_mutex_unlock(&clientMutex);
  CTRACE("CVReg -getCChannel- End, Obj = %p\n", static_cast<void *>(result));
  return result;
}

int ReqReply(char *pClientData, int clientDataLen, char **ppServerData, int *pServerDataLen) {
  CTRACE("CVReg -ReqReply- Start\n");
  int oldCancelState = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldCancelState);
  int retStatus = -1;
  try {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      SmartCChannel *pChannel = getCChannel();
      if (!pChannel) {
        CTRACE("CVReg -ReqReply- Channel unavailable\n");
        break;
      }
      int attemptStatus = -1;
      try {
        ClientReq request((*pChannel)->allocReqId());
        if ((*pChannel)->submitReq(request.m_reqId, request, pClientData, clientDataLen) != 0) {
          RegLogError("CVReg -ReqReply- Request submittion over the channel failed\n");
        } else {
          attemptStatus = (*pChannel)->waitForReply(request, ppServerData, pServerDataLen);
        }
        (*pChannel)->removeReq(request.m_reqId);
      } catch (...) {
        delete pChannel;
        throw;
      }
      if (attemptStatus != 0 && attempt < 3) {
        timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
      }
      delete pChannel;
      if (attemptStatus == 0) {
        retStatus = 0;
        break;
      }
    }
  } catch (...) {
    RegLogError("CVReg -ReqReply-- Exception caught\n");
    retStatus = -1;
  }
  pthread_setcancelstate(oldCancelState, nullptr);
  CTRACE("CVReg -ReqReply- End, retStatus = %#x\n", static_cast<unsigned>(retStatus));
  return retStatus;
}

// ---- load, unload and fork ----------------------------------------------------------

extern "C" CVREG_EXPORT void CVRegForkHandler(void) {
  pid_t self = getpid();
  if (stateOwnerPid.load() == self) {
    // Called in the process that owns the connection: an ordinary drop.
    pthread_mutex_lock(&clientMutex);
    IpcShutdown();
    pthread_mutex_unlock(&clientMutex);
    return;
  }
  // A fork child: only this thread exists. Parent threads may have held any
  // of our mutexes at the fork, and the socket is still the parent's too, so
  // nothing inherited is locked, shut down or freed.
  stateOwnerPid.store(self);
  pthread_mutex_init(&clientMutex, nullptr);
  if (SmartCChannel *inheritedSmart = g_pSmartCChannel.exchange(nullptr)) {
    CChannel *inherited = inheritedSmart->get();
    inherited->dropInForkChild();
    inherited->m_pNextAbandoned = abandonedChannels;
    abandonedChannels = inherited;
    ++abandonedChannelCount;
    if (abandonedSmartPtrCount <
        static_cast<int>(sizeof abandonedSmartPtrs / sizeof abandonedSmartPtrs[0])) {
      abandonedSmartPtrs[abandonedSmartPtrCount++] = inheritedSmart;
    }
  }
  ipcInitAttempts.store(0);
  ipcInitSuccessfulAttempts.store(0);
  if (registryEngineInitialized.load()) {
    // The parent's in-process engine has no threads here and its file locks
    // are the parent's: the child must never run it.
    registryEngineInitialized.store(false);
    registryEngineForbidden.store(true);
  }
}

void so_init() {
  stateOwnerPid.store(getpid());
  pthread_atfork(nullptr, nullptr, CVRegForkHandler);
  const char *setupTime = getenv("CORVANE_MAX_REGIPC_SETUP_TIME");
  if (setupTime && *setupTime) {
    long value = strtol(setupTime, nullptr, 16);
    MaxIpcSetupTime = value > INT_MAX ? INT_MAX : value < 0 ? 0 : static_cast<int>(value);
  }
  if (getenv("CORVANE_DO_NOT_BYPASS_REG_DAEMON")) {
    DoNotBypassRegDaemon = true;
  }
}

void so_fini() {
  // A thread still inside a first-use wait holds the lock; the process is
  // ending (or the library going away) either way, so do not wait for it.
  if (pthread_mutex_trylock(&clientMutex) == 0) {
    IpcShutdown();
    pthread_mutex_unlock(&clientMutex);
  }
  // Before the library's code is unmapped, let a caller still inside a call
  // finish with the channel (bounded: a stuck peer must not hold up the
  // exit).
  for (int i = 0; i < 1000 && numCChannelObjects.load() > 0 && abandonedChannels == nullptr; ++i) {
    timespec pause{0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

namespace {
__attribute__((constructor(101))) void LoadHook() {
  so_init();
}
__attribute__((destructor(101))) void UnloadHook() {
  so_fini();
}
} // namespace
