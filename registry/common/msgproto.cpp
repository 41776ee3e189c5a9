/*
 * Converts registry request and response objects to wire text and back. One pair of templates does
 * the work: Serialize walks a class's field table, MsgDesc<C>::kFields, to write the text, and
 * Deserialize matches received lines against the same table and builds a new object.
 * CVREG_MSG_COMMON wraps both, with trace lines, into the members of each message class, so the
 * classes differ here mainly in their constructors. The receiver of a request calls
 * ReqMessage::getReqMsgType first to learn which class to deserialize, because the codec itself
 * does not check the type line. No state is shared between calls.
 */
#include "msgproto.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "msgfields.h"
#include "reglog.h"
#include "wiretext.h"

namespace cvreg::wire {
namespace {

// A line is matched against the names not yet found; no name of a message
// may be the beginning of another of its names, or the order would matter.
template <class C> constexpr bool NamesArePrefixFree() {
  // Tries every ordered pair of table entries. It is evaluated by the static_assert in
  // CVREG_MSG_COMMON, so a clashing table stops the build instead of misreading messages.
  for (const Field<C> &a : MsgDesc<C>::kFields) {
    for (const Field<C> &b : MsgDesc<C>::kFields) {
      // Entries are told apart by address, so two entries with the same text still count as a
      // clash. A longer a cannot be the beginning of b; that pair is judged when the roles are
      // swapped. With lengths 5 and 8, only the turn with a = 5 compares, over 5 characters.
      if (&a == &b || a.headerLen > b.headerLen) {
        continue;
      }
      bool prefix = true;
      for (size_t i = 0; i < a.headerLen; ++i) {
        if (a.header[i] != b.header[i]) {
          prefix = false;
          break;
        }
      }
      if (prefix) {
        return false;
      }
    }
  }
  return true;
}

// Adds up the part of the field lines whose size depends on the object's names. The other kinds
// have a bounded width, which TemplateLength has to cover.
template <class C> size_t NamesLength(const C &m) {
  size_t n = 0;
  for (const Field<C> &f : MsgDesc<C>::kFields) {
    if (f.kind == FieldKind::Name) {
      n += (m.*f.name).size();
    }
  }
  return n;
}

template <class C> size_t DataLength(const C &m) {
  // The branch is chosen at compile time, so the descriptor of a class without a body need not
  // have a kDataLen at all.
  if constexpr (MsgDesc<C>::kHasBody) {
    return m.*MsgDesc<C>::kDataLen;
  } else {
    (void)m;
    return 0;
  }
}

// Writes the type line (requests only), the field lines in table order, an empty line, the body
// and the padding. The outputs receive the array only at the very end, so a failed allocation
// leaves them null and 0.
template <class C> void Serialize(const C &m, char **ppSerializedObj, int *pSerializedObjLen) {
  using D = MsgDesc<C>;
  *ppSerializedObj = nullptr;
  *pSerializedObjLen = 0;
  // Sizes are added in size_t; a message that would not fit the int length
  // of the interface is refused as if memory had run out.
  const size_t senderLen = TemplateLength<C>() + NamesLength(m) + DataLength(m);
  if (senderLen > static_cast<size_t>(INT_MAX)) {
    throw std::bad_alloc();
  }
  // Nothing below checks the remaining room. TemplateLength must therefore be an upper bound for
  // the type line, headers, line ends and the widest handle and number texts; a new field kind has
  // to be counted there too.
  char *buf = new char[senderLen];
  char *p = buf;
  // Appends at p and advances it. The zero test matters because an empty body is a null pointer,
  // which memcpy may not be given even for 0 bytes.
  auto put = [&p](const char *s, size_t len) {
    if (len != 0) {
      std::memcpy(p, s, len);
      p += len;
    }
  };
  // kType is 0 for a class without a type line. Otherwise it counts from 1 while the table counts
  // from 0, so kind 2 uses ReqMsgTypeS[1].
  if constexpr (D::kType != 0) {
    put(ReqMsgTypeS[D::kType - 1], kTypeLineLen);
    put("\r\n", 2);
  }
  for (const Field<C> &f : D::kFields) {
    put(f.header, f.headerLen);
    switch (f.kind) {
    case FieldKind::Handle:
      // A handle's text has no fixed width: "(nil)" takes 5 characters and "0x5" takes 3. p moves
      // by what was really written, and the unused room ends up as padding after the message.
      p += WritePointer(p, reinterpret_cast<uintptr_t>(m.*f.handle));
      break;
    case FieldKind::Number:
      p += WriteHexFixed(p, m.*f.number, 8);
      break;
    case FieldKind::Time:
      p += WriteHexFixed(p, m.*f.time, 16);
      break;
    case FieldKind::Name:
      // An empty name adds nothing, but its line still carries the header, so the reader cannot
      // take it for the empty line that ends the fields.
      put((m.*f.name).data(), (m.*f.name).size());
      break;
    }
    put("\r\n", 2);
  }
  // Ends the field lines. A reader of a class with a body takes the data from right behind this
  // line, so it must come before the body is put.
  put("\r\n", 2);
  if constexpr (D::kHasBody) {
    put(reinterpret_cast<const char *>(m.*D::kData), m.*D::kDataLen);
  }
  // Padding is zeroed so that no stale heap bytes reach the wire.
  const size_t written = static_cast<size_t>(p - buf);
  std::memset(p, 0, senderLen - written);
  // The SetValue request's body runs to its end: it reports what it wrote.
  const bool reportsWritten = std::is_same_v<C, SetValueReqMsg>;
  *ppSerializedObj = buf;
  *pSerializedObjLen = static_cast<int>(reportsWritten ? written : senderLen);
}

// Works in two phases: the lines are first collected into local arrays, and an object is created
// only once every field has been found. A bad text therefore never yields a half-filled object.
template <class C> C *Deserialize(const char *text, int textLen) {
  using D = MsgDesc<C>;
  constexpr size_t kCount = sizeof D::kFields / sizeof D::kFields[0];
  // The SetValue request has no floor: its sender's length has none.
  constexpr bool kHasMinimum = !std::is_same_v<C, SetValueReqMsg>;
  // The SetValue response fails silently when its Status line is missing.
  constexpr bool kLogsMissing = !std::is_same_v<C, SetValueRespMsg>;

  // A null text or a length of 0 or less counts as empty, so a negative int never becomes a huge
  // size_t.
  const size_t len = (text && textLen > 0) ? static_cast<size_t>(textLen) : 0;
  // The floor leaves out names and data, which may be empty. Serialize pads shorter texts up to
  // the template length, so a complete message from it always reaches the floor.
  if (kHasMinimum && len < TemplateLength<C>()) {
    std::string line =
        std::string(D::kName) + "::deserialize- Serialized object lenght is too short\n";
    RegLogError(line.c_str());
    return nullptr;
  }
  // SetValueReqMsg can get here with length 0. Both ends are then null, an empty range, and adding
  // 0 to a null pointer is allowed.
  const char *begin = len ? text : nullptr;
  const char *end = begin + len;

  // found, values and names are all indexed like kFields: slot i belongs to table entry i, and the
  // entry's kind decides whether values or names holds the result.
  bool found[kCount] = {};
  size_t foundCount = 0;
  uint64_t values[kCount] = {};
  std::string names[kCount];
  const char *body = end;

  bool linesOk = true;
  const char *linesStart = begin;
  if constexpr (D::kType != 0) {
    // The type line is skipped unread; classifying is getReqMsgType's job.
    const char *cr = FindCrLf(begin, end);
    // Behind the type line there must be room for at least one more CR LF. "Type03\r\n" alone is 8
    // bytes with the CR at offset 6, which leaves 0 bytes, so it is refused.
    if (!cr || end - (cr + 2) < 2) {
      // foundCount then stays 0, and the check after the loop turns this into the ordinary
      // missing-field failure.
      linesOk = false;
    } else {
      linesStart = cr + 2;
    }
  }
  if (linesOk) {
    LineCursor lines(linesStart, end);
    const char *lineBegin;
    const char *lineEnd;
    bool empty;
    for (;;) {
      // A class with a body may not stop here even when all fields are found: it has to go on to
      // the empty line, because only that tells where the body starts.
      if (!D::kHasBody && foundCount == kCount) {
        break; // a later line cannot change the result
      }
      // empty is looked at only after next has succeeded. An empty line that arrives before all
      // fields are found also ends the scan, and the count check then rejects the text.
      if (!lines.next(&lineBegin, &lineEnd, &empty) || empty) {
        body = lines.pos();
        break;
      }
      // Lines may come in any order, since each is tried against every open entry. A line that
      // fits none is simply passed over.
      for (size_t i = 0; i < kCount; ++i) {
        const Field<C> &f = D::kFields[i];
        // Skipping found entries makes the first line for a field win. As no header begins
        // another, a repeated line cannot slip into a different field and is dropped like an
        // unknown one.
        if (found[i] || !StartsWith(lineBegin, lineEnd, f.header, f.headerLen)) {
          continue;
        }
        const char *value = lineBegin + f.headerLen;
        if (f.kind == FieldKind::Name) {
          names[i] = ReadName(value, lineEnd);
        } else {
          // Handles, numbers and times share one reader and are held in 64 bits; they are narrowed
          // to the member's type only when the object is filled.
          values[i] = ReadHex(value, lineEnd);
        }
        found[i] = true;
        ++foundCount;
        break;
      }
    }
  }
  // An entry is counted at most once, so equal counts mean that every field was present.
  if (foundCount != kCount) {
    if (kLogsMissing) {
      std::string line = std::string(D::kName) + "::deserialize- Not all parameters obtained\n";
      RegLogError(line.c_str());
    }
    return nullptr;
  }

  // The parse constructor gives null data and length 0, so the object can be destroyed at any
  // point from here on. The unique_ptr does that if allocating the body throws.
  std::unique_ptr<C> msg(new C(MsgParseTag{}));
  for (size_t i = 0; i < kCount; ++i) {
    const Field<C> &f = D::kFields[i];
    switch (f.kind) {
    case FieldKind::Handle:
      msg.get()->*f.handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(values[i]));
      break;
    case FieldKind::Number:
      // Keeps the low 32 bits: a value of 0x1234567890 would be stored as 0x34567890.
      msg.get()->*f.number = static_cast<UINT32>(values[i]);
      break;
    case FieldKind::Time:
      msg.get()->*f.time = static_cast<UINT64>(values[i]);
      break;
    // Swapping hands over the text already read without a second allocation.
    case FieldKind::Name:
      (msg.get()->*f.name).swap(names[i]);
      break;
    }
  }
  if constexpr (D::kHasBody) {
    // The body has no length field of its own: all bytes from behind the empty line to the end of
    // the input are data. In a 100-byte text whose body starts at offset 96, that is 4 bytes.
    const size_t dataLen = static_cast<size_t>(end - body);
    if (dataLen != 0) {
      msg.get()->*D::kData = new unsigned char[dataLen];
      std::memcpy(msg.get()->*D::kData, body, dataLen);
      // The length came in as an int, so it always fits in 32 bits. With no data, pointer and
      // length keep the null and 0 of the parse constructor.
      msg.get()->*D::kDataLen = static_cast<UINT32>(dataLen);
    }
  }
  return msg.release();
}

// Returns a new[] array that the message owns and CVREG_FREE_DATA later releases. With length 0
// the source is not touched, so it may be null.
unsigned char *CopyData(const void *pValueData, UINT32 valueDataLen) {
  if (valueDataLen == 0) {
    return nullptr;
  }
  unsigned char *copy = new unsigned char[valueDataLen];
  std::memcpy(copy, pValueData, valueDataLen);
  return copy;
}

// Constructing a std::string from a null pointer is undefined, and the parse constructors do pass
// null names.
const char *OrEmpty(const char *name) {
  return name ? name : "";
}

} // namespace
} // namespace cvreg::wire

using cvreg::RegLogTrace;
using cvreg::wire::CopyData;
using cvreg::wire::MsgParseTag;
using cvreg::wire::OrEmpty;

// The members every class shares: the parse constructor, the destructor, and
// serialize and deserialize around the table-driven codec, each with the
// class's own trace lines.
#define CVREG_MSG_COMMON(C, RELEASE)                                                               \
  static_assert(cvreg::wire::NamesArePrefixFree<C>());                                             \
  C::~C() {                                                                                        \
    RegLogTrace(#C "::~" #C "- Start\n");                                                          \
    RELEASE;                                                                                       \
    RegLogTrace(#C "::~" #C "- End\n");                                                            \
  }                                                                                                \
  void C::serialize(char **ppSerializedObj, int *pSerializedObjLen) {                              \
    RegLogTrace(#C "::serialize- Start\n");                                                        \
    cvreg::wire::Serialize(*this, ppSerializedObj, pSerializedObjLen);                             \
    RegLogTrace(#C "::serialize- End\n");                                                          \
  }                                                                                                \
  C *C::deserialize(char *pSerializedObj, int serializedObjLen) {                                  \
    RegLogTrace(#C "::deserialize- Start\n");                                                      \
    C *retObj = cvreg::wire::Deserialize<C>(pSerializedObj, serializedObjLen);                     \
    RegLogTrace(#C "::deserialize- End, retObj = %p\n", static_cast<void *>(retObj));              \
    return retObj;                                                                                 \
  }

// #C turns the class name into a literal that the compiler joins with its neighbours:
// CloseKeyReqMsg gives "CloseKeyReqMsg::CloseKeyReqMsg- Start\n".
#define CVREG_CTOR_TRACE_START(C) RegLogTrace(#C "::" #C "- Start\n")
#define CVREG_CTOR_TRACE_END(C) RegLogTrace(#C "::" #C "- End\n")
// The RELEASE argument for classes that own no raw array. It is an expression, so the semicolon in
// the destructor macro completes a valid statement.
#define CVREG_NO_DATA (void)0
// Expanded inside the destructor, so the class must have an m_pValueData. delete[] on null does
// nothing, which covers empty data.
#define CVREG_FREE_DATA delete[] m_pValueData

ReqMessage::MessageTypes ReqMessage::getReqMsgType(const char *pText, int length) {
  RegLogTrace("ReqMessage::getReqMsgType- Start\n");
  MessageTypes type = UnknownReqMsgType;
  const void *cr =
      (pText && length > 0) ? std::memchr(pText, '\r', static_cast<size_t>(length)) : nullptr;
  // The CR must sit exactly behind the type text, which also guarantees that the memcmp below
  // stays inside length. "Type0A\r" has it at offset 6; one extra character moves it to 7 and no
  // comparison is made.
  if (cr &&
      static_cast<const char *>(cr) - pText == static_cast<ptrdiff_t>(cvreg::wire::kTypeLineLen)) {
    // Relies on the request kinds being numbered without gaps from 1 and on ReqMsgTypeS having the
    // same order: kind 10 is compared with entry 9. A new kind needs both, and this upper bound
    // moved.
    for (int kind = CloseKeyReqMsgType; kind <= QueryInfoKeyReqMsgType; ++kind) {
      if (std::memcmp(pText, cvreg::wire::ReqMsgTypeS[kind - 1], cvreg::wire::kTypeLineLen) == 0) {
        type = static_cast<MessageTypes>(kind);
        break;
      }
    }
  }
  if (type == UnknownReqMsgType) {
    cvreg::RegLogError("ReqMessage::getReqMsgType- No match found\n");
  }
  RegLogTrace("ReqMessage::getReqMsgType- End, type = %d\n", static_cast<int>(type));
  return type;
}

CloseKeyReqMsg::CloseKeyReqMsg(HANDLE keyHandle) : m_keyHandle(keyHandle) {
  CVREG_CTOR_TRACE_START(CloseKeyReqMsg);

  CVREG_CTOR_TRACE_END(CloseKeyReqMsg);
}
// Delegates with neutral values, so the members are initialised before Deserialize fills them in,
// and the constructor's trace lines appear for received messages too.
CloseKeyReqMsg::CloseKeyReqMsg(MsgParseTag) : CloseKeyReqMsg(nullptr) {}
CVREG_MSG_COMMON(CloseKeyReqMsg, CVREG_NO_DATA)

CreateKeyReqMsg::CreateKeyReqMsg(HANDLE parentKeyHandle, const char *pKeyName, UINT32 flags,
                                 UINT32 access)
    : m_parentKeyHandle(parentKeyHandle), m_keyName(OrEmpty(pKeyName)), m_flags(flags),
      m_access(access) {
  CVREG_CTOR_TRACE_START(CreateKeyReqMsg);

  CVREG_CTOR_TRACE_END(CreateKeyReqMsg);
}
// The null name becomes an empty string through OrEmpty, ready to be swapped with the received
// one.
CreateKeyReqMsg::CreateKeyReqMsg(MsgParseTag) : CreateKeyReqMsg(nullptr, nullptr, 0, 0) {}
CVREG_MSG_COMMON(CreateKeyReqMsg, CVREG_NO_DATA)

DeleteKeyReqMsg::DeleteKeyReqMsg(HANDLE parentKeyHandle, const char *pKeyName)
    : m_parentKeyHandle(parentKeyHandle), m_keyName(OrEmpty(pKeyName)) {
  CVREG_CTOR_TRACE_START(DeleteKeyReqMsg);

  CVREG_CTOR_TRACE_END(DeleteKeyReqMsg);
}
DeleteKeyReqMsg::DeleteKeyReqMsg(MsgParseTag) : DeleteKeyReqMsg(nullptr, nullptr) {}
CVREG_MSG_COMMON(DeleteKeyReqMsg, CVREG_NO_DATA)

DeleteValueReqMsg::DeleteValueReqMsg(HANDLE keyHandle, const char *pValueName)
    : m_keyHandle(keyHandle), m_valueName(OrEmpty(pValueName)) {
  CVREG_CTOR_TRACE_START(DeleteValueReqMsg);

  CVREG_CTOR_TRACE_END(DeleteValueReqMsg);
}
DeleteValueReqMsg::DeleteValueReqMsg(MsgParseTag) : DeleteValueReqMsg(nullptr, nullptr) {}
CVREG_MSG_COMMON(DeleteValueReqMsg, CVREG_NO_DATA)

EnumKeyReqMsg::EnumKeyReqMsg(HANDLE keyHandle, UINT32 index)
    : m_keyHandle(keyHandle), m_index(index) {
  CVREG_CTOR_TRACE_START(EnumKeyReqMsg);

  CVREG_CTOR_TRACE_END(EnumKeyReqMsg);
}
EnumKeyReqMsg::EnumKeyReqMsg(MsgParseTag) : EnumKeyReqMsg(nullptr, 0) {}
CVREG_MSG_COMMON(EnumKeyReqMsg, CVREG_NO_DATA)

EnumValueReqMsg::EnumValueReqMsg(HANDLE keyHandle, UINT32 index)
    : m_keyHandle(keyHandle), m_index(index) {
  CVREG_CTOR_TRACE_START(EnumValueReqMsg);

  CVREG_CTOR_TRACE_END(EnumValueReqMsg);
}
EnumValueReqMsg::EnumValueReqMsg(MsgParseTag) : EnumValueReqMsg(nullptr, 0) {}
// Has the same members as EnumKeyReqMsg, and deserialize skips the type line unread. The caller
// must pick the class with getReqMsgType before calling it; CreateKeyReqMsg and OpenKeyReqMsg are
// alike in the same way.
CVREG_MSG_COMMON(EnumValueReqMsg, CVREG_NO_DATA)

OpenKeyReqMsg::OpenKeyReqMsg(HANDLE parentKeyHandle, const char *pKeyName, UINT32 flags,
                             UINT32 access)
    : m_parentKeyHandle(parentKeyHandle), m_keyName(OrEmpty(pKeyName)), m_flags(flags),
      m_access(access) {
  CVREG_CTOR_TRACE_START(OpenKeyReqMsg);

  CVREG_CTOR_TRACE_END(OpenKeyReqMsg);
}
OpenKeyReqMsg::OpenKeyReqMsg(MsgParseTag) : OpenKeyReqMsg(nullptr, nullptr, 0, 0) {}
CVREG_MSG_COMMON(OpenKeyReqMsg, CVREG_NO_DATA)

QueryValueReqMsg::QueryValueReqMsg(HANDLE keyHandle, const char *pValueName)
    : m_keyHandle(keyHandle), m_valueName(OrEmpty(pValueName)) {
  CVREG_CTOR_TRACE_START(QueryValueReqMsg);

  CVREG_CTOR_TRACE_END(QueryValueReqMsg);
}
QueryValueReqMsg::QueryValueReqMsg(MsgParseTag) : QueryValueReqMsg(nullptr, nullptr) {}
CVREG_MSG_COMMON(QueryValueReqMsg, CVREG_NO_DATA)

SetValueReqMsg::SetValueReqMsg(HANDLE keyHandle, const char *pValueName, UINT32 valueType,
                               const void *pValueData, UINT32 valueDataLen)
    : m_keyHandle(keyHandle), m_valueName(OrEmpty(pValueName)), m_valueType(valueType),
      m_pValueData(nullptr), m_valueDataLen(0) {
  CVREG_CTOR_TRACE_START(SetValueReqMsg);
  // If the copy throws, the destructor does not run, but no array exists yet and the name member
  // is released by the language. The length is set only afterwards, so it never describes an array
  // that is not there.
  m_pValueData = CopyData(pValueData, valueDataLen);
  m_valueDataLen = valueDataLen;
  CVREG_CTOR_TRACE_END(SetValueReqMsg);
}
// Length 0 makes CopyData return before it would read the null pointer.
SetValueReqMsg::SetValueReqMsg(MsgParseTag) : SetValueReqMsg(nullptr, nullptr, 0, nullptr, 0) {}
// The delete[] matches the new[] used both by CopyData and by Deserialize for a received body.
CVREG_MSG_COMMON(SetValueReqMsg, CVREG_FREE_DATA)

QueryInfoKeyReqMsg::QueryInfoKeyReqMsg(HANDLE keyHandle) : m_keyHandle(keyHandle) {
  CVREG_CTOR_TRACE_START(QueryInfoKeyReqMsg);

  CVREG_CTOR_TRACE_END(QueryInfoKeyReqMsg);
}
QueryInfoKeyReqMsg::QueryInfoKeyReqMsg(MsgParseTag) : QueryInfoKeyReqMsg(nullptr) {}
CVREG_MSG_COMMON(QueryInfoKeyReqMsg, CVREG_NO_DATA)

CloseKeyRespMsg::CloseKeyRespMsg(KSSTATUS status) : m_status(status) {
  CVREG_CTOR_TRACE_START(CloseKeyRespMsg);

  CVREG_CTOR_TRACE_END(CloseKeyRespMsg);
}
CloseKeyRespMsg::CloseKeyRespMsg(MsgParseTag) : CloseKeyRespMsg(0) {}
// Responses carry no type line, so the text does not tell its class. The receiver has to choose
// the response class that belongs to the request it sent.
CVREG_MSG_COMMON(CloseKeyRespMsg, CVREG_NO_DATA)

CreateKeyRespMsg::CreateKeyRespMsg(KSSTATUS status, HANDLE keyHandle, UINT32 disposition)
    : m_status(status), m_keyHandle(keyHandle), m_disposition(disposition) {
  CVREG_CTOR_TRACE_START(CreateKeyRespMsg);

  CVREG_CTOR_TRACE_END(CreateKeyRespMsg);
}
CreateKeyRespMsg::CreateKeyRespMsg(MsgParseTag) : CreateKeyRespMsg(0, nullptr, 0) {}
CVREG_MSG_COMMON(CreateKeyRespMsg, CVREG_NO_DATA)

DeleteKeyRespMsg::DeleteKeyRespMsg(KSSTATUS status) : m_status(status) {
  CVREG_CTOR_TRACE_START(DeleteKeyRespMsg);

  CVREG_CTOR_TRACE_END(DeleteKeyRespMsg);
}
DeleteKeyRespMsg::DeleteKeyRespMsg(MsgParseTag) : DeleteKeyRespMsg(0) {}
CVREG_MSG_COMMON(DeleteKeyRespMsg, CVREG_NO_DATA)

DeleteValueRespMsg::DeleteValueRespMsg(KSSTATUS status) : m_status(status) {
  CVREG_CTOR_TRACE_START(DeleteValueRespMsg);

  CVREG_CTOR_TRACE_END(DeleteValueRespMsg);
}
DeleteValueRespMsg::DeleteValueRespMsg(MsgParseTag) : DeleteValueRespMsg(0) {}
CVREG_MSG_COMMON(DeleteValueRespMsg, CVREG_NO_DATA)

EnumKeyRespMsg::EnumKeyRespMsg(KSSTATUS status, const char *pSubKeyName, UINT64 lastWriteTime)
    : m_status(status), m_subKeyName(OrEmpty(pSubKeyName)), m_lastWriteTime(lastWriteTime) {
  CVREG_CTOR_TRACE_START(EnumKeyRespMsg);

  CVREG_CTOR_TRACE_END(EnumKeyRespMsg);
}
EnumKeyRespMsg::EnumKeyRespMsg(MsgParseTag) : EnumKeyRespMsg(0, nullptr, 0) {}
CVREG_MSG_COMMON(EnumKeyRespMsg, CVREG_NO_DATA)

EnumValueRespMsg::EnumValueRespMsg(KSSTATUS status, const char *pValueName, UINT32 valueType,
                                   const void *pValueData, UINT32 valueDataLen)
    : m_status(status), m_valueName(OrEmpty(pValueName)), m_valueType(valueType),
      m_pValueData(nullptr), m_valueDataLen(0) {
  CVREG_CTOR_TRACE_START(EnumValueRespMsg);
  // The message keeps its own copy, so the caller's buffer need not outlive this constructor.
  m_pValueData = CopyData(pValueData, valueDataLen);
  m_valueDataLen = valueDataLen;
  CVREG_CTOR_TRACE_END(EnumValueRespMsg);
}
EnumValueRespMsg::EnumValueRespMsg(MsgParseTag) : EnumValueRespMsg(0, nullptr, 0, nullptr, 0) {}
CVREG_MSG_COMMON(EnumValueRespMsg, CVREG_FREE_DATA)

OpenKeyRespMsg::OpenKeyRespMsg(KSSTATUS status, HANDLE keyHandle)
    : m_status(status), m_keyHandle(keyHandle) {
  CVREG_CTOR_TRACE_START(OpenKeyRespMsg);

  CVREG_CTOR_TRACE_END(OpenKeyRespMsg);
}
OpenKeyRespMsg::OpenKeyRespMsg(MsgParseTag) : OpenKeyRespMsg(0, nullptr) {}
CVREG_MSG_COMMON(OpenKeyRespMsg, CVREG_NO_DATA)

QueryValueRespMsg::QueryValueRespMsg(KSSTATUS status, UINT32 valueType, const void *pValueData,
                                     UINT32 valueDataLen)
    : m_status(status), m_valueType(valueType), m_pValueData(nullptr), m_valueDataLen(0) {
  CVREG_CTOR_TRACE_START(QueryValueRespMsg);
  m_pValueData = CopyData(pValueData, valueDataLen);
  m_valueDataLen = valueDataLen;
  CVREG_CTOR_TRACE_END(QueryValueRespMsg);
}
QueryValueRespMsg::QueryValueRespMsg(MsgParseTag) : QueryValueRespMsg(0, 0, nullptr, 0) {}
CVREG_MSG_COMMON(QueryValueRespMsg, CVREG_FREE_DATA)

SetValueRespMsg::SetValueRespMsg(KSSTATUS status) : m_status(status) {
  CVREG_CTOR_TRACE_START(SetValueRespMsg);

  CVREG_CTOR_TRACE_END(SetValueRespMsg);
}
// The 0 is only a starting value: deserialize returns no object unless the Status line was found
// and stored over it.
SetValueRespMsg::SetValueRespMsg(MsgParseTag) : SetValueRespMsg(0) {}
CVREG_MSG_COMMON(SetValueRespMsg, CVREG_NO_DATA)

QueryInfoKeyRespMsg::QueryInfoKeyRespMsg(KSSTATUS status, UINT32 subKeyCount,
                                         UINT32 maxSubKeyLength, UINT32 maxClassLength,
                                         UINT32 valueCount, UINT32 maxValueNameLength,
                                         UINT32 maxValueLength, UINT64 lastWriteTime)
    : m_status(status), m_subKeyCount(subKeyCount), m_maxSubKeyLength(maxSubKeyLength),
      m_maxClassLength(maxClassLength), m_valueCount(valueCount),
      m_maxValueNameLength(maxValueNameLength), m_maxValueLength(maxValueLength),
      m_lastWriteTime(lastWriteTime) {
  CVREG_CTOR_TRACE_START(QueryInfoKeyRespMsg);

  CVREG_CTOR_TRACE_END(QueryInfoKeyRespMsg);
}
// One zero for each of the eight constructor parameters, the last being the 64-bit time.
QueryInfoKeyRespMsg::QueryInfoKeyRespMsg(MsgParseTag)
    : QueryInfoKeyRespMsg(0, 0, 0, 0, 0, 0, 0, 0) {}
// The codec visits only the field table. A member added to a class without a table entry would not
// be sent, and would keep the parse constructor's value on arrival.
CVREG_MSG_COMMON(QueryInfoKeyRespMsg, CVREG_NO_DATA)
