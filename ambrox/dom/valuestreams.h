// Converting streams over stored values: a binary value seen as stored text
// (its Base64), a stored text seen as ASCII, and a caller's text seen as
// ASCII. None of them touches a node or the node cache.
//
// Ownership: each is an F_Object with one reference for its creator. A
// stream that wraps another holds one reference on it and releases it when
// closed (and when destroyed). Threading: one thread at a time, no lock.
// Every read reports how many bytes it delivered; fewer than asked comes
// with TK_ERR_EOF (or the error that stopped it).
#ifndef AMBROX_DOM_VALUESTREAMS_H
#define AMBROX_DOM_VALUESTREAMS_H

#include "ambrox/ambrox.h"

// A binary value read as stored text: the SEN count of its Base64
// characters, then the characters (standard alphabet, '=' padding, no line
// breaks). No NUL follows: the text readers end the text at the end of the
// data.
class F_BinaryToTextStream : public IF_IStream {
public:
  F_BinaryToTextStream() = default;
  ~F_BinaryToTextStream() override;
  F_BinaryToTextStream(const F_BinaryToTextStream &) = delete;
  F_BinaryToTextStream &operator=(const F_BinaryToTextStream &) = delete;

  // Closes any earlier state and opens over uiBinaryLen bytes of
  // pBinaryStream (read from its current position). *puiStoredTextLen is
  // the stored text's length: count + 4 x ceil(n / 3) + 1, as if the NUL
  // were there. TK_ERR_MEM; TK_ERR_ILLEGAL_OP for a null stream.
  RCODE openStream(IF_IStream *pBinaryStream, TKUINT uiBinaryLen, TKUINT *puiStoredTextLen);

  // The count's bytes first, then Base64 characters. A source failure other
  // than its end is returned.
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  // Releases the encoder (and with it the binary stream).
  RCODE closeStream() override;

private:
  TKBYTE m_ucHeader[9] = {};
  TKUINT m_uiHeaderLen = 0;
  TKUINT m_uiHeaderPos = 0;
  IF_IStream *m_pEncoderStream = nullptr;
};

// A stored text read as ASCII bytes: the count is read and dropped, each
// character is delivered as one byte. A character above 127 stops the read
// with TK_ERR_BAD_CHAR; the terminating NUL (or the end of the data) ends
// it with TK_ERR_EOF.
class F_AsciiStorageStream : public IF_IStream {
public:
  F_AsciiStorageStream() = default;
  ~F_AsciiStorageStream() override;
  F_AsciiStorageStream(const F_AsciiStorageStream &) = delete;
  F_AsciiStorageStream &operator=(const F_AsciiStorageStream &) = delete;

  // Closes any earlier state, holds pIStream and reads the count. A stream
  // that ends at once holds the empty text (success); the end inside the
  // count is TK_ERR_DATA_ERROR; another error closes the stream and is
  // returned.
  RCODE openStream(IF_IStream *pIStream);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  // Releases the inner stream.
  RCODE closeStream() override;

private:
  IF_IStream *m_pIStream = nullptr;
  bool m_bEnded = false;
};

// A caller's text read as ASCII bytes, 16-bit characters (TEXT_FORM_UTF16)
// or UTF-8 (TEXT_FORM_UTF8). The text ends at a zero character or at the
// end pointer (null: only at the zero character). A character above 127 is
// TK_ERR_BAD_CHAR; bad UTF-8 is TK_ERR_BAD_UTF8. Meant to live on its
// user's stack: the caller keeps the text alive and never releases the
// object's last reference.
class F_AsciiIStream : public IF_IStream {
public:
  F_AsciiIStream(const void *pvText, const void *pvEnd, eAmbxTextType eTextType)
      : m_pucCurr(static_cast<const TKBYTE *>(pvText)),
        m_pucEnd(static_cast<const TKBYTE *>(pvEnd)), m_eTextType(eTextType) {}
  F_AsciiIStream(const F_AsciiIStream &) = delete;
  F_AsciiIStream &operator=(const F_AsciiIStream &) = delete;

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override { return TK_OK; }

  // Characters delivered so far.
  TKUINT getNumCharsRead() const { return m_uiNumCharsRead; }

private:
  const TKBYTE *m_pucCurr;
  const TKBYTE *m_pucEnd;
  TKUINT m_uiNumCharsRead = 0;
  eAmbxTextType m_eTextType;
};

#endif // AMBROX_DOM_VALUESTREAMS_H
