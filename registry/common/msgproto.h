// Request and response messages of the registry wire protocol.
//
// Each registry operation that a client asks of the daemon travels as one
// request message and comes back as one response message, as the payload of
// one data packet (channelproto.h). A message is a short text: requests begin
// with a type line ("Type01" to "Type0A"), then one "Name =value" line per
// field in a fixed order, an empty line, and for three classes the value's
// data bytes (the body, which may hold any bytes). Handles are written like
// "%p" ("0x5", "(nil)"), 32-bit numbers as 8 upper-case hexadecimal digits,
// times as 16, names as their raw bytes.
//
// Every class has:
//   - a constructor that copies its arguments in: a name given as a
//     NUL-terminated text (null gives an empty name), data as a pointer and
//     a length (the pointer must point to that many bytes when the length is
//     not 0). Throws std::bad_alloc when a copy cannot be made;
//   - serialize(ppSerializedObj, pSerializedObjLen): first sets the outputs
//     to null and 0, then returns a new[] array with the text and its length.
//     The caller owns the array and frees it with delete[]. The text is not
//     NUL-terminated. Except for SetValueReqMsg the reported length is the
//     class's template length plus the name and data lengths, and the bytes
//     after the text up to that length are zero padding. Throws
//     std::bad_alloc (outputs still null and 0) when the array cannot be had
//     or its length would exceed INT_MAX; callers check the payload limit
//     (RegMaxPayloadLength) before they build a message;
//   - static deserialize(pSerializedObj, serializedObjLen): a new object made
//     from a received text, owned by the caller (delete), or null when the
//     text is shorter than the class's template ("Serialized object lenght is
//     too short" logged) or a field is missing ("Not all parameters
//     obtained" logged). Reads only inside the given length and never writes
//     into the text. The first line for a field counts; unknown lines are
//     ignored. Throws std::bad_alloc (nothing leaked) when memory runs out.
//
// Members are public and plain; a name field holds the received bytes up to
// the line's CR LF, cut at the first NUL. A name that contains CR LF cannot
// travel intact: it arrives cut before the CR, so callers refuse such names.
//
// Threading: an object is used by one thread at a time; different objects and
// the static operations may be used on any number of threads at once.
// Log lines go through the log seam (reglog.h).
#pragma once

#include <string>

#include "ks_base.h"

namespace cvreg::wire {
// Selects the constructor that deserialize uses to fill a message field by field.
struct MsgParseTag {};
} // namespace cvreg::wire

// Classifies received request texts.
class ReqMessage {
public:
  enum MessageTypes {
    CloseKeyReqMsgType = 1,
    CreateKeyReqMsgType = 2,
    DeleteKeyReqMsgType = 3,
    DeleteValueReqMsgType = 4,
    EnumKeyReqMsgType = 5,
    EnumValueReqMsgType = 6,
    OpenKeyReqMsgType = 7,
    QueryValueReqMsgType = 8,
    SetValueReqMsgType = 9,
    QueryInfoKeyReqMsgType = 10,
    UnknownReqMsgType = 11
  };

  // The kind of the request in the length bytes at pText: its first line
  // (up to the first CR within length) must be exactly "Type01" to "Type0A"
  // (two upper-case hexadecimal digits). Anything else, a text without CR
  // included, gives UnknownReqMsgType and logs "No match found". Never reads
  // past length.
  static MessageTypes getReqMsgType(const char *pText, int length);
};

// Type01: close the key handle.
class CloseKeyReqMsg {
public:
  explicit CloseKeyReqMsg(HANDLE keyHandle);
  explicit CloseKeyReqMsg(cvreg::wire::MsgParseTag);
  ~CloseKeyReqMsg();
  CloseKeyReqMsg(const CloseKeyReqMsg &) = delete;
  CloseKeyReqMsg &operator=(const CloseKeyReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static CloseKeyReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
};

// Type02: create (or open) the key pKeyName below parentKeyHandle.
class CreateKeyReqMsg {
public:
  CreateKeyReqMsg(HANDLE parentKeyHandle, const char *pKeyName, UINT32 flags, UINT32 access);
  explicit CreateKeyReqMsg(cvreg::wire::MsgParseTag);
  ~CreateKeyReqMsg();
  CreateKeyReqMsg(const CreateKeyReqMsg &) = delete;
  CreateKeyReqMsg &operator=(const CreateKeyReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static CreateKeyReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_parentKeyHandle;
  std::string m_keyName;
  UINT32 m_flags;
  UINT32 m_access;
};

// Type03: delete the key pKeyName below parentKeyHandle.
class DeleteKeyReqMsg {
public:
  DeleteKeyReqMsg(HANDLE parentKeyHandle, const char *pKeyName);
  explicit DeleteKeyReqMsg(cvreg::wire::MsgParseTag);
  ~DeleteKeyReqMsg();
  DeleteKeyReqMsg(const DeleteKeyReqMsg &) = delete;
  DeleteKeyReqMsg &operator=(const DeleteKeyReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static DeleteKeyReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_parentKeyHandle;
  std::string m_keyName;
};

// Type04: delete a value of the key.
class DeleteValueReqMsg {
public:
  DeleteValueReqMsg(HANDLE keyHandle, const char *pValueName);
  explicit DeleteValueReqMsg(cvreg::wire::MsgParseTag);
  ~DeleteValueReqMsg();
  DeleteValueReqMsg(const DeleteValueReqMsg &) = delete;
  DeleteValueReqMsg &operator=(const DeleteValueReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static DeleteValueReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
  std::string m_valueName;
};

// Type05: the index-th subkey of the key.
class EnumKeyReqMsg {
public:
  EnumKeyReqMsg(HANDLE keyHandle, UINT32 index);
  explicit EnumKeyReqMsg(cvreg::wire::MsgParseTag);
  ~EnumKeyReqMsg();
  EnumKeyReqMsg(const EnumKeyReqMsg &) = delete;
  EnumKeyReqMsg &operator=(const EnumKeyReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static EnumKeyReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
  UINT32 m_index;
};

// Type06: the index-th value of the key.
class EnumValueReqMsg {
public:
  EnumValueReqMsg(HANDLE keyHandle, UINT32 index);
  explicit EnumValueReqMsg(cvreg::wire::MsgParseTag);
  ~EnumValueReqMsg();
  EnumValueReqMsg(const EnumValueReqMsg &) = delete;
  EnumValueReqMsg &operator=(const EnumValueReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static EnumValueReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
  UINT32 m_index;
};

// Type07: open the key pKeyName below parentKeyHandle.
class OpenKeyReqMsg {
public:
  OpenKeyReqMsg(HANDLE parentKeyHandle, const char *pKeyName, UINT32 flags, UINT32 access);
  explicit OpenKeyReqMsg(cvreg::wire::MsgParseTag);
  ~OpenKeyReqMsg();
  OpenKeyReqMsg(const OpenKeyReqMsg &) = delete;
  OpenKeyReqMsg &operator=(const OpenKeyReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static OpenKeyReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_parentKeyHandle;
  std::string m_keyName;
  UINT32 m_flags;
  UINT32 m_access;
};

// Type08: read a value of the key.
class QueryValueReqMsg {
public:
  QueryValueReqMsg(HANDLE keyHandle, const char *pValueName);
  explicit QueryValueReqMsg(cvreg::wire::MsgParseTag);
  ~QueryValueReqMsg();
  QueryValueReqMsg(const QueryValueReqMsg &) = delete;
  QueryValueReqMsg &operator=(const QueryValueReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static QueryValueReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
  std::string m_valueName;
};

// Type09: write a value of the key. Reports the length written (no padding)
// and has no minimum length when received.
class SetValueReqMsg {
public:
  SetValueReqMsg(HANDLE keyHandle, const char *pValueName, UINT32 valueType, const void *pValueData,
                 UINT32 valueDataLen);
  explicit SetValueReqMsg(cvreg::wire::MsgParseTag);
  ~SetValueReqMsg();
  SetValueReqMsg(const SetValueReqMsg &) = delete;
  SetValueReqMsg &operator=(const SetValueReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static SetValueReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
  std::string m_valueName;
  UINT32 m_valueType;
  unsigned char *m_pValueData; // own copy, or null when the length is 0
  UINT32 m_valueDataLen;
};

// Type0A: counts and maximum lengths of the key.
class QueryInfoKeyReqMsg {
public:
  explicit QueryInfoKeyReqMsg(HANDLE keyHandle);
  explicit QueryInfoKeyReqMsg(cvreg::wire::MsgParseTag);
  ~QueryInfoKeyReqMsg();
  QueryInfoKeyReqMsg(const QueryInfoKeyReqMsg &) = delete;
  QueryInfoKeyReqMsg &operator=(const QueryInfoKeyReqMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static QueryInfoKeyReqMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  HANDLE m_keyHandle;
};

// Answers CloseKeyReqMsg.
class CloseKeyRespMsg {
public:
  explicit CloseKeyRespMsg(KSSTATUS status);
  explicit CloseKeyRespMsg(cvreg::wire::MsgParseTag);
  ~CloseKeyRespMsg();
  CloseKeyRespMsg(const CloseKeyRespMsg &) = delete;
  CloseKeyRespMsg &operator=(const CloseKeyRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static CloseKeyRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
};

// Answers CreateKeyReqMsg.
class CreateKeyRespMsg {
public:
  CreateKeyRespMsg(KSSTATUS status, HANDLE keyHandle, UINT32 disposition);
  explicit CreateKeyRespMsg(cvreg::wire::MsgParseTag);
  ~CreateKeyRespMsg();
  CreateKeyRespMsg(const CreateKeyRespMsg &) = delete;
  CreateKeyRespMsg &operator=(const CreateKeyRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static CreateKeyRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
  HANDLE m_keyHandle;
  UINT32 m_disposition;
};

// Answers DeleteKeyReqMsg.
class DeleteKeyRespMsg {
public:
  explicit DeleteKeyRespMsg(KSSTATUS status);
  explicit DeleteKeyRespMsg(cvreg::wire::MsgParseTag);
  ~DeleteKeyRespMsg();
  DeleteKeyRespMsg(const DeleteKeyRespMsg &) = delete;
  DeleteKeyRespMsg &operator=(const DeleteKeyRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static DeleteKeyRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
};

// Answers DeleteValueReqMsg.
class DeleteValueRespMsg {
public:
  explicit DeleteValueRespMsg(KSSTATUS status);
  explicit DeleteValueRespMsg(cvreg::wire::MsgParseTag);
  ~DeleteValueRespMsg();
  DeleteValueRespMsg(const DeleteValueRespMsg &) = delete;
  DeleteValueRespMsg &operator=(const DeleteValueRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static DeleteValueRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
};

// Answers EnumKeyReqMsg.
class EnumKeyRespMsg {
public:
  EnumKeyRespMsg(KSSTATUS status, const char *pSubKeyName, UINT64 lastWriteTime);
  explicit EnumKeyRespMsg(cvreg::wire::MsgParseTag);
  ~EnumKeyRespMsg();
  EnumKeyRespMsg(const EnumKeyRespMsg &) = delete;
  EnumKeyRespMsg &operator=(const EnumKeyRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static EnumKeyRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
  std::string m_subKeyName;
  UINT64 m_lastWriteTime;
};

// Answers EnumValueReqMsg; the value's data is the body.
class EnumValueRespMsg {
public:
  EnumValueRespMsg(KSSTATUS status, const char *pValueName, UINT32 valueType,
                   const void *pValueData, UINT32 valueDataLen);
  explicit EnumValueRespMsg(cvreg::wire::MsgParseTag);
  ~EnumValueRespMsg();
  EnumValueRespMsg(const EnumValueRespMsg &) = delete;
  EnumValueRespMsg &operator=(const EnumValueRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static EnumValueRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
  std::string m_valueName;
  UINT32 m_valueType;
  unsigned char *m_pValueData; // own copy, or null when the length is 0
  UINT32 m_valueDataLen;
};

// Answers OpenKeyReqMsg.
class OpenKeyRespMsg {
public:
  OpenKeyRespMsg(KSSTATUS status, HANDLE keyHandle);
  explicit OpenKeyRespMsg(cvreg::wire::MsgParseTag);
  ~OpenKeyRespMsg();
  OpenKeyRespMsg(const OpenKeyRespMsg &) = delete;
  OpenKeyRespMsg &operator=(const OpenKeyRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static OpenKeyRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
  HANDLE m_keyHandle;
};

// Answers QueryValueReqMsg; the value's data is the body.
class QueryValueRespMsg {
public:
  QueryValueRespMsg(KSSTATUS status, UINT32 valueType, const void *pValueData, UINT32 valueDataLen);
  explicit QueryValueRespMsg(cvreg::wire::MsgParseTag);
  ~QueryValueRespMsg();
  QueryValueRespMsg(const QueryValueRespMsg &) = delete;
  QueryValueRespMsg &operator=(const QueryValueRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static QueryValueRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
  UINT32 m_valueType;
  unsigned char *m_pValueData; // own copy, or null when the length is 0
  UINT32 m_valueDataLen;
};

// Answers SetValueReqMsg. Its deserialize returns null without a log line
// when the Status line is missing.
class SetValueRespMsg {
public:
  explicit SetValueRespMsg(KSSTATUS status);
  explicit SetValueRespMsg(cvreg::wire::MsgParseTag);
  ~SetValueRespMsg();
  SetValueRespMsg(const SetValueRespMsg &) = delete;
  SetValueRespMsg &operator=(const SetValueRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static SetValueRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
};

// Answers QueryInfoKeyReqMsg.
class QueryInfoKeyRespMsg {
public:
  QueryInfoKeyRespMsg(KSSTATUS status, UINT32 subKeyCount, UINT32 maxSubKeyLength,
                      UINT32 maxClassLength, UINT32 valueCount, UINT32 maxValueNameLength,
                      UINT32 maxValueLength, UINT64 lastWriteTime);
  explicit QueryInfoKeyRespMsg(cvreg::wire::MsgParseTag);
  ~QueryInfoKeyRespMsg();
  QueryInfoKeyRespMsg(const QueryInfoKeyRespMsg &) = delete;
  QueryInfoKeyRespMsg &operator=(const QueryInfoKeyRespMsg &) = delete;

  void serialize(char **ppSerializedObj, int *pSerializedObjLen);
  static QueryInfoKeyRespMsg *deserialize(char *pSerializedObj, int serializedObjLen);

  KSSTATUS m_status;
  UINT32 m_subKeyCount;
  UINT32 m_maxSubKeyLength;
  UINT32 m_maxClassLength;
  UINT32 m_valueCount;
  UINT32 m_maxValueNameLength;
  UINT32 m_maxValueLength;
  UINT64 m_lastWriteTime;
};
