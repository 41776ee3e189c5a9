// Fuzzes the memory pool with a program of allocations, marks and resets
// read from the input. Every byte handed out is written, so the sanitizers
// catch a pool that hands out memory it does not own; the pool's own
// bookkeeping is checked after every step.
#include "umbo/umbo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void checkChain(const F_Pool &pool) {
  for (POOL_BLOCK_HDR *p = pool.getNewestBlock(); p; p = p->pPrevBlock) {
    if (p->ui64FreeOffset < 32 || p->ui64FreeOffset + p->ui64FreeBytes != p->ui64BlockSize ||
        f_msize(p) != p->ui64BlockSize) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  POOL_STATS stats = {0, 0};
  F_Pool pool(static_cast<TKUINT>(data[0]) * 16 + 8);
  if (data[1] & 1) {
    pool.smartPoolInit(&stats);
  }
  std::vector<void *> marks;
  for (size_t i = 2; i + 2 < size; i += 3) {
    TKUINT uiArg = static_cast<TKUINT>(data[i + 1]) | static_cast<TKUINT>(data[i + 2]) << 8;
    switch (data[i] % 8) {
    case 0:
    case 1:
    case 2: {
      void *pv = nullptr;
      TKUINT uiSize = uiArg % 5000;
      if (pool.poolAlloc(uiSize, &pv) == TK_OK) {
        std::memset(pv, 0xA5, uiSize);
      } else if (pv != nullptr) {
        std::abort();
      }
      break;
    }
    case 3: {
      unsigned char *puc = nullptr;
      TKUINT uiSize = uiArg % 300;
      if (pool.poolCalloc(uiSize, &puc) == TK_OK) {
        for (TKUINT k = 0; k < uiSize; ++k) {
          if (puc[k]) {
            std::abort();
          }
        }
      }
      break;
    }
    case 4:
      marks.push_back(pool.poolMark());
      break;
    case 5:
      if (!marks.empty()) {
        void *pvMark = marks.back();
        marks.pop_back();
        pool.poolReset(pvMark, false);
        if (pvMark && pool.poolMark() != pvMark) {
          std::abort();
        }
      }
      break;
    case 6:
      pool.poolReset(nullptr, (uiArg & 1) != 0);
      marks.clear();
      break;
    default: {
      // Requests past the pool's size arithmetic are refused untouched.
      void *pvBefore = pool.poolMark();
      void *pv = nullptr;
      if (pool.poolAlloc(0x7FFFFFF9u + uiArg, &pv) != TK_ERR_MEM || pv ||
          pool.poolMark() != pvBefore) {
        std::abort();
      }
      break;
    }
    }
    checkChain(pool);
  }
  pool.poolFree();
  return 0;
}
