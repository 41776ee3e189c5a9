// Code pages: the start-up choice of the OEM and ANSI pages, and the
// character-by-character conversions between them, UTF-8 and UTF-16.
#include "kso_codepage.h"

#include "kso_memory.h"
#include "kstl_internal.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iconv.h>
#include <langinfo.h>
#include <syslog.h>

// Picks an OEM and an ANSI code page at start-up and converts text between them or UTF-8 and
// UTF-16 by way of iconv. KstlCodePagesInit sets the four globals below, which the converters then
// read. Both public conversions run alike: they settle the input length, take working space sized
// for the worst case, convert one character at a time into a Sink, and let Deliver apply the rules
// for the caller's buffer. What a page cannot hold is written as a bracketed hexadecimal escape,
// which the opposite direction reads back.
char *g_pOemCodePage = nullptr;
char *g_pAnsiCodePage = nullptr;
BOOLEAN g_oemCodePageSupportsEuro = FALSE;
BOOLEAN g_ansiCodePageSupportsEuro = FALSE;

namespace {

// The wide side of every descriptor: 16-bit units in host order, without the
// byte-order mark that glibc's "UNICODE" writes, and refusing characters
// above U+FFFF and lone surrogates as "UNICODE" does (unlike "UTF-16LE",
// which would make two units of one character).
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kWide[] = "UCS-2LE";
#else
constexpr char kWide[] = "UCS-2BE";
#endif
constexpr char kFallbackPage[] = "ANSI_X3.4-1968";
constexpr char kCodePageVariable[] = "CORVANE_CODE_PAGE";
constexpr char kLogVariable[] = "CORVANE_LOG_CODE_PAGE";
constexpr WCHAR kEuro = 0x20AC;
// Carries the euro in a page that has none: WideToPage writes this byte for U+20AC, and PageToWide
// reads it back as U+20AC when told that the page lacks the euro.
constexpr unsigned char kEuroByte = 0xCC;
// Local working space before tracked memory is needed.
constexpr size_t kLocalSpace = 512;

__attribute__((format(printf, 2, 3))) void Log(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsyslog(LOG_USER | priority, format, args);
  va_end(args);
}

// An iconv descriptor closed on every path.
class Descriptor {
public:
  // A null name gives a descriptor that is not ok, so a conversion with no code page set fails
  // like one whose page is unknown.
  Descriptor(const char *to, const char *from)
      : cd_(to != nullptr && from != nullptr ? iconv_open(to, from) : kInvalid) {}
  ~Descriptor() {
    if (ok()) {
      iconv_close(cd_);
    }
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  bool ok() const { return cd_ != kInvalid; }

  // Converts exactly `inBytes` bytes from `in` into at most `outBytes` bytes
  // at `out`, from the initial shift state. Returns the bytes produced, or
  // -1 with errno set when the input is not converted whole.
  long Convert(const void *in, size_t inBytes, void *out, size_t outBytes) {
    // Drops any state left by the previous call, so a failed try cannot influence the next one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char *inPtr = static_cast<char *>(const_cast<void *>(in));
    char *outPtr = static_cast<char *>(out);
    size_t inLeft = inBytes;
    size_t outLeft = outBytes;
    // Only -1 is a failure: iconv otherwise returns the number of characters it converted in a
    // non-reversible way, which may be above 0.
    if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
      return -1;
    }
    if (inLeft != 0) {
      errno = EINVAL;
      return -1;
    }
    return static_cast<long>(outBytes - outLeft);
  }

private:
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_;
};

// Bounded output of a conversion; the working space is sized so that it
// never fills, and a full sink fails the conversion rather than overrun.
template <typename T> struct Sink {
  T *data;
  size_t capacity;
  size_t count;

  bool Put(T value) {
    if (count == capacity) {
      return false;
    }
    data[count++] = value;
    return true;
  }
};

// Path separators skip iconv between a page and UTF-16, so they keep their value even in a page
// that gives one of these bytes another meaning.
bool IsPathCharacter(unsigned value) {
  return value == '/' || value == ':' || value == '\\';
}

int HexValue(unsigned char c) {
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

// "[XXXX]" at in[0..5] with four hexadecimal digits (either case).
bool ReadEscape(const unsigned char *in, size_t left, WCHAR *unit) {
  // The length is tested first, as in[5] may lie beyond the input. "[20AC]" yields 0x20AC; on a
  // false return *unit is left as it was.
  if (left < 6 || in[0] != '[' || in[5] != ']') {
    return false;
  }
  unsigned value = 0;
  for (int i = 1; i <= 4; ++i) {
    int digit = HexValue(in[i]);
    if (digit < 0) {
      return false;
    }
    value = value << 4 | static_cast<unsigned>(digit);
  }
  *unit = static_cast<WCHAR>(value);
  return true;
}

bool PageToWide(const char *page, bool pageHasEuro, const unsigned char *in, size_t n,
                Sink<WCHAR> &out) {
  Descriptor cd(kWide, page);
  if (!cd.ok()) {
    Log(LOG_ERR, "LocToUni: Unable to open conversion descriptor\n");
    // An empty input needs no descriptor, so it converts even when the page cannot be opened.
    return n == 0;
  }
  size_t i = 0;
  while (i < n) {
    const unsigned char byte = in[i];
    WCHAR unit = 0;
    if (IsPathCharacter(byte)) {
      unit = byte;
      i += 1;
    } else if (byte == '[') {
      if (ReadEscape(in + i, n - i, &unit)) {
        i += 6;
      } else {
        // A bracket that opens no valid escape is an ordinary character: "[ab]" gives four units.
        unit = '[';
        i += 1;
      }
    } else if (byte == kEuroByte && !pageHasEuro) {
      unit = kEuro;
      i += 1;
    } else {
      // One byte, then two, then three, while the page calls the sequence
      // invalid or incomplete; each try starts from a reset descriptor.
      size_t longest = n - i < 3 ? n - i : 3;
      bool done = false;
      // A two-byte character fails with k = 1, gives its unit with k = 2, and i moves on by 2. The
      // bound on longest keeps the tries inside the input.
      for (size_t k = 1; k <= longest && !done; ++k) {
        long produced = cd.Convert(in + i, k, &unit, sizeof unit);
        if (produced == static_cast<long>(sizeof unit)) {
          i += k;
          done = true;
        } else if (produced >= 0 || (errno != EILSEQ && errno != EINVAL)) {
          // Only EILSEQ and EINVAL allow a longer try. A sequence that yields no unit, or more
          // than the one unit there is room for, fails the whole conversion.
          return false;
        }
      }
      if (!done) {
        return false;
      }
    }
    if (!out.Put(unit)) {
      return false;
    }
  }
  return true;
}

// Always six characters with upper-case digits: 0x4E2D becomes "[4E2D]", which ReadEscape turns
// back into the unit.
bool PutEscape(Sink<char> &out, WCHAR unit) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned value = unit;
  return out.Put('[') && out.Put(kDigits[value >> 12 & 0xF]) &&
         out.Put(kDigits[value >> 8 & 0xF]) && out.Put(kDigits[value >> 4 & 0xF]) &&
         out.Put(kDigits[value & 0xF]) && out.Put(']');
}

// Converts unit by unit, so one unit that the page lacks costs only an escape and not the rest of
// the text. The euro is the exception and becomes kEuroByte. The halves of a surrogate pair reach
// iconv separately, are refused as lone surrogates, and come out as two escapes. Any other
// failure, such as a character of more than three bytes, fails the whole conversion.
bool WideToPage(const char *page, const WCHAR *in, size_t n, Sink<char> &out) {
  Descriptor cd(page, kWide);
  if (!cd.ok()) {
    Log(LOG_ERR, "UniToLoc: Unable to open conversion descriptor\n");
    return n == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    const WCHAR unit = in[i];
    if (IsPathCharacter(unit)) {
      if (!out.Put(static_cast<char>(unit))) {
        return false;
      }
      continue;
    }
    char bytes[3];
    long produced = cd.Convert(&unit, sizeof unit, bytes, sizeof bytes);
    if (produced > 0) {
      for (long k = 0; k < produced; ++k) {
        if (!out.Put(bytes[k])) {
          return false;
        }
      }
    } else if (produced < 0 && errno == EILSEQ) {
      // The page cannot hold the unit.
      bool put = unit == kEuro ? out.Put(static_cast<char>(kEuroByte)) : PutEscape(out, unit);
      if (!put) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Has no escapes to fall back on: a malformed or cut-off sequence fails the whole conversion. So
// does a character above U+FFFF, because the wide side holds one 16-bit unit per character and
// makes no surrogate pairs.
bool Utf8ToWide(const unsigned char *in, size_t n, Sink<WCHAR> &out) {
  Descriptor cd(kWide, "UTF-8");
  if (!cd.ok()) {
    Log(LOG_ERR, "Utf8ToUni: Unable to open conversion descriptor\n");
    return n == 0;
  }
  size_t i = 0;
  while (i < n) {
    // The sequence length is the count of leading 1-bits of its first byte;
    // a lone continuation byte counts 1 and fails below.
    size_t length = 1;
    if (in[i] >= 0x80) {
      length = 0;
      for (unsigned mask = 0x80; mask != 0 && (in[i] & mask) != 0; mask >>= 1) {
        ++length;
      }
    }
    if (length > n - i) {
      return false;
    }
    WCHAR unit = 0;
    if (cd.Convert(in + i, length, &unit, sizeof unit) != static_cast<long>(sizeof unit)) {
      return false;
    }
    i += length;
    if (!out.Put(unit)) {
      return false;
    }
  }
  return true;
}

bool WideToUtf8(const WCHAR *in, size_t n, Sink<char> &out) {
  Descriptor cd("UTF-8", kWide);
  if (!cd.ok()) {
    Log(LOG_ERR, "UniToUtf8: Unable to open conversion descriptor\n");
    return n == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    // Three bytes are enough for any single 16-bit unit in UTF-8.
    char bytes[3];
    long produced = cd.Convert(&in[i], sizeof(WCHAR), bytes, sizeof bytes);
    if (produced <= 0) {
      return false;
    }
    for (long k = 0; k < produced; ++k) {
      if (!out.Put(bytes[k])) {
        return false;
      }
    }
  }
  return true;
}

enum class Page { kAnsi, kOem, kUtf8, kUnknown };

Page PageOf(UINT32 codePage) {
  switch (codePage) {
  case KSO_CP_ANSI:
  case KSO_CP_ANSI_ALT:
    return Page::kAnsi;
  case KSO_CP_OEM:
  case KSO_CP_OEM_ALT:
    return Page::kOem;
  case KSO_CP_UTF8:
    return Page::kUtf8;
  default:
    return Page::kUnknown;
  }
}

// Working space of one conversion: the caller's output when it has room,
// else a local buffer, else tracked paged memory of the instance.
class WorkSpace {
public:
  explicit WorkSpace(IKstl *owner) : owner_(owner) {}
  ~WorkSpace() {
    if (tracked_ != nullptr) {
      KsoFreeMemory(owner_, tracked_);
    }
  }
  WorkSpace(const WorkSpace &) = delete;
  WorkSpace &operator=(const WorkSpace &) = delete;

  // Returns NULL when tracked memory is needed and cannot be had.
  void *Take(void *output, size_t outputBytes, size_t bytes) {
    // When the output has room for the worst case, the conversion writes straight into it, and
    // Deliver then skips the copy. A conversion that fails midway may therefore leave partial text
    // in the caller's buffer.
    if (output != nullptr && outputBytes >= bytes) {
      return output;
    }
    if (bytes <= sizeof local_) {
      return local_;
    }
    // The allocator takes a 32-bit size, and the cast below would silently cut a larger one.
    if (bytes > UINT32_MAX) {
      return nullptr;
    }
    // Overwrites tracked_, so Take may be called only once per object; the space lasts as long as
    // the object does.
    tracked_ = KsoAllocPagedMemory(owner_, static_cast<UINT32>(bytes));
    return tracked_;
  }

private:
  IKstl *owner_;
  PVOID tracked_ = nullptr;
  alignas(8) unsigned char local_[kLocalSpace];
};

// The copy-out rules shared by both directions; c elements in `work`,
// capacity m on entry in *pCapacity.
template <typename T> KSSTATUS Deliver(const T *work, size_t c, T *output, PUINT32 pCapacity) {
  // For 5 converted elements: no buffer or a capacity of 0 reports 6, terminator included; a
  // capacity of 8 stores 5 and a terminator and reports 5; exactly 5 succeeds without a
  // terminator; 3 stores the first 3, keeps the capacity at 3 and returns the buffer-too-small
  // status.
  const size_t m = *pCapacity;
  if (output == nullptr || m == 0) {
    *pCapacity = static_cast<UINT32>(c + 1);
    return 0;
  }
  if (m > c) {
    if (work != output && c != 0) {
      std::memcpy(output, work, c * sizeof(T));
    }
    output[c] = 0;
    *pCapacity = static_cast<UINT32>(c);
    return 0;
  }
  if (work != output) {
    std::memcpy(output, work, m * sizeof(T));
  }
  if (m == c) {
    return 0;
  }
  return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
}

bool ValidPage(const char *page) {
  {
    // Both directions must open, since a page is used for reading as well as writing.
    Descriptor toPage(page, kWide);
    if (!toPage.ok()) {
      Log(LOG_ERR, "CodePageValid: Unable to open conversion descriptor UNICODE-%s\n", page);
      return false;
    }
  }
  Descriptor fromPage(kWide, page);
  if (!fromPage.ok()) {
    Log(LOG_ERR, "CodePageValid: Unable to open conversion descriptor %s-UNICODE\n", page);
    return false;
  }
  return true;
}

BOOLEAN PageHoldsEuro(const char *page) {
  Descriptor cd(page, kWide);
  if (!cd.ok()) {
    Log(LOG_ERR, "CheckCodePageEuroSupport: Unable to open conversion descriptor\n");
    return FALSE;
  }
  const WCHAR text[2] = {kEuro, 0};
  char bytes[16];
  // The euro decides the outcome: if the page cannot represent it, iconv refuses the text and
  // Convert returns -1.
  return cd.Convert(text, sizeof text, bytes, sizeof bytes) >= 0 ? TRUE : FALSE;
}

} // namespace

KSSTATUS KstlCodePagesInit(void) {
  const bool logging = std::getenv(kLogVariable) != nullptr;
  // Must come before nl_langinfo, which would otherwise describe the default "C" locale. It sets
  // the locale of the whole process, which KsoCharUpperBuff also depends on.
  std::setlocale(LC_ALL, "");

  // The environment variable comes first, then the locale's character set, then "437"; a variable
  // that is set but empty counts as not set.
  const char *oem = std::getenv(kCodePageVariable);
  if (oem != nullptr && *oem != '\0') {
    if (logging) {
      Log(LOG_INFO, "Obtaining OEM Code Page setting from %s environment variable\n",
          kCodePageVariable);
      Log(LOG_INFO, "%s=%s\n", kCodePageVariable, oem);
    }
  } else {
    if (logging) {
      Log(LOG_INFO, "Obtaining OEM Code Page setting from locale settings (ie. locale charmap)\n");
    }
    oem = nl_langinfo(CODESET);
    if (oem != nullptr && *oem != '\0') {
      if (logging) {
        Log(LOG_INFO, "OEM Code Page setting obtained from locale settings = %s\n", oem);
      }
    } else {
      if (logging) {
        Log(LOG_ERR,
            "Unable to obtain OEM Code Page setting from locale settings, using default\n");
      }
      oem = "437";
    }
  }
  if (!ValidPage(oem)) {
    if (logging) {
      Log(LOG_ERR,
          "Did not find support for %s in the system, setting OEM Code Page to ANSI_X3.4-1968\n",
          oem);
      Log(LOG_ERR,
          "Either add support for the code page or modify the configuration of the system\n");
      Log(LOG_ERR, "Note: You can set the OEM Code Page Setting via the %s variable\n",
          kCodePageVariable);
    }
    oem = kFallbackPage;
  }
  if (logging) {
    Log(LOG_INFO, "Setting OEM Code Page to %s\n", oem);
  }
  // Up to here oem may point at memory owned by the environment or the C library, so the name is
  // copied before it is kept.
  char *oemName = strdup(oem);
  if (oemName == nullptr) {
    if (logging) {
      Log(LOG_ERR, "Unable to allocate buffer for code page string");
    }
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  const BOOLEAN oemEuro = PageHoldsEuro(oemName);

  // The ANSI page equals the OEM page unless that is one of the three DOS pages tested here: 437
  // and 850 pair with WINDOWS-1252, 866 with WINDOWS-1251.
  const char *ansi = oemName;
  if (std::strcmp(oemName, "437") == 0 || std::strcmp(oemName, "850") == 0) {
    ansi = "WINDOWS-1252";
  } else if (std::strcmp(oemName, "866") == 0) {
    ansi = "WINDOWS-1251";
  }
  if (!ValidPage(ansi)) {
    if (logging) {
      Log(LOG_ERR,
          "Did not find support for %s in the system, setting ANSI Code Page to ANSI_X3.4-1968\n",
          ansi);
    }
    ansi = kFallbackPage;
  }
  if (logging) {
    Log(LOG_INFO, "Setting ANSI Code Page to %s\n", ansi);
  }
  // Copied even when it equals the OEM name, because KstlCodePagesFree frees the two separately.
  char *ansiName = strdup(ansi);
  if (ansiName == nullptr) {
    if (logging) {
      Log(LOG_ERR, "Unable to allocate buffer for code page string");
    }
    std::free(oemName);
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  const BOOLEAN ansiEuro = PageHoldsEuro(ansiName);

  // The old names are dropped only after both new ones are complete, so a repeated call that fails
  // leaves the previous pages in force. The converters read these globals without a lock, so this
  // must not overlap a conversion.
  KstlCodePagesFree();
  g_pOemCodePage = oemName;
  g_pAnsiCodePage = ansiName;
  g_oemCodePageSupportsEuro = oemEuro;
  g_ansiCodePageSupportsEuro = ansiEuro;
  return 0;
}

void KstlCodePagesRelease(void) {
  KstlCodePagesFree();
}

void KstlCodePagesFree(void) {
  std::free(g_pOemCodePage);
  std::free(g_pAnsiCodePage);
  g_pOemCodePage = nullptr;
  g_pAnsiCodePage = nullptr;
  g_oemCodePageSupportsEuro = FALSE;
  g_ansiCodePageSupportsEuro = FALSE;
}

KSSTATUS KsoCharUpperBuff(IKstl *, UINT32 Length, PWCHAR pWideStr) {
  if (Length == 0 || pWideStr == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  for (UINT32 i = Length; i-- > 0;) {
    const unsigned unit = pWideStr[i];
    // The test against 0xFF keeps the argument within the range isalnum accepts. Units above it
    // stay as they are: 0x61 becomes 0x41, while the Cyrillic 0x0430 is not touched.
    if (unit <= 0xFF && std::isalnum(static_cast<int>(unit))) {
      pWideStr[i] = static_cast<WCHAR>(std::towupper(static_cast<wint_t>(unit)));
    }
  }
  return 0;
}

KSSTATUS KsoMultiByteToWideChar(IKstl *This, UINT32 CodePage, PCHAR pMultiByteStr,
                                INT32 MultiByteStrLen, PWCHAR pWideCharStr,
                                PUINT32 pWideCharStrLen) {
  if (MultiByteStrLen == 0 || MultiByteStrLen < -1 || pWideCharStrLen == nullptr ||
      pMultiByteStr == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  const auto *in = reinterpret_cast<const unsigned char *>(pMultiByteStr);
  size_t n = 0;
  if (MultiByteStrLen == -1) {
    n = std::strlen(pMultiByteStr);
  } else {
    n = static_cast<size_t>(MultiByteStrLen);
    // One trailing NUL inside a given length is not converted, so that "abc" gives the same result
    // with length 3, 4 or -1. A lone NUL becomes an empty string.
    if (in[n - 1] == 0) {
      --n;
    }
  }
  const Page page = PageOf(CodePage);
  if (page == Page::kUnknown) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }

  // No byte yields more than one unit, so n units and a terminator suffice: 10 bytes need 22 bytes
  // of space. A smaller output buffer is still served, through the working space and a copy.
  const size_t spaceBytes = 2 * n + 2;
  const size_t capacity = *pWideCharStrLen;
  WorkSpace space(This);
  auto *work = static_cast<WCHAR *>(
      space.Take(capacity != 0 ? pWideCharStr : nullptr, capacity * sizeof(WCHAR), spaceBytes));
  if (work == nullptr) {
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  Sink<WCHAR> out{work, spaceBytes / sizeof(WCHAR), 0};
  bool converted = false;
  switch (page) {
  case Page::kAnsi:
    converted = PageToWide(g_pAnsiCodePage, g_ansiCodePageSupportsEuro != FALSE, in, n, out);
    break;
  case Page::kOem:
    converted = PageToWide(g_pOemCodePage, g_oemCodePageSupportsEuro != FALSE, in, n, out);
    break;
  case Page::kUtf8:
  case Page::kUnknown:
    // An unknown page was refused above; it is listed only to complete the switch.
    converted = Utf8ToWide(in, n, out);
    break;
  }
  if (!converted) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  return Deliver<WCHAR>(work, out.count, pWideCharStr, pWideCharStrLen);
}

KSSTATUS KsoWideCharToMultiByte(IKstl *This, UINT32 CodePage, PWCHAR pWideCharStr,
                                INT32 WideCharStrLen, PCHAR pMultiByteStr,
                                PUINT32 pMultiByteStrLen) {
  if (WideCharStrLen == 0 || WideCharStrLen < -1 || pMultiByteStrLen == nullptr ||
      pWideCharStr == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  size_t n = 0;
  if (WideCharStrLen == -1) {
    while (pWideCharStr[n] != 0) {
      ++n;
    }
  } else {
    n = static_cast<size_t>(WideCharStrLen);
    if (pWideCharStr[n - 1] == 0) {
      --n;
    }
  }
  const Page page = PageOf(CodePage);
  if (page == Page::kUnknown) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }

  // The longest output for one unit is the six-byte escape, so twelve bytes per unit cannot fill
  // up. 42 units need 504 bytes and fit the local buffer of 512; 43 need 516 and take tracked
  // memory unless the caller's buffer is that large.
  const size_t spaceBytes = 12 * n;
  const size_t capacity = *pMultiByteStrLen;
  WorkSpace space(This);
  auto *work = static_cast<char *>(
      space.Take(capacity != 0 ? pMultiByteStr : nullptr, capacity, spaceBytes));
  if (work == nullptr) {
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  Sink<char> out{work, spaceBytes, 0};
  bool converted = false;
  switch (page) {
  case Page::kAnsi:
    converted = WideToPage(g_pAnsiCodePage, pWideCharStr, n, out);
    break;
  case Page::kOem:
    converted = WideToPage(g_pOemCodePage, pWideCharStr, n, out);
    break;
  case Page::kUtf8:
  case Page::kUnknown:
    converted = WideToUtf8(pWideCharStr, n, out);
    break;
  }
  if (!converted) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  return Deliver<char>(work, out.count, pMultiByteStr, pMultiByteStrLen);
}
