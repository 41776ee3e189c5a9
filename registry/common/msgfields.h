// Internal to registry/common: one field-descriptor table per message class.
// Serialising, deserialising and the template (and so the sender's length
// and the receiver's minimum) are all driven by these tables, so the three
// cannot drift apart. Everything here is constexpr: nothing is built at
// start-up, which matters inside the client shared libraries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "channelproto.h"
#include "msgproto.h"

namespace cvreg::wire {

// Header names.
inline constexpr char KeyHandleHdrS[] = "KeyHandle =";
inline constexpr char ParentKeyHandleHdrS[] = "ParentKeyHandle =";
inline constexpr char StatusHdrS[] = "Status =";
inline constexpr char FlagsHdrS[] = "Flags =";
inline constexpr char AccessHdrS[] = "Access =";
inline constexpr char IndexHdrS[] = "Index =";
inline constexpr char DispositionHdrS[] = "Disposition =";
inline constexpr char KeyNameHdrS[] = "KeyName =";
inline constexpr char SubKeyNameHdrS[] = "SubKeyName =";
inline constexpr char ValueNameHdrS[] = "ValueName =";
inline constexpr char ValueTypeHdrS[] = "ValueType =";
inline constexpr char LastWriteTimeHdrS[] = "LastWriteTime =";
inline constexpr char SubKeyCountHdrS[] = "SubKeyCount =";
inline constexpr char MaxSubKeyLengthHdrS[] = "MaxSubKeyLength =";
inline constexpr char MaxClassLengthHdrS[] = "MaxClassLength =";
inline constexpr char ValueCountHdrS[] = "ValueCount =";
inline constexpr char MaxValueNameLengthHdrS[] = "MaxValueNameLength =";
inline constexpr char MaxValueLengthHdrS[] = "MaxValueLength =";

// Type lines of the requests, indexed by MessageTypes - 1.
inline constexpr char CloseKeyReqMsgTypeS[] = "Type01";
inline constexpr char CreateKeyReqMsgTypeS[] = "Type02";
inline constexpr char DeleteKeyReqMsgTypeS[] = "Type03";
inline constexpr char DeleteValueReqMsgTypeS[] = "Type04";
inline constexpr char EnumKeyReqMsgTypeS[] = "Type05";
inline constexpr char EnumValueReqMsgTypeS[] = "Type06";
inline constexpr char OpenKeyReqMsgTypeS[] = "Type07";
inline constexpr char QueryValueReqMsgTypeS[] = "Type08";
inline constexpr char SetValueReqMsgTypeS[] = "Type09";
inline constexpr char QueryInfoKeyReqMsgTypeS[] = "Type0A";
inline constexpr const char *ReqMsgTypeS[] = {
    CloseKeyReqMsgTypeS, CreateKeyReqMsgTypeS,   DeleteKeyReqMsgTypeS, DeleteValueReqMsgTypeS,
    EnumKeyReqMsgTypeS,  EnumValueReqMsgTypeS,   OpenKeyReqMsgTypeS,   QueryValueReqMsgTypeS,
    SetValueReqMsgTypeS, QueryInfoKeyReqMsgTypeS};
inline constexpr size_t kTypeLineLen = 6;

// The daemon's reply in place of a response when a handler fails.
inline constexpr char ProcessingErrorS[] = "ProcessingError\r\n";

enum class FieldKind { Handle, Number, Time, Name };

// One header line of a message: its name, its kind and the member it fills.
// Exactly one of the member pointers is set, the one that matches the kind.
// templateBlank marks the blank after "=" that the CreateKey and OpenKey
// templates carry and the writer does not write.
template <class C> struct Field {
  const char *header;
  size_t headerLen;
  FieldKind kind;
  bool templateBlank;
  HANDLE C::*handle;
  UINT32 C::*number;
  UINT64 C::*time;
  std::string C::*name;
};

template <class C, size_t N> constexpr Field<C> HandleField(const char (&hdr)[N], HANDLE C::*m) {
  return {hdr, N - 1, FieldKind::Handle, false, m, nullptr, nullptr, nullptr};
}
template <class C, size_t N>
constexpr Field<C> NumberField(const char (&hdr)[N], UINT32 C::*m, bool templateBlank = false) {
  return {hdr, N - 1, FieldKind::Number, templateBlank, nullptr, m, nullptr, nullptr};
}
template <class C, size_t N> constexpr Field<C> TimeField(const char (&hdr)[N], UINT64 C::*m) {
  return {hdr, N - 1, FieldKind::Time, false, nullptr, nullptr, m, nullptr};
}
template <class C, size_t N> constexpr Field<C> NameField(const char (&hdr)[N], std::string C::*m) {
  return {hdr, N - 1, FieldKind::Name, false, nullptr, nullptr, nullptr, m};
}

// Placeholder length of a value in a template: "0x" and 16 X for a handle,
// 8 X for a number, 16 X for a time, nothing for a name.
constexpr size_t PlaceholderLen(FieldKind kind) {
  switch (kind) {
  case FieldKind::Handle:
    return 18;
  case FieldKind::Number:
    return 8;
  case FieldKind::Time:
    return 16;
  case FieldKind::Name:
    return 0;
  }
  return 0;
}

// Per class: its name (for log lines), its request kind (0 for a response),
// its fields in catalogue order, and for the three classes with a body the
// members that hold the data.
template <class C> struct MsgDesc;

#define CVREG_MSG_DESC_BEGIN(C, TYPE, BODY)                                                        \
  template <> struct MsgDesc<C> {                                                                  \
    using Msg = C;                                                                                 \
    static constexpr const char *kName = #C;                                                       \
    static constexpr int kType = TYPE;                                                             \
    static constexpr bool kHasBody = BODY;

#define CVREG_MSG_BODY(C)                                                                          \
  static constexpr unsigned char *C::*kData = &C::m_pValueData;                                    \
  static constexpr UINT32 C::*kDataLen = &C::m_valueDataLen;

#define CVREG_MSG_DESC_END                                                                         \
  }                                                                                                \
  ;

CVREG_MSG_DESC_BEGIN(CloseKeyReqMsg, 1, false)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(CreateKeyReqMsg, 2, false)
static constexpr Field<Msg> kFields[] = {HandleField(ParentKeyHandleHdrS, &Msg::m_parentKeyHandle),
                                         NumberField(FlagsHdrS, &Msg::m_flags, true),
                                         NumberField(AccessHdrS, &Msg::m_access, true),
                                         NameField(KeyNameHdrS, &Msg::m_keyName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(DeleteKeyReqMsg, 3, false)
static constexpr Field<Msg> kFields[] = {HandleField(ParentKeyHandleHdrS, &Msg::m_parentKeyHandle),
                                         NameField(KeyNameHdrS, &Msg::m_keyName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(DeleteValueReqMsg, 4, false)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle),
                                         NameField(ValueNameHdrS, &Msg::m_valueName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(EnumKeyReqMsg, 5, false)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle),
                                         NumberField(IndexHdrS, &Msg::m_index)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(EnumValueReqMsg, 6, false)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle),
                                         NumberField(IndexHdrS, &Msg::m_index)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(OpenKeyReqMsg, 7, false)
static constexpr Field<Msg> kFields[] = {HandleField(ParentKeyHandleHdrS, &Msg::m_parentKeyHandle),
                                         NumberField(FlagsHdrS, &Msg::m_flags, true),
                                         NumberField(AccessHdrS, &Msg::m_access, true),
                                         NameField(KeyNameHdrS, &Msg::m_keyName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(QueryValueReqMsg, 8, false)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle),
                                         NameField(ValueNameHdrS, &Msg::m_valueName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(SetValueReqMsg, 9, true)
CVREG_MSG_BODY(SetValueReqMsg)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle),
                                         NumberField(ValueTypeHdrS, &Msg::m_valueType),
                                         NameField(ValueNameHdrS, &Msg::m_valueName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(QueryInfoKeyReqMsg, 10, false)
static constexpr Field<Msg> kFields[] = {HandleField(KeyHandleHdrS, &Msg::m_keyHandle)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(CloseKeyRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(CreateKeyRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status),
                                         HandleField(KeyHandleHdrS, &Msg::m_keyHandle),
                                         NumberField(DispositionHdrS, &Msg::m_disposition)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(DeleteKeyRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(DeleteValueRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(EnumKeyRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status),
                                         TimeField(LastWriteTimeHdrS, &Msg::m_lastWriteTime),
                                         NameField(SubKeyNameHdrS, &Msg::m_subKeyName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(EnumValueRespMsg, 0, true)
CVREG_MSG_BODY(EnumValueRespMsg)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status),
                                         NumberField(ValueTypeHdrS, &Msg::m_valueType),
                                         NameField(ValueNameHdrS, &Msg::m_valueName)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(OpenKeyRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status),
                                         HandleField(KeyHandleHdrS, &Msg::m_keyHandle)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(QueryValueRespMsg, 0, true)
CVREG_MSG_BODY(QueryValueRespMsg)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status),
                                         NumberField(ValueTypeHdrS, &Msg::m_valueType)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(SetValueRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {NumberField(StatusHdrS, &Msg::m_status)};
CVREG_MSG_DESC_END

CVREG_MSG_DESC_BEGIN(QueryInfoKeyRespMsg, 0, false)
static constexpr Field<Msg> kFields[] = {
    NumberField(StatusHdrS, &Msg::m_status),
    NumberField(SubKeyCountHdrS, &Msg::m_subKeyCount),
    NumberField(MaxSubKeyLengthHdrS, &Msg::m_maxSubKeyLength),
    NumberField(MaxClassLengthHdrS, &Msg::m_maxClassLength),
    NumberField(ValueCountHdrS, &Msg::m_valueCount),
    NumberField(MaxValueNameLengthHdrS, &Msg::m_maxValueNameLength),
    NumberField(MaxValueLengthHdrS, &Msg::m_maxValueLength),
    TimeField(LastWriteTimeHdrS, &Msg::m_lastWriteTime)};
CVREG_MSG_DESC_END

#undef CVREG_MSG_DESC_BEGIN
#undef CVREG_MSG_BODY
#undef CVREG_MSG_DESC_END

// The template's length: the type line (requests), each header line with its
// placeholder, and the empty line.
template <class C> constexpr size_t TemplateLength() {
  size_t n = MsgDesc<C>::kType ? kTypeLineLen + 2 : 0;
  for (const Field<C> &f : MsgDesc<C>::kFields) {
    n += f.headerLen + (f.templateBlank ? 1 : 0) + PlaceholderLen(f.kind) + 2;
  }
  return n + 2;
}

// The template's text: every handle "0x" and 16 X, every number 8 X, every
// time 16 X, names and data empty, followed by a NUL.
template <class C> constexpr std::array<char, TemplateLength<C>() + 1> MakeTemplate() {
  std::array<char, TemplateLength<C>() + 1> t{};
  size_t n = 0;
  auto put = [&t, &n](const char *s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      t[n++] = s[i];
    }
  };
  if (MsgDesc<C>::kType) {
    put(ReqMsgTypeS[MsgDesc<C>::kType - 1], kTypeLineLen);
    put("\r\n", 2);
  }
  for (const Field<C> &f : MsgDesc<C>::kFields) {
    put(f.header, f.headerLen);
    if (f.templateBlank) {
      put(" ", 1);
    }
    if (f.kind == FieldKind::Handle) {
      put("0x", 2);
    }
    for (size_t i = 0; i < PlaceholderLen(f.kind) - (f.kind == FieldKind::Handle ? 2 : 0); ++i) {
      put("X", 1);
    }
    put("\r\n", 2);
  }
  put("\r\n", 2);
  t[n] = '\0';
  return t;
}

template <class C> inline constexpr auto TemplateText = MakeTemplate<C>();

inline constexpr const char *CloseKeyReqMsgTemplateS = TemplateText<CloseKeyReqMsg>.data();
inline constexpr const char *CreateKeyReqMsgTemplateS = TemplateText<CreateKeyReqMsg>.data();
inline constexpr const char *DeleteKeyReqMsgTemplateS = TemplateText<DeleteKeyReqMsg>.data();
inline constexpr const char *DeleteValueReqMsgTemplateS = TemplateText<DeleteValueReqMsg>.data();
inline constexpr const char *EnumKeyReqMsgTemplateS = TemplateText<EnumKeyReqMsg>.data();
inline constexpr const char *EnumValueReqMsgTemplateS = TemplateText<EnumValueReqMsg>.data();
inline constexpr const char *OpenKeyReqMsgTemplateS = TemplateText<OpenKeyReqMsg>.data();
inline constexpr const char *QueryValueReqMsgTemplateS = TemplateText<QueryValueReqMsg>.data();
inline constexpr const char *SetValueReqMsgTemplateS = TemplateText<SetValueReqMsg>.data();
inline constexpr const char *QueryInfoKeyReqMsgTemplateS = TemplateText<QueryInfoKeyReqMsg>.data();
inline constexpr const char *CloseKeyRespMsgTemplateS = TemplateText<CloseKeyRespMsg>.data();
inline constexpr const char *CreateKeyRespMsgTemplateS = TemplateText<CreateKeyRespMsg>.data();
inline constexpr const char *DeleteKeyRespMsgTemplateS = TemplateText<DeleteKeyRespMsg>.data();
inline constexpr const char *DeleteValueRespMsgTemplateS = TemplateText<DeleteValueRespMsg>.data();
inline constexpr const char *EnumKeyRespMsgTemplateS = TemplateText<EnumKeyRespMsg>.data();
inline constexpr const char *EnumValueRespMsgTemplateS = TemplateText<EnumValueRespMsg>.data();
inline constexpr const char *OpenKeyRespMsgTemplateS = TemplateText<OpenKeyRespMsg>.data();
inline constexpr const char *QueryValueRespMsgTemplateS = TemplateText<QueryValueRespMsg>.data();
inline constexpr const char *SetValueRespMsgTemplateS = TemplateText<SetValueRespMsg>.data();
inline constexpr const char *QueryInfoKeyRespMsgTemplateS =
    TemplateText<QueryInfoKeyRespMsg>.data();

// The catalogue's lengths.
static_assert(TemplateLength<CloseKeyReqMsg>() == 41);
static_assert(TemplateLength<CreateKeyReqMsg>() == 95);
static_assert(TemplateLength<DeleteKeyReqMsg>() == 58);
static_assert(TemplateLength<DeleteValueReqMsg>() == 54);
static_assert(TemplateLength<EnumKeyReqMsg>() == 58);
static_assert(TemplateLength<EnumValueReqMsg>() == 58);
static_assert(TemplateLength<OpenKeyReqMsg>() == 95);
static_assert(TemplateLength<QueryValueReqMsg>() == 54);
static_assert(TemplateLength<SetValueReqMsg>() == 75);
static_assert(TemplateLength<QueryInfoKeyReqMsg>() == 41);
static_assert(TemplateLength<CloseKeyRespMsg>() == 20);
static_assert(TemplateLength<CreateKeyRespMsg>() == 74);
static_assert(TemplateLength<DeleteKeyRespMsg>() == 20);
static_assert(TemplateLength<DeleteValueRespMsg>() == 20);
static_assert(TemplateLength<EnumKeyRespMsg>() == 67);
static_assert(TemplateLength<EnumValueRespMsg>() == 54);
static_assert(TemplateLength<OpenKeyRespMsg>() == 51);
static_assert(TemplateLength<QueryValueRespMsg>() == 41);
static_assert(TemplateLength<SetValueRespMsg>() == 20);
static_assert(TemplateLength<QueryInfoKeyRespMsg>() == 207);
// Every response deserializer refuses the daemon's failure reply as too short.
static_assert(sizeof ProcessingErrorS - 1 < TemplateLength<CloseKeyRespMsg>());

// The longest names every message that carries one holds within the
// payload limit: a key name alone in an open, create or delete request
// (the whole path counts where a request names several levels) and in the
// enum's reply; a value name in a get, a set with no data, a delete and
// the enum's reply with no data (data counts on top). Longer names could
// be stored but never named or listed.
inline constexpr size_t kMaxKeyNameBytes =
    static_cast<size_t>(RegMaxPayloadLength) -
    std::max({TemplateLength<OpenKeyReqMsg>(), TemplateLength<CreateKeyReqMsg>(),
              TemplateLength<DeleteKeyReqMsg>(), TemplateLength<EnumKeyRespMsg>()});
inline constexpr size_t kMaxValueNameBytes =
    static_cast<size_t>(RegMaxPayloadLength) -
    std::max({TemplateLength<QueryValueReqMsg>(), TemplateLength<SetValueReqMsg>(),
              TemplateLength<DeleteValueReqMsg>(), TemplateLength<EnumValueRespMsg>()});

} // namespace cvreg::wire
