// Helpers of the DHCP client's tests, which link dhcp's internal library
// (its DllGetClassObject is the program's own) and load kstl and portis
// through liborvik in a fresh child inside a network namespace of its own:
// a callback that records what it is told, the client started as a caller
// gets it, and the scene of a test (the veth link to a DHCP peer, a
// temporary folder).
#pragma once

#include "dhcp_peer.h"
#include "internal.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dhcptest {

constexpr KSSTATUS kBadArgument = 0xC7F30004;    // code 4, facility 2035
constexpr KSSTATUS kNotFound = 0xC7F30001;       // code 1, facility 2035
constexpr KSSTATUS kUnknownAddress = 0xC7EF0002; // the broker's code 2

// CLOCK_REALTIME in nanoseconds, the clock of the responder's kernel
// receive stamps.
int64_t ClockNs();

// One call of the callback.
struct Call {
  UINT32 status = 0;
  UCHAR tag = 0;
  std::string data;
  std::thread::id thread;
  int64_t clockNs = 0;
};

// A DHCP_CALLBACK context that records every call. Status-0 calls answer
// `answer(call index among the options)`, 0 (take) by default.
class Recorder {
public:
  Recorder() = default;
  explicit Recorder(UINT32 fixed) : answer_([fixed](size_t) { return fixed; }) {}
  explicit Recorder(std::function<UINT32(size_t)> answer) : answer_(std::move(answer)) {}
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  static UINT32 Callback(UINT32 status, UCHAR tag, PUCHAR data, UINT32 length, PVOID context);

  std::vector<Call> Calls();
  std::vector<Call> Options(); // the status-0 calls
  int Ends();                  // the status-2 calls
  // Waits (at most `limit`) for the first status-2 call.
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
  std::function<UINT32(size_t)> answer_ = [](size_t) { return 0u; };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  size_t options_ = 0;
};

// Chooses kstl and portis as the plug-ins (when none are chosen), starts
// dhcp's module through its DllGetClassObject and makes a client instance.
// Fails the test on error.
IDHCP *StartClient();

// The transport address of an interface, as callers pass it.
PLSockaddr InterfaceAddress(const char *dotted);

// True once the worker has emptied the queue and gone idle.
bool WorkerIdle();
// Waits until the worker is idle (at most `limit`).
bool WaitWorkerIdle(std::chrono::milliseconds limit = std::chrono::seconds(40));

// Status words of `facility` in the ring, or of `word` exactly.
size_t RingEntries(KSSTATUS word);
size_t RingEntriesOfFacility(UINT32 facility);

// The fresh test's setting: a temporary folder and a harness peer joined to
// this namespace by the veth pair of dhcp_peer.h. Make it first thing in the
// namespace's child, before any thread.
class Scene {
public:
  Scene();
  ~Scene(); // removes the folder
  Scene(const Scene &) = delete;
  Scene &operator=(const Scene &) = delete;

  bool ok() const { return ok_; }
  const nettest::Peer &peer() const { return peer_; }
  const std::string &dir() const { return dir_; }

private:
  nettest::Peer peer_;
  std::string dir_;
  bool ok_ = false;
};

// The DHCPINFORM the client must send for `codes` from 192.0.2.2 with
// hardware address `mac` and transaction id bytes `xid` (as on the wire).
std::string ExpectedInform(const std::vector<uint8_t> &codes, const std::array<uint8_t, 6> &mac,
                           const std::string &xid);

} // namespace dhcptest
