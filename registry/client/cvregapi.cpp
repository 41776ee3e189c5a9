// The exported registry calls: check the arguments, exchange the request with
// the daemon, copy the answer out; in the engine build, answer in-process
// when the daemon was never reached.
#include <cstring>
#include <memory>
#include <string>

#include "cchannel.h"
#include "channelproto.h"
#include "cvreg.h"
#include "ks_component.h"
#include "msgfields.h"
#include "msgproto.h"
#include "reglog.h"

#if CVREG_WITH_ENGINE
#include "regengine.h"
#endif

namespace {

#define CLIENT_FAILURE(code)                                                                       \
  KsStatusBuild_log(KS_SEVERITY_ERROR, KS_FACILITY_REGISTRY, (code), "client", __LINE__, __func__)

const char kValueDefaultName[] = "default";

bool IsFailure(KSSTATUS status) {
  return (status >> 30) == 3;
}

// A name with CR LF would reach the daemon cut at the CR (and in a set, the
// rest would become data), so it is refused before anything is built.
bool HasLineBreak(const char *name) {
  return name && std::strstr(name, "\r\n") != nullptr;
}

size_t NameLength(const char *name) {
  return name ? std::strlen(name) : 0;
}

// A request over the payload limit would make the daemon end the shared
// connection, failing every call in flight on it.
template <class Req> bool OverLimit(size_t names, size_t data) {
  const size_t limit = static_cast<size_t>(RegMaxPayloadLength);
  const size_t fixed = cvreg::wire::TemplateLength<Req>();
  return names > limit || data > limit || fixed + names + data > limit;
}

const char *MappedValueName(const char *name) {
  if (!name || name[0] == '\0' || std::strcmp(name, "@") == 0) {
    return kValueDefaultName;
  }
  return name;
}

} // namespace

#if CVREG_WITH_ENGINE
// 0 when the in-process engine may answer, else -1.
int CheckRegistryEngine() {
  if (DoNotBypassRegDaemon || registryEngineForbidden.load()) {
    return -1;
  }
  if (registryEngineInitialized.load()) {
    return 0;
  }
  int result = -1;
  pthread_mutex_lock(&clientMutex);
  if (ipcInitSuccessfulAttempts.load() > 0 || registryEngineForbidden.load()) {
    result = -1; // the daemon was reached: its handles may be in use here
  } else if (registryEngineInitialized.load()) {
    result = 0;
  } else if (RegInitialize() != 0) {
    cvreg::RegLogError("CVReg -CheckRegistryEngine- Initialization failed\n");
  } else {
    cvreg::RegLogError("CVReg -CheckRegistryEngine- Engine Initialized!\n");
    registryEngineInitialized.store(true);
    result = 0;
  }
  pthread_mutex_unlock(&clientMutex);
  return result;
}

// The engine's answer to a call the daemon did not take. Only the engine
// build has the engine to call; the other build never reaches the call.
#define IN_PROCESS(call) [&] { return (call); }
#else
#define IN_PROCESS(call) [] { return KSSTATUS{0}; }
#endif

namespace {

// After a failed exchange: the in-process answer where allowed, else code 1.
template <class InProcess> KSSTATUS WithoutDaemon(InProcess run) {
#if CVREG_WITH_ENGINE
  if (CheckRegistryEngine() == 0) {
    return run();
  }
#else
  (void)run;
#endif
  return CLIENT_FAILURE(KSSTATUS_UNSUCCESSFUL);
}

// The shape of every call: the request make() builds goes to the daemon and
// its parsed reply to onReply(reply, status), which copies the outputs out
// and may change the status; when the daemon could not be asked, inProcess
// answers where that is allowed. A request that cannot be serialized or a
// reply that cannot be parsed fails with code 1.
template <class Resp, class Make, class OnReply, class InProcess>
KSSTATUS Exchange(const char *fn, Make make, OnReply onReply, InProcess inProcess) {
#if CVREG_WITH_ENGINE
  // Once the engine answers here, getCChannel gives no channel and every
  // call ends in the engine: a request built and serialized first would be
  // thrown away.
  if (registryEngineInitialized.load()) {
    return WithoutDaemon(inProcess);
  }
#endif
  char *request = nullptr;
  int requestLen = 0;
  try {
    auto message = make();
    message->serialize(&request, &requestLen);
  } catch (...) {
    request = nullptr;
  }
  if (!request) {
    ClientLogError("CVReg -%s- Unable to serialize object\n", fn);
    return CLIENT_FAILURE(KSSTATUS_UNSUCCESSFUL);
  }
  char *reply = nullptr;
  int replyLen = 0;
  int rc = ReqReply(request, requestLen, &reply, &replyLen);
  delete[] request;
  if (rc != 0) {
    CTRACE("CVReg -%s- RPC error\n", fn);
    return WithoutDaemon(inProcess);
  }
  std::unique_ptr<Resp> resp;
  try {
    resp.reset(Resp::deserialize(reply, replyLen));
  } catch (...) {
    resp.reset();
  }
  delete[] reply;
  if (!resp) {
    ClientLogError("CVReg -%s- Error deserializing response\n", fn);
    return CLIENT_FAILURE(KSSTATUS_UNSUCCESSFUL);
  }
  KSSTATUS status = resp->m_status;
  onReply(*resp, status);
  return status;
}

// For the calls whose reply carries nothing but the status.
constexpr auto kStatusOnly = [](const auto &, KSSTATUS &) {};

// The name rule: lengths in bytes, the returned length without the NUL
// after a copy, with it when the buffer is missing or too small.
KSSTATUS CopyName(const std::string &name, char *pName, int *pNameLength) {
  const int n = static_cast<int>(name.size());
  if (!pName) {
    *pNameLength = n + 1;
    return 0;
  }
  if (n < *pNameLength) {
    std::memcpy(pName, name.data(), name.size());
    pName[n] = '\0';
    *pNameLength = n;
    return 0;
  }
  *pNameLength = n + 1;
  return CLIENT_FAILURE(KSSTATUS_BUFFER_TOO_SMALL);
}

// The data rule.
KSSTATUS CopyData(const unsigned char *data, UINT32 length, void *pData, UINT32 *pDataLength) {
  KSSTATUS status = 0;
  if (pData) {
    if (*pDataLength < length) {
      status = CLIENT_FAILURE(KSSTATUS_BUFFER_TOO_SMALL);
    } else if (length > 0) {
      std::memcpy(pData, data, length);
    }
    *pDataLength = length;
  } else if (pDataLength) {
    *pDataLength = length;
  }
  return status;
}

#if CVREG_WITH_ENGINE
// The engine counts the name's length unsigned: a length of 0 or below must
// stay too small rather than turn into a huge buffer.
KSSTATUS EngineEnumValue(HANDLE keyHandle, UINT32 index, char *pValueName, int *pValueNameLength,
                         UINT32 *pValueType, void *pData, UINT32 *pDataLength) {
  const UINT32 given = *pValueNameLength > 0 ? static_cast<UINT32>(*pValueNameLength) : 0;
  UINT32 nameLength = given;
  KSSTATUS st =
      RegEnumValueA(keyHandle, index, pValueName, &nameLength, pValueType, pData, pDataLength);
  if (nameLength != given) {
    *pValueNameLength = static_cast<int>(nameLength);
  }
  return st;
}
#endif

KSSTATUS BadArgument() {
  return CLIENT_FAILURE(KSSTATUS_INVALID_PARAMETER);
}

} // namespace

extern "C" {

CVREG_EXPORT KSSTATUS CVRegOpenKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 flags,
                                      UINT32 access, HANDLE *pKeyHandle) {
  if (!parentHandle || !pKeyName || !pKeyHandle || HasLineBreak(pKeyName) ||
      OverLimit<OpenKeyReqMsg>(NameLength(pKeyName), 0)) {
    return BadArgument();
  }
  return Exchange<OpenKeyRespMsg>(
      "CVRegOpenKeyExA",
      [&] { return std::make_unique<OpenKeyReqMsg>(parentHandle, pKeyName, flags, access); },
      [&](const OpenKeyRespMsg &r, KSSTATUS &) { *pKeyHandle = r.m_keyHandle; },
      IN_PROCESS(RegOpenKeyExA(parentHandle, pKeyName, flags, access, pKeyHandle)));
}

CVREG_EXPORT KSSTATUS CVRegCreateKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 reserved,
                                        void *pUnused0, UINT32 flags, UINT32 access, void *pUnused1,
                                        HANDLE *pKeyHandle, UINT32 *pDisposition) {
  (void)reserved;
  (void)pUnused0;
  (void)pUnused1;
  if (!parentHandle || !pKeyName || !pKeyHandle || HasLineBreak(pKeyName) ||
      OverLimit<CreateKeyReqMsg>(NameLength(pKeyName), 0)) {
    return BadArgument();
  }
  return Exchange<CreateKeyRespMsg>(
      "CVRegCreateKeyExA",
      [&] { return std::make_unique<CreateKeyReqMsg>(parentHandle, pKeyName, flags, access); },
      [&](const CreateKeyRespMsg &r, KSSTATUS &) {
        *pKeyHandle = r.m_keyHandle;
        if (pDisposition) {
          *pDisposition = r.m_disposition;
        }
      },
      IN_PROCESS(RegCreateKeyExA(parentHandle, pKeyName, flags, access, pKeyHandle, pDisposition)));
}

CVREG_EXPORT KSSTATUS CVRegCloseKey(HANDLE keyHandle) {
  if (!keyHandle) {
    return BadArgument();
  }
  return Exchange<CloseKeyRespMsg>(
      "CVRegCloseKey", [&] { return std::make_unique<CloseKeyReqMsg>(keyHandle); }, kStatusOnly,
      IN_PROCESS(RegCloseKey(keyHandle)));
}

CVREG_EXPORT KSSTATUS CVRegDeleteKeyA(HANDLE parentKey, const char *pKeyName) {
  if (!parentKey || !pKeyName || HasLineBreak(pKeyName) ||
      OverLimit<DeleteKeyReqMsg>(NameLength(pKeyName), 0)) {
    return BadArgument();
  }
  return Exchange<DeleteKeyRespMsg>(
      "CVRegDeleteKeyA", [&] { return std::make_unique<DeleteKeyReqMsg>(parentKey, pKeyName); },
      kStatusOnly, IN_PROCESS(RegDeleteKeyA(parentKey, pKeyName)));
}

CVREG_EXPORT KSSTATUS CVRegDeleteValueA(HANDLE keyHandle, const char *pValueName) {
  if (!keyHandle || !pValueName || HasLineBreak(pValueName) ||
      OverLimit<DeleteValueReqMsg>(NameLength(pValueName), 0)) {
    return BadArgument();
  }
  return Exchange<DeleteValueRespMsg>(
      "CVRegDeleteValueA",
      [&] { return std::make_unique<DeleteValueReqMsg>(keyHandle, pValueName); }, kStatusOnly,
      IN_PROCESS(RegDeleteValueA(keyHandle, pValueName)));
}

CVREG_EXPORT KSSTATUS CVRegEnumKeyExA(HANDLE keyHandle, UINT32 index, char *pSubKeyName,
                                      int *pSubKeyNameLength, void *pReserved, void *pUnused0,
                                      UINT32 *pUnused1, UINT64 *pLastWriteTime) {
  (void)pReserved;
  (void)pUnused0;
  (void)pUnused1;
  if (!keyHandle || !pSubKeyNameLength) {
    return BadArgument();
  }
  return Exchange<EnumKeyRespMsg>(
      "CVRegEnumKeyExA", [&] { return std::make_unique<EnumKeyReqMsg>(keyHandle, index); },
      [&](const EnumKeyRespMsg &r, KSSTATUS &status) {
        if (!IsFailure(status)) {
          status = CopyName(r.m_subKeyName, pSubKeyName, pSubKeyNameLength);
          if (!IsFailure(status) && pLastWriteTime) {
            *pLastWriteTime = r.m_lastWriteTime;
          }
        }
      },
      IN_PROCESS(RegEnumKeyExA(keyHandle, index, pSubKeyName, pSubKeyNameLength, pLastWriteTime)));
}

CVREG_EXPORT KSSTATUS CVRegEnumValueA(HANDLE keyHandle, UINT32 index, char *pValueName,
                                      int *pValueNameLength, UINT32 *pReserved, UINT32 *pValueType,
                                      void *pData, UINT32 *pDataLength) {
  (void)pReserved;
  if (!keyHandle || !pValueNameLength || (pData && !pDataLength)) {
    return BadArgument();
  }
  return Exchange<EnumValueRespMsg>(
      "CVRegEnumValueA", [&] { return std::make_unique<EnumValueReqMsg>(keyHandle, index); },
      [&](const EnumValueRespMsg &r, KSSTATUS &status) {
        if (!IsFailure(status)) {
          KSSTATUS nameStatus = CopyName(r.m_valueName, pValueName, pValueNameLength);
          KSSTATUS dataStatus = CopyData(r.m_pValueData, r.m_valueDataLen, pData, pDataLength);
          status = IsFailure(nameStatus) ? nameStatus : dataStatus;
          if (pValueType) {
            *pValueType = r.m_valueType;
          }
        }
      },
      IN_PROCESS(EngineEnumValue(keyHandle, index, pValueName, pValueNameLength, pValueType, pData,
                                 pDataLength)));
}

CVREG_EXPORT KSSTATUS CVRegQueryValueExA(HANDLE keyHandle, const char *pValueName,
                                         UINT32 *pReserved, UINT32 *pValueType, void *pData,
                                         UINT32 *pDataLength) {
  (void)pReserved;
  if (!keyHandle || (pData && !pDataLength) || HasLineBreak(pValueName) ||
      OverLimit<QueryValueReqMsg>(NameLength(pValueName), 0)) {
    return BadArgument();
  }
  const char *name = MappedValueName(pValueName);
  return Exchange<QueryValueRespMsg>(
      "CVRegQueryValueExA", [&] { return std::make_unique<QueryValueReqMsg>(keyHandle, name); },
      [&](const QueryValueRespMsg &r, KSSTATUS &status) {
        if (!IsFailure(status)) {
          status = CopyData(r.m_pValueData, r.m_valueDataLen, pData, pDataLength);
          if (pValueType) {
            *pValueType = r.m_valueType;
          }
        }
      },
      IN_PROCESS(RegQueryValueExA(keyHandle, name, pValueType, pData, pDataLength)));
}

CVREG_EXPORT KSSTATUS CVRegSetValueExA(HANDLE keyHandle, const char *pValueName, UINT32 reserved,
                                       UINT32 type, void *pData, UINT32 length) {
  (void)reserved;
  if (!keyHandle || !pData || length == 0 || HasLineBreak(pValueName) ||
      OverLimit<SetValueReqMsg>(NameLength(pValueName), length)) {
    return BadArgument();
  }
  const char *name = MappedValueName(pValueName);
  return Exchange<SetValueRespMsg>(
      "CVRegSetValueExA",
      [&] { return std::make_unique<SetValueReqMsg>(keyHandle, name, type, pData, length); },
      kStatusOnly, IN_PROCESS(RegSetValueExA(keyHandle, name, type, pData, length)));
}

CVREG_EXPORT KSSTATUS CVRegQueryInfoKeyA(HANDLE keyHandle, char *pUnused0, UINT32 *pUnused1,
                                         UINT32 *pReserved, UINT32 *pSubKeyCount,
                                         UINT32 *pMaxSubKeyLength, UINT32 *pMaxClassLength,
                                         UINT32 *pValueCount, UINT32 *pMaxValueNameLength,
                                         UINT32 *pMaxValueLength, UINT32 *pUnused2,
                                         UINT64 *pLastWriteTime) {
  (void)pUnused0;
  (void)pUnused1;
  (void)pReserved;
  (void)pUnused2;
  (void)pMaxClassLength; // never written, in either mode
  if (!keyHandle) {
    return BadArgument();
  }
  return Exchange<QueryInfoKeyRespMsg>(
      "CVRegQueryInfoKeyExA", [&] { return std::make_unique<QueryInfoKeyReqMsg>(keyHandle); },
      [&](const QueryInfoKeyRespMsg &r, KSSTATUS &) {
        if (pSubKeyCount) {
          *pSubKeyCount = r.m_subKeyCount;
        }
        if (pMaxSubKeyLength) {
          *pMaxSubKeyLength = r.m_maxSubKeyLength;
        }
        if (pValueCount) {
          *pValueCount = r.m_valueCount;
        }
        if (pMaxValueNameLength) {
          *pMaxValueNameLength = r.m_maxValueNameLength;
        }
        if (pMaxValueLength) {
          *pMaxValueLength = r.m_maxValueLength;
        }
        if (pLastWriteTime) {
          *pLastWriteTime = r.m_lastWriteTime;
        }
      },
      IN_PROCESS(RegQueryInfoKeyA(keyHandle, pSubKeyCount, pMaxSubKeyLength, nullptr, pValueCount,
                                  pMaxValueNameLength, pMaxValueLength, pLastWriteTime)));
}

#if CVREG_WITH_ENGINE
CVREG_EXPORT KSSTATUS CVRegImportToDb(char *pXmlRegFilePath) {
  return RegImportToDb(pXmlRegFilePath);
}

CVREG_EXPORT KSSTATUS CVRegExportFromDb(char *pXmlRegFilePath) {
  return RegExportFromDb(pXmlRegFilePath);
}

CVREG_EXPORT KSSTATUS CVRegCheckDb(void) {
  return RegCheckDb();
}
#endif

} // extern "C"
