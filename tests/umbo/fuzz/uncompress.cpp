// Fuzz target: the decompressing stream over arbitrary codes, and the
// compressing stream's round trip. The first byte picks the read size,
// whether the source sits behind a small buffered stream and whether the
// round trip runs; the rest follows the magic as the stream's codes.
// Decoding must end with the end of the data or TK_ERR_BAD_COMPRESSED_CODE;
// compressing the same bytes and decoding them must give them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "umbo/umbo.h"

namespace {

// Decodes the stream, reading pieces of uiChunk bytes; returns the final
// status and appends the bytes to *pOut.
RCODE decode(const std::string &stream, bool bBuffered, TKUINT uiChunk, std::string *pOut) {
  // An exact-size copy, so a read past the end shows.
  std::vector<char> copy(stream.begin(), stream.end());
  IF_PosIStream *pMem = nullptr;
  if (AmbOpenBufferIStream(copy.data(), static_cast<TKUINT>(copy.size()), &pMem) != TK_OK) {
    abort();
  }
  IF_IStream *pSource = pMem;
  if (bBuffered) {
    if (AmbOpenBufferedIStream(pMem, 3, &pSource) != TK_OK) {
      abort();
    }
    pMem->Release();
  }
  IF_IStream *pDec = nullptr;
  RCODE rc = AmbOpenUncompressingIStream(pSource, &pDec);
  pSource->Release();
  if (rc != TK_OK) {
    return rc;
  }
  std::vector<char> buf(uiChunk);
  for (;;) {
    TKUINT uiRead = 0;
    rc = pDec->read(buf.data(), uiChunk, &uiRead);
    if (uiRead > uiChunk) {
      abort();
    }
    pOut->append(buf.data(), uiRead);
    if (rc != TK_OK) {
      break;
    }
  }
  pDec->Release();
  return rc;
}

// An output that keeps what it is given.
class StringOStream : public IF_OStream {
public:
  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override {
    m_data.append(static_cast<const char *>(pvBuffer), uiBytesToWrite);
    if (puiBytesWritten) {
      *puiBytesWritten = uiBytesToWrite;
    }
    return TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }
  std::string m_data;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const TKUINT uiChunk = 1 + ((data[0] >> 1) & 0x3F);
  const bool bBuffered = data[0] & 1;
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

  std::string out;
  RCODE rc = decode(std::string("\x82\x34", 2) + body, bBuffered, uiChunk, &out);
  if (rc != TK_ERR_EOF && rc != TK_ERR_BAD_COMPRESSED_CODE) {
    abort();
  }
  // Every compressing stream clears a 2 MiB table, which the sanitizers make
  // slow: half the inputs (the top bit of the first byte) skip the round trip.
  if (data[0] & 0x80) {
    return 0;
  }

  StringOStream *pDest = f_new StringOStream;
  IF_OStream *pComp = nullptr;
  if (!pDest || AmbOpenCompressingOStream(pDest, &pComp) != TK_OK) {
    abort();
  }
  for (size_t uiPos = 0; uiPos < body.size(); uiPos += uiChunk) {
    const size_t uiLen = body.size() - uiPos < uiChunk ? body.size() - uiPos : uiChunk;
    if (pComp->write(body.data() + uiPos, static_cast<TKUINT>(uiLen), nullptr) != TK_OK) {
      abort();
    }
  }
  if (pComp->closeStream() != TK_OK) {
    abort();
  }
  pComp->Release();
  std::string back;
  rc = decode(pDest->m_data, !bBuffered, uiChunk, &back);
  pDest->Release();
  if (rc != TK_ERR_EOF || back != body) {
    abort();
  }
  return 0;
}
