// The node-link set of the database check's DOM-link phase (dbcheck.h):
// chunks in memory up to a budget, the rest in a scratch file.
#include "ambrox/query/dbcheck.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A million nodes take about 72 MB of entries: a check of a large
// database keeps this much in memory and the rest in its scratch file,
// read back a chunk at a time. The phase reads the nodes in id order and
// looks up the nodes each one links to, which in a tree lie mostly near
// it, so the chunks it needs stay among the latest used.
size_t g_memoryBudget = 32 * 1024 * 1024;

// The fewest chunks a set holds in memory, whatever the budget: the one
// being filled or read and the one a lookup lands on.
constexpr size_t kMinResident = 2;

std::atomic<size_t> g_spillsMade{0};

// Chunks of node-link sets that have gone, kept for the next set: a set
// is filled and emptied once per collection and check, and chunks given
// back to the heap at once are returned to the system (the heap's top is
// trimmed) and faulted in again by the next set, which cost more than
// filling them. At most kKeptChunks are kept (about 7 MiB).
constexpr size_t kKeptChunks = 1600;
std::mutex g_keptChunksMutex;
std::vector<NODE_RS_ENTRY *> *g_pKeptChunks = nullptr; // never freed: outlives every set

NODE_RS_ENTRY *takeKeptChunk() {
  std::lock_guard<std::mutex> guard(g_keptChunksMutex);
  if (!g_pKeptChunks || g_pKeptChunks->empty()) {
    return nullptr;
  }
  NODE_RS_ENTRY *pChunk = g_pKeptChunks->back();
  g_pKeptChunks->pop_back();
  return pChunk;
}

// Whether the chunk was kept; otherwise it is the caller's to free.
bool keepChunk(NODE_RS_ENTRY *pChunk) {
  std::lock_guard<std::mutex> guard(g_keptChunksMutex);
  try {
    if (!g_pKeptChunks) {
      g_pKeptChunks = new std::vector<NODE_RS_ENTRY *>;
      g_pKeptChunks->reserve(kKeptChunks);
    }
    if (g_pKeptChunks->size() >= kKeptChunks) {
      return false;
    }
    g_pKeptChunks->push_back(pChunk);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void dropChunk(NODE_RS_ENTRY *pChunk) {
  if (pChunk && !keepChunk(pChunk)) {
    f_free(&pChunk);
  }
}

} // namespace

void F_NodeLinkSet::setMemoryBudget(size_t uiBytes) {
  g_memoryBudget = uiBytes;
}

size_t F_NodeLinkSet::memoryBudget() {
  return g_memoryBudget;
}

void F_NodeLinkSet::setSpillDir(const char *pszDir) {
  m_spillDir = pszDir ? pszDir : "";
  m_bSpillDirSet = pszDir != nullptr;
}

size_t F_NodeLinkSet::spillsMade() {
  return g_spillsMade.load();
}

size_t F_NodeLinkSet::residentLimit() const {
  return std::max(kMinResident, g_memoryBudget / CHUNK_BYTES);
}

RCODE F_NodeLinkSet::openSpill() {
  char szPath[256];
  if (m_bSpillDirSet) {
    if (m_spillDir.size() >= sizeof(szPath)) {
      return TK_ERR_PATH_TOO_LONG;
    }
    f_strcpy(szPath, m_spillDir.c_str());
  } else if (!gv_pAmbxDbSystem || gv_pAmbxDbSystem->getTempDir(szPath) != TK_OK) {
    szPath[0] = '\0';
  }
  IF_FileSystem *pFileSystem = gv_AmbxSysData.pFileSystem;
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  // Written and read back by this set only, never relied on after a
  // crash: no synchronous writes.
  RCODE rc = pFileSystem->createUniqueFile(
      szPath, "lnk", TK_OPEN_READ_WRITE | TK_OPEN_SYNC_ON_FLUSH | TK_OPEN_DELETE_ON_CLOSE,
      &m_pSpill);
  if (rc != TK_OK) {
    m_pSpill = nullptr;
    return rc;
  }
  // No name stays behind, not even after a kill.
  (void)pFileSystem->deleteFile(szPath);
  g_spillsMade++;
  return TK_OK;
}

// A buffer for chunk uiChunk to hold in memory: a new one while the set
// is below its limit, else that of the chunk the clock hand picks, written
// to the file first when the file does not have it as it is.
RCODE F_NodeLinkSet::takeBuffer(size_t uiChunk, NODE_RS_ENTRY **ppEntries) {
  RCODE rc;
  if (m_resident.size() < residentLimit()) {
    NODE_RS_ENTRY *pEntries = takeKeptChunk();
    if (!pEntries && (rc = f_alloc(CHUNK_BYTES, &pEntries)) != TK_OK) {
      return rc;
    }
    try {
      m_resident.push_back(uiChunk);
    } catch (const std::bad_alloc &) {
      dropChunk(pEntries);
      return TK_ERR_MEM;
    }
    *ppEntries = pEntries;
    return TK_OK;
  }
  for (;;) {
    if (m_uiHand >= m_resident.size()) {
      m_uiHand = 0;
    }
    Chunk &v = m_chunks[m_resident[m_uiHand]];
    if (!v.bUsed) {
      break;
    }
    v.bUsed = false;
    m_uiHand++;
  }
  const size_t uiVictim = m_resident[m_uiHand];
  Chunk &v = m_chunks[uiVictim];
  if (v.bDirty) {
    if (!m_pSpill && (rc = openSpill()) != TK_OK) {
      return rc;
    }
    TKUINT uiWritten = 0;
    rc = m_pSpill->write(static_cast<TKUINT64>(uiVictim) * CHUNK_BYTES,
                         static_cast<TKUINT>(CHUNK_BYTES), v.pEntries, &uiWritten);
    if (rc == TK_OK && uiWritten != CHUNK_BYTES) {
      rc = TK_ERR_DISK_FULL;
    }
    if (rc != TK_OK) {
      return rc;
    }
    v.bDirty = false;
    v.bOnFile = true;
  }
  NODE_RS_ENTRY *pEntries = v.pEntries;
  // A slot whose load failed holds no buffer: it gets a new one.
  if (!pEntries && !(pEntries = takeKeptChunk()) &&
      (rc = f_alloc(CHUNK_BYTES, &pEntries)) != TK_OK) {
    return rc;
  }
  *ppEntries = pEntries;
  v.pEntries = nullptr;
  m_resident[m_uiHand++] = uiChunk;
  return TK_OK;
}

RCODE F_NodeLinkSet::loadChunk(size_t uiChunk, NODE_RS_ENTRY **ppEntries) {
  Chunk &c = m_chunks[uiChunk];
  NODE_RS_ENTRY *pEntries = nullptr;
  RCODE rc = takeBuffer(uiChunk, &pEntries);
  if (rc != TK_OK) {
    return rc;
  }
  if (c.bOnFile) {
    TKUINT uiRead = 0;
    rc = m_pSpill->read(static_cast<TKUINT64>(uiChunk) * CHUNK_BYTES,
                        static_cast<TKUINT>(CHUNK_BYTES), pEntries, &uiRead);
    if (rc == TK_OK && uiRead != CHUNK_BYTES) {
      rc = TK_ERR_READ_FAILED;
    }
    if (rc != TK_OK) {
      // The slot stays taken by a chunk without entries: it is loaded again
      // when it is next asked for.
      dropChunk(pEntries);
      return rc;
    }
  }
  c.pEntries = pEntries;
  *ppEntries = pEntries;
  return TK_OK;
}

RCODE F_NodeLinkSet::add(const NODE_RS_ENTRY &entry) {
  if (m_uiCount && entry.ui64NodeId <= m_ui64LastId) {
    try {
      m_runStarts.push_back(m_uiCount);
    } catch (const std::bad_alloc &) {
      return TK_ERR_MEM;
    }
    m_bSorted = false;
  }
  const size_t uiChunk = m_uiCount / ENTRIES_PER_CHUNK;
  RCODE rc;
  NODE_RS_ENTRY *pEntries = nullptr;
  if (uiChunk == m_chunks.size()) {
    try {
      m_chunks.emplace_back();
      if (m_bSorted) {
        m_firstIds.push_back(entry.ui64NodeId);
      }
    } catch (const std::bad_alloc &) {
      if (m_chunks.size() > uiChunk) {
        m_chunks.pop_back();
      }
      return TK_ERR_MEM;
    }
  }
  if ((rc = chunkEntries(uiChunk, &pEntries)) != TK_OK) {
    return rc;
  }
  pEntries[m_uiCount % ENTRIES_PER_CHUNK] = entry;
  m_chunks[uiChunk].bDirty = true;
  m_uiCount++;
  m_ui64LastId = entry.ui64NodeId;
  return TK_OK;
}

void F_NodeLinkSet::moveFrom(F_NodeLinkSet &other) {
  clear();
  m_chunks.swap(other.m_chunks);
  m_firstIds.swap(other.m_firstIds);
  m_runStarts.swap(other.m_runStarts);
  m_resident.swap(other.m_resident);
  std::swap(m_uiHand, other.m_uiHand);
  std::swap(m_uiCount, other.m_uiCount);
  std::swap(m_ui64LastId, other.m_ui64LastId);
  std::swap(m_bSorted, other.m_bSorted);
  std::swap(m_pSpill, other.m_pSpill);
}

RCODE F_NodeLinkSet::seal() {
  if (m_bSorted) {
    return TK_OK;
  }
  // Only a walk resumed in a newer view comes here. Each run of rising
  // ids is merged into a new set; of equal ids the run added first wins,
  // so the first entry added for an id stays.
  struct Run {
    size_t uiPos;
    size_t uiEnd;
  };
  std::vector<Run> runs;
  try {
    size_t uiStart = 0;
    for (size_t uiEnd : m_runStarts) {
      runs.push_back(Run{uiStart, uiEnd});
      uiStart = uiEnd;
    }
    runs.push_back(Run{uiStart, m_uiCount});
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  F_NodeLinkSet merged;
  merged.m_spillDir = m_spillDir;
  merged.m_bSpillDirSet = m_bSpillDirSet;
  RCODE rc = TK_OK;
  for (;;) {
    size_t uiBest = runs.size();
    TKUINT64 ui64Best = 0;
    NODE_RS_ENTRY *pEntry = nullptr;
    for (size_t r = 0; r < runs.size(); r++) {
      if (runs[r].uiPos >= runs[r].uiEnd) {
        continue;
      }
      if ((rc = at(runs[r].uiPos, &pEntry, false)) != TK_OK) {
        return rc;
      }
      if (uiBest == runs.size() || pEntry->ui64NodeId < ui64Best) {
        uiBest = r;
        ui64Best = pEntry->ui64NodeId;
      }
    }
    if (uiBest == runs.size()) {
      break;
    }
    if ((rc = at(runs[uiBest].uiPos, &pEntry, false)) != TK_OK ||
        (rc = merged.add(*pEntry)) != TK_OK) {
      return rc;
    }
    for (Run &run : runs) {
      if (run.uiPos < run.uiEnd) {
        if ((rc = at(run.uiPos, &pEntry, false)) != TK_OK) {
          return rc;
        }
        if (pEntry->ui64NodeId == ui64Best) {
          run.uiPos++;
        }
      }
    }
  }
  moveFrom(merged);
  return TK_OK;
}

size_t F_NodeLinkSet::chunkOf(TKUINT64 ui64NodeId) const {
  // Where a collection's ids have no gaps the chunk follows from the id
  // at once; otherwise a search of the chunks' first ids.
  const TKUINT64 ui64Delta = ui64NodeId - m_firstIds[0];
  if (ui64Delta / ENTRIES_PER_CHUNK < m_firstIds.size()) {
    const size_t uiGuess = static_cast<size_t>(ui64Delta / ENTRIES_PER_CHUNK);
    if (m_firstIds[uiGuess] <= ui64NodeId &&
        (uiGuess + 1 == m_firstIds.size() || ui64NodeId < m_firstIds[uiGuess + 1])) {
      return uiGuess;
    }
  }
  return static_cast<size_t>(std::upper_bound(m_firstIds.begin(), m_firstIds.end(), ui64NodeId) -
                             m_firstIds.begin()) -
         1;
}

RCODE F_NodeLinkSet::find(TKUINT64 ui64NodeId, size_t *puiPos, NODE_RS_ENTRY **ppEntry) {
  *puiPos = NOT_FOUND;
  if (!m_uiCount || ui64NodeId < m_firstIds[0] || ui64NodeId > m_ui64LastId) {
    return TK_OK;
  }
  // Where the ids have no gaps before the id (or after it) its position
  // follows from the first (or last) id: one look, made only in a chunk
  // held in memory, so a guess never reads the scratch file.
  const auto tryAt = [&](size_t uiPos) {
    const Chunk &c = m_chunks[uiPos / ENTRIES_PER_CHUNK];
    if (!c.pEntries || c.pEntries[uiPos % ENTRIES_PER_CHUNK].ui64NodeId != ui64NodeId) {
      return false;
    }
    m_chunks[uiPos / ENTRIES_PER_CHUNK].bUsed = true;
    *puiPos = uiPos;
    if (ppEntry) {
      *ppEntry = &c.pEntries[uiPos % ENTRIES_PER_CHUNK];
    }
    return true;
  };
  const TKUINT64 ui64FromFirst = ui64NodeId - m_firstIds[0];
  const TKUINT64 ui64ToLast = m_ui64LastId - ui64NodeId;
  if ((ui64FromFirst < m_uiCount && tryAt(static_cast<size_t>(ui64FromFirst))) ||
      (ui64ToLast < m_uiCount && tryAt(m_uiCount - 1 - static_cast<size_t>(ui64ToLast)))) {
    return TK_OK;
  }
  const size_t uiChunk = chunkOf(ui64NodeId);
  NODE_RS_ENTRY *pEntries = nullptr;
  RCODE rc = chunkEntries(uiChunk, &pEntries);
  if (rc != TK_OK) {
    return rc;
  }
  const size_t uiBase = uiChunk * ENTRIES_PER_CHUNK;
  const size_t uiCount = std::min(ENTRIES_PER_CHUNK, m_uiCount - uiBase);
  // The ids rise strictly, so an id has at most (id - first) entries
  // before it in the chunk and (last - id) after it: the search runs only
  // between those bounds, which meet at once where the chunk's ids have no
  // gaps. An id beyond the chunk's last one is not in the set.
  const TKUINT64 ui64Last = pEntries[uiCount - 1].ui64NodeId;
  if (ui64NodeId > ui64Last) {
    return TK_OK;
  }
  const TKUINT64 ui64Before = ui64NodeId - pEntries[0].ui64NodeId;
  const TKUINT64 ui64After = ui64Last - ui64NodeId;
  size_t uiLo = ui64After < uiCount ? uiCount - 1 - static_cast<size_t>(ui64After) : 0;
  size_t uiHi = ui64Before < uiCount ? static_cast<size_t>(ui64Before) + 1 : uiCount;
  while (uiLo < uiHi) {
    const size_t uiMid = uiLo + (uiHi - uiLo) / 2;
    if (pEntries[uiMid].ui64NodeId < ui64NodeId) {
      uiLo = uiMid + 1;
    } else {
      uiHi = uiMid;
    }
  }
  if (uiLo < uiCount && pEntries[uiLo].ui64NodeId == ui64NodeId) {
    *puiPos = uiBase + uiLo;
    if (ppEntry) {
      *ppEntry = &pEntries[uiLo];
    }
  }
  return TK_OK;
}

void F_NodeLinkSet::clear() {
  for (Chunk &c : m_chunks) {
    dropChunk(c.pEntries);
  }
  std::vector<Chunk>().swap(m_chunks);
  std::vector<TKUINT64>().swap(m_firstIds);
  std::vector<size_t>().swap(m_runStarts);
  std::vector<size_t>().swap(m_resident);
  if (m_pSpill) {
    m_pSpill->closeFile();
    m_pSpill->Release();
    m_pSpill = nullptr;
  }
  m_uiHand = 0;
  m_uiCount = 0;
  m_ui64LastId = 0;
  m_bSorted = true;
}
