// The stream classes behind the factories of umbo/files/streams.h (internal to the
// toolkit). Each open call behaves as its factory describes; the factories
// are the way in for everybody else.
#ifndef UMBO_FILES_STREAMS_IMP_H
#define UMBO_FILES_STREAMS_IMP_H

#include "umbo/base/pool.h"
#include "umbo/files/file_imp.h"
#include "umbo/files/streams.h"

// Declares streams that can be stacked: file and memory streams at the ends, and layers for
// buffering, numbered files, Base64 and compression that pass bytes through an inner stream. An
// object is attached by its open or create call, moves bytes by read or write, and is detached by
// closeStream. Layers that work in steps keep leftover bytes and counters as members, so a
// caller's sizes need not match the step sizes. The destructors call closeStream but drop its
// result, so a caller who must know that the last output arrived has to close the stream first.
#define TK_MULTI_FILE_STREAM_BUF_SIZE 16384
#define TK_MULTI_FILE_NONE 0xFFFFFFFF
#define TK_MULTI_FILE_LAST 0xFFFFFFFE
#define TK_MULTI_FILE_MIN_SIZE 0xFFFBE
#define TK_MULTI_FILE_MAX_SIZE 0x7FFFFFFF

class F_FileIStream : public IF_PosIStream {
public:
  F_FileIStream() : m_pFileHdl(nullptr), m_ui64FileOffset(0) {}
  // In a destructor the virtual call resolves to this class's own closeStream. It runs even if the
  // stream was never opened, so closeStream has to accept a null handle.
  ~F_FileIStream() override { closeStream(); }

  RCODE openStream(const char *pszPath);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;
  TKUINT64 totalSize() override;
  TKUINT64 remainingSize() override;
  RCODE positionTo(TKUINT64 ui64Position) override;
  // Answered from the counter without asking the file handle, so read and positionTo have to keep
  // m_ui64FileOffset in step with what they do.
  TKUINT64 getCurrPosition() override { return m_ui64FileOffset; }

private:
  IF_FileHdl *m_pFileHdl;
  TKUINT64 m_ui64FileOffset;
};

class F_FileOStream : public IF_OStream {
public:
  F_FileOStream() : m_pFileHdl(nullptr), m_ui64WriteOffset(0) {}
  ~F_FileOStream() override { closeStream(); }

  RCODE openStream(const char *pszPath, bool bTruncate);

  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  RCODE closeStream() override;

private:
  IF_FileHdl *m_pFileHdl;
  TKUINT64 m_ui64WriteOffset;
};

class F_BufferIStream : public IF_BufferIStream {
public:
  F_BufferIStream()
      : m_pucBuffer(nullptr), m_uiBufferLen(0), m_uiCapacity(0), m_uiOffset(0),
        m_bAllocatedBuffer(false), m_bIsOpen(false) {}
  ~F_BufferIStream() override { closeStream(); }

  RCODE openStream(const char *pucBuffer, TKUINT uiLength, char **ppucAllocatedBuffer) override;
  void truncateStream(TKUINT64 ui64Length) override;
  const TKBYTE *getBufferAtCurrentOffset() override;

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;
  TKUINT64 totalSize() override { return m_uiBufferLen; }
  // Both counters are unsigned, so m_uiOffset must stay at or below m_uiBufferLen. Length 10 and
  // offset 4 give 6, but offset 11 would wrap to a huge count. Shortening the stream and
  // positioning it both have to respect this.
  TKUINT64 remainingSize() override { return m_uiBufferLen - m_uiOffset; }
  RCODE positionTo(TKUINT64 ui64Position) override;
  TKUINT64 getCurrPosition() override { return m_uiOffset; }

private:
  const TKBYTE *m_pucBuffer;
  TKUINT m_uiBufferLen;
  TKUINT m_uiCapacity; // the length the stream was opened with
  TKUINT m_uiOffset;
  // Tells a buffer the stream made itself from one lent by the caller, which closing must leave
  // alone.
  bool m_bAllocatedBuffer;
  bool m_bIsOpen;
};

class F_BufferedIStream : public IF_PosIStream {
public:
  F_BufferedIStream()
      : m_pIStream(nullptr), m_pucBuffer(nullptr), m_uiBufferSize(0), m_uiBufferOffset(0),
        m_uiBytesAvail(0) {}
  ~F_BufferedIStream() override { closeStream(); }

  RCODE openStream(IF_IStream *pIStream, TKUINT uiBufferSize);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;
  // Size and position describe the bytes now in the buffer, not the whole source. With 100 bytes
  // available and 30 taken, totalSize gives 100, remainingSize 70 and getCurrPosition 30, however
  // much the source still holds. Without a source stream the three give 0.
  TKUINT64 totalSize() override { return m_pIStream ? m_uiBytesAvail : 0; }
  TKUINT64 remainingSize() override { return m_pIStream ? m_uiBytesAvail - m_uiBufferOffset : 0; }
  RCODE positionTo(TKUINT64 ui64Position) override;
  TKUINT64 getCurrPosition() override { return m_pIStream ? m_uiBufferOffset : 0; }

private:
  IF_IStream *m_pIStream;
  TKBYTE *m_pucBuffer;
  TKUINT m_uiBufferSize;
  TKUINT m_uiBufferOffset;
  TKUINT m_uiBytesAvail;
};

class F_BufferedOStream : public IF_OStream {
public:
  F_BufferedOStream()
      : m_pOStream(nullptr), m_pucBuffer(nullptr), m_uiBufferSize(0), m_uiBufferOffset(0) {}
  // Bytes that write accepted may still sit in m_pucBuffer at this point, so this close is the
  // last chance to pass them on.
  ~F_BufferedOStream() override { closeStream(); }

  RCODE openStream(IF_OStream *pOStream, TKUINT uiBufferSize);

  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  RCODE closeStream() override;

private:
  IF_OStream *m_pOStream;
  TKBYTE *m_pucBuffer;
  TKUINT m_uiBufferSize;
  TKUINT m_uiBufferOffset;
};

class F_MultiFileIStream : public IF_IStream {
public:
  F_MultiFileIStream();
  ~F_MultiFileIStream() override { closeStream(); }

  RCODE openStream(const char *pszDirectory, const char *pszBaseName);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;

private:
  RCODE rollToNextFile();

  // The file being read is itself an IF_IStream, so this class deals with the order of the files
  // and leaves the reading to it.
  IF_IStream *m_pIStream;
  bool m_bOpen;
  bool m_bEndOfStream;
  bool m_bCurrentEnded;
  TKUINT m_uiFileNum;
  TKUINT64 m_ui64FileOffset;
  // Directory and base name are held as arrays in the object, because the path of a following file
  // is needed long after the arguments of openStream may be gone.
  char m_szDirectory[TK_PATH_BUF_SIZE];
  char m_szBaseName[TK_PATH_BUF_SIZE];
};

class F_MultiFileOStream : public IF_OStream {
public:
  F_MultiFileOStream();
  ~F_MultiFileOStream() override { closeStream(); }

  RCODE createStream(const char *pszDirectory, const char *pszBaseName, TKUINT uiMaxFileSize,
                     bool bOverwrite);

  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  RCODE closeStream() override;

private:
  RCODE rollToNextFile();

  IF_OStream *m_pOStream;
  bool m_bOpen;
  TKUINT m_uiFileNum;
  // The limit applies to one file of the set, not to the whole stream. It is held in 64 bits like
  // m_ui64FileOffset, so the two compare without narrowing.
  TKUINT64 m_ui64MaxFileSize;
  TKUINT64 m_ui64FileOffset;
  char m_szDirectory[TK_PATH_BUF_SIZE];
  char m_szBaseName[TK_PATH_BUF_SIZE];
};

class F_Base64EncoderIStream : public IF_IStream {
public:
  F_Base64EncoderIStream()
      : m_pIStream(nullptr), m_bInputExhausted(false), m_bLineBreaks(false), m_bPriorLineEnd(false),
        m_uiBase64Count(0), m_uiBufOffset(0), m_uiAvailBytes(0) {}
  ~F_Base64EncoderIStream() override { closeStream(); }

  RCODE openStream(IF_IStream *pIStream, bool bLineBreaks);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;

private:
  RCODE fillBuffer();

  IF_IStream *m_pIStream;
  bool m_bInputExhausted;
  // A line of 72 characters is 18 groups of four, made from 54 source bytes, so a line break falls
  // between groups and does not split one.
  bool m_bLineBreaks;
  bool m_bPriorLineEnd;
  TKUINT m_uiBase64Count;
  // A step can give up to 6 bytes while a read may ask for 1. Offset and count carry the rest over
  // to the next read.
  TKUINT m_uiBufOffset;
  TKUINT m_uiAvailBytes;
  // Four characters, a line end after the 72nd character of a line and the
  // closing line end can all come out of one step.
  TKBYTE m_ucBuffer[6];
};

class F_Base64DecoderIStream : public IF_IStream {
public:
  F_Base64DecoderIStream()
      : m_pIStream(nullptr), m_bSourceEnded(false), m_uiBufOffset(0), m_uiAvailBytes(0) {}
  ~F_Base64DecoderIStream() override { closeStream(); }

  RCODE openStream(IF_IStream *pIStream);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;

private:
  IF_IStream *m_pIStream;
  bool m_bSourceEnded;
  TKUINT m_uiBufOffset;
  TKUINT m_uiAvailBytes;
  // Four Base64 characters carry 4 x 6 = 24 bits, so one group decodes to at most 3 bytes.
  TKBYTE m_ucBuffer[3];
};

// One dictionary string of the compressor: the string of its prefix code
// followed by one byte, chained in its hash bucket.
struct F_COMPRESS_ENTRY {
  // Different strings can share a bucket, so a match needs both the prefix code and the byte to be
  // equal.
  F_COMPRESS_ENTRY *pNext;
  TKUINT16 ui16Code;
  // If the prefix code stands for "ab" and ucByte is 'c', this entry stands for "abc". Storing the
  // prefix as a code keeps entries the same size however long their strings get.
  TKUINT16 ui16PrefixCode;
  TKBYTE ucByte;
};

class F_CompressingOStream : public IF_OStream {
public:
  F_CompressingOStream();
  ~F_CompressingOStream() override { closeStream(); }

  RCODE openStream(IF_OStream *pOStream);

  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  RCODE closeStream() override;

private:
  RCODE writeCode(TKUINT16 ui16Code, TKUINT *puiWritten);
  RCODE writeRaw(const TKBYTE *pucData, TKUINT uiLength, TKUINT *puiWritten);
  // The prefix code and the new code are not arguments, so they come from the object's state. The
  // call therefore belongs before m_ui16CurrCode moves on to the next string.
  RCODE addEntry(TKUINT uiBucket, TKBYTE ucByte);
  void resetDictionary();

  F_Pool m_pool;
  IF_OStream *m_pOStream;
  F_COMPRESS_ENTRY **m_ppBuckets;
  TKUINT m_uiWindowTaken;
  TKUINT m_uiWindowProduced;
  TKUINT64 m_ui64TotalTaken;
  TKUINT64 m_ui64TotalProduced;
  bool m_bStored;
  TKUINT16 m_ui16CurrCode;
  // Sixteen bits can name at most 65,536 codes, so the dictionary has to stop growing or be reset
  // before this counter wraps to 0.
  TKUINT16 m_ui16NextCode;
  // A failed write leaves the output cut short: nothing more is written.
  RCODE m_rcFailed;
};

class F_UncompressingIStream : public IF_IStream {
public:
  F_UncompressingIStream();
  ~F_UncompressingIStream() override { closeStream(); }

  RCODE openStream(IF_IStream *pIStream);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;

private:
  RCODE readSource(TKBYTE *pucBuffer, TKUINT uiWanted, TKUINT *puiGot);
  RCODE decodeCode(TKUINT16 ui16Code, TKBYTE *pucDest, TKUINT *puiDelivered);
  bool pushString(TKUINT16 ui16Code);

  IF_IStream *m_pIStream;
  // This table and m_pucAppend are indexed by the same code: one gives the code of the string's
  // front part, the other its last byte.
  TKUINT16 *m_pui16Prefix;
  TKBYTE *m_pucAppend;
  // Following prefixes yields a string from its last byte to its first. The stack turns the order
  // round: "abc" goes on as c, b, a and comes off as a, b, c.
  TKBYTE *m_pucStack;
  // Kept between calls, since a read may be satisfied in the middle of a string.
  TKUINT m_uiStackFill;
  TKUINT16 m_ui16NextCode;
  TKUINT16 m_ui16PrevCode;
  bool m_bStored;
  bool m_bEnded;
  // A bad code leaves the data undecodable: every later read repeats it.
  RCODE m_rcFailed;
};

// Looks for the files of a multi-file stream in the directory (null or
// empty: "."). Without bDelete the first one found gives
// TK_ERR_STREAM_EXISTS; with it each one is deleted (the first failure is
// returned). 0 when the scan ends.
RCODE f_scanMultiFileStream(const char *pszDirectory, const char *pszBaseName, bool bDelete);

#endif // UMBO_FILES_STREAMS_IMP_H
