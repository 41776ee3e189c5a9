/*
 * Drives the DHCP client from a test and observes what it does. StartClient makes a driver through
 * its class factory, and Recorder::Callback, given the recorder as context, collects what is
 * reported to it. The callback may run on another thread, so one mutex guards the calls, and
 * WaitEnded sleeps until a call with status 2 arrives. The rest polls the worker's flag, counts
 * status words in the ring, sets up a folder with a connected peer, and builds the request packet
 * to compare with.
 */
#include "dhcp_test_support.h"

#include "plugin_instance.h"
#include "wait_until.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <time.h>

namespace dhcptest {

int64_t ClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Status 0 delivers an option, and answer_ picks the reply from its running number, starting at 0;
// other statuses get 0. answer_ runs with mutex_ held, so it must not call the recorder's own
// methods that lock it.
UINT32 Recorder::Callback(UINT32 status, UCHAR tag, PUCHAR data, UINT32 length, PVOID context) {
  auto *self = static_cast<Recorder *>(context);
  Call call;
  call.status = status;
  call.tag = tag;
  if (data != nullptr) {
    call.data.assign(reinterpret_cast<const char *>(data), length);
  }
  call.thread = std::this_thread::get_id();
  call.clockNs = ClockNs();
  UINT32 answer = 0;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (status == 0) {
      answer = self->answer_(self->options_++);
    }
    self->calls_.push_back(call);
  }
  self->changed_.notify_all();
  return answer;
}

// Returns a copy, so Options and Ends can walk it without the lock while new calls arrive.
std::vector<Call> Recorder::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<Call> Recorder::Options() {
  std::vector<Call> options;
  for (const Call &c : Calls()) {
    if (c.status == 0) {
      options.push_back(c);
    }
  }
  return options;
}

int Recorder::Ends() {
  int ends = 0;
  for (const Call &c : Calls()) {
    ends += c.status == 2 ? 1 : 0;
  }
  return ends;
}

bool Recorder::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Reads calls_ directly because the lock is already held; Calls() would lock the mutex a second
  // time. An end recorded before the wait is seen at once.
  return changed_.wait_for(lock, limit, [this] {
    for (const Call &c : calls_) {
      if (c.status == 2) {
        return true;
      }
    }
    return false;
  });
}

// A plug-in list chosen earlier by the test is kept. The caller owns the returned instance; the
// factory is released here.
IDHCP *StartClient() {
  if (!plugintest::PluginsChosen()) {
    plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH});
  }
  void *factory = nullptr;
  EXPECT_EQ(DllGetClassObject(&CLSID_DhcpDriver, &IID_IClassFactory, &factory), 0u);
  if (factory == nullptr) {
    return nullptr;
  }
  auto *cf = static_cast<ORVIK_IClassFactory *>(factory);
  void *out = nullptr;
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IDhcpDriver_1, &out), 0u);
  cf->lpVtbl->Release(cf);
  return static_cast<IDHCP *>(out);
}

PLSockaddr InterfaceAddress(const char *dotted) {
  PLSockaddr address{};
  address.Sock = PLSktType{2, 2, 17};
  address.SockaddrMax = 16;
  address.SockaddrLen = 16;
  address.Sockaddr.Ip4.sin_family = 2;
  EXPECT_EQ(inet_pton(AF_INET, dotted, address.Sockaddr.Ip4.sin_addr), 1) << dotted;
  return address;
}

bool WorkerIdle() {
  pIKstl->lpVtbl->KsoAcquireMutex(pIKstl, scheduleReqMutex);
  const bool idle = requestProcessingActive == FALSE;
  pIKstl->lpVtbl->KsoReleaseMutex(pIKstl, scheduleReqMutex);
  return idle;
}

bool WaitWorkerIdle(std::chrono::milliseconds limit) {
  return plugintest::WaitUntil(WorkerIdle, limit);
}

namespace {

std::vector<OrvikTestStatusRecord> Ring() {
  std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  records.resize(OrvikTestSnapshotStatusRing(records.data(), records.size()));
  return records;
}

} // namespace

size_t RingEntries(KSSTATUS word) {
  size_t n = 0;
  for (const OrvikTestStatusRecord &r : Ring()) {
    n += r.word == word ? 1 : 0;
  }
  return n;
}

size_t RingEntriesOfFacility(UINT32 facility) {
  size_t n = 0;
  for (const OrvikTestStatusRecord &r : Ring()) {
    n += static_cast<UINT32>(r.facility) == facility ? 1 : 0;
  }
  return n;
}

Scene::Scene() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char path[] = "/tmp/dhcp-test-XXXXXX";
  if (mkdtemp(path) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  dir_ = path;
  ok_ = peer_.started() && ConnectPeer(peer_);
}

Scene::~Scene() {
  // Empty when no folder was made, so there is nothing to remove.
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Lays out a zero-filled 548-byte message whose options begin at 236. With three codes, their
// count is at 244, the codes at 245 to 247, a zero at 248, option 61 at 249 and the end mark at
// 258. xid must be four characters long, or replace would shift everything after it.
std::string ExpectedInform(const std::vector<uint8_t> &codes, const std::array<uint8_t, 6> &mac,
                           const std::string &xid) {
  std::string m(548, '\0');
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  m.replace(4, 4, xid);
  const char ciaddr[4] = {static_cast<char>(192), 0, 2, 2};
  m.replace(12, 4, ciaddr, 4);
  m.replace(28, 6, reinterpret_cast<const char *>(mac.data()), 6);
  size_t at = 236;
  for (uint8_t b : {99, 130, 83, 99, 53, 1, 8, 55}) {
    m[at++] = static_cast<char>(b);
  }
  m[at++] = static_cast<char>(codes.size());
  for (uint8_t c : codes) {
    m[at++] = static_cast<char>(c);
  }
  m[at++] = 0;
  m[at++] = 61;
  m[at++] = 7;
  m[at++] = 1;
  for (uint8_t b : mac) {
    m[at++] = static_cast<char>(b);
  }
  m[at] = static_cast<char>(255);
  return m;
}

} // namespace dhcptest
