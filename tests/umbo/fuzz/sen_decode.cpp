// Fuzz target: SEN numbers read from stored data, through the buffer decoder
// and the stream reader. Every decoded value must re-encode to a SEN that
// decodes to the same value.
#include "umbo/umbo.h"

#include <cstdlib>

namespace {

class BytesIStream : public IF_IStream {
public:
  BytesIStream(const TKBYTE *data, TKUINT size) : m_data(data), m_size(size) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT n = uiBytesToRead < m_size - m_pos ? uiBytesToRead : m_size - m_pos;
    if (pvBuffer && n) {
      f_memcpy(pvBuffer, m_data + m_pos, n);
    }
    m_pos += n;
    if (puiBytesRead) {
      *puiBytesRead = n;
    }
    return n < uiBytesToRead ? TK_ERR_EOF : TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }

private:
  const TKBYTE *m_data;
  TKUINT m_size;
  TKUINT m_pos = 0;
};

void checkRoundTrip(TKUINT64 value) {
  TKBYTE buf[9];
  TKBYTE *out = buf;
  if (f_encodeSEN(value, &out, buf + sizeof(buf)) != TK_OK) {
    abort();
  }
  const TKBYTE *in = buf;
  TKUINT64 again = 0;
  if (f_decodeSEN64(&in, out, &again) != TK_OK || again != value || in != out) {
    abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const TKBYTE *cursor = data;
  const TKBYTE *end = data + size;
  TKUINT64 value;
  while (f_decodeSEN64(&cursor, end, &value) == TK_OK) {
    checkRoundTrip(value);
  }

  BytesIStream stream(data, size);
  TKUINT length;
  bool wantValue = size && (data[0] & 1);
  for (;;) {
    RCODE rc = f_readSEN64(&stream, wantValue ? &value : nullptr, &length);
    if (rc != TK_OK) {
      break;
    }
    if (wantValue) {
      checkRoundTrip(value);
    }
    wantValue = !wantValue;
  }
  return 0;
}
