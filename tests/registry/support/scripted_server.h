// A scripted stand-in for the registry daemon, for the client libraries'
// tests: it binds the daemon's fixed socket path (so the test runs inside a
// private mount namespace), and the test decides what each connection gets:
// replies in any order, error packets, bad lengths, any bytes, or nothing.
// Every packet it reads is recorded.
//
// Two ways to drive it:
//   - by hand: accept() a connection, receive() its packets and answer them
//     through the RawClient (sendRequest for a data packet, sendRaw for any
//     bytes) or with sendError;
//   - serve(answer): a thread accepts every connection and answers each
//     packet with answer(packet) (nothing when it returns no text).
//
// Threading: by hand, one thread at a time; while serving, only received(),
// connections() and stop() may be called from other threads.
#ifndef CV_TESTS_REGISTRY_SCRIPTED_SERVER_H
#define CV_TESTS_REGISTRY_SCRIPTED_SERVER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace cvregtest {

class ScriptedServer {
public:
  using Packet = RawClient::Reply;
  using Answer = std::function<std::optional<std::string>(const Packet &)>;

  ScriptedServer() = default;
  // Stops serving and closes every socket (the path is removed).
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  // Removes whatever is at the socket path, binds and listens. false on
  // failure.
  bool listen();
  // Closes the listening socket and removes the path (connections stay).
  void stopListening();

  // Takes the next connection; nothing when none arrives in time.
  RawClient *accept(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many connections wait in the backlog, accepted now (used to show
  // that nobody connected).
  int acceptPending();

  // Reads one packet from a connection and records it.
  std::optional<Packet> receive(RawClient &connection,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // An error packet ("Type02", no payload) for reqId.
  static bool sendError(RawClient &connection, uint32_t reqId);
  // A data packet header with any length, then the given bytes.
  static bool sendHeader(RawClient &connection, uint32_t reqId, int32_t length,
                         const std::string &payload = "");

  // Accepts and answers on a thread until stop().
  void serve(Answer answer);
  void stop();

  std::vector<Packet> received();
  int connections();

private:
  void serveLoop();

  int m_listenFd = -1;
  std::vector<std::unique_ptr<RawClient>> m_connections;
  std::mutex m_mutex; // m_received, m_connectionCount
  std::vector<Packet> m_received;
  int m_connectionCount = 0;
  Answer m_answer;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

} // namespace cvregtest

#endif
