// Internal: the allocation-failure seam's check, called by every allocator
// that the seam covers before it asks the C library for memory.
#ifndef UMBO_BASE_ALLOC_SEAM_H
#define UMBO_BASE_ALLOC_SEAM_H

#include <atomic>

namespace umbo_internal {

extern std::atomic<bool> g_allocSeamArmed;
bool allocSeamFailsSlow();

// True when the seam wants this allocation to fail.
inline bool allocSeamFails() {
  return g_allocSeamArmed.load(std::memory_order_relaxed) && allocSeamFailsSlow();
}

} // namespace umbo_internal

#endif // UMBO_BASE_ALLOC_SEAM_H
