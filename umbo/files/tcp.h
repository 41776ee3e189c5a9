// A client TCP connection presented as an input stream and an output stream,
// with a time-out on every wait.
//
// Ownership: callers construct the stream themselves (f_new F_TCPStream) and
// connect it with openConnection. It has one reference count for both of
// its interfaces: it starts at 1 and the stream lives while any reference
// through either interface is held, so a wrapper that holds only the output
// interface (a buffered output stream) may outlive the creator's release of
// the input interface. closeStream is one operation for both interfaces.
//
// Threading: one thread uses a stream at a time; there is no lock. The
// reference count is atomic.
//
// Host names are never resolved for connecting: the host is a dotted IPv4
// address. Every wait is a poll with the time-out; an interrupting signal
// does not end a wait early. No call raises SIGPIPE: a write to a connection
// that the peer has closed fails with TK_ERR_SOCKET_WRITE (or
// TK_ERR_DISCONNECTED).
//
// Statuses: TK_ERR_SOCKET_FAILED (0xC901), TK_ERR_CONNECT_FAILED (0xC902),
// TK_ERR_SELECT_FAILED (0xC906), TK_ERR_SOCKET_OPTION (0xC907),
// TK_ERR_DISCONNECTED (0xC908), TK_ERR_SOCKET_READ (0xC909),
// TK_ERR_SOCKET_WRITE (0xC90A), TK_ERR_READ_TIMEOUT (0xC90B),
// TK_ERR_WRITE_TIMEOUT (0xC90C), and TK_ERR_MEM from the name lookups.
#ifndef UMBO_FILES_TCP_H
#define UMBO_FILES_TCP_H

#include "umbo/base/base.h"
#include "umbo/files/stream.h"

// Size of each of the stream's address and host-name texts, 0 included.
inline constexpr TKUINT TK_TCP_TEXT_SIZE = 256;

class UMBO_API F_TCPStream : public IF_IStream, public IF_OStream {
public:
  // Not connected; I/O time-out 10 seconds; all texts empty.
  F_TCPStream();
  // Closes a connected stream.
  ~F_TCPStream() override;
  F_TCPStream(const F_TCPStream &) = delete;
  F_TCPStream &operator=(const F_TCPStream &) = delete;

  // Both bases bring the toolkit's memory operators; these are the ones.
  using IF_IStream::operator new;
  using IF_IStream::operator delete;
  using IF_IStream::operator new[];
  using IF_IStream::operator delete[];

  // The one count behind both interfaces.
  TKINT AddRef() override;
  TKINT Release() override;
  TKINT getRefCount() override;

  // Connects to pszHost (a dotted IPv4 address; null or empty means
  // "127.0.0.1") on the port. A host that is not a dotted address fails
  // with TK_ERR_CONNECT_FAILED before any socket is made. Up to 5 connect
  // attempts: each pending one waits up to uiConnectTimeout seconds for the
  // connection, then 100 ms before the next attempt confirms it. A refused,
  // failed or timed-out connect gives TK_ERR_CONNECT_FAILED; no socket
  // TK_ERR_SOCKET_FAILED; TCP_NODELAY refused TK_ERR_SOCKET_OPTION. Every
  // failure leaves no socket open. On success uiIOTimeout (seconds) bounds
  // every later wait of read and write. A connected stream is closed first.
  RCODE openConnection(const char *pszHost, TKUINT16 ui16Port, TKUINT uiConnectTimeout,
                       TKUINT uiIOTimeout);

  // Waits up to the I/O time-out for data, then receives once: the bytes
  // that came (possibly fewer than asked) with 0. A null buffer discards
  // them. TK_ERR_READ_TIMEOUT with 0 bytes when nothing came in time;
  // TK_ERR_DISCONNECTED when the peer closed or reset the connection;
  // TK_ERR_SOCKET_READ for another receive failure; TK_ERR_CONNECT_FAILED
  // when not connected. A request of 0 bytes returns 0 at once.
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  // As read without waiting: nothing available is 0 with 0 bytes.
  RCODE readNoWait(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead);
  // Reads until uiBytesToRead bytes have come; *puiBytesRead (when not
  // null) holds the running total also when a read fails, and the first
  // failure is returned.
  RCODE readAll(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead);

  // Waits up to the I/O time-out until the socket takes data, then sends
  // once: the bytes sent (possibly fewer than given) with 0;
  // *puiBytesWritten may be null. TK_ERR_WRITE_TIMEOUT when the socket
  // never took data; TK_ERR_SOCKET_WRITE for a failed send (the peer gone
  // included), TK_ERR_DISCONNECTED when nothing was sent or the connection
  // was aborted; TK_ERR_CONNECT_FAILED when not connected. A send that
  // would block is tried again, up to 6 attempts, after 100, 200, 300, 400
  // and 500 ms. A length of 0 returns 0 at once.
  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;

  // Waits up to uiSeconds until the socket is readable (bPeekRead) or
  // writable; a closed or failed connection counts as ready. 0 when ready;
  // TK_ERR_READ_TIMEOUT or TK_ERR_WRITE_TIMEOUT when not; TK_ERR_SELECT_FAILED
  // when the wait fails; TK_ERR_CONNECT_FAILED when not connected.
  RCODE socketPeek(TKUINT uiSeconds, bool bPeekRead);

  // Fills the local host name (gethostname; TK_ERR_SOCKET_FAILED when it
  // fails) and the dotted text of its first IPv4 address, left empty when
  // the name does not resolve.
  RCODE getLocalInfo();
  // Fills the peer's dotted address and its host name, which is the dotted
  // text when the address has no name. Always 0 unless memory runs out.
  RCODE getRemoteInfo();

  // The texts filled above (empty until then); valid while the stream is.
  const char *getLocalHostAddress() const { return m_szLocalAddr; }
  const char *getLocalHostName() const { return m_szLocalName; }
  const char *getRemoteHostAddress() const { return m_szRemoteAddr; }
  const char *getRemoteHostName() const { return m_szRemoteName; }

  // Closes the socket when one is open; always 0. The stream may then be
  // connected again.
  RCODE closeStream() override;

private:
  RCODE receive(void *pvBuffer, TKUINT uiBytesToRead, TKUINT uiWaitSeconds, bool bNoWait,
                TKUINT *puiBytesRead);

  int m_iSocket;
  TKUINT m_uiIOTimeout;
  // The peer's IPv4 address in network byte order.
  TKUINT32 m_ui32RemoteAddr;
  char m_szLocalAddr[TK_TCP_TEXT_SIZE];
  char m_szLocalName[TK_TCP_TEXT_SIZE];
  char m_szRemoteAddr[TK_TCP_TEXT_SIZE];
  char m_szRemoteName[TK_TCP_TEXT_SIZE];
};

#endif // UMBO_FILES_TCP_H
