// Root object classes: reference counts and memory operators.
#include "umbo/base/alloc_seam.h"
#include "umbo/base/base.h"

#include <cstdlib>

// Keeps the reference counts of the two root classes and supplies the memory their objects live
// in. An object deletes itself when Release takes its count to 0. F_Object memory comes from
// f_allocImp and carries a size header, while F_OSBase memory comes straight from malloc, so
// neither may be freed by the other's route. Both obey the allocation-failure switch.
TKINT F_Object::AddRef() {
  return m_refCnt.fetch_add(1, std::memory_order_relaxed) + 1;
}

TKINT F_Object::Release() {
  // Acquire-release ordering lets the destructor see what other threads wrote before dropping
  // their references. The result is kept in a local because the object may be gone afterwards.
  TKINT32 iNew = m_refCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (iNew == 0) {
    delete this;
  }
  return iNew;
}

TKINT F_Object::getRefCount() {
  return m_refCnt.load(std::memory_order_relaxed);
}

// As this is noexcept, a null return makes the new expression skip the constructor and yield null,
// so callers must test the result.
void *F_Object::operator new(size_t uiSize) noexcept {
  void *pv = nullptr;
  return f_allocImp(uiSize, &pv, false, __FILE__, __LINE__) == TK_OK ? pv : nullptr;
}

void *F_Object::operator new(size_t uiSize, const char *pszFile, int iLine) noexcept {
  void *pv = nullptr;
  return f_allocImp(uiSize, &pv, false, pszFile, iLine) == TK_OK ? pv : nullptr;
}

void *F_Object::operator new[](size_t uiSize) noexcept {
  void *pv = nullptr;
  return f_allocImp(uiSize, &pv, false, __FILE__, __LINE__) == TK_OK ? pv : nullptr;
}

void *F_Object::operator new[](size_t uiSize, const char *pszFile, int iLine) noexcept {
  void *pv = nullptr;
  return f_allocImp(uiSize, &pv, false, pszFile, iLine) == TK_OK ? pv : nullptr;
}

void F_Object::operator delete(void *ptr) noexcept {
  f_freeImp(&ptr, true);
}

// Called by the language only when a constructor throws during the matching new with file and
// line.
void F_Object::operator delete(void *ptr, const char *, int) noexcept {
  f_freeImp(&ptr, true);
}

void F_Object::operator delete[](void *ptr) noexcept {
  f_freeImp(&ptr, true);
}

void F_Object::operator delete[](void *ptr, const char *, int) noexcept {
  f_freeImp(&ptr, true);
}

TKINT F_OSBase::AddRef() {
  return m_refCnt.fetch_add(1, std::memory_order_relaxed) + 1;
}

TKINT F_OSBase::Release() {
  TKINT32 iNew = m_refCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (iNew == 0) {
    delete this;
  }
  return iNew;
}

TKINT F_OSBase::getRefCount() {
  return m_refCnt.load(std::memory_order_relaxed);
}

namespace {

void *osAlloc(size_t uiSize) {
  // This route bypasses f_allocImp, so the switch has to be asked here.
  if (umbo_internal::allocSeamFails()) {
    return nullptr;
  }
  return std::malloc(uiSize);
}

} // namespace

void *F_OSBase::operator new(size_t uiSize) noexcept {
  return osAlloc(uiSize);
}

void *F_OSBase::operator new(size_t uiSize, const char *, int) noexcept {
  return osAlloc(uiSize);
}

void *F_OSBase::operator new[](size_t uiSize) noexcept {
  return osAlloc(uiSize);
}

void *F_OSBase::operator new[](size_t uiSize, const char *, int) noexcept {
  return osAlloc(uiSize);
}

void F_OSBase::operator delete(void *ptr) noexcept {
  std::free(ptr);
}

void F_OSBase::operator delete(void *ptr, const char *, int) noexcept {
  std::free(ptr);
}

void F_OSBase::operator delete[](void *ptr) noexcept {
  std::free(ptr);
}

void F_OSBase::operator delete[](void *ptr, const char *, int) noexcept {
  std::free(ptr);
}
