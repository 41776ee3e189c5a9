// The client TCP stream. The socket is non-blocking from its creation, so
// that a connect can be abandoned after its time-out and no call ever waits
// except in poll.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "umbo/base/time.h"
#include "umbo/files/tcp.h"

namespace {

// Runs one IPv4 client connection over a non-blocking socket and looks up the names and addresses
// of its two ends. openConnection creates the socket and repeats connect until it stands; read,
// readNoWait and readAll go through receive, while write has its own retry loop. Both directions
// first wait in socketPeek, which turns the answer of waitReady into a status, and only then call
// recv or send. They share m_iSocket, where -1 means not connected and closeStream restores that
// value. getRemoteInfo works from the address that openConnection stored.
constexpr int TCP_CONNECT_ATTEMPTS = 5;
constexpr int TCP_WRITE_ATTEMPTS = 6;
constexpr TKUINT TCP_RETRY_SLEEP_MS = 100;
constexpr TKUINT TCP_DEFAULT_IO_TIMEOUT = 10;
constexpr size_t TCP_LOOKUP_BUF_START = 1024;
// Doubling from 1024 reaches this size after ten steps; a lookup that still answers ERANGE here
// counts as having no result.
constexpr size_t TCP_LOOKUP_BUF_MAX = 1 << 20;

TKINT64 monotonicMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<TKINT64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the descriptor is ready for the events or the seconds pass.
// 1 when ready (an error or hang-up on the socket counts), 0 when the time
// ran out, -1 when the wait failed. A signal does not shorten the wait.
int waitReady(int iSocket, short sEvents, TKUINT uiSeconds) {
  // poll takes its time-out as an int of milliseconds, so a wait above INT_MAX / 1000 seconds is
  // cut to INT_MAX milliseconds instead of overflowing.
  const TKINT64 i64Wait = uiSeconds > static_cast<TKUINT>(INT_MAX / 1000)
                              ? static_cast<TKINT64>(INT_MAX)
                              : static_cast<TKINT64>(uiSeconds) * 1000;
  // The deadline is fixed once, so a 10 second wait interrupted after 4 seconds goes on for the
  // remaining 6.
  const TKINT64 i64Deadline = monotonicMilliseconds() + i64Wait;
  for (;;) {
    TKINT64 i64Left = i64Deadline - monotonicMilliseconds();
    // A negative time-out would make poll wait without end.
    if (i64Left < 0) {
      i64Left = 0;
    }
    struct pollfd pfd;
    pfd.fd = iSocket;
    pfd.events = sEvents;
    pfd.revents = 0;
    const int iReady = poll(&pfd, 1, static_cast<int>(i64Left));
    if (iReady < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (iReady == 0) {
      return 0;
    }
    // POLLERR and POLLHUP arrive unasked and count as ready, so that the connect, recv or send
    // that follows reports the actual error.
    return (pfd.revents & POLLNVAL) ? -1 : 1;
  }
}

// Copies text into one of the stream's fields, cut to fit.
void copyText(char *pszDest, const char *pszSrc) {
  size_t uiLen = strnlen(pszSrc, TK_TCP_TEXT_SIZE - 1);
  memcpy(pszDest, pszSrc, uiLen);
  pszDest[uiLen] = 0;
}

// Runs a reentrant resolver call with a buffer that grows while the call
// answers ERANGE. The result (null when there is none) points into the
// buffer, which the caller frees. TK_ERR_MEM when the buffer cannot grow.
template <typename Lookup>
RCODE lookupHost(Lookup lookup, struct hostent *pHostEnt, char **ppszBuf,
                 struct hostent **ppResult) {
  size_t uiSize = TCP_LOOKUP_BUF_START;
  *ppszBuf = nullptr;
  *ppResult = nullptr;
  for (;;) {
    RCODE rc = f_realloc(uiSize, ppszBuf);
    if (RC_BAD(rc)) {
      return rc;
    }
    int iHostErr = 0;
    const int iErr = lookup(pHostEnt, *ppszBuf, uiSize, ppResult, &iHostErr);
    // An error other than ERANGE means that nothing was found: TK_OK with a null result, not a
    // failure.
    if (iErr != ERANGE) {
      if (iErr) {
        *ppResult = nullptr;
      }
      return TK_OK;
    }
    if (uiSize >= TCP_LOOKUP_BUF_MAX) {
      *ppResult = nullptr;
      return TK_OK;
    }
    uiSize *= 2;
  }
}

} // namespace

F_TCPStream::F_TCPStream()
    : m_iSocket(-1), m_uiIOTimeout(TCP_DEFAULT_IO_TIMEOUT), m_ui32RemoteAddr(0) {
  m_szLocalAddr[0] = 0;
  m_szLocalName[0] = 0;
  m_szRemoteAddr[0] = 0;
  m_szRemoteName[0] = 0;
}

F_TCPStream::~F_TCPStream() {
  closeStream();
}

// The count of the input side serves both interfaces; the output side's
// count stays at its initial 1 and is never read.
TKINT F_TCPStream::AddRef() {
  return IF_IStream::m_refCnt.fetch_add(1, std::memory_order_relaxed) + 1;
}

TKINT F_TCPStream::Release() {
  // Release ordering publishes this holder's writes and acquire ordering makes them visible to the
  // thread that deletes. The new count is kept in a local because no member may be read after the
  // delete.
  const TKINT32 iNew = IF_IStream::m_refCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (iNew == 0) {
    delete this;
  }
  return iNew;
}

TKINT F_TCPStream::getRefCount() {
  return IF_IStream::m_refCnt.load(std::memory_order_relaxed);
}

RCODE F_TCPStream::openConnection(const char *pszHost, TKUINT16 ui16Port, TKUINT uiConnectTimeout,
                                  TKUINT uiIOTimeout) {
  struct sockaddr_in addr;
  bool bConnected = false;

  // Closing comes before the host is checked, so a bad address also leaves the stream unconnected.
  closeStream();
  if (!pszHost || !*pszHost) {
    pszHost = "127.0.0.1";
  }
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ui16Port);
  // Dotted addresses only: a name is never looked up.
  if (!inet_aton(pszHost, &addr.sin_addr)) {
    return TK_ERR_CONNECT_FAILED;
  }
  // Stored before connecting and not cleared by closeStream, so getRemoteInfo can still name the
  // peer after a failed connect or a close.
  m_ui32RemoteAddr = addr.sin_addr.s_addr;

  m_iSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
  if (m_iSocket < 0) {
    m_iSocket = -1;
    return TK_ERR_SOCKET_FAILED;
  }
  // Usually the first connect answers EINPROGRESS, socketPeek waits until the socket is writable,
  // and the second connect gives 0 or EISCONN. Writable only means that the attempt has ended, so
  // a refused connection also gets that far and is found by the second connect.
  for (int iAttempt = 0; iAttempt < TCP_CONNECT_ATTEMPTS; iAttempt++) {
    if (connect(m_iSocket, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 ||
        errno == EISCONN) {
      bConnected = true;
      break;
    }
    const int iErr = errno;
    if (iErr == EAGAIN) {
      f_sleep(TCP_RETRY_SLEEP_MS);
      continue;
    }
    // A connect interrupted by a signal goes on in the background.
    if (iErr != EINPROGRESS && iErr != EALREADY && iErr != EINTR) {
      break;
    }
    if (RC_BAD(socketPeek(uiConnectTimeout, false))) {
      break;
    }
    // Ready: the next attempt tells whether the connection stands.
    f_sleep(TCP_RETRY_SLEEP_MS);
  }
  if (!bConnected) {
    closeStream();
    return TK_ERR_CONNECT_FAILED;
  }

  const int iNoDelay = 1;
  if (setsockopt(m_iSocket, IPPROTO_TCP, TCP_NODELAY, &iNoDelay, sizeof(iNoDelay)) != 0) {
    closeStream();
    return TK_ERR_SOCKET_OPTION;
  }
  // Replaced only on success; the waits above use uiConnectTimeout, and a failed call keeps the
  // earlier value.
  m_uiIOTimeout = uiIOTimeout;
  return TK_OK;
}

RCODE F_TCPStream::socketPeek(TKUINT uiSeconds, bool bPeekRead) {
  if (m_iSocket == -1) {
    return TK_ERR_CONNECT_FAILED;
  }
  switch (waitReady(m_iSocket, bPeekRead ? POLLIN : POLLOUT, uiSeconds)) {
  case 1:
    return TK_OK;
  case 0:
    return bPeekRead ? TK_ERR_READ_TIMEOUT : TK_ERR_WRITE_TIMEOUT;
  default:
    return TK_ERR_SELECT_FAILED;
  }
}

RCODE F_TCPStream::receive(void *pvBuffer, TKUINT uiBytesToRead, TKUINT uiWaitSeconds, bool bNoWait,
                           TKUINT *puiBytesRead) {
  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  if (m_iSocket == -1) {
    return TK_ERR_CONNECT_FAILED;
  }
  // Must return before recv, which would answer 0 for an empty request and be taken for a closed
  // connection below.
  if (!uiBytesToRead) {
    return TK_OK;
  }
  RCODE rc = socketPeek(uiWaitSeconds, true);
  if (rc == TK_ERR_READ_TIMEOUT && bNoWait) {
    return TK_OK;
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  ssize_t iGot;
  do {
    // Without a buffer the bytes are received and dropped.
    iGot = recv(m_iSocket, pvBuffer, uiBytesToRead, pvBuffer ? 0 : MSG_TRUNC);
  } while (iGot < 0 && errno == EINTR);
  if (iGot < 0) {
    // Data reported by poll can still be absent at recv; without waiting that is simply nothing
    // read.
    if (bNoWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return TK_OK;
    }
    return errno == ECONNRESET ? TK_ERR_DISCONNECTED : TK_ERR_SOCKET_READ;
  }
  if (iGot == 0) {
    return TK_ERR_DISCONNECTED;
  }
  if (puiBytesRead) {
    *puiBytesRead = static_cast<TKUINT>(iGot);
  }
  return TK_OK;
}

RCODE F_TCPStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  return receive(pvBuffer, uiBytesToRead, m_uiIOTimeout, false, puiBytesRead);
}

RCODE F_TCPStream::readNoWait(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  return receive(pvBuffer, uiBytesToRead, 0, true, puiBytesRead);
}

RCODE F_TCPStream::readAll(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKBYTE *pucBuffer = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiTotal = 0;
  RCODE rc = TK_OK;
  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  while (uiTotal < uiBytesToRead) {
    TKUINT uiGot = 0;
    // The time-out applies to each read, not to the whole call. If 100 bytes are asked and 60
    // come, the next read asks for 40 at offset 60.
    rc = read(pucBuffer ? pucBuffer + uiTotal : nullptr, uiBytesToRead - uiTotal, &uiGot);
    uiTotal += uiGot;
    if (puiBytesRead) {
      *puiBytesRead = uiTotal;
    }
    if (RC_BAD(rc)) {
      break;
    }
  }
  return rc;
}

RCODE F_TCPStream::write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) {
  if (puiBytesWritten) {
    *puiBytesWritten = 0;
  }
  if (m_iSocket == -1) {
    return TK_ERR_CONNECT_FAILED;
  }
  if (!uiBytesToWrite) {
    return TK_OK;
  }
  for (int iAttempt = 1;; iAttempt++) {
    RCODE rc = socketPeek(m_uiIOTimeout, false);
    if (RC_BAD(rc)) {
      return rc;
    }
    ssize_t iSent;
    do {
      // A peer that has gone must not end the process with SIGPIPE.
      iSent = send(m_iSocket, pvBuffer, uiBytesToWrite, MSG_NOSIGNAL);
    } while (iSent < 0 && errno == EINTR);
    if (iSent > 0) {
      if (puiBytesWritten) {
        *puiBytesWritten = static_cast<TKUINT>(iSent);
      }
      return TK_OK;
    }
    // errno is meaningful only after a negative result. A send of 0 leaves iErr at 0, which is not
    // a retry case, so the loop ends with TK_ERR_DISCONNECTED.
    const int iErr = iSent < 0 ? errno : 0;
    rc = iSent < 0 ? TK_ERR_SOCKET_WRITE : TK_ERR_DISCONNECTED;
    if (iErr == ECONNABORTED) {
      rc = TK_ERR_DISCONNECTED;
    }
    if ((iErr != EAGAIN && iErr != EWOULDBLOCK) || iAttempt == TCP_WRITE_ATTEMPTS) {
      return rc;
    }
    f_sleep(TCP_RETRY_SLEEP_MS * static_cast<TKUINT>(iAttempt));
  }
}

RCODE F_TCPStream::getLocalInfo() {
  char szName[TK_TCP_TEXT_SIZE];
  m_szLocalAddr[0] = 0;
  m_szLocalName[0] = 0;
  if (gethostname(szName, sizeof(szName)) != 0) {
    return TK_ERR_SOCKET_FAILED;
  }
  // gethostname need not terminate a name that it had to cut.
  szName[sizeof(szName) - 1] = 0;
  copyText(m_szLocalName, szName);

  struct hostent hostEnt;
  struct hostent *pResult = nullptr;
  char *pszBuf = nullptr;
  RCODE rc = lookupHost(
      [&szName](struct hostent *pHostEnt, char *pszWork, size_t uiSize, struct hostent **ppOut,
                int *piHostErr) {
        return gethostbyname_r(szName, pHostEnt, pszWork, uiSize, ppOut, piHostErr);
      },
      &hostEnt, &pszBuf, &pResult);
  if (RC_OK(rc) && pResult && pResult->h_addrtype == AF_INET &&
      pResult->h_length == static_cast<int>(sizeof(struct in_addr)) && pResult->h_addr_list &&
      pResult->h_addr_list[0]) {
    if (!inet_ntop(AF_INET, pResult->h_addr_list[0], m_szLocalAddr, sizeof(m_szLocalAddr))) {
      m_szLocalAddr[0] = 0;
    }
  }
  // pResult points into this buffer, so it is freed only after the address has been turned into
  // text.
  f_free(&pszBuf);
  return rc;
}

RCODE F_TCPStream::getRemoteInfo() {
  struct in_addr addr;
  addr.s_addr = m_ui32RemoteAddr;
  if (!inet_ntop(AF_INET, &addr, m_szRemoteAddr, sizeof(m_szRemoteAddr))) {
    m_szRemoteAddr[0] = 0;
  }
  // The dotted text goes in first, so the name is filled even when the lookup finds nothing or
  // runs out of memory.
  copyText(m_szRemoteName, m_szRemoteAddr);

  struct hostent hostEnt;
  struct hostent *pResult = nullptr;
  char *pszBuf = nullptr;
  RCODE rc = lookupHost(
      [&addr](struct hostent *pHostEnt, char *pszWork, size_t uiSize, struct hostent **ppOut,
              int *piHostErr) {
        return gethostbyaddr_r(&addr, sizeof(addr), AF_INET, pHostEnt, pszWork, uiSize, ppOut,
                               piHostErr);
      },
      &hostEnt, &pszBuf, &pResult);
  if (RC_OK(rc) && pResult && pResult->h_name && *pResult->h_name) {
    copyText(m_szRemoteName, pResult->h_name);
  }
  f_free(&pszBuf);
  return rc;
}

RCODE F_TCPStream::closeStream() {
  if (m_iSocket != -1) {
    close(m_iSocket);
    // Marks the stream unconnected and keeps a second call, such as the destructor's, from closing
    // a descriptor number that may since belong to something else.
    m_iSocket = -1;
  }
  return TK_OK;
}
