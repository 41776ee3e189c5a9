// Dispatch of a request payload to its handler, and the ten handlers.
#include "channelproto.h"
#include "daemon.h"
#include "msgproto.h"
#include "regengine.h"
#include "serverreq.h"

#include <cstring>
#include <memory>
#include <new>

namespace cvregd {

namespace {

// The fallback reply: plain text sent instead of a serialised response when a request cannot be
// decoded, has an unknown type, throws, or yields a response that cannot be encoded or sent.
char processingError[] = "ProcessingError\r\n";
// The terminating NUL is not sent: 15 letters plus CR and LF make 17 bytes.
constexpr int kProcessingErrorLength = sizeof processingError - 1;

// A size probe followed by a read may meet a value that grew in between; the
// read is then tried again with a new probe, this many rounds at most.
constexpr int kProbeRounds = 3;

// Tests the two top bits, so only severity 3 counts as failure: 0xC0000007 >> 30 is 3, while
// 0x80000007 >> 30 is 2 and passes.
bool Failed(KSSTATUS status) {
  return status >> 30 == 3;
}
// Looks only at the low 16 bits and ignores the severity that Failed tests. A probe must come back
// with a zero low half before its lengths are used to size buffers.
bool ProbeFailed(KSSTATUS status) {
  return (status & 0xFFFF) != 0;
}
// Code 7 in the low 16 bits, whatever the severity. It is asked only of the read that follows a
// probe, where it means the buffer no longer suffices and another round may help.
bool TooSmall(KSSTATUS status) {
  return (status & 0xFFFF) == 7;
}

// The result of sendData is dropped, since there is no further reply to fall back on.
void SendProcessingError(ServerReq *pServerReq) {
  pServerReq->sendData(processingError, kProcessingErrorLength);
}

// A buffer for a probed length plus the 2 spare bytes; zeroed, so that a name
// the engine did not write reads as empty.
std::unique_ptr<char[]> ProbeBuffer(uint64_t probed, uint64_t *pSize) {
  // The sum is made in 64 bits so that a 32-bit length near its maximum cannot wrap: 0xFFFFFFFF +
  // 2 stays 4294967297 and is refused below. An ordinary probe of 10 gives 12.
  uint64_t size = probed + 2;
  // Refuses a size that could not fit in a reply anyway, before allocating it. The exception ends
  // in Handle, so the client gets the processing error and not an engine status.
  if (size > static_cast<uint64_t>(RegMaxPayloadLength))
    throw std::bad_alloc();
  *pSize = size;
  return std::unique_ptr<char[]>(new char[size]());
}

// Serialises a response and sends it. A response above the payload limit
// would make the client give up the shared connection and fail every call in
// flight on it; it becomes the failure reply of this call only.
template <class Resp>
void SerializeAndSend(ServerReq *pServerReq, Resp &response, const char *handler) {
  // serialize hands back a new[] array through pOut, and the unique_ptr takes it over at once so
  // that each return below frees it. A pointer still null afterwards is the sign that encoding
  // failed.
  char *pOut = nullptr;
  int outLength = 0;
  response.serialize(&pOut, &outLength);
  std::unique_ptr<char[]> out(pOut);
  if (!pOut) {
    LogError("CVRegD -%s- Unable to serialize object\n", handler);
    SendProcessingError(pServerReq);
    return;
  }
  // Checked on the encoded length, because buffers that each passed the limit in ProbeBuffer can
  // exceed it together once name, data and the other fields are in one message.
  if (outLength > RegMaxPayloadLength) {
    LogError("CVRegD -%s- Response above the payload limit, length = %d\n", handler, outLength);
    SendProcessingError(pServerReq);
    return;
  }
  if (pServerReq->sendData(pOut, outLength) != 0) {
    LogError("CVRegD -%s- Error sending response\n", handler);
    SendProcessingError(pServerReq);
  }
}

// The frame every handler shares: Start and End traces, deserialisation,
// exceptions; body(request) does the engine work and sends the response.
template <class Req, class Body>
void Handle(ServerReq *pServerReq, char *pClientData, int clientDataLength, const char *handler,
            Body body) {
  LogTrace("CVRegD -%s- Start\n", handler);
  // The try covers decoding, the engine calls and sending. An exception from them stops here, so
  // the handler returns normally and ProcessRequest still gets to free the payload.
  try {
    // The decoded request lives until the body has returned, so the body may pass pointers into it
    // to the engine but must not keep them.
    std::unique_ptr<Req> request(Req::deserialize(pClientData, clientDataLength));
    if (!request) {
      LogError("CVRegD -%s- Unable to deserialize object\n", handler);
      SendProcessingError(pServerReq);
    } else {
      body(*request);
    }
  } catch (...) {
    LogError("CVRegD -%s- Exception caught\n", handler);
    SendProcessingError(pServerReq);
  }
  LogTrace("CVRegD -%s- End\n", handler);
}

} // namespace

// The simplest handler shows the pattern of the others: a failing engine call is still a normal
// response that carries the engine's status. The processing error text is kept for requests that
// could not be carried through at all.
void ProcessCloseKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessCloseKeyRequest";
  Handle<CloseKeyReqMsg>(pServerReq, pClientData, clientDataLength, name,
                         [&](CloseKeyReqMsg &request) {
                           KSSTATUS status = RegCloseKey(request.m_keyHandle);
                           CloseKeyRespMsg response(status);
                           SerializeAndSend(pServerReq, response, name);
                         });
}

void ProcessCreateKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessCreateKeyRequest";
  Handle<CreateKeyReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](CreateKeyReqMsg &request) {
        // Both results start at zero because they are put in the response even when the engine
        // fails and leaves them unwritten.
        HANDLE keyHandle = nullptr;
        UINT32 disposition = 0;
        KSSTATUS status =
            RegCreateKeyExA(request.m_parentKeyHandle, request.m_keyName.c_str(), request.m_flags,
                            request.m_access, &keyHandle, &disposition);
        CreateKeyRespMsg response(status, keyHandle, disposition);
        SerializeAndSend(pServerReq, response, name);
      });
}

void ProcessDeleteKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessDeleteKeyRequest";
  Handle<DeleteKeyReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](DeleteKeyReqMsg &request) {
        KSSTATUS status = RegDeleteKeyA(request.m_parentKeyHandle, request.m_keyName.c_str());
        DeleteKeyRespMsg response(status);
        SerializeAndSend(pServerReq, response, name);
      });
}

void ProcessDeleteValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessDeleteValueRequest";
  Handle<DeleteValueReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](DeleteValueReqMsg &request) {
        KSSTATUS status = RegDeleteValueA(request.m_keyHandle, request.m_valueName.c_str());
        DeleteValueRespMsg response(status);
        SerializeAndSend(pServerReq, response, name);
      });
}

// Works in rounds of two engine calls: a probe without a buffer to learn the name's length, then a
// read into a buffer of that size. The entry may change between the two calls, which is why the
// pair is repeated.
void ProcessEnumKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessEnumKeyRequest";
  Handle<EnumKeyReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](EnumKeyReqMsg &request) {
        KSSTATUS status = 0;
        UINT64 lastWriteTime = 0;
        std::unique_ptr<char[]> nameBuffer;
        // The loop has no condition of its own and ends by a break: after a failed probe, after a
        // read that did not report a short buffer, or after round 3.
        for (int round = 1;; ++round) {
          int nameLength = 0;
          lastWriteTime = 0;
          // Drops the buffer of the round before, so that a probe failing in a later round leaves
          // it null and an empty name is sent.
          nameBuffer.reset();
          status = RegEnumKeyExA(request.m_keyHandle, request.m_index, nullptr, &nameLength,
                                 &lastWriteTime);
          if (ProbeFailed(status)) {
            LogTrace("CVRegD -ProcessEnumKeyRequest- Not buffer overflow status, status = %#x\n",
                     status);
            break;
          }
          uint64_t size = 0;
          // A negative length is treated as 0 and gets a 2-byte buffer. Cast directly, -1 would
          // become the largest 64-bit value and wrap to a size of 1 when 2 is added.
          nameBuffer = ProbeBuffer(nameLength > 0 ? static_cast<uint64_t>(nameLength) : 0, &size);
          // The length goes in as the buffer's capacity, spare bytes included: a probe of 10
          // offers the read 12.
          nameLength = static_cast<int>(size);
          lastWriteTime = 0;
          status = RegEnumKeyExA(request.m_keyHandle, request.m_index, nameBuffer.get(),
                                 &nameLength, &lastWriteTime);
          // In rounds 1 and 2 a short buffer leads to a fresh probe. In round 3 the comparison 3 <
          // 3 is false, so that status goes to the client as it is.
          if (!(TooSmall(status) && round < kProbeRounds))
            break;
        }
        // A name is sent only when the read delivered one.
        const char *subKeyName = nameBuffer && !Failed(status) ? nameBuffer.get() : "";
        EnumKeyRespMsg response(status, subKeyName, lastWriteTime);
        SerializeAndSend(pServerReq, response, name);
      });
}

// Same probe and read rounds as for keys, but each call deals with the name and the data together,
// so growth of either one repeats both.
void ProcessEnumValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessEnumValueRequest";
  Handle<EnumValueReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](EnumValueReqMsg &request) {
        KSSTATUS status = 0;
        UINT32 valueType = 0;
        UINT32 dataLength = 0;
        // Declared outside the loop because the check after it compares the length reported by the
        // last read with this capacity.
        uint64_t dataSize = 0;
        std::unique_ptr<char[]> nameBuffer;
        std::unique_ptr<char[]> dataBuffer;
        for (int round = 1;; ++round) {
          UINT32 nameLength = 0;
          valueType = 0;
          dataLength = 0;
          nameBuffer.reset();
          dataBuffer.reset();
          // One probe fetches both lengths, with null for both buffers.
          status = RegEnumValueA(request.m_keyHandle, request.m_index, nullptr, &nameLength,
                                 &valueType, nullptr, &dataLength);
          if (ProbeFailed(status)) {
            LogTrace("CVRegD -ProcessEnumValueRequest- Not buffer overflow status, status = %#x\n",
                     status);
            break;
          }
          uint64_t nameSize = 0;
          // Either allocation may throw when its length is above the limit; the whole request then
          // ends as a processing error.
          nameBuffer = ProbeBuffer(nameLength, &nameSize);
          dataBuffer = ProbeBuffer(dataLength, &dataSize);
          nameLength = static_cast<UINT32>(nameSize);
          dataLength = static_cast<UINT32>(dataSize);
          valueType = 0;
          status = RegEnumValueA(request.m_keyHandle, request.m_index, nameBuffer.get(),
                                 &nameLength, &valueType, dataBuffer.get(), &dataLength);
          if (!(TooSmall(status) && round < kProbeRounds))
            break;
        }
        // Data goes out only when the read delivered it into the buffer.
        bool withData = dataBuffer && !Failed(status) && dataLength <= dataSize;
        // The name depends on the status alone, not on the data check, so a reply can carry a name
        // and type with no data.
        const char *valueName = nameBuffer && !Failed(status) ? nameBuffer.get() : "";
        EnumValueRespMsg response(status, valueName, valueType,
                                  withData ? dataBuffer.get() : nullptr, withData ? dataLength : 0);
        SerializeAndSend(pServerReq, response, name);
      });
}

void ProcessOpenKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessOpenKeyRequest";
  Handle<OpenKeyReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](OpenKeyReqMsg &request) {
        // Stays null in the response unless the engine stores a handle.
        HANDLE keyHandle = nullptr;
        KSSTATUS status = RegOpenKeyExA(request.m_parentKeyHandle, request.m_keyName.c_str(),
                                        request.m_flags, request.m_access, &keyHandle);
        OpenKeyRespMsg response(status, keyHandle);
        SerializeAndSend(pServerReq, response, name);
      });
}

// The request already names the value, so only the data needs probing and a buffer; otherwise the
// rounds are those of ProcessEnumValueRequest.
void ProcessQueryValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessQueryValueRequest";
  Handle<QueryValueReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](QueryValueReqMsg &request) {
        KSSTATUS status = 0;
        UINT32 valueType = 0;
        UINT32 dataLength = 0;
        uint64_t dataSize = 0;
        std::unique_ptr<char[]> dataBuffer;
        for (int round = 1;; ++round) {
          valueType = 0;
          dataLength = 0;
          dataBuffer.reset();
          status = RegQueryValueExA(request.m_keyHandle, request.m_valueName.c_str(), &valueType,
                                    nullptr, &dataLength);
          if (ProbeFailed(status)) {
            LogTrace("CVRegD -ProcessQueryValueRequest- Not buffer overflow status, status = %#x\n",
                     status);
            break;
          }
          dataBuffer = ProbeBuffer(dataLength, &dataSize);
          dataLength = static_cast<UINT32>(dataSize);
          valueType = 0;
          status = RegQueryValueExA(request.m_keyHandle, request.m_valueName.c_str(), &valueType,
                                    dataBuffer.get(), &dataLength);
          if (!(TooSmall(status) && round < kProbeRounds))
            break;
        }
        // Guards the copy into the response against a length beyond the buffer. With a probe of
        // 100 the capacity is 102: a read reporting 100 sends 100 bytes, one reporting 150 sends
        // none and length 0. An empty value still has a 2-byte buffer and goes out with length 0.
        bool withData = dataBuffer && !Failed(status) && dataLength <= dataSize;
        QueryValueRespMsg response(status, valueType, withData ? dataBuffer.get() : nullptr,
                                   withData ? dataLength : 0);
        SerializeAndSend(pServerReq, response, name);
      });
}

void ProcessSetValueRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessSetValueRequest";
  Handle<SetValueReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](SetValueReqMsg &request) {
        // The body goes to the engine exactly as received.
        KSSTATUS status =
            RegSetValueExA(request.m_keyHandle, request.m_valueName.c_str(), request.m_valueType,
                           request.m_pValueData, request.m_valueDataLen);
        SetValueRespMsg response(status);
        SerializeAndSend(pServerReq, response, name);
      });
}

void ProcessQueryInfoKeyRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  const char *name = "ProcessQueryInfoKeyRequest";
  Handle<QueryInfoKeyReqMsg>(
      pServerReq, pClientData, clientDataLength, name, [&](QueryInfoKeyReqMsg &request) {
        // All counters start at zero, so a failed query answers with its status and zeros for
        // whatever the engine did not write.
        UINT32 subKeyCount = 0, maxSubKeyLength = 0, maxClassLength = 0, valueCount = 0,
               maxValueNameLength = 0, maxValueLength = 0;
        UINT64 lastWriteTime = 0;
        KSSTATUS status =
            RegQueryInfoKeyA(request.m_keyHandle, &subKeyCount, &maxSubKeyLength, &maxClassLength,
                             &valueCount, &maxValueNameLength, &maxValueLength, &lastWriteTime);
        // The engine has no class names; the longest class is always 0.
        QueryInfoKeyRespMsg response(status, subKeyCount, maxSubKeyLength, 0, valueCount,
                                     maxValueNameLength, maxValueLength, lastWriteTime);
        SerializeAndSend(pServerReq, response, name);
      });
}

// Takes ownership of pClientData, which must come from new[]; the caller must not touch it
// afterwards. The handlers only borrow it and run to their end, reply included, before this
// returns. A new request type needs a case here as well as a handler.
void ProcessRequest(ServerReq *pServerReq, char *pClientData, int clientDataLength) {
  LogTrace("CVRegD -ProcessRequest- Start, Obj = %p\n", static_cast<void *>(pServerReq));
  switch (ReqMessage::getReqMsgType(pClientData, clientDataLength)) {
  case ReqMessage::CloseKeyReqMsgType:
    ProcessCloseKeyRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::CreateKeyReqMsgType:
    ProcessCreateKeyRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::DeleteKeyReqMsgType:
    ProcessDeleteKeyRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::DeleteValueReqMsgType:
    ProcessDeleteValueRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::EnumKeyReqMsgType:
    ProcessEnumKeyRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::EnumValueReqMsgType:
    ProcessEnumValueRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::OpenKeyReqMsgType:
    ProcessOpenKeyRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::QueryValueReqMsgType:
    ProcessQueryValueRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::SetValueReqMsgType:
    ProcessSetValueRequest(pServerReq, pClientData, clientDataLength);
    break;
  case ReqMessage::QueryInfoKeyReqMsgType:
    ProcessQueryInfoKeyRequest(pServerReq, pClientData, clientDataLength);
    break;
  // An unknown type is answered too, so the client is not left waiting for a reply to this
  // request.
  default:
    LogError("CVRegD -ProcessRequest- Unknown request\n");
    SendProcessingError(pServerReq);
    break;
  }
  // Reached from each case, the default included, so handlers must not free the payload
  // themselves.
  delete[] pClientData;
  LogTrace("CVRegD -ProcessRequest- End\n");
}

} // namespace cvregd
