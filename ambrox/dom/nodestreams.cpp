// Streams over stored node values and the pool of B-tree streams, and the
// cached node's two getIStream operations.
#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/cryptor.h"

// ---------------------------------------------------------------------------
// Decryption
// ---------------------------------------------------------------------------

RCODE ambNodeDecrypt(F_DocumentDb *pDb, TKUINT uiEncDefId, TKBYTE *pucIV, TKBYTE *pucIn,
                     TKUINT uiInLen, TKBYTE *pucOut, TKUINT uiOutLen) {
  F_Dict *pDict = nullptr;
  F_ENCDEF *pEncDef = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
    return rc;
  }
  // An encryption definition can exist without a usable cipher object. The call then fails here,
  // before the output is touched.
  if (!pEncDef->pCcs) {
    return DB_ERR_ENCRYPTION_UNAVAILABLE;
  }
  // This one check covers the whole loop: the pieces below are written without looking at uiOutLen
  // again, and the output takes up as many bytes as the input.
  if (uiInLen > uiOutLen) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // Goes through the data in pieces of at most 512 bytes, so 1300 bytes are handled as 512, 512
  // and 276. The same pucIV buffer is passed for each piece, so what the cipher leaves in it
  // carries over to the next. A length of zero does nothing and succeeds. pucIn and pucOut may be
  // the same address, as fillBuffer and read call it.
  while (uiInLen) {
    const TKUINT uiPiece = uiInLen < 512 ? uiInLen : 512;
    TKUINT uiPieceOut = uiPiece;
    if ((rc = pEncDef->pCcs->decryptFromStore(pucIn, uiPiece, pucOut, &uiPieceOut, pucIV)) !=
        TK_OK) {
      return rc;
    }
    pucIn += uiPiece;
    pucOut += uiPiece;
    uiInLen -= uiPiece;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_NodeBufferIStream
// ---------------------------------------------------------------------------

F_NodeBufferIStream::~F_NodeBufferIStream() {
  // The inner stream is closed before the node is let go, since it was opened on the node's data
  // and that data may be freed once the pin is gone.
  closeStream();
  if (m_pCachedNode) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    F_CachedNode *pNode = m_pCachedNode;
    m_pCachedNode = nullptr;
    pNode->m_uiStreamUseCount--;
    pNode->decrUseCount();
    // Whoever drops the last use of a purged node has to free it. The test is made under the same
    // mutex hold as the two decrements, so no other thread can take or free the node in between.
    if (pNode->isPurged() && pNode->isIdle()) {
      pNode->freePurged();
    }
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
}

// Creates the inner buffer stream on first use and keeps it for later opens. With a null pucBuffer
// the caller gets a buffer of uiLength bytes back through ppucAllocatedBuffer and fills it itself;
// the encrypted attribute path relies on this.
RCODE F_NodeBufferIStream::openStream(const char *pucBuffer, TKUINT uiLength,
                                      char **ppucAllocatedBuffer) {
  RCODE rc;
  if (!m_pBufferIStream && (rc = AmbAllocBufferIStream(&m_pBufferIStream)) != TK_OK) {
    return rc;
  }
  return m_pBufferIStream->openStream(pucBuffer, uiLength, ppucAllocatedBuffer);
}

void F_NodeBufferIStream::truncateStream(TKUINT64 ui64Length) {
  if (m_pBufferIStream) {
    m_pBufferIStream->truncateStream(ui64Length);
  }
}

// Ties the node to this stream until the destructor runs. The relocators move only idle nodes and
// do not update m_pCachedNode here, so the node has to count as in use while the stream points to
// it. Call it at most once per stream: a second call would overwrite the pointer, and the first
// node's counts would never come down.
void F_NodeBufferIStream::pinNode(F_CachedNode *pNode) {
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pNode->incrUseCount();
  pNode->m_uiStreamUseCount++;
  m_pCachedNode = pNode;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

RCODE F_NodeBufferIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  // A stream that was never opened, or was closed, reads as an empty one: zero bytes and end of
  // file, not a separate error.
  if (!m_pBufferIStream) {
    if (puiBytesRead) {
      *puiBytesRead = 0;
    }
    return TK_ERR_EOF;
  }
  return m_pBufferIStream->read(pvBuffer, uiBytesToRead, puiBytesRead);
}

// Gives up the inner stream but not the node: the pin stays until destruction, even if the stream
// is closed and opened again. Closing twice does no harm.
RCODE F_NodeBufferIStream::closeStream() {
  if (m_pBufferIStream) {
    m_pBufferIStream->closeStream();
    m_pBufferIStream->Release();
    m_pBufferIStream = nullptr;
  }
  return TK_OK;
}

TKUINT64 F_NodeBufferIStream::totalSize() {
  return m_pBufferIStream ? m_pBufferIStream->totalSize() : 0;
}

TKUINT64 F_NodeBufferIStream::remainingSize() {
  return m_pBufferIStream ? m_pBufferIStream->remainingSize() : 0;
}

RCODE F_NodeBufferIStream::positionTo(TKUINT64 ui64Position) {
  return m_pBufferIStream ? m_pBufferIStream->positionTo(ui64Position) : TK_ERR_EOF;
}

TKUINT64 F_NodeBufferIStream::getCurrPosition() {
  return m_pBufferIStream ? m_pBufferIStream->getCurrPosition() : 0;
}

// ---------------------------------------------------------------------------
// F_BTreeIStream
// ---------------------------------------------------------------------------

void F_BTreeIStream::reset() {
  // Overwrites the tree and buffer pointers without releasing them, so closeStream has to dispose
  // of both first. A pooled stream therefore carries nothing over from its last user.
  m_pNextInPool = nullptr;
  m_pDb = nullptr;
  m_pBTree = nullptr;
  m_uiCollection = 0;
  m_ui64NodeId = 0;
  m_uiStreamSize = 0;
  m_uiKeyLength = 0;
  m_uiBufferBytes = 0;
  m_uiBufferSize = BTREE_ISTREAM_BUF_SIZE;
  m_uiBufferOffset = 0;
  m_uiBufferStartOffset = 0;
  m_uiDataLength = 0;
  m_uiEncDefId = 0;
  m_pucBuffer = m_ucBuffer;
  m_uiOffsetIndex = 0;
  m_ui32BlkAddr = 0;
  m_bReleaseBTree = false;
  m_bDataEncrypted = false;
  m_bBufferDecrypted = false;
  memset(m_ucKey, 0, sizeof(m_ucKey));
}

F_BTreeIStream::~F_BTreeIStream() {
  closeStream();
}

// The last release puts the stream into the pool instead of destroying it, and deletes it only
// when there is no pool. The returned count is a local copy because by then the object may be
// deleted or already in another thread's hands.
TKINT F_BTreeIStream::Release() {
  const TKINT iCount = --m_refCnt;
  if (iCount == 0) {
    closeStream();
    if (gv_AmbxNodeCacheData.pNodePool) {
      // The pooled stream holds one reference, ready for its next owner. It must be set before the
      // insert, as another thread can pop the stream as soon as it is on the list.
      m_refCnt = 1;
      gv_AmbxNodeCacheData.pNodePool->insertBTreeIStream(this);
    } else {
      delete this;
    }
  }
  return iCount;
}

RCODE F_BTreeIStream::closeStream() {
  // Only a tree this stream reserved itself is given back. One passed in by the caller stays the
  // caller's, and reset just forgets the pointer.
  if (m_bReleaseBTree && m_pBTree) {
    if (gv_AmbxSysData.pBtPool) {
      gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pBTree);
    } else {
      m_pBTree->Release();
      m_pBTree = nullptr;
    }
  }
  if (m_pucBuffer != m_ucBuffer) {
    f_free(&m_pucBuffer);
  }
  reset();
  return TK_OK;
}

RCODE F_BTreeIStream::beginOpen(F_DocumentDb *pDb, F_Btree *pBTree, TKUINT uiCollection,
                                TKUINT64 ui64NodeId, TKUINT32 ui32BlkAddr, TKUINT uiOffsetIndex,
                                TKUINT *puiKeyLen) {
  // Expects a stream in its reset state: the buffer offsets are not cleared here, and a tree still
  // held from an earlier open would be overwritten and lost.
  m_pDb = pDb;
  m_pBTree = pBTree;
  m_uiCollection = uiCollection;
  m_ui32BlkAddr = ui32BlkAddr;
  m_uiOffsetIndex = uiOffsetIndex;
  *puiKeyLen = 9;
  return ambNumber64ToStorage(ui64NodeId, puiKeyLen, m_ucKey, false, true);
}

// Positions the stream on an entry without reading its data; the first read fills the buffer. The
// tree remains the caller's, also on failure, because m_bReleaseBTree is still false when
// closeStream runs.
RCODE F_BTreeIStream::openStream(F_DocumentDb *pDb, F_Btree *pBTree, TKUINT uiFlags,
                                 TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT32 ui32BlkAddr,
                                 TKUINT uiOffsetIndex) {
  TKUINT uiKeyLen = 9;
  TKUINT uiDataLen = 0;
  RCODE rc;
  if ((rc = beginOpen(pDb, pBTree, uiCollection, ui64NodeId, ui32BlkAddr, uiOffsetIndex,
                      &uiKeyLen)) != TK_OK) {
    goto Exit;
  }
  // 9 is the room in the key buffer, while uiKeyLen goes in as the length of the search key and
  // comes back as that of the key found. Later reads need both numbers.
  if ((rc = pBTree->btLocateEntry(m_ucKey, 9, &uiKeyLen, uiFlags, nullptr, &uiDataLen,
                                  &m_ui32BlkAddr, &m_uiOffsetIndex)) != TK_OK) {
    if (rc == TK_ERR_NOT_FOUND) {
      rc = DB_ERR_DOM_NOT_FOUND;
    }
    goto Exit;
  }
  m_uiKeyLength = uiKeyLen;
  m_uiStreamSize = uiDataLen;
  // Without MATCH_EXACT the tree may stop at another key than the one asked for, so the node id is
  // decoded again from the key that was found.
  if (!(uiFlags & MATCH_EXACT) &&
      (rc = ambCollation2Number(uiKeyLen, m_ucKey, &ui64NodeId, nullptr, nullptr)) != TK_OK) {
    goto Exit;
  }
  m_ui64NodeId = ui64NodeId;
Exit:
  if (rc != TK_OK) {
    closeStream();
  }
  return rc;
}

// Locates the entry and reads its first bufferful in one tree call. *ppucEntry is set only if the
// whole entry fitted; for a longer one it stays null with a success code, and the caller reads on
// through the stream. The pointer leads into the stream's own buffer, so it is good only until the
// stream is refilled, closed or released.
RCODE F_BTreeIStream::openWholeEntry(F_DocumentDb *pDb, F_Btree *pBTree, TKUINT uiCollection,
                                     TKUINT64 ui64NodeId, TKUINT32 ui32BlkAddr,
                                     TKUINT uiOffsetIndex, const TKBYTE **ppucEntry) {
  TKUINT uiKeyLen = 9;
  TKUINT uiDataLen = 0;
  TKUINT uiRead = 0;
  RCODE rc;
  *ppucEntry = nullptr;
  if ((rc = beginOpen(pDb, pBTree, uiCollection, ui64NodeId, ui32BlkAddr, uiOffsetIndex,
                      &uiKeyLen)) != TK_OK) {
    goto Exit;
  }
  if ((rc = pBTree->btLocateAndRead(m_ucKey, uiKeyLen, &uiDataLen, &m_ui32BlkAddr, &m_uiOffsetIndex,
                                    m_pucBuffer, m_uiBufferSize, &uiRead)) != TK_OK) {
    if (rc == TK_ERR_NOT_FOUND) {
      rc = DB_ERR_DOM_NOT_FOUND;
    }
    goto Exit;
  }
  m_uiKeyLength = uiKeyLen;
  m_uiStreamSize = uiDataLen;
  m_ui64NodeId = ui64NodeId;
  m_uiBufferStartOffset = 0;
  m_uiBufferOffset = 0;
  m_uiBufferBytes = uiRead;
  if (uiRead == uiDataLen) {
    *ppucEntry = m_pucBuffer;
  }
Exit:
  if (rc != TK_OK) {
    closeStream();
  }
  return rc;
}

// Opens by collection with a tree reserved from the pool. Each failure after the reservation has
// to return the tree by hand, since closeStream does not yet regard it as the stream's own.
RCODE F_BTreeIStream::openStream(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                 TKUINT32 ui32BlkAddr, TKUINT uiOffsetIndex) {
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  F_Btree *pBTree = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK ||
      (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = pBTree->btOpen(pDb, &pCollection->lfInfo, false, true)) != TK_OK) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    return rc;
  }
  if ((rc = openStream(pDb, pBTree, MATCH_EXACT, uiCollection, ui64NodeId, ui32BlkAddr,
                       uiOffsetIndex)) != TK_OK) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    return rc;
  }
  // Set last, once nothing can fail any more. Were it set earlier, a failed open would return the
  // tree twice, once in closeStream and once here.
  m_bReleaseBTree = true;
  return TK_OK;
}

// Reads the next piece from where the tree stands, which is the end of the piece now buffered.
// Encrypted data is deciphered in place.
RCODE F_BTreeIStream::fillBuffer() {
  m_uiBufferStartOffset += m_uiBufferBytes;
  // The count stays zero until the new piece is complete, so after a failed read or decryption no
  // half-made bytes are handed out.
  m_uiBufferBytes = 0;
  m_uiBufferOffset = 0;
  TKUINT uiRead = 0;
  RCODE rc = m_pBTree->btGetEntry(m_ucKey, 9, m_uiKeyLength, m_pucBuffer, m_uiBufferSize, &uiRead);
  // End of file together with some bytes is just the short last piece and counts as success.
  if (rc != TK_OK && !(rc == TK_ERR_EOF && uiRead)) {
    return rc;
  }
  if (m_bDataEncrypted) {
    if ((rc = ambNodeDecrypt(m_pDb, m_uiEncDefId, iv(), m_pucBuffer, uiRead, m_pucBuffer,
                             m_uiBufferSize)) != TK_OK) {
      return rc;
    }
  }
  m_uiBufferBytes = uiRead;
  return TK_OK;
}

// Copies from the buffer and refills it until the request is met. If the data runs out first, the
// result is TK_ERR_EOF along with the bytes that were there: asking for 100 with 60 left gives 60
// and end of file, while asking for exactly 60 succeeds. Callers must therefore look at
// *puiBytesRead even when the call fails.
RCODE F_BTreeIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiDone = 0;
  RCODE rc = TK_OK;
  if (m_bDataEncrypted && !m_bBufferDecrypted && m_uiBufferOffset < m_uiBufferBytes) {
    // Bytes left in the buffer from reading the header are cipher text too.
    if ((rc = ambNodeDecrypt(m_pDb, m_uiEncDefId, iv(), m_pucBuffer + m_uiBufferOffset,
                             m_uiBufferBytes - m_uiBufferOffset, m_pucBuffer + m_uiBufferOffset,
                             m_uiBufferBytes - m_uiBufferOffset)) != TK_OK) {
      goto Exit;
    }
    m_bBufferDecrypted = true;
  }
  while (uiDone < uiBytesToRead) {
    if (m_uiBufferOffset < m_uiBufferBytes) {
      TKUINT uiCopy = m_uiBufferBytes - m_uiBufferOffset;
      if (uiCopy > uiBytesToRead - uiDone) {
        uiCopy = uiBytesToRead - uiDone;
      }
      // With a null pvBuffer the bytes are skipped: the position and the count advance, but
      // nothing is copied.
      if (pucOut) {
        memcpy(pucOut + uiDone, m_pucBuffer + m_uiBufferOffset, uiCopy);
      }
      m_uiBufferOffset += uiCopy;
      uiDone += uiCopy;
      continue;
    }
    if (getCurrPosition() >= m_uiStreamSize) {
      rc = TK_ERR_EOF;
      break;
    }
    // Encrypted data never takes this way, because it has to pass through fillBuffer to be
    // deciphered.
    if (!m_bDataEncrypted && uiBytesToRead - uiDone >= m_uiBufferSize) {
      // A read of a buffer's size or more goes from the blocks to the
      // caller in one call, not a buffer's piece at a time through the
      // buffer, which stays empty at the new position.
      m_uiBufferStartOffset += m_uiBufferBytes;
      // The buffer is emptied with its start moved to its old end, which is where the tree reads
      // next. Adding uiRead afterwards keeps the stream position in step with the tree.
      m_uiBufferBytes = 0;
      m_uiBufferOffset = 0;
      TKUINT uiRead = 0;
      rc = m_pBTree->btGetEntry(m_ucKey, 9, m_uiKeyLength, pucOut ? pucOut + uiDone : nullptr,
                                uiBytesToRead - uiDone, &uiRead);
      m_uiBufferStartOffset += uiRead;
      uiDone += uiRead;
      if (rc != TK_OK && !(rc == TK_ERR_EOF && uiRead)) {
        break;
      }
      // Success with no bytes would make the loop go round for ever, so it is taken as the end of
      // the data.
      if (!uiRead) {
        rc = TK_ERR_EOF;
        break;
      }
      rc = TK_OK;
      continue;
    }
    if ((rc = fillBuffer()) != TK_OK) {
      break;
    }
    if (!m_uiBufferBytes) {
      rc = TK_ERR_EOF;
      break;
    }
  }
Exit:
  if (puiBytesRead) {
    *puiBytesRead = uiDone;
  }
  return rc;
}

RCODE F_BTreeIStream::positionTo(TKUINT64 ui64Position) {
  // A position inside the buffered piece needs no tree access. The end itself is included: with a
  // start of 400 and 100 bytes buffered, 400 to 500 are all served here, and at 500 the next read
  // fetches the following piece.
  if (ui64Position >= m_uiBufferStartOffset &&
      ui64Position <= static_cast<TKUINT64>(m_uiBufferStartOffset) + m_uiBufferBytes) {
    m_uiBufferOffset = static_cast<TKUINT>(ui64Position - m_uiBufferStartOffset);
    return TK_OK;
  }
  if (ui64Position > m_uiStreamSize) {
    return TK_ERR_EOF;
  }
  const TKUINT uiPos = static_cast<TKUINT>(ui64Position);
  RCODE rc;
  if (!m_bDataEncrypted) {
    // A position equal to the stream size is allowed but has no byte to seek to, so the tree is
    // left alone; the next read sees the size and reports end of file.
    if (uiPos < m_uiStreamSize &&
        (rc = m_pBTree->btSetReadPosition(m_ucKey, m_uiKeyLength, uiPos)) != TK_OK) {
      return rc;
    }
    m_uiBufferStartOffset = uiPos;
    m_uiBufferBytes = 0;
    m_uiBufferOffset = 0;
    return TK_OK;
  }
  // Encrypted: the piece boundary at or before the position, then that
  // piece read and deciphered.
  TKUINT uiStart = m_uiBufferStartOffset;
  if (uiPos > uiStart) {
    // Moves forward by whole buffers only. With a buffer size of 100, a start of 200 and a target
    // of 450, 250 / 100 gives 2 steps and a new start of 400.
    uiStart += ((uiPos - uiStart) / m_uiBufferSize) * m_uiBufferSize;
  } else {
    while (uiStart > uiPos) {
      // Steps back one buffer at a time and stops at 0, as the unsigned subtraction would
      // otherwise wrap. With a size of 100, a start of 250 and a target of 30, it goes 150, 50, 0.
      uiStart = uiStart > BTREE_ISTREAM_BUF_SIZE ? uiStart - BTREE_ISTREAM_BUF_SIZE : 0;
    }
  }
  if ((rc = m_pBTree->btSetReadPosition(m_ucKey, m_uiKeyLength, uiStart)) != TK_OK) {
    return rc;
  }
  m_uiBufferStartOffset = uiStart;
  m_uiBufferBytes = 0;
  if ((rc = fillBuffer()) != TK_OK) {
    return rc;
  }
  m_bBufferDecrypted = true;
  m_uiBufferOffset = uiPos - uiStart;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_NodePool
// ---------------------------------------------------------------------------

F_NodePool::~F_NodePool() {
  // Deletes directly instead of calling Release, which could put the stream back on the list being
  // emptied. The next link is taken before the delete. No lock is held, so no other thread may
  // still be using the pool.
  while (m_pFirstBTreeIStream) {
    F_BTreeIStream *pStream = m_pFirstBTreeIStream;
    m_pFirstBTreeIStream = pStream->m_pNextInPool;
    pStream->m_pNextInPool = nullptr;
    delete pStream;
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_NodePool::setup() {
  // Calling it again keeps the existing mutex. Until it has been called the pool holds nothing:
  // allocation makes new streams and insertion deletes them.
  return m_hMutex ? TK_OK : f_mutexCreate(&m_hMutex);
}

// Pops a pooled stream, or makes a new one if there is none; the allocation happens outside the
// mutex. A popped stream already has its one reference from Release. On failure *ppBTreeIStream is
// not changed.
RCODE F_NodePool::allocBTreeIStream(F_BTreeIStream **ppBTreeIStream) {
  F_BTreeIStream *pStream = nullptr;
  // The head is read under the mutex only: another handle's thread may be
  // pushing or popping at the same time.
  if (m_hMutex) {
    f_mutexLock(m_hMutex);
    if ((pStream = m_pFirstBTreeIStream) != nullptr) {
      m_pFirstBTreeIStream = pStream->m_pNextInPool;
      pStream->m_pNextInPool = nullptr;
    }
    f_mutexUnlock(m_hMutex);
  }
  if (!pStream && (pStream = f_new F_BTreeIStream) == nullptr) {
    return TK_ERR_MEM;
  }
  *ppBTreeIStream = pStream;
  return TK_OK;
}

void F_NodePool::insertBTreeIStream(F_BTreeIStream *pBTreeIStream) {
  // Closing comes before the lock, so the tree goes back to its own pool without this mutex being
  // held. It must also come before the linking below, since it clears m_pNextInPool.
  pBTreeIStream->closeStream();
  if (!m_hMutex) {
    delete pBTreeIStream;
    return;
  }
  // From the unlock on, the stream belongs to the pool and the caller must not touch it.
  f_mutexLock(m_hMutex);
  pBTreeIStream->m_pNextInPool = m_pFirstBTreeIStream;
  m_pFirstBTreeIStream = pBTreeIStream;
  f_mutexUnlock(m_hMutex);
}

TKUINT F_NodePool::pooledCount() {
  TKUINT uiCount = 0;
  // The count may be out of date as soon as the mutex is released.
  f_mutexLock(m_hMutex);
  for (F_BTreeIStream *p = m_pFirstBTreeIStream; p; p = p->m_pNextInPool) {
    uiCount++;
  }
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

// ---------------------------------------------------------------------------
// F_CachedNode::getIStream
// ---------------------------------------------------------------------------

namespace {

// The stream to open: the caller's (one more reference) or a new one.
RCODE takeBufferStream(F_NodeBufferIStream *pReuse, F_NodeBufferIStream **ppStream) {
  if (pReuse) {
    pReuse->AddRef();
    *ppStream = pReuse;
    return TK_OK;
  }
  *ppStream = f_new F_NodeBufferIStream;
  return *ppStream ? TK_OK : TK_ERR_MEM;
}

// Hands the caller's reference over to *ppIStream and releases the stream that was there. The
// pointer must therefore be null or a valid stream on entry, never uninitialised. Both getIStream
// calls come here only after everything that can fail, so an error leaves the caller's old stream
// in place.
void replaceOut(IF_PosIStream **ppIStream, IF_PosIStream *pNew) {
  if (*ppIStream && *ppIStream != pNew) {
    (*ppIStream)->Release();
  }
  *ppIStream = pNew;
}

} // namespace

// Chooses between three sources: a value left in the B-tree gets a pooled B-tree stream, an
// element with data children passes the request to its first one, and the rest is read from
// m_pucData. pReuse serves only for values in memory, so the stream returned need not be the one
// passed in.
RCODE F_CachedNode::getIStream(F_DocumentDb *pDb, F_NodeBufferIStream *pReuse,
                               IF_PosIStream **ppIStream, TKUINT *puiDataType,
                               TKUINT *puiDataLength) {
  RCODE rc;
  if (m_nodeInfo.eNodeType == ATTRIBUTE_NODE) {
    return TK_ERR_UNSUPPORTED;
  }
  if (m_uiFlags & NODE_VALUE_IN_BTREE) {
    if (m_nodeInfo.eNodeType == ELEMENT_NODE) {
      return TK_ERR_ILLEGAL_OP;
    }
    // The stream reads the stored entry: a changed node is written first.
    if ((rc = pDb->flushDirtyNode(this)) != TK_OK) {
      return rc;
    }
    F_BTreeIStream *pStream = nullptr;
    if ((rc = gv_AmbxNodeCacheData.pNodePool->allocBTreeIStream(&pStream)) != TK_OK) {
      return rc;
    }
    F_NODE_INFO info;
    // Reading the node header moves the stream on to the value. An entry that ends within its
    // header is damaged, so end of file is reported as a data error.
    if ((rc = pStream->openStream(pDb, getCollection(), getNodeId(), m_ui32BlkAddr,
                                  m_uiOffsetIndex)) != TK_OK ||
        (rc = ambReadNodeInfo(getCollection(), getNodeId(), pStream, pStream->totalSize(), false,
                              &info, nullptr, nullptr)) != TK_OK) {
      pStream->Release();
      return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
    }
    if (m_nodeInfo.ui64EncDefId) {
      F_Dict *pDict = nullptr;
      F_ENCDEF *pEncDef = nullptr;
      TKUINT uiIVLen = 0;
      if ((rc = pDb->getDictionary(&pDict)) == TK_OK &&
          (rc = pDict->getEncDef(static_cast<TKUINT>(m_nodeInfo.ui64EncDefId), &pEncDef)) ==
              TK_OK) {
        // With no cipher object the open still succeeds with an IV length of 0; the error then
        // comes from ambNodeDecrypt when the value is read.
        uiIVLen = pEncDef->pCcs ? pEncDef->pCcs->getIVLen() : 0;
        // Checked before the read, so an IV of more than 16 bytes is refused and not written into
        // the stream's IV field.
        if (uiIVLen > 16) {
          rc = TK_ERR_FAILURE;
        } else {
          rc = ambReadFromStream(pStream, pStream->iv(), uiIVLen, nullptr);
        }
      }
      if (rc != TK_OK) {
        pStream->Release();
        return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
      }
      // Set only now, because the header and the IV are stored in the clear and read would have
      // tried to decipher them. The value bytes already buffered behind them are deciphered by the
      // first read.
      pStream->m_bDataEncrypted = true;
    }
    pStream->m_uiEncDefId = static_cast<TKUINT>(m_nodeInfo.ui64EncDefId);
    pStream->m_uiDataLength = static_cast<TKUINT>(m_nodeInfo.ui64DataLength);
    replaceOut(ppIStream, pStream);
  } else {
    if (m_nodeInfo.eNodeType == ELEMENT_NODE && m_nodeInfo.ui64DataChildCount) {
      // An element's value is its first data child's.
      F_DOMNode *pChild = nullptr;
      if ((rc = ambFirstDataChild(pDb, this, &pChild)) != TK_OK) {
        return rc;
      }
      // The data type and length are filled in by this call and describe the child, not the
      // element.
      rc = pChild->m_pCachedNode->getIStream(pDb, pReuse, ppIStream, puiDataType, puiDataLength);
      pChild->Release();
      return rc;
    }
    F_NodeBufferIStream *pStream = nullptr;
    if ((rc = takeBufferStream(pReuse, &pStream)) != TK_OK) {
      return rc;
    }
    if ((rc = pStream->openStream(reinterpret_cast<const char *>(m_pucData),
                                  static_cast<TKUINT>(m_nodeInfo.ui64DataLength), nullptr)) !=
        TK_OK) {
      pStream->Release();
      return rc;
    }
    // Only a stream made here pins the node. Nothing holds the node on behalf of a caller's own
    // stream.
    if (!pReuse) {
      pStream->pinNode(this);
    }
    replaceOut(ppIStream, pStream);
  }
  if (puiDataType) {
    *puiDataType = static_cast<TKUINT>(m_nodeInfo.ui64DataType);
  }
  if (puiDataLength) {
    *puiDataLength = static_cast<TKUINT>(m_nodeInfo.ui64DataLength);
  }
  return TK_OK;
}

RCODE F_CachedNode::getIStream(F_DocumentDb *pDb, TKUINT uiAttrNameId, F_NodeBufferIStream *pReuse,
                               IF_PosIStream **ppIStream, TKUINT *puiDataType,
                               TKUINT *puiDataLength) {
  F_AttrItem *pItem = getAttribute(uiAttrNameId, nullptr);
  if (!pItem) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  F_NodeBufferIStream *pStream = nullptr;
  RCODE rc;
  if ((rc = takeBufferStream(pReuse, &pStream)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucPayload = pItem->getPayload();
  // The payload is the IV followed by the value: 48 bytes with a 16-byte IV leave 32. A payload
  // shorter than its IV gives 0 instead of wrapping round.
  const TKUINT uiValueLen =
      pItem->m_uiPayloadLen > pItem->m_uiIVLen ? pItem->m_uiPayloadLen - pItem->m_uiIVLen : 0;
  if (pItem->m_uiEncDefId) {
    char *pucClear = nullptr;
    // The stream allocates the buffer and the clear text is written straight into it, so the
    // cached item keeps its cipher text.
    if ((rc = pStream->openStream(nullptr, uiValueLen, &pucClear)) != TK_OK ||
        (rc = ambNodeDecrypt(pDb, pItem->m_uiEncDefId, pucPayload, pucPayload + pItem->m_uiIVLen,
                             uiValueLen, reinterpret_cast<TKBYTE *>(pucClear), uiValueLen)) !=
            TK_OK) {
      pStream->Release();
      return rc;
    }
    // Cipher text can be longer than the value. A value of 20 bytes stored as 32 is cut back to 20
    // here, and the length reported below follows from that.
    pStream->truncateStream(pItem->m_uiDecryptedDataLen);
  } else if ((rc =
                  pStream->openStream(reinterpret_cast<const char *>(pucPayload) + pItem->m_uiIVLen,
                                      uiValueLen, nullptr)) != TK_OK) {
    pStream->Release();
    return rc;
  }
  if (!pReuse) {
    pStream->pinNode(this);
  }
  if (puiDataType) {
    *puiDataType = pItem->m_uiDataType;
  }
  if (puiDataLength) {
    *puiDataLength = static_cast<TKUINT>(pStream->remainingSize());
  }
  replaceOut(ppIStream, pStream);
  return TK_OK;
}
