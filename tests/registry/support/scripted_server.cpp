/*
 * Plays the daemon's end of the registry socket, so that a test decides what its clients receive.
 * listen() opens the socket, accept() turns a waiting client into an owned connection, and
 * receive() reads a packet from it and records a copy. serve() runs the same two calls on a thread
 * of its own, which polls, answers and drops closed connections until stop() joins it. The mutex
 * guards the record and the connection count alone, so the connection list belongs to whichever
 * single thread is driving.
 */
#include "scripted_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "channelproto.h"

namespace cvregtest {

// The thread has to be joined first, because it uses the listening socket and the connections that
// the next two steps take away.
ScriptedServer::~ScriptedServer() {
  stop();
  stopListening();
  m_connections.clear();
}

bool ScriptedServer::listen() {
  stopListening();
  unlink(kDaemonSocketPath);
  m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0)
    return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kDaemonSocketPath, sizeof address.sun_path - 1);
  if (bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(m_listenFd, 128) != 0) {
    stopListening();
    return false;
  }
  return true;
}

void ScriptedServer::stopListening() {
  if (m_listenFd >= 0) {
    close(m_listenFd);
    m_listenFd = -1;
    unlink(kDaemonSocketPath);
  }
}

RawClient *ScriptedServer::accept(std::chrono::milliseconds timeout) {
  // poll() ignores a negative descriptor, so without a listening socket this waits out the timeout
  // and returns nullptr.
  pollfd p{m_listenFd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return nullptr;
  int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0)
    return nullptr;
  // Each connection is held by pointer, so the address handed out stays valid while the vector
  // grows. The server keeps ownership.
  m_connections.push_back(std::make_unique<RawClient>(fd));
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_connectionCount;
  return m_connections.back().get();
}

int ScriptedServer::acceptPending() {
  int n = 0;
  while (accept(std::chrono::milliseconds(0)))
    ++n;
  return n;
}

std::optional<ScriptedServer::Packet> ScriptedServer::receive(RawClient &connection,
                                                              std::chrono::milliseconds timeout) {
  auto packet = connection.receive(timeout);
  if (packet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(*packet);
  }
  return packet;
}

bool ScriptedServer::sendError(RawClient &connection, uint32_t reqId) {
  char header[RegPktHdrLength];
  ChannelProto::buildReqErrorPktHdr(reqId, 0, header);
  return connection.sendRaw(header, sizeof header);
}

bool ScriptedServer::sendHeader(RawClient &connection, uint32_t reqId, int32_t length,
                                const std::string &payload) {
  char header[RegPktHdrLength];
  ChannelProto::buildReqDataPktHdr(reqId, length, header);
  return connection.sendRaw(std::string(header, sizeof header) + payload);
}

// Call stop() before serving again, since assigning to a thread that is still joinable ends the
// program.
void ScriptedServer::serve(Answer answer) {
  m_answer = std::move(answer);
  m_stop = false;
  m_thread = std::thread([this] { serveLoop(); });
}

void ScriptedServer::stop() {
  m_stop = true;
  if (m_thread.joinable())
    m_thread.join();
}

void ScriptedServer::serveLoop() {
  while (!m_stop) {
    std::vector<pollfd> fds;
    fds.push_back({m_listenFd, POLLIN, 0});
    for (auto &c : m_connections)
      fds.push_back({c->fd(), POLLIN, 0});
    // The 20 ms limit lets an idle loop notice m_stop soon.
    int ready = poll(fds.data(), fds.size(), 20);
    if (ready <= 0)
      continue;
    // A new connection goes to the end of the list, so fds[i] still matches m_connections[i - 1]
    // below; it is polled from the next pass on.
    if (fds[0].revents & POLLIN)
      accept(std::chrono::milliseconds(0));
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP)))
        continue;
      RawClient &c = *m_connections[i - 1];
      auto packet = receive(c, std::chrono::seconds(5));
      // The entry is only closed here, because erasing it now would shift the indexes of those
      // still to be visited.
      if (!packet) {
        c.close(); // closed by the client, or unreadable
        continue;
      }
      auto reply = m_answer(*packet);
      if (reply)
        c.sendRequest(packet->reqId, *reply);
    }
    // Forget connections that are gone.
    for (size_t i = m_connections.size(); i-- > 0;)
      if (m_connections[i]->fd() < 0)
        m_connections.erase(m_connections.begin() + static_cast<long>(i));
  }
}

std::vector<ScriptedServer::Packet> ScriptedServer::received() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received;
}

int ScriptedServer::connections() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connectionCount;
}

} // namespace cvregtest
