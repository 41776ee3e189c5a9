// The key clock and the directory of key children by folded name: what lets
// an operation find a key without walking, and comparing, every sibling on
// its path each time.
#include "engine.h"

#include "umbo/files/streams.h"
#include "umbo/text/collation.h"
#include "umbo/text/text.h"

#include <cstring>
#include <shared_mutex>
#include <unordered_map>

namespace regengine {

namespace {

// Changes started and changes ended. Clock values start at 1, so that 0
// can stand for "not known".
std::atomic<uint64_t> g_changesStarted{1};
std::atomic<uint64_t> g_changesEnded{1};

// A parent's key children by folded name. kDuplicate marks a name that
// more than one child has; an unreadable directory answers nothing.
constexpr TKUINT64 kDuplicate = ~0ull;
struct ChildDirectory {
  std::unordered_map<std::string, TKUINT64> byName;
  bool unreadable = false;
};

// Past this many children, or parents, held the directory starts again
// empty.
constexpr size_t kMaxChildrenHeld = 1u << 20;

// The directory of one key structure (clock), guarded by g_dirLock. Never
// destroyed: operations may still run while static destructors do.
struct Directory {
  uint64_t clock = 0;
  std::unordered_map<TKUINT64, ChildDirectory> parents;
  size_t children = 0;

  void clear(uint64_t newClock) {
    parents.clear();
    children = 0;
    clock = newClock;
  }
};
std::shared_mutex &g_dirLock = *new std::shared_mutex;
Directory &g_dir = *new Directory;

// Takes ownership of one node reference.
struct Node {
  IF_DOMNode *p = nullptr;
  Node() = default;
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;
  ~Node() {
    if (p)
      p->Release();
  }
};

// Adds one child to a directory being built; false when its name cannot be
// read or folded (the directory is then unreadable).
bool AddChild(IF_Db *pDb, IF_DOMNode *pChild, ChildDirectory *pDir) {
  if (pChild->getNodeType() != ELEMENT_NODE) {
    return true;
  }
  TKUINT nameId = 0;
  if (pChild->getNameId(pDb, &nameId) != TK_OK) {
    return false;
  }
  if (nameId != uiKeyElementDef) {
    return true;
  }
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = pChild->getAttributeValueUTF8(pDb, uiNameAttrDef, nullptr, 0, &chars, &bytes);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return true; // a key without a name matches no name
  }
  if (rc != TK_OK) {
    return false;
  }
  std::string name(static_cast<size_t>(bytes) + 1, '\0');
  TKUINT got = 0;
  if (pChild->getAttributeValueUTF8(pDb, uiNameAttrDef, reinterpret_cast<TKBYTE *>(&name[0]),
                                    bytes + 1, &chars, &got) != TK_OK) {
    return false;
  }
  name.resize(strlen(name.c_str()));
  std::string key;
  TKUINT64 id = 0;
  if (!FoldKeyName(pDb, name.c_str(), name.size(), false, &key) ||
      pChild->getNodeId(pDb, &id) != TK_OK) {
    return false;
  }
  auto inserted = pDir->byName.emplace(std::move(key), id);
  if (!inserted.second) {
    inserted.first->second = kDuplicate;
  }
  return true;
}

// Reads the key children of a parent (0: the root elements of the
// documents, the way the key query's root step takes them) into pDir.
// TK_OK, with pDir->unreadable when a child's name cannot be read or
// folded (only the key query can answer then); else the status of a
// navigation step that failed: the links lead to a node that is missing or
// stands elsewhere (the documents layer's TK_ERR_DATA_ERROR), a damaged
// block, a database that must be closed. Each walk feeds its guard: links
// that lead back to a node passed give TK_ERR_DATA_ERROR with *pbLooped.
RCODE BuildDirectory(IF_Db *pDb, TKUINT64 parentId, ChildDirectory *pDir, bool *pbLooped) {
  pDir->unreadable = true;
  *pbLooped = false;
  if (parentId == 0) {
    LinkWalk docs;
    Node doc;
    RCODE rc = pDb->getFirstDocument(kRegistryCollection, &doc.p);
    while (rc == TK_OK) {
      if ((rc = docs.step(pDb, doc.p)) != TK_OK) {
        *pbLooped = docs.looped();
        return rc;
      }
      if (doc.p->getNodeType() == ELEMENT_NODE) {
        if (!AddChild(pDb, doc.p, pDir)) {
          return TK_OK;
        }
      } else if (doc.p->getNodeType() == DOCUMENT_NODE) {
        LinkWalk children;
        Node child;
        rc = doc.p->getFirstChild(pDb, &child.p);
        while (rc == TK_OK && (rc = children.step(pDb, child.p)) == TK_OK &&
               child.p->getNodeType() != ELEMENT_NODE) {
          rc = child.p->getNextSibling(pDb, &child.p);
        }
        if (children.looped()) {
          *pbLooped = true;
          return rc;
        }
        if (rc == TK_OK) {
          if (!AddChild(pDb, child.p, pDir)) {
            return TK_OK;
          }
        } else if (rc != DB_ERR_DOM_NOT_FOUND) {
          return rc;
        }
      } else {
        return TK_OK;
      }
      rc = doc.p->getNextDocument(pDb, &doc.p);
    }
    if (rc != DB_ERR_DOM_NOT_FOUND && rc != TK_ERR_EOF) {
      return rc;
    }
    pDir->unreadable = false;
    return TK_OK;
  }
  Node parent;
  RCODE rc = pDb->getNode(kRegistryCollection, parentId, &parent.p);
  if (rc != TK_OK) {
    // The id was found in this view: a miss here is damage too.
    return rc == DB_ERR_DOM_NOT_FOUND ? TK_ERR_DATA_ERROR : rc;
  }
  LinkWalk children;
  Node child;
  rc = parent.p->getFirstChild(pDb, &child.p);
  while (rc == TK_OK) {
    if ((rc = children.step(pDb, child.p)) != TK_OK) {
      *pbLooped = children.looped();
      return rc;
    }
    if (!AddChild(pDb, child.p, pDir)) {
      return TK_OK;
    }
    rc = child.p->getNextSibling(pDb, &child.p);
  }
  if (rc != DB_ERR_DOM_NOT_FOUND) {
    return rc;
  }
  pDir->unreadable = false;
  return TK_OK;
}

ChildLookup Answer(const ChildDirectory &dir, const std::string &key, TKUINT64 *pChildId) {
  if (dir.unreadable) {
    return ChildLookup::Unsure;
  }
  auto it = dir.byName.find(key);
  if (it == dir.byName.end()) {
    return ChildLookup::Missing;
  }
  if (it->second == kDuplicate) {
    return ChildLookup::Unsure;
  }
  *pChildId = it->second;
  return ChildLookup::Found;
}

// Whether clock is the structure every new view sees now.
bool IsCurrentClock(uint64_t clock) {
  const uint64_t ended = g_changesEnded.load();
  return g_changesStarted.load() == ended && ended == clock;
}

} // namespace

uint64_t KeyClockBeforeBegin() {
  const uint64_t ended = g_changesEnded.load();
  return g_changesStarted.load() == ended ? ended : 0;
}

uint64_t KeyClockAfterBegin(uint64_t before) {
  const uint64_t started = g_changesStarted.load();
  const uint64_t ended = g_changesEnded.load();
  if (started != ended) {
    return 0;
  }
  if (before == kKeyClockLocked) {
    // Under the write lock no other change can be under way, and every
    // ended one committed before this view was taken.
    return ended;
  }
  return ended == before ? before : 0;
}

uint64_t KeyClockStartChange() {
  return g_changesStarted.fetch_add(1) + 1;
}

void KeyClockEndChange() {
  g_changesEnded.fetch_add(1);
}

void KeyClockReset() {
  (void)KeyClockStartChange();
  {
    std::unique_lock<std::shared_mutex> lock(g_dirLock);
    g_dir.clear(0);
  }
  KeyClockEndChange();
}

void KeyDirectoryEndChange(IF_Db *pDb, uint64_t number, bool committed, bool bUnknown,
                           const std::vector<KeyChange> &changes) {
  std::unique_lock<std::shared_mutex> lock(g_dirLock);
  if (g_dir.clock != number - 1 || bUnknown) {
    g_dir.clear(0);
    return;
  }
  g_dir.clock = number;
  if (!committed) {
    return; // rolled back: the structure is the one before
  }
  try {
    for (const KeyChange &c : changes) {
      auto parent = g_dir.parents.find(c.parentId);
      if (c.created) {
        std::string key;
        // The directory's own reading of a stored name.
        if (!FoldKeyName(pDb, c.name.c_str(), c.name.size(), false, &key)) {
          g_dir.clear(0);
          return;
        }
        if (parent != g_dir.parents.end() && !parent->second.unreadable) {
          auto inserted = parent->second.byName.emplace(key, c.nodeId);
          if (!inserted.second) {
            inserted.first->second = kDuplicate;
          } else {
            g_dir.children++;
          }
        }
        // A new key has no children yet.
        g_dir.parents.emplace(c.nodeId, ChildDirectory());
      } else {
        if (parent != g_dir.parents.end()) {
          auto &byName = parent->second.byName;
          auto it = byName.begin();
          while (it != byName.end() && it->second != c.nodeId) {
            ++it;
          }
          if (it != byName.end()) {
            byName.erase(it);
            g_dir.children--;
          } else {
            // One of several of that name: read again when asked.
            g_dir.children -= byName.size();
            g_dir.parents.erase(parent);
          }
        }
        auto own = g_dir.parents.find(c.nodeId);
        if (own != g_dir.parents.end()) {
          g_dir.children -= own->second.byName.size();
          g_dir.parents.erase(own);
        }
      }
    }
  } catch (...) {
    g_dir.clear(0);
  }
}

ChildLookup FindChildKey(IF_Db *pDb, uint64_t clock, TKUINT64 parentId, const char *pszName,
                         TKUINT64 *pChildId, RCODE *pFailure) {
  std::string key;
  const std::string pattern = EscapeComponent(pszName);
  if (!FoldKeyName(pDb, pattern.c_str(), pattern.size(), true, &key)) {
    return ChildLookup::Unsure;
  }
  if (clock) {
    std::shared_lock<std::shared_mutex> lock(g_dirLock);
    if (g_dir.clock == clock) {
      auto it = g_dir.parents.find(parentId);
      if (it != g_dir.parents.end()) {
        return Answer(it->second, key, pChildId);
      }
    }
  }
  ChildDirectory dir;
  bool looped = false;
  const RCODE rc = BuildDirectory(pDb, parentId, &dir, &looped);
  if (looped) {
    return ChildLookup::Looped;
  }
  if (rc != TK_OK) {
    // Nothing is kept: every lookup below this parent reads again and
    // meets the same failure, whatever came before it.
    *pFailure = rc;
    return ChildLookup::Failed;
  }
  const ChildLookup answer = Answer(dir, key, pChildId);
  if (clock && !dir.unreadable) {
    std::unique_lock<std::shared_mutex> lock(g_dirLock);
    if (g_dir.clock != clock && IsCurrentClock(clock)) {
      g_dir.clear(clock);
    }
    if (g_dir.clock == clock) {
      if (g_dir.children + dir.byName.size() > kMaxChildrenHeld ||
          g_dir.parents.size() >= kMaxChildrenHeld) {
        g_dir.clear(clock);
      }
      const size_t count = dir.byName.size();
      if (g_dir.parents.emplace(parentId, std::move(dir)).second) {
        g_dir.children += count;
      }
    }
  }
  return answer;
}

bool FoldKeyName(IF_Db *pDb, const char *pszText, size_t length, bool pattern, std::string *pKey) {
  return FoldKeyNameIn(pDb->getDefaultLanguage(), pszText, length, pattern, pKey);
}

bool FoldKeyNameIn(TKUINT uiLanguage, const char *pszText, size_t length, bool pattern,
                   std::string *pKey) {
  pKey->clear();
  pKey->reserve(length * 5);
  IF_PosIStream *pIn = nullptr;
  if (AmbOpenBufferIStream(pszText, static_cast<TKUINT>(length), &pIn) != TK_OK) {
    throw std::bad_alloc();
  }
  F_CollIStream coll;
  // The comparison the key query makes: compare rule 1, the constant read
  // with its escapes, and two-into-one pairs never joined (a constant may
  // hold wildcards, so the query never joins them).
  coll.openStream(pIn, false, uiLanguage, COMPARE_CASE_INSENSITIVE, pattern);
  pIn->Release();
  for (;;) {
    TKUINT16 uzChar = 0;
    bool bWild = false;
    TKUINT16 ui16Col = 0;
    TKUINT16 ui16SubCol = 0;
    TKBYTE ucCase = 0;
    RCODE rc = coll.read(false, &uzChar, &bWild, &ui16Col, &ui16SubCol, &ucCase);
    if (rc == TK_ERR_EOF) {
      return true;
    }
    if (rc != TK_OK || bWild) {
      return false;
    }
    const char unit[5] = {static_cast<char>(ui16Col >> 8), static_cast<char>(ui16Col),
                          static_cast<char>(ui16SubCol >> 8), static_cast<char>(ui16SubCol),
                          static_cast<char>(ucCase)};
    pKey->append(unit, sizeof(unit));
  }
}

KeyDirectoryCounts GetKeyDirectoryCounts() {
  std::shared_lock<std::shared_mutex> lock(g_dirLock);
  return KeyDirectoryCounts{g_dir.parents.size(), g_dir.children, g_dir.clock};
}

} // namespace regengine
