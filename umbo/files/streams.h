// UMBO stream implementations: file streams, memory-buffer input, buffering
// wrappers, multi-file streams that spread one byte sequence over a numbered
// series of files, and the base64 encoder and decoder. The interfaces are in
// umbo/files/stream.h.
//
// Ownership: every factory hands out one reference, or nothing on failure
// (the half-made object is released). A wrapping stream (buffered, base64)
// holds one reference on the stream it wraps; when it is closed it closes
// the wrapped stream only when it holds that stream's last reference, and
// always releases it. Destroying a stream closes it first.
//
// Threading: a stream is used by one thread at a time; none has a lock.
//
// Files are reached through the process's file system, so the file and
// multi-file streams need a started toolkit (umboStartup); without one their
// factories return TK_ERR_ILLEGAL_OP. Streams never log; statuses pass
// through unchanged except that a file input stream reports the end of its
// file as TK_ERR_EOF.
#ifndef UMBO_FILES_STREAMS_H
#define UMBO_FILES_STREAMS_H

#include "umbo/base/base.h"
#include "umbo/files/stream.h"

// ---------------------------------------------------------------------------
// File streams
// ---------------------------------------------------------------------------

// Opens the file read-only. read() reads at the stream's position and
// advances it; the end of the file gives TK_ERR_EOF (with the bytes that
// were there counted); a null buffer skips bytes. totalSize() is the file's
// size (0 when it cannot be read); positionTo() sets the position without
// any check. Open failures of the file layer are returned
// (TK_ERR_PATH_NOT_FOUND for a missing file); TK_ERR_MEM.
UMBO_API RCODE AmbOpenFileIStream(const char *pszPath, IF_PosIStream **ppIStream);

// Opens the file for writing. With bTruncate the file is deleted (a failure
// other than TK_ERR_PATH_NOT_FOUND is returned) and created anew; without it
// an existing file is written from its end and a missing one is created.
// write() writes at the stream's offset and advances it. TK_ERR_MEM; file
// layer failures as they come.
UMBO_API RCODE AmbOpenFileOStream(const char *pszPath, bool bTruncate, IF_OStream **ppOStream);

// ---------------------------------------------------------------------------
// Memory-buffer input
// ---------------------------------------------------------------------------

// A stream over the caller's uiLength bytes, read in place: the caller keeps
// the memory alive and unchanged while the stream is open. A request for
// more than is left delivers what is left and TK_ERR_EOF; positionTo()
// clamps to the length. TK_ERR_MEM.
UMBO_API RCODE AmbOpenBufferIStream(const char *pucBuffer, TKUINT uiLength,
                                    IF_PosIStream **ppIStream);

// An unopened memory-buffer stream; see IF_BufferIStream::openStream.
// truncateStream() never makes the stream longer than it was opened.
// TK_ERR_MEM.
UMBO_API RCODE AmbAllocBufferIStream(IF_BufferIStream **ppIStream);

// ---------------------------------------------------------------------------
// Buffering wrappers
// ---------------------------------------------------------------------------

// Reads pSource through a buffer of uiBufferSize bytes. A refill that brings
// bytes together with TK_ERR_EOF keeps TK_ERR_EOF as the status of that call
// even when the request is satisfied. totalSize, remainingSize, positionTo
// (clamped) and getCurrPosition of the returned stream refer to the bytes
// currently in the buffer. TK_ERR_ILLEGAL_OP for a null source or a size of
// 0; TK_ERR_MEM.
UMBO_API RCODE AmbOpenBufferedIStream(IF_IStream *pSource, TKUINT uiBufferSize,
                                      IF_IStream **ppIStream);

// Collects writes in a buffer of uiBufferSize bytes and writes it to
// pDestination in one piece whenever it is full, and on close. A failed
// write ends the call that caused it. TK_ERR_ILLEGAL_OP for a null
// destination or a size of 0; TK_ERR_MEM.
UMBO_API RCODE AmbOpenBufferedOStream(IF_OStream *pDestination, TKUINT uiBufferSize,
                                      IF_OStream **ppOStream);

// ---------------------------------------------------------------------------
// Multi-file streams
//
// In the directory ("." when null or empty) the first file is named exactly
// as the base name and the following ones "<base>.%08X" from 1 (upper-case
// hexadecimal). A file belongs to a stream when its name is the base name,
// or the base name, '.' and one or more hexadecimal digits and nothing else;
// no other file is ever touched. A directory and base name that would make
// a path of 256 bytes or more give TK_ERR_PATH_TOO_LONG before anything is
// touched; a null or empty base name gives TK_ERR_INVALID_PARM.
// ---------------------------------------------------------------------------

// Reads the files in order. The first missing file ends the data
// (TK_ERR_EOF). Nothing is opened before the first read.
UMBO_API RCODE AmbOpenMultiFileIStream(const char *pszDirectory, const char *pszBaseName,
                                       IF_IStream **ppIStream);

// Writes at most uiMaxFileSize bytes into each file (0 means 0x7FFFFFFF;
// other values are raised to 0xFFFBE and lowered to 0x7FFFFFFF). Existing
// files of the stream give TK_ERR_STREAM_EXISTS unless bOverwrite is set, in
// which case they are deleted first. The first file is created by the first
// write. TK_ERR_TOO_MANY_PIECES past file number 0xFFFFFFFE; directory-scan
// and file failures as they come.
UMBO_API RCODE AmbOpenMultiFileOStream(const char *pszDirectory, const char *pszBaseName,
                                       TKUINT uiMaxFileSize, bool bOverwrite,
                                       IF_OStream **ppOStream);

// Deletes every file of the stream (the same as the file system's
// deleteMultiFileStream). The first failure of the directory scan or of a
// deletion is returned; a stream with no files gives 0.
UMBO_API RCODE AmbRemoveMultiFileStream(const char *pszDirectory, const char *pszBaseName);

// ---------------------------------------------------------------------------
// Copying
// ---------------------------------------------------------------------------

// Copies the input to the output in pieces of at most 512 bytes until the
// input ends. Returns 0 at the end of the input, or the first read failure
// other than TK_ERR_EOF, or the first write failure.
UMBO_API RCODE AmbWriteToOStream(IF_IStream *pIStream, IF_OStream *pOStream);

// ---------------------------------------------------------------------------
// Base64 (the standard alphabet of RFC 4648, '=' padding)
// ---------------------------------------------------------------------------

// The alphabet, and the decoding table: each alphabet character's value,
// '=' 0, every other byte 255.
extern const TKBYTE gv_ucBase64EncodeTable[64];
extern const TKBYTE gv_ucBase64DecodeTable[256];

// Delivers the base64 text of what pSource delivers. With bLineBreaks a
// '\n' follows every 72 characters and the text always ends with a '\n'
// (so a text whose length is a multiple of 72, the empty one included,
// ends with an extra '\n'). A source failure other than TK_ERR_EOF is
// returned. TK_ERR_ILLEGAL_OP for a null source; TK_ERR_MEM.
UMBO_API RCODE AmbOpenBase64EncoderIStream(IF_IStream *pSource, bool bLineBreaks,
                                           IF_IStream **ppIStream);

// Delivers the bytes of the base64 text that pSource delivers. Tab, line
// feed, carriage return and blank are skipped anywhere. A byte outside the
// alphabet, and a group with '=' anywhere but as its fourth character or as
// its third and fourth, give TK_ERR_BAD_BASE64. The characters of an
// incomplete last group are dropped. TK_ERR_EOF is returned only by a call
// that delivered nothing. TK_ERR_ILLEGAL_OP for a null source; TK_ERR_MEM.
UMBO_API RCODE AmbOpenBase64DecoderIStream(IF_IStream *pSource, IF_IStream **ppIStream);

// ---------------------------------------------------------------------------
// Compression: a dictionary coder with fixed 16-bit codes.
//
// Format: the magic bytes 0x82 0x34, then 16-bit little-endian codes up to
// the end code. Codes 0-255 are the byte itself; 256 ends the stream; 257
// empties the dictionary (the next free code becomes 259 and the next code
// is a byte); 258 makes every following byte of the stream raw data to its
// end; 259-65534 are dictionary strings in the order they first appear, and
// once 65534 is given out the dictionary stays full.
// ---------------------------------------------------------------------------

// Compresses what is written to it into pDestination. The compressor
// samples its output in windows of 8192 bytes taken and empties the
// dictionary when a window grew the data; once more than 10 MiB have been
// taken and the output has outgrown them, the rest of the stream is stored
// raw. write() reports the bytes it wrote to the destination (codes and raw
// data), not the bytes it took; the first byte of the stream is only held.
// A failed destination write ends write() with its status; the stream then
// writes nothing more, and closeStream() returns that status again. Closing
// writes the pending code and the end code (nothing in raw mode), closes the
// destination when the stream holds its last reference, and releases it.
// TK_ERR_ILLEGAL_OP for a null destination and for write() on a closed
// stream; TK_ERR_MEM (also when a dictionary entry cannot be had, which ends
// the call like a failed write); a failed write of the magic is returned.
UMBO_API RCODE AmbOpenCompressingOStream(IF_OStream *pDestination, IF_OStream **ppOStream);

// Delivers the bytes of the compressed stream that pSource delivers. Opening
// reads the magic: anything else, a source too short for it included, is
// TK_ERR_NOT_COMPRESSED; another read failure is returned. read() returns
// TK_ERR_EOF at the end code and at every read after it, and when the source
// ends at a code boundary. TK_ERR_BAD_COMPRESSED_CODE, which every later
// read repeats, for a code cut short by the end of the source, a code above
// the next free code, the value 0xFFFF once the dictionary is full, and any
// string code at the start or right after a reset (only a byte may come
// there). A source has ended only when a read delivers fewer bytes than
// asked. The
// bytes delivered are reported also with TK_ERR_EOF or an error. Closing
// releases the source without closing it. TK_ERR_ILLEGAL_OP for a null
// source; TK_ERR_MEM.
UMBO_API RCODE AmbOpenUncompressingIStream(IF_IStream *pSource, IF_IStream **ppIStream);

#endif // UMBO_FILES_STREAMS_H
