// Text forms of registry values and of lastwritetime, shared by the key
// information and the value operations.
#include "engine.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace regengine {

namespace {

struct TypeWord {
  UINT32 type;
  const char *pszWord;
};

// Read in both directions, by type and by word. The words are what a set stores in a kval's type
// attribute, so changing one leaves values already stored under it unreadable.
const TypeWord kTypeWords[] = {
    {KSO_REG_BINARY, "binary"},    {KSO_REG_UINT32, "uint32"}, {KSO_REG_SZ, "string"},
    {KSO_REG_MULTI_SZ, "mstring"}, {KSO_REG_UINT64, "uint64"},
};

const char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') {
    return ch - '0';
  }
  // Upper case is folded first so one range serves both: 'B' becomes 'b', which gives 11.
  if (ch >= 'A' && ch <= 'F') {
    ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (ch >= 'a' && ch <= 'f') {
    return ch - 'a' + 10;
  }
  return -1;
}

} // namespace

// Gives null for a type outside the table; the set hands the result to strcmp and strlen, so the
// type must be known by then.
const char *TypeWordOf(UINT32 type) {
  for (const TypeWord &w : kTypeWords) {
    if (w.type == type) {
      return w.pszWord;
    }
  }
  return nullptr;
}

// The match is exact in case, and a miss leaves *pType untouched.
bool TypeOfWord(const char *pszWord, UINT32 *pType) {
  for (const TypeWord &w : kTypeWords) {
    if (strcmp(w.pszWord, pszWord) == 0) {
      *pType = w.type;
      return true;
    }
  }
  return false;
}

bool BinaryToStr(char *pszBuffer, size_t bufferLength, const void *pvBytes, UINT32 byteCount) {
  // Two digits a byte and the NUL: 3 bytes need 7. The count is widened before doubling so that a
  // large one cannot wrap.
  if (bufferLength < static_cast<size_t>(byteCount) * 2 + 1) {
    return false;
  }
  const unsigned char *pBytes = static_cast<const unsigned char *>(pvBytes);
  for (UINT32 i = 0; i < byteCount; i++) {
    pszBuffer[2 * i] = kHexDigits[pBytes[i] >> 4];
    pszBuffer[2 * i + 1] = kHexDigits[pBytes[i] & 0x0F];
  }
  pszBuffer[2 * static_cast<size_t>(byteCount)] = '\0';
  return true;
}

// Stops at the first pair that is not two digits and returns the bytes written. A NUL ends it too,
// before anything past it is read: "abc" with count 2 writes 0xAB and returns 1.
UINT32 StrToBinary(void *pvBytes, const char *pszText, UINT32 count) {
  unsigned char *pBytes = static_cast<unsigned char *>(pvBytes);
  UINT32 written = 0;
  for (; written < count; written++) {
    int high = HexValue(pszText[2 * static_cast<size_t>(written)]);
    if (high < 0) {
      break;
    }
    int low = HexValue(pszText[2 * static_cast<size_t>(written) + 1]);
    if (low < 0) {
      break;
    }
    pBytes[written] = static_cast<unsigned char>(high << 4 | low);
  }
  return written;
}

// The "#" adds 0x except to zero: 26 gives "0x1a", 0 gives "0".
void Uint32ToText(UINT32 value, char *pszBuffer) {
  snprintf(pszBuffer, kUint32TextMax + 1, "%#x", value);
}

void Uint64ToText(UINT64 value, char *pszBuffer) {
  snprintf(pszBuffer, kUint64TextMax + 1, "%#llx", static_cast<unsigned long long>(value));
}

// Base 0 follows the prefix: "0x1a" is 26, "010" is 8. Text without a number gives 0.
UINT32 TextToUint32(const char *pszText) {
  return static_cast<UINT32>(strtoul(pszText, nullptr, 0));
}

UINT64 TextToUint64(const char *pszText) {
  return static_cast<UINT64>(strtoull(pszText, nullptr, 0));
}

void LastWriteTimeText(time_t seconds, char (&buffer)[kLastWriteTimeBufSize]) {
  snprintf(buffer, sizeof(buffer), "%#llx", static_cast<unsigned long long>(seconds));
}

// *pFailure is written only on such a failure, so the caller must set it beforehand to tell that
// from a time of 0.
UINT64 ReadLastWriteTime(IF_Db *pDb, IF_DOMNode *pKeyNode, RCODE *pFailure) {
  TKBYTE buffer[kLastWriteTimeBufSize] = {};
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = pKeyNode->getAttributeValueUTF8(pDb, uiLastWriteTimeAttrDef, buffer, sizeof(buffer),
                                             &chars, &bytes);
  if (rc != TK_OK) {
    // A missing or oversized time reads as 0; a database that cannot be
    // read does not.
    if (pFailure && (IsDamageStatus(rc) || rc == DB_ERR_MUST_CLOSE_DB)) {
      *pFailure = rc;
    }
    return 0;
  }
  return TextToUint64(reinterpret_cast<const char *>(buffer));
}

} // namespace regengine
