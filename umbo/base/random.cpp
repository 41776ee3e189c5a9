// The random-number generator (minimal-standard multiplicative congruential
// generator: multiplier 48271, modulus 2^31 - 1), its shared instance and
// serial numbers.
#include "umbo/base/time.h"

#include <cstring>
#include <unistd.h>

namespace {

// Produces pseudo-random numbers from a single seed that every draw replaces, so the same seed
// gives the same sequence. Range requests reduce or mask the raw draw, and the shared generator
// behind the free functions is created and destroyed by counted init and free calls. Its draws run
// under a mutex; a generator allocated separately has no lock of its own. f_initRandomGenerator
// must succeed before any of the shared functions draw.
constexpr TKUINT32 kMaxSeed = 0x7FFFFFFE;

class F_RandomGenerator : public IF_RandomGenerator {
public:
  F_RandomGenerator() : m_ui32Seed(1) {}

  void randomize() override {
    setSeed(static_cast<TKUINT32>(static_cast<TKUINT32>(f_timeGetSeconds(nullptr)) % kMaxSeed + 1));
  }

  void setSeed(TKUINT32 ui32Seed) override {
    while (ui32Seed > kMaxSeed) {
      ui32Seed -= kMaxSeed;
    }
    // Zero must not become the seed, since multiplying it would give zero forever.
    m_ui32Seed = ui32Seed ? ui32Seed : 1;
  }

  TKUINT32 getSeed() override { return m_ui32Seed; }

  // Both bounds are inclusive. An empty range gives 0, which may lie outside the bounds asked for.
  TKUINT32 getUINT32(TKUINT32 ui32Min, TKUINT32 ui32Max) override {
    if (ui32Max < ui32Min) {
      return 0;
    }
    if (ui32Max > kMaxSeed) {
      ui32Max = kMaxSeed;
      // Lowering max can put it below min; the range would then be empty
      // (or wrap to 0 and divide by it).
      if (ui32Max < ui32Min) {
        return 0;
      }
    }
    TKUINT32 ui32Range = ui32Max - ui32Min + 1;
    if (ui32Range <= 0xFFFFF) {
      return ui32Min + next() % ui32Range;
    }
    TKUINT32 ui32Mask = 0;
    // Builds the smallest all-ones mask covering the range. For a range of 0x180000 the mask is
    // 0x1FFFFF, and draws above 0x17FFFF are repeated rather than folded back, which would favour
    // some values.
    while (ui32Mask < ui32Range - 1) {
      ui32Mask = (ui32Mask << 1) | 1;
    }
    TKUINT32 ui32Value;
    do {
      ui32Value = next() & ui32Mask;
    } while (ui32Value > ui32Range - 1);
    return ui32Min + ui32Value;
  }

  bool getBoolean() override { return getUINT32(1, 100) <= 50; }

private:
  TKUINT32 next() {
    TKUINT64 ui64Product = static_cast<TKUINT64>(m_ui32Seed) * 48271;
    // 2^31 leaves remainder 1 modulo 2^31 - 1, so adding the high part to the low 31 bits reduces
    // the product without a division. A carry into bit 31 is folded in the same way.
    TKUINT64 ui64Result = (ui64Product & 0x7FFFFFFF) + (ui64Product >> 31);
    if (ui64Result >= 0x80000000) {
      ui64Result = (ui64Result & 0x7FFFFFFF) + 1;
    }
    m_ui32Seed = static_cast<TKUINT32>(ui64Result);
    return m_ui32Seed;
  }

  TKUINT32 m_ui32Seed;
};

} // namespace

IF_RandomGenerator *gv_pRandomGenerator = nullptr;
F_MUTEX gv_hRandomGenMutex = F_MUTEX_NULL;
TKUINT gv_uiRandomGenInitCount = 0;

// The new generator starts with seed 1, so it repeats one fixed sequence until it is seeded. The
// caller releases it.
RCODE AmbAllocRandomGenerator(IF_RandomGenerator **ppRandGen) {
  IF_RandomGenerator *pGen = f_new F_RandomGenerator;
  if (!pGen) {
    return TK_ERR_MEM;
  }
  *ppRandGen = pGen;
  return TK_OK;
}

RCODE f_initRandomGenerator() {
  if (gv_uiRandomGenInitCount > 0) {
    ++gv_uiRandomGenInitCount;
    return TK_OK;
  }
  RCODE rc = f_mutexCreate(&gv_hRandomGenMutex);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiSeconds = f_timeGetSeconds(nullptr);
  rc = AmbAllocRandomGenerator(&gv_pRandomGenerator);
  if (rc != TK_OK) {
    // The count is still 0 here, so undoing the mutex lets a later call start afresh.
    f_mutexDestroy(&gv_hRandomGenMutex);
    return rc;
  }
  // Mixing in the process id gives processes started in the same second different seeds.
  gv_pRandomGenerator->setSeed(
      static_cast<TKUINT32>(uiSeconds ^ static_cast<TKUINT>(static_cast<TKINT>(getpid()))));
  gv_uiRandomGenInitCount = 1;
  return TK_OK;
}

void f_freeRandomGenerator() {
  // Only the call matching the first init tears down; a surplus call is ignored, so the count
  // cannot wrap below 0.
  if (gv_uiRandomGenInitCount == 0 || --gv_uiRandomGenInitCount > 0) {
    return;
  }
  if (gv_pRandomGenerator) {
    gv_pRandomGenerator->Release();
    gv_pRandomGenerator = nullptr;
  }
  f_mutexDestroy(&gv_hRandomGenMutex);
}

TKUINT32 f_getRandomUINT32(TKUINT32 ui32Min, TKUINT32 ui32Max) {
  // A draw reads and rewrites the seed, so it must not overlap another thread's draw.
  f_mutexLock(gv_hRandomGenMutex);
  TKUINT32 ui32Value = gv_pRandomGenerator->getUINT32(ui32Min, ui32Max);
  f_mutexUnlock(gv_hRandomGenMutex);
  return ui32Value;
}

TKUINT f_getRandomByte() {
  return f_getRandomUINT32(0, 255);
}

// Fills 16 bytes from four draws; the caller supplies the room.
RCODE f_createSerialNumber(TKBYTE *pucSerialNum) {
  for (int i = 0; i < 4; ++i) {
    TKUINT32 ui32Value = f_getRandomUINT32(0, kMaxSeed);
    // Stored little-endian, byte by byte, whatever the machine.
    for (int b = 0; b < 4; ++b) {
      pucSerialNum[i * 4 + b] = static_cast<TKBYTE>(ui32Value >> (8 * b));
    }
  }
  return TK_OK;
}
