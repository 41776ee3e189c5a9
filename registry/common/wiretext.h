// Internal to registry/common: the few text primitives that the packet header
// and the messages share. Everything here reads only inside the [begin, end)
// range it is given and never writes into received memory, so a header or a
// message that stops in the middle of a value is still read safely.
//
// Threading: stateless; every function may run on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvreg::wire {

// Reads a base-16 value from [begin, end) and gives exactly what glibc's
// strtoul(text, NULL, 16) gives on x86-64 for the same bytes followed by a
// NUL: leading C-locale white space is skipped, then one optional '+' or '-'
// ('-' negates modulo 2^64), then an optional "0x"/"0X" taken only when a hex
// digit follows it, then hex digits of either case. No digits gives 0; an
// overflow saturates to 2^64-1 whatever the sign. The caller cuts the result
// to its field's width. Never fails.
uint64_t ReadHex(const char *begin, const char *end) noexcept;

// A name field: the bytes of [begin, end) up to the first NUL among them.
// Throws std::bad_alloc when the copy cannot be made.
std::string ReadName(const char *begin, const char *end);

// The CR of the first CR LF pair in [begin, end), or nullptr when there is none.
const char *FindCrLf(const char *begin, const char *end) noexcept;

// True when [begin, end) starts with the len bytes of name (compared byte for byte).
bool StartsWith(const char *begin, const char *end, const char *name, size_t len) noexcept;

// Walks the lines of a header or message. A line ends at the next CR LF pair;
// a CR without LF stays in the line; a last line without CR LF runs to the end.
class LineCursor {
public:
  LineCursor(const char *pos, const char *end) noexcept : m_pos(pos), m_end(end) {}

  // Gives the next line as [*pLineBegin, *pLineEnd) (the CR LF excluded) and
  // sets *pEmpty for an empty line. Returns false, giving nothing, when fewer
  // than 2 bytes are left.
  bool next(const char **pLineBegin, const char **pLineEnd, bool *pEmpty) noexcept;

  // The first byte not yet consumed.
  const char *pos() const noexcept { return m_pos; }
  const char *end() const noexcept { return m_end; }

private:
  const char *m_pos;
  const char *m_end;
};

// Writers. Each writes into out, which must have room for the largest result
// (8, 16 or 18 bytes), and returns the number of bytes written; none writes a NUL.

// "%X" of a 32-bit value: upper-case digits without leading zeros, "0" for 0.
size_t WriteHexShort(char *out, uint32_t value) noexcept;
// "%08X" (digits 8) or "%016llX" (digits 16): fixed width, upper case.
size_t WriteHexFixed(char *out, uint64_t value, int digits) noexcept;
// glibc's "%p": "0x" and lower-case digits without leading zeros, "(nil)" for 0.
size_t WritePointer(char *out, uint64_t value) noexcept;

inline constexpr size_t kMaxPointerText = 18;

} // namespace cvreg::wire
