// Byte streams: sequential input, positionable input, memory-buffer input and
// output. Each interface keeps its operations in the order declared here,
// after the five slots of IF_Object.
//
// Ownership: a stream is reference counted (F_Object); Release drops the
// caller's reference and destroying a stream closes it first. A stream that
// wraps another holds one reference to it, and on close it closes the wrapped
// stream only when it holds the last reference.
//
// Threading: a stream is used by one thread at a time; none has a lock.
#ifndef UMBO_FILES_STREAM_H
#define UMBO_FILES_STREAM_H

#include "umbo/base/base.h"

// Sequential input.
class IF_IStream : public F_Object {
public:
  // Reads up to uiBytesToRead bytes into pvBuffer (null skips them) and
  // reports the number delivered through puiBytesRead when it is not null.
  // TK_ERR_EOF reports the end of the data (bytes may still have been
  // delivered with it); other failures are the stream's own.
  virtual RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) = 0;
  // Closes the stream; the first failure of writing out or closing.
  virtual RCODE closeStream() = 0;
};

// Positionable input.
class IF_PosIStream : public IF_IStream {
public:
  // Total bytes of the stream.
  virtual TKUINT64 totalSize() = 0;
  // Bytes from the current position to the end.
  virtual TKUINT64 remainingSize() = 0;
  // Moves the read position.
  virtual RCODE positionTo(TKUINT64 ui64Position) = 0;
  virtual TKUINT64 getCurrPosition() = 0;
};

// Input over a memory buffer.
class IF_BufferIStream : public IF_PosIStream {
public:
  // Opens the stream over pucBuffer (read in place, not copied). With a null
  // buffer and a non-zero length the stream allocates and owns uiLength
  // bytes and reports them through ppucAllocatedBuffer when it is not null.
  virtual RCODE openStream(const char *pucBuffer, TKUINT uiLength, char **ppucAllocatedBuffer) = 0;
  // Sets the stream's length.
  virtual void truncateStream(TKUINT64 ui64Length) = 0;
  // The buffer at the current position; null without a buffer.
  virtual const TKBYTE *getBufferAtCurrentOffset() = 0;
};

// Output.
class IF_OStream : public F_Object {
public:
  // Writes uiBytesToWrite bytes and reports the number accepted through
  // puiBytesWritten when it is not null.
  virtual RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) = 0;
  // Writes out what the stream still holds and closes it; the first failure.
  virtual RCODE closeStream() = 0;
};

// SEN numbers (base/services.h) read from a stream. The length goes to *puiLength once the first
// byte is read; without a value pointer the remaining bytes are skipped
// (the stream is asked to read them without a buffer). Short deliveries
// are read on until the SEN is complete; a read that delivers nothing
// without a status counts as TK_ERR_EOF. Stream statuses (TK_ERR_EOF at the
// end of the data) are returned unchanged; the value is set only on
// success.
RCODE f_readSEN64(IF_IStream *pIStream, TKUINT64 *pui64Value, TKUINT *puiLength);

// f_readSEN64 into a machine word.
RCODE f_readSEN(IF_IStream *pIStream, TKUINT *puiValue, TKUINT *puiLength);

#endif // UMBO_FILES_STREAM_H
