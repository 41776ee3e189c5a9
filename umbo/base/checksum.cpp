// CRC-32, the block checksum and the packet checksum.
#include "umbo/base/checksum.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

TKUINT32 *gv_pui32CRCTbl = nullptr;
bool gv_bCanUseFastCheckSum = false;

RCODE f_initCRCTable() {
  if (gv_pui32CRCTbl) {
    return TK_OK;
  }
  TKUINT32 *pTbl = nullptr;
  if (f_alloc(256 * sizeof(TKUINT32), &pTbl) != TK_OK) {
    return TK_ERR_MEM;
  }
  for (TKUINT32 i = 0; i < 256; ++i) {
    TKUINT32 ui32Crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      ui32Crc = (ui32Crc & 1) ? (ui32Crc >> 1) ^ 0xEDB88320 : ui32Crc >> 1;
    }
    pTbl[i] = ui32Crc;
  }
  gv_pui32CRCTbl = pTbl;
  return TK_OK;
}

void f_freeCRCTable() {
  f_free(&gv_pui32CRCTbl);
}

void f_updateCRC(const void *pvBuffer, TKUINT uiLength, TKUINT32 *pui32CRC) {
  const TKBYTE *pucBuf = static_cast<const TKBYTE *>(pvBuffer);
  TKUINT32 ui32Crc = *pui32CRC;
  for (TKUINT i = 0; i < uiLength; ++i) {
    ui32Crc = (ui32Crc >> 8) ^ gv_pui32CRCTbl[(ui32Crc ^ pucBuf[i]) & 0xFF];
  }
  *pui32CRC = ui32Crc;
}

bool umboFastChecksumAvailable() {
  return true;
}

void f_initFastCheckSum() {
  gv_bCanUseFastCheckSum = umboFastChecksumAvailable();
}

namespace {

inline TKUINT64 load64(const TKBYTE *p) {
  TKUINT64 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline TKUINT32 load32(const TKBYTE *p) {
  TKUINT32 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The sum of the eight bytes of a word, mod 256.
inline TKUINT32 byteLaneSum(TKUINT64 v) {
  v = (v & 0x00FF00FF00FF00FFULL) + ((v >> 8) & 0x00FF00FF00FF00FFULL);
  v = (v & 0x0000FFFF0000FFFFULL) + ((v >> 16) & 0x0000FFFF0000FFFFULL);
  v = (v & 0x00000000FFFFFFFFULL) + (v >> 32);
  return static_cast<TKUINT32>(v & 0xFF);
}

// A word's bytes as a number whose low byte is the first: shifting it
// down drops bytes from the front.
inline TKUINT64 littleEndian64(TKUINT64 v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(v);
#else
  return v;
#endif
}

inline TKUINT32 littleEndian32(TKUINT32 v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}

inline TKUINT32 foldXor64(TKUINT64 v) {
  v ^= v >> 32;
  v ^= v >> 16;
  v ^= v >> 8;
  return static_cast<TKUINT32>(v & 0xFF);
}

} // namespace

// The word-at-a-time block checksum: byte sums are gathered in the 16-bit
// lanes of a 64-bit word and the XOR in a 64-bit word; both are folded to
// one byte at the end. Its results equal the plain byte loop.
static void umboFastChecksum(const TKBYTE *pucData, TKUINT uiLength, TKUINT32 *pui32Sum,
                             TKUINT32 *pui32Xor) {
  TKUINT32 ui32Sum = *pui32Sum & 0xFF;
  TKUINT64 ui64Xor = *pui32Xor & 0xFF;
  const TKUINT64 kLow = 0x00FF00FF00FF00FFULL;

  while (uiLength >= 32) {
    // A 16-bit lane takes eight bytes per step: at most 32 steps fit
    // before one could carry into its neighbour.
    TKUINT uiSteps = uiLength / 32;
    if (uiSteps > 32) {
      uiSteps = 32;
    }
    TKUINT64 ui64Lanes = 0;
    for (TKUINT s = 0; s < uiSteps; ++s, pucData += 32) {
      TKUINT64 w0 = load64(pucData);
      TKUINT64 w1 = load64(pucData + 8);
      TKUINT64 w2 = load64(pucData + 16);
      TKUINT64 w3 = load64(pucData + 24);
      ui64Xor ^= w0 ^ w1 ^ w2 ^ w3;
      ui64Lanes += (w0 & kLow) + ((w0 >> 8) & kLow) + (w1 & kLow) + ((w1 >> 8) & kLow) +
                   (w2 & kLow) + ((w2 >> 8) & kLow) + (w3 & kLow) + ((w3 >> 8) & kLow);
    }
    uiLength -= uiSteps * 32;
    ui64Lanes = (ui64Lanes & 0x0000FFFF0000FFFFULL) + ((ui64Lanes >> 16) & 0x0000FFFF0000FFFFULL);
    ui64Lanes = (ui64Lanes & 0xFFFFFFFFULL) + (ui64Lanes >> 32);
    ui32Sum += static_cast<TKUINT32>(ui64Lanes);
  }
  while (uiLength >= 4) {
    TKUINT32 w = load32(pucData);
    ui64Xor ^= w;
    ui32Sum += byteLaneSum(w);
    pucData += 4;
    uiLength -= 4;
  }
  while (uiLength--) {
    ui64Xor ^= *pucData;
    ui32Sum += *pucData++;
  }
  *pui32Sum = ui32Sum & 0xFF;
  *pui32Xor = foldXor64(ui64Xor);
}

TKUINT32 f_calcFastChecksum(const void *pvData, TKUINT uiLength, TKUINT *puiSum, TKUINT *puiXOR) {
  TKUINT32 ui32Sum = puiSum ? static_cast<TKUINT32>(*puiSum & 0xFF) : 0;
  TKUINT32 ui32Xor = puiXOR ? static_cast<TKUINT32>(*puiXOR & 0xFF) : 0;
  const TKBYTE *pucData = static_cast<const TKBYTE *>(pvData);
  if (gv_bCanUseFastCheckSum) {
    umboFastChecksum(pucData, uiLength, &ui32Sum, &ui32Xor);
  } else {
    for (TKUINT i = 0; i < uiLength; ++i) {
      ui32Sum = (ui32Sum + pucData[i]) & 0xFF;
      ui32Xor ^= pucData[i];
    }
  }
  if (puiSum) {
    *puiSum = ui32Sum;
  }
  if (puiXOR) {
    *puiXOR = ui32Xor;
  }
  return (ui32Sum << 16) + ui32Xor;
}

#if defined(__SSE2__)
namespace {
// From offset r, sixteen bytes whose last r are all ones.
alignas(16) const TKBYTE gv_ucTailMask[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
} // namespace
#endif

TKBYTE f_calcPacketChecksum(const void *pvData, TKUINT uiLength) {
  const TKBYTE *pucData = static_cast<const TKBYTE *>(pvData);
  TKUINT64 ui64Xor = 0;
  // Packets are short and the log frames one for every change: the tail
  // is taken by reading its last whole word again and dropping the bytes
  // already taken, never a byte a step and never past the end.
#if defined(__SSE2__)
  if (uiLength >= 16) {
    const TKBYTE *pucEnd = pucData + uiLength;
    __m128i vXor = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pucData));
    for (pucData += 16, uiLength -= 16; uiLength >= 16; pucData += 16, uiLength -= 16) {
      vXor = _mm_xor_si128(vXor, _mm_loadu_si128(reinterpret_cast<const __m128i *>(pucData)));
    }
    if (uiLength) {
      const __m128i vLast = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pucEnd - 16));
      const __m128i vMask =
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(gv_ucTailMask + uiLength));
      vXor = _mm_xor_si128(vXor, _mm_and_si128(vLast, vMask));
    }
    ui64Xor = static_cast<TKUINT64>(_mm_cvtsi128_si64(vXor)) ^
              static_cast<TKUINT64>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(vXor, vXor)));
  } else
#endif
  {
    while (uiLength >= 16) {
      ui64Xor ^= load64(pucData) ^ load64(pucData + 8);
      pucData += 16;
      uiLength -= 16;
    }
    if (uiLength > 8) {
      // The last eight bytes shifted down past the ones the first word has.
      ui64Xor ^= load64(pucData) ^
                 (littleEndian64(load64(pucData + uiLength - 8)) >> (8 * (16 - uiLength)));
    } else if (uiLength == 8) {
      ui64Xor ^= load64(pucData);
    } else if (uiLength >= 4) {
      ui64Xor ^= load32(pucData) ^
                 (static_cast<TKUINT64>(littleEndian32(load32(pucData + uiLength - 4))) >>
                  (8 * (8 - uiLength)));
    } else {
      while (uiLength--) {
        ui64Xor ^= *pucData++;
      }
    }
  }
  TKBYTE ucResult = static_cast<TKBYTE>(foldXor64(ui64Xor));
  return ucResult ? ucResult : 1;
}
