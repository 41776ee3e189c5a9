// The open-key table and the handle numbers it hands out.
#include "engine.h"

#include <new>

namespace regengine {

namespace {

constexpr unsigned long kHandleFloor = 1ul << 32;

// The last number handed out. Raised at each start to the boot clock's
// reading (at least 2^32), so no number of this run repeats one of an
// earlier run of the same boot, and none is 0 or a root value.
std::atomic<unsigned long> openKeyAllocator{kHandleFloor};

// Guarded by engineMutex. Never destroyed: handles that are never closed
// live until the process ends, and threads may still use the table while
// static destructors run.
SmartOpenKeyMap &smartOpenKeyMap = *new SmartOpenKeyMap;

class EngineLock {
public:
  EngineLock() { pthread_mutex_lock(&engineMutex); }
  ~EngineLock() { pthread_mutex_unlock(&engineMutex); }
  EngineLock(const EngineLock &) = delete;
  EngineLock &operator=(const EngineLock &) = delete;
};

} // namespace

unsigned long NextKeyHandle() {
  const unsigned long handle = openKeyAllocator.fetch_add(1) + 1;
  // A number ahead of the clock could be handed out again by a later run
  // that starts before the clock passes it: wait until the clock has.
  while (handle > EngineBootClock()) {
    struct timespec pause = {0, 1000};
    nanosleep(&pause, nullptr);
  }
  return handle;
}

void RaiseKeyHandleFloor() {
  unsigned long floor = EngineBootClock();
  if (floor < kHandleFloor) {
    floor = kHandleFloor;
  }
  unsigned long current = openKeyAllocator.load();
  while (current < floor && !openKeyAllocator.compare_exchange_weak(current, floor)) {
  }
}

unsigned long LastKeyHandle() {
  return openKeyAllocator.load();
}

OpenKey::OpenKey(StringList &keyPath, TKUINT64 nodeId) : m_handle(0), m_nodeId(nodeId) {
  try {
    CopyStringList(keyPath, m_keyPath);
  } catch (...) {
    FreeStringListComponents(m_keyPath);
    throw;
  }
  m_handle = NextKeyHandle();
  numOpenKeyObjects.fetch_add(1);
}

OpenKey::~OpenKey() {
  FreeStringListComponents(m_keyPath);
  numOpenKeyObjects.fetch_sub(1);
}

bool OpenKey::resolvedAt(uint64_t clock, TKUINT64 *pNodeId) {
  std::lock_guard<std::mutex> lock(m_resolvedMutex);
  if (!clock || clock != m_resolvedClock) {
    return false;
  }
  *pNodeId = m_resolvedId;
  return true;
}

void OpenKey::noteResolved(TKUINT64 nodeId, uint64_t clock) {
  if (!clock) {
    return;
  }
  std::lock_guard<std::mutex> lock(m_resolvedMutex);
  // A later structure's answer is worth more than an earlier one's.
  if (clock >= m_resolvedClock) {
    m_resolvedId = nodeId;
    m_resolvedClock = clock;
  }
}

int TrackOpenKey(OpenKey *pOpenKey, unsigned long keyHandle) {
  EngineLock lock;
  SmartOpenKey *pSmart = nullptr;
  try {
    if (smartOpenKeyMap.count(keyHandle)) {
      EngineLog("CVRegEng -TrackOpenKey-- Unable to insert SmartOpenKey into SmartOpenKeyMap\n");
      return -1;
    }
    pSmart = new SmartOpenKey(pOpenKey);
    smartOpenKeyMap.emplace(keyHandle, pSmart);
    return 0;
  } catch (...) {
    EngineLog("CVRegEng -TrackOpenKey- Exception caught\n");
    if (pSmart) {
      // The caller keeps ownership: take the table's reference back without
      // deleting the key.
      pOpenKey->addRef();
      delete pSmart;
      pOpenKey->dropRef();
    }
    return -1;
  }
}

SmartOpenKey *GetOpenKeyFromHandle(unsigned long keyHandle) {
  EngineLock lock;
  SmartOpenKeyMap::iterator it = smartOpenKeyMap.find(keyHandle);
  if (it == smartOpenKeyMap.end()) {
    return nullptr;
  }
  SmartOpenKey *pSmart = new (std::nothrow) SmartOpenKey(*it->second);
  if (!pSmart) {
    EngineLog("CVRegEng -GetOpenKeyFromHandle- Exception caught\n");
  }
  return pSmart;
}

int StopTrackingOpenKey(unsigned long keyHandle) {
  SmartOpenKey *pSmart = nullptr;
  {
    EngineLock lock;
    SmartOpenKeyMap::iterator it = smartOpenKeyMap.find(keyHandle);
    if (it == smartOpenKeyMap.end()) {
      return -1;
    }
    pSmart = it->second;
    smartOpenKeyMap.erase(it);
  }
  // The last reference frees the key's path: outside the lock.
  delete pSmart;
  return 0;
}

} // namespace regengine
