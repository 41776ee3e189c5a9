// Every message deserializer and the request classifier on received bytes.
// The first input byte picks the class (or the classifier); the rest is the
// text, as an exact-size heap copy. A message that parses must serialise and
// parse again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "msgfields.h"
#include "msgproto.h"

namespace {

using namespace cvreg::wire;

// Sends one input to one of twenty message classes or to the request classifier, and aborts when a
// message that parsed does not survive being serialised and parsed again. Check does the round
// trip and SameFields compares the two objects by walking the class's field table, so a field
// added to that table is compared without a change here. A text that does not parse simply ends
// the run.
template <class C> bool SameFields(const C &a, const C &b) {
  for (const Field<C> &f : MsgDesc<C>::kFields) {
    switch (f.kind) {
    case FieldKind::Handle:
      if (a.*f.handle != b.*f.handle) {
        return false;
      }
      break;
    case FieldKind::Number:
      if (a.*f.number != b.*f.number) {
        return false;
      }
      break;
    case FieldKind::Time:
      if (a.*f.time != b.*f.time) {
        return false;
      }
      break;
    case FieldKind::Name:
      if (a.*f.name != b.*f.name) {
        return false;
      }
      break;
    }
  }
  // if constexpr keeps classes without a body from naming data members they do not have. The
  // length is tested before memcmp, because an empty body may have a null data pointer.
  if constexpr (MsgDesc<C>::kHasBody) {
    const UINT32 len = a.*MsgDesc<C>::kDataLen;
    if (len != b.*MsgDesc<C>::kDataLen ||
        (len != 0 && std::memcmp(a.*MsgDesc<C>::kData, b.*MsgDesc<C>::kData, len) != 0)) {
      return false;
    }
  }
  return true;
}

template <class C> void Check(char *text, int len) {
  std::unique_ptr<C> msg(C::deserialize(text, len));
  if (!msg) {
    return;
  }
  char *out = nullptr;
  int outLen = 0;
  msg->serialize(&out, &outLen);
  // serialize hands over an array the caller must free. The second parse gets its own copy of
  // exactly outLen bytes, so that a read past the reported length hits the end of a heap block.
  std::unique_ptr<char[]> owner(out);
  std::unique_ptr<char[]> exact(new char[outLen]);
  std::memcpy(exact.get(), out, static_cast<size_t>(outLen));
  std::unique_ptr<C> again(C::deserialize(exact.get(), outLen));
  if (!again || !SameFields(*msg, *again)) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 65536) {
    return 0;
  }
  const size_t len = size - 1;
  // A lone selector byte leaves an empty text; one byte is still allocated so that there is a
  // buffer to point at.
  std::unique_ptr<char[]> text(new char[len ? len : 1]);
  std::memcpy(text.get(), data + 1, len);
  char *t = text.get();
  const int n = static_cast<int>(len);
  // Remainders 0 to 19 pick a message class and 20 the classifier. Changing the modulus or the
  // order of the cases gives saved inputs another meaning.
  switch (data[0] % 21) {
  case 0:
    Check<CloseKeyReqMsg>(t, n);
    break;
  case 1:
    Check<CreateKeyReqMsg>(t, n);
    break;
  case 2:
    Check<DeleteKeyReqMsg>(t, n);
    break;
  case 3:
    Check<DeleteValueReqMsg>(t, n);
    break;
  case 4:
    Check<EnumKeyReqMsg>(t, n);
    break;
  case 5:
    Check<EnumValueReqMsg>(t, n);
    break;
  case 6:
    Check<OpenKeyReqMsg>(t, n);
    break;
  case 7:
    Check<QueryValueReqMsg>(t, n);
    break;
  case 8:
    Check<SetValueReqMsg>(t, n);
    break;
  case 9:
    Check<QueryInfoKeyReqMsg>(t, n);
    break;
  case 10:
    Check<CloseKeyRespMsg>(t, n);
    break;
  case 11:
    Check<CreateKeyRespMsg>(t, n);
    break;
  case 12:
    Check<DeleteKeyRespMsg>(t, n);
    break;
  case 13:
    Check<DeleteValueRespMsg>(t, n);
    break;
  case 14:
    Check<EnumKeyRespMsg>(t, n);
    break;
  case 15:
    Check<EnumValueRespMsg>(t, n);
    break;
  case 16:
    Check<OpenKeyRespMsg>(t, n);
    break;
  case 17:
    Check<QueryValueRespMsg>(t, n);
    break;
  case 18:
    Check<SetValueRespMsg>(t, n);
    break;
  case 19:
    Check<QueryInfoKeyRespMsg>(t, n);
    break;
  default:
    // The result is dropped: here it only matters that the classifier stays within the bytes it
    // was given.
    ReqMessage::getReqMsgType(t, n);
    break;
  }
  return 0;
}
