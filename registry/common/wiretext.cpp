/*
 * Reads and writes the text fields of headers and messages in memory that need not end in a NUL.
 * LineCursor uses FindCrLf to cut off one line at a time and keeps the only state, its position.
 * The writers turn numbers into hex digits, taking four bits at a time from the low end.
 */
#include "wiretext.h"

#include <cstring>
#include <limits>

namespace cvreg::wire {

namespace {

// C-locale white space, as isspace() in the "C" locale.
bool IsSpace(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

} // namespace

uint64_t ReadHex(const char *begin, const char *end) noexcept {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(begin);
  const unsigned char *e = reinterpret_cast<const unsigned char *>(end);
  while (p < e && IsSpace(*p)) {
    ++p;
  }
  bool negative = false;
  if (p < e && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Without a digit behind it the prefix is left alone: "0x1F" gives 31, but "0xg" stops at the x
  // and gives 0.
  if (e - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) {
    p += 2;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; p < e; ++p) {
    int digit = HexDigit(*p);
    if (digit < 0) {
      break;
    }
    // A bit set in the top four would be lost by the shift. The flag stays set, so later digits
    // cannot hide the overflow.
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) {
      overflow = true;
    }
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  if (overflow) {
    return std::numeric_limits<uint64_t>::max();
  }
  return negative ? (0 - value) : value;
}

std::string ReadName(const char *begin, const char *end) {
  if (begin >= end) {
    return std::string();
  }
  const void *nul = std::memchr(begin, '\0', static_cast<size_t>(end - begin));
  const char *stop = nul ? static_cast<const char *>(nul) : end;
  return std::string(begin, stop);
}

const char *FindCrLf(const char *begin, const char *end) noexcept {
  const char *p = begin;
  while (end - p >= 2) {
    // The last byte is left out of the search, so c[1] below stays inside the range.
    const void *cr = std::memchr(p, '\r', static_cast<size_t>(end - p - 1));
    if (!cr) {
      return nullptr;
    }
    const char *c = static_cast<const char *>(cr);
    if (c[1] == '\n') {
      return c;
    }
    // Going on right after this CR lets CR CR LF match at the second CR.
    p = c + 1;
  }
  return nullptr;
}

bool StartsWith(const char *begin, const char *end, const char *name, size_t len) noexcept {
  return end >= begin && static_cast<size_t>(end - begin) >= len &&
         std::memcmp(begin, name, len) == 0;
}

bool LineCursor::next(const char **pLineBegin, const char **pLineEnd, bool *pEmpty) noexcept {
  // A single leftover byte is not given as a line, and pos() keeps pointing at it.
  if (m_end - m_pos < 2) {
    return false;
  }
  *pLineBegin = m_pos;
  if (m_pos[0] == '\r' && m_pos[1] == '\n') {
    *pLineEnd = m_pos;
    *pEmpty = true;
    m_pos += 2;
    return true;
  }
  *pEmpty = false;
  const char *cr = FindCrLf(m_pos, m_end);
  if (cr) {
    *pLineEnd = cr;
    m_pos = cr + 2;
  } else {
    *pLineEnd = m_end;
    m_pos = m_end;
  }
  return true;
}

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

size_t WriteDigits(char *out, uint64_t value, const char *digits) noexcept {
  char tmp[16];
  size_t n = 0;
  // The body runs once even for 0, which gives "0"; a full 64-bit value fills all 16 places of
  // tmp.
  do {
    tmp[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) {
    out[i] = tmp[n - 1 - i];
  }
  return n;
}

} // namespace

size_t WriteHexShort(char *out, uint32_t value) noexcept {
  return WriteDigits(out, value, kUpper);
}

size_t WriteHexFixed(char *out, uint64_t value, int digits) noexcept {
  // Filled from the right, so higher digits that do not fit are dropped: 0x123 with 2 digits gives
  // "23".
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kUpper[value & 0xF];
    value >>= 4;
  }
  return static_cast<size_t>(digits);
}

size_t WritePointer(char *out, uint64_t value) noexcept {
  if (value == 0) {
    std::memcpy(out, "(nil)", 5);
    return 5;
  }
  out[0] = '0';
  out[1] = 'x';
  return 2 + WriteDigits(out + 2, value, kLower);
}

} // namespace cvreg::wire
