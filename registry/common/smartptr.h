// Shared ownership of registry objects that several threads hold at once
// (the daemon's channels and open keys, the client's channel).
//
// An object to be shared derives from ObjRef, which carries an atomic 32-bit
// reference count starting at 0. Each SmartPtr<T> holds one reference: it
// adds one when it is made from a pointer or copied, and drops it when it is
// destroyed or reassigned; the drop that takes the count from 1 to 0 deletes
// the object (through T's destructor, which must be virtual when T is a base
// of the object's class). The object must have been made with new, and once
// it is held by a SmartPtr nothing else may delete it.
//
// Threading: different SmartPtr objects that hold the same object may be
// made, copied and destroyed on any number of threads at once; one SmartPtr
// object itself is used by one thread at a time, like any value. The count
// changes with one atomic read-modify-write each; the final drop is
// acquire-release so every thread's writes to the object happen before its
// deletion.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

class ObjRef {
public:
  ObjRef() noexcept = default;
  ObjRef(const ObjRef &) = delete;
  ObjRef &operator=(const ObjRef &) = delete;

  // Adds one reference; returns the count before the change.
  int32_t addRef() noexcept { return m_refCount.fetch_add(1, std::memory_order_relaxed); }

  // Drops one reference; returns the count before the change, so 1 means the
  // caller dropped the last one and must delete the object. Dropping from 0
  // is a programming error.
  int32_t dropRef() noexcept {
    int32_t before = m_refCount.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0 && "reference dropped from a count of 0");
    return before;
  }

  // The current count; only a hint while other threads hold references.
  int32_t getRefCount() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

protected:
  virtual ~ObjRef() = default;

private:
  std::atomic<int32_t> m_refCount{0};
};

template <class T> class SmartPtr {
public:
  SmartPtr() noexcept = default;

  // Takes one reference on pObj (nothing for null).
  explicit SmartPtr(T *pObj) noexcept : m_pObj(pObj) { acquire(); }

  SmartPtr(const SmartPtr &other) noexcept : m_pObj(other.m_pObj) { acquire(); }

  SmartPtr &operator=(const SmartPtr &other) noexcept {
    SmartPtr copy(other);
    std::swap(m_pObj, copy.m_pObj);
    return *this;
  }

  virtual ~SmartPtr() { release(); }

  T *get() const noexcept { return m_pObj; }
  T *operator->() const noexcept { return m_pObj; }
  T &operator*() const noexcept { return *m_pObj; }
  explicit operator bool() const noexcept { return m_pObj != nullptr; }

private:
  void acquire() noexcept {
    if (m_pObj) {
      m_pObj->addRef();
    }
  }
  void release() noexcept {
    if (m_pObj && m_pObj->dropRef() == 1) {
      delete m_pObj;
    }
    m_pObj = nullptr;
  }

  T *m_pObj = nullptr;
};
