// Streams over stored node values: a stream over a value held in a cached
// node's buffer (F_NodeBufferIStream), a stream over a node's entry in its
// collection B-tree (F_BTreeIStream), and the process's pool of B-tree
// streams (F_NodePool, in gv_AmbxNodeCacheData). The converting streams are in
// valuestreams.h.
//
// Threading: a stream is used by the thread of its database handle. Pinning
// and unpinning a version take the node-cache mutex; the pool's free list
// is guarded by the pool's own mutex (any thread).
#ifndef AMBROX_DOM_NODESTREAMS_H
#define AMBROX_DOM_NODESTREAMS_H

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"

// A stream over bytes in memory: a version's value buffer, or a buffer the
// stream owns (a decrypted attribute value). Reading, positioning and sizes
// are those of the inner buffer stream.
class F_NodeBufferIStream : public IF_PosIStream {
public:
  F_NodeBufferIStream() = default;
  // Closes the inner stream and unpins the version (use count and
  // open-stream count one less, under the node-cache mutex).
  ~F_NodeBufferIStream() override;

  // Opens over pucBuffer (not copied), or with a null buffer over a new one
  // of uiLength bytes returned in *ppucAllocatedBuffer for filling.
  // TK_ERR_MEM.
  RCODE openStream(const char *pucBuffer, TKUINT uiLength, char **ppucAllocatedBuffer);
  // Shortens the stream.
  void truncateStream(TKUINT64 ui64Length);
  // Pins pNode until destruction: one use and one open stream more. Mutex
  // not held.
  void pinNode(F_CachedNode *pNode);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  // Releases the inner stream; the pin stays until destruction.
  RCODE closeStream() override;
  TKUINT64 totalSize() override;
  TKUINT64 remainingSize() override;
  RCODE positionTo(TKUINT64 ui64Position) override;
  TKUINT64 getCurrPosition() override;

  F_CachedNode *m_pCachedNode = nullptr;
  IF_BufferIStream *m_pBufferIStream = nullptr;
};

// The B-tree stream's inner buffer.
inline constexpr TKUINT BTREE_ISTREAM_BUF_SIZE = 512;

class F_NodePool;

// A stream over a node's entry in its collection B-tree: positions and
// sizes count the whole entry data, node header included.
class F_BTreeIStream : public IF_PosIStream {
public:
  F_BTreeIStream() { reset(); }
  ~F_BTreeIStream() override;

  // At 0 references the stream is closed and, while the node pool exists,
  // goes back to it with its count set to 1; else it is deleted.
  TKINT Release() override;

  // Positions on the entry of ui64NodeId in pBTree (open; not owned) with
  // the search flags (MATCH_EXACT, or another search mode, when the node id
  // found is decoded from the key) and the position hints.
  // DB_ERR_DOM_NOT_FOUND when there is no such entry; the B-tree's errors.
  // Any failure closes the stream.
  RCODE openStream(F_DocumentDb *pDb, F_Btree *pBTree, TKUINT uiFlags, TKUINT uiCollection,
                   TKUINT64 ui64NodeId, TKUINT32 ui32BlkAddr, TKUINT uiOffsetIndex);
  // openStream with MATCH_EXACT that also reads the entry's first bytes
  // into the inner buffer in the same B-tree call. *ppucEntry: the whole
  // entry there when it fits (valid until the stream is read on,
  // positioned or closed), else null and the stream reads on from there.
  RCODE openWholeEntry(F_DocumentDb *pDb, F_Btree *pBTree, TKUINT uiCollection, TKUINT64 ui64NodeId,
                       TKUINT32 ui32BlkAddr, TKUINT uiOffsetIndex, const TKBYTE **ppucEntry);
  // The same on a tree of its own from the B-tree pool, opened on the
  // collection's logical file (the dictionary's errors, TK_ERR_MEM).
  RCODE openStream(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                   TKUINT32 ui32BlkAddr, TKUINT uiOffsetIndex);

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  // Closes the stream: a tree of its own goes back to the pool, a heap
  // buffer is freed, every field is fresh again.
  RCODE closeStream() override;
  TKUINT64 totalSize() override { return m_uiStreamSize; }
  TKUINT64 remainingSize() override { return m_uiStreamSize - getCurrPosition(); }
  // A position inside the buffer only moves the read position; otherwise
  // the B-tree's read position moves (encrypted values: to a piece
  // boundary, that piece read and decrypted). A position past the end is
  // TK_ERR_EOF.
  RCODE positionTo(TKUINT64 ui64Position) override;
  TKUINT64 getCurrPosition() override { return m_uiBufferStartOffset + m_uiBufferOffset; }

  TKUINT64 getNodeId() { return m_ui64NodeId; }
  TKUINT32 getBlkAddr() { return m_ui32BlkAddr; }
  TKUINT getOffsetIndex() { return m_uiOffsetIndex; }
  F_Btree *getBTree() { return m_pBTree; }
  // Sets the fresh state (512-byte inner buffer, hints and flags 0).
  void reset();

  // ---- Fields (in the order the stream keeps them) ----
  F_BTreeIStream *m_pNextInPool;
  F_DocumentDb *m_pDb;
  F_Btree *m_pBTree;
  TKUINT m_uiCollection;
  TKUINT64 m_ui64NodeId;
  TKUINT m_uiStreamSize; // entry data length
  TKUINT m_uiKeyLength;
  TKUINT m_uiBufferBytes;       // bytes in the buffer
  TKUINT m_uiBufferSize;        // the buffer's size
  TKUINT m_uiBufferOffset;      // read position within the buffer
  TKUINT m_uiBufferStartOffset; // entry offset of the buffer's first byte
  TKUINT m_uiDataLength;        // clear value length (encrypted values)
  TKUINT m_uiEncDefId;
  TKBYTE m_ucBuffer[BTREE_ISTREAM_BUF_SIZE];
  TKBYTE *m_pucBuffer; // m_ucBuffer, or a larger heap buffer
  TKUINT m_uiOffsetIndex;
  TKUINT32 m_ui32BlkAddr;
  bool m_bReleaseBTree; // the tree is the stream's own (back to the pool)
  bool m_bDataEncrypted;
  bool m_bBufferDecrypted;
  TKBYTE m_ucKey[9 + 16]; // the node id's collation key, then the IV

  TKBYTE *iv() { return m_ucKey + 9; }

private:
  // The state both opens start from, and the node id's key in m_ucKey.
  RCODE beginOpen(F_DocumentDb *pDb, F_Btree *pBTree, TKUINT uiCollection, TKUINT64 ui64NodeId,
                  TKUINT32 ui32BlkAddr, TKUINT uiOffsetIndex, TKUINT *puiKeyLen);
  RCODE fillBuffer();
};

class F_NodePool : public F_Object {
public:
  F_NodePool() = default;
  // Deletes every pooled stream and destroys the mutex.
  ~F_NodePool() override;
  // Creates the mutex: TK_ERR_MEM, TK_ERR_MUTEX_CREATE.
  RCODE setup();
  // A pooled stream (fresh, count 1) or a new one. TK_ERR_MEM.
  RCODE allocBTreeIStream(F_BTreeIStream **ppBTreeIStream);
  // Closes the stream and pushes it on the free list.
  void insertBTreeIStream(F_BTreeIStream *pBTreeIStream);
  // Streams on the free list (tests).
  TKUINT pooledCount();

private:
  F_BTreeIStream *m_pFirstBTreeIStream = nullptr;
  F_MUTEX m_hMutex = F_MUTEX_NULL;
};

// Deciphers uiInLen bytes of pucIn into pucOut (room uiOutLen) with the
// encryption definition's key, in pieces of at most 512 bytes.
// DB_ERR_BAD_ENCDEF_NUMBER for an unknown definition; the cipher's status
// (DB_ERR_ENCRYPTION_UNAVAILABLE in this system); TK_ERR_BUFFER_OVERFLOW
// when the output does not fit.
RCODE ambNodeDecrypt(F_DocumentDb *pDb, TKUINT uiEncDefId, TKBYTE *pucIV, TKBYTE *pucIn,
                     TKUINT uiInLen, TKBYTE *pucOut, TKUINT uiOutLen);

#endif // AMBROX_DOM_NODESTREAMS_H
