// Fuzzes the readers of a stored value as text. Byte 0: the data type
// (value mod 5: no data, text, number, binary, or an unknown type), bit 3
// UTF-16 output, bits 4-5 the source (buffer, stream, one byte at a time);
// byte 1 the output size, byte 2 the most characters (255: all), byte 3 the
// characters to skip. The rest is the stored value, read from an exact-size
// heap copy into an exact-size output buffer. The same value also goes
// through the other text and number readers.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/codec_support.h"

using namespace codec_test;

namespace {

bool oneOf(RCODE rc, std::initializer_list<RCODE> allowed) {
  for (RCODE ok : allowed) {
    if (rc == ok) {
      return true;
    }
  }
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  static const TKUINT types[] = {NO_DATA_TYPE, TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE,
                                 7};
  const TKUINT uiType = types[data[0] % 5];
  const eAmbxTextType eForm = (data[0] & 8) ? TEXT_FORM_UTF16 : TEXT_FORM_UTF8;
  const unsigned source = (data[0] >> 4) & 3;
  const TKUINT uiOutSize = data[1];
  const TKUINT uiMax = data[2] == 255 ? ~static_cast<TKUINT>(0) : data[2];
  const TKUINT uiSkip = data[3];
  const Bytes value(data + 4, data + size);

  std::unique_ptr<TKBYTE[]> pucValue(new TKBYTE[value.size() + 1]);
  if (!value.empty()) {
    memcpy(pucValue.get(), value.data(), value.size());
  }
  std::unique_ptr<TKBYTE[]> pucOut(new TKBYTE[uiOutSize ? uiOutSize : 1]);
  HeapStream heap(value);
  TrickleStream trickle(value);
  IF_IStream *pStream = source == 1   ? static_cast<IF_IStream *>(heap.get())
                        : source == 2 ? static_cast<IF_IStream *>(&trickle)
                                      : nullptr;
  TKUINT uiChars = 0;
  TKUINT uiBytes = 0;
  RCODE rc = ambReadStorageAsText(pStream, pStream ? nullptr : pucValue.get(), value.size(), uiType,
                                  (data[0] & 0x40) ? nullptr : pucOut.get(), uiOutSize, eForm,
                                  uiMax, uiSkip, &uiChars, &uiBytes);
  if (!oneOf(rc, {TK_OK, TK_ERR_BUFFER_OVERFLOW, TK_ERR_DATA_ERROR, TK_ERR_BAD_UTF8,
                  TK_ERR_BAD_CHAR, TK_ERR_NUM_OVERFLOW, DB_ERR_NUMBER_OVERFLOW})) {
    abort();
  }
  if (!(data[0] & 0x40) && (rc == TK_OK || rc == TK_ERR_BUFFER_OVERFLOW)) {
    const TKUINT uiTerm = eForm == TEXT_FORM_UTF16 ? 2 : 1;
    if (uiBytes > uiOutSize || (uiBytes && uiBytes < uiTerm) || (rc == TK_OK && !uiBytes) ||
        (uiChars && uiMax != ~static_cast<TKUINT>(0) && uiChars > uiMax)) {
      abort();
    }
    // The text ends with its terminator.
    for (TKUINT i = 0; i < uiBytes && i < uiTerm; i++) {
      if (pucOut[uiBytes - 1 - i] != 0) {
        abort();
      }
    }
  }

  // The buffer readers over the same value.
  const TKBYTE *pucBuf = value.empty() ? nullptr : pucValue.get();
  TKUINT uiLen = uiOutSize;
  rc = ambStorage2UTF8(uiType, value.size(), pucBuf, &uiLen, pucOut.get());
  if (rc == TK_OK && uiLen < uiOutSize && pucOut[uiLen] != 0) {
    abort();
  }
  const TKUINT uiRoom = uiOutSize / 2;
  std::unique_ptr<TKUINT16[]> puzOut(new TKUINT16[uiRoom ? uiRoom : 1]);
  uiLen = 2 * uiRoom;
  rc = ambStorage2Unicode(uiType, value.size(), pucBuf, &uiLen, puzOut.get());
  if ((rc == TK_OK || rc == TK_ERR_BUFFER_OVERFLOW) && uiLen && puzOut[uiLen / 2] != 0) {
    abort();
  }
  TKBYTE ucInit[16];
  F_DynaBuf dyna(ucInit, sizeof(ucInit));
  rc = ambStorage2Unicode(uiType, value.size(), pucBuf, &dyna);
  if (rc == TK_OK && (dyna.getDataLength() < 2 || dyna.getDataLength() % 2)) {
    abort();
  }
  TKUINT64 ui64 = 0;
  TKINT64 i64 = 0;
  (void)ambStorage2Number64(uiType, value.size(), pucBuf, &ui64, nullptr);
  (void)ambStorage2Number64(uiType, value.size(), pucBuf, nullptr, &i64);
  HeapStream numStream(value);
  bool bNeg = false;
  (void)ambReadStorageAsNumber(numStream.get(), uiType, &ui64, &bNeg);
  return 0;
}
