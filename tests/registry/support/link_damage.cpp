// Node links of a closed registry database rewritten in one update
// transaction of the database engine (link_damage.h).
#include "link_damage.h"

#include "ambrox/db/db.h"
#include "ambrox/dom/nodecache.h"

#include <cstring>

namespace cvtest {
namespace {

// The registry's documents live in the default data collection.
constexpr TKUINT kRegistryCollection = 0xFFFE;

// Owns everything one damage run needs: the engine system, the database handle, one update
// transaction and the nodes read through it. Nothing else works until open has returned an empty
// string. A session destroyed before commit aborts its transaction, so a caller can return on any
// error and leave the database's links as they were.
class Session {
public:
  ~Session() {
    // Teardown runs in the reverse order of open: nodes first, then the transaction, the database
    // and the system. The null and flag checks let a session whose open stopped halfway be
    // destroyed too.
    for (IF_DOMNode *p : m_held) {
      p->Release();
    }
    if (m_pDb) {
      if (m_bInTrans) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
    }
    if (m_pSystem) {
      m_pSystem->Release();
    }
  }

  std::string open(const std::string &dbPath) {
    if (AmbAllocDbSystem(&m_pSystem) != TK_OK) {
      // Set back to null so that the destructor does not release a system that was never
      // allocated.
      m_pSystem = nullptr;
      return "the database engine did not start";
    }
    IF_Db *pIfDb = nullptr;
    RCODE rc = m_pSystem->dbOpen(dbPath.c_str(), nullptr, nullptr, nullptr, false, &pIfDb);
    if (rc != TK_OK) {
      return "the database did not open: " + std::to_string(rc);
    }
    // The cast is unchecked: it relies on the engine linked here handing out its own F_Db behind
    // the interface. updateNode and purgeNode are called through this type.
    m_pDb = static_cast<F_Db *>(pIfDb);
    // The three name ids are looked up once here, so named can compare numbers instead of element
    // names.
    if (m_pDb->getElementNameId(nullptr, "key", &m_keyId) != TK_OK ||
        m_pDb->getElementNameId(nullptr, "kval", &m_kvalId) != TK_OK ||
        m_pDb->getAttributeNameId(nullptr, "name", &m_nameId) != TK_OK) {
      return "the registry's definitions are missing";
    }
    if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      return "the update did not begin: " + std::to_string(rc);
    }
    // Set only after transBegin succeeded, so the destructor aborts only a transaction that was
    // begun.
    m_bInTrans = true;
    return "";
  }

  std::string commit() {
    // Cleared before the result is known: once transCommit has been called, the destructor no
    // longer aborts, even when the commit failed.
    m_bInTrans = false;
    RCODE rc = m_pDb->transCommit(nullptr);
    return rc == TK_OK ? "" : "the commit failed: " + std::to_string(rc);
  }

  // Each node handed out stays referenced until the session ends.
  IF_DOMNode *keep(IF_DOMNode *p) {
    // Takes over the reference the engine handed out and adds none. A node reached by two walks is
    // entered twice, once for each reference, and released as often.
    m_held.push_back(p);
    return p;
  }

  // The documents in order, or the children of a node.
  std::vector<IF_DOMNode *> children(IF_DOMNode *pParent) {
    std::vector<IF_DOMNode *> out;
    IF_DOMNode *p = nullptr;
    // A null parent selects the documents of the registry collection. Any status but TK_OK ends
    // the walk, whether the siblings ran out or a read failed.
    RCODE rc = pParent ? pParent->getFirstChild(m_pDb, &p)
                       : m_pDb->getFirstDocument(kRegistryCollection, &p);
    // The cap of 1000 ends the walk even when the siblings are already linked in a ring. A longer
    // list is cut there, and its last entry is then the 1000th node.
    while (rc == TK_OK && out.size() < 1000) {
      out.push_back(keep(p));
      IF_DOMNode *pNext = nullptr;
      rc = pParent ? p->getNextSibling(m_pDb, &pNext) : p->getNextDocument(m_pDb, &pNext);
      p = pNext;
    }
    return out;
  }

  // The key element of a path, or null.
  IF_DOMNode *find(const std::vector<std::string> &keyPath) {
    // Starts at null, which named searches as the documents. For HKEY_LOCAL_MACHINE, Software the
    // first step picks a root document and the second a child of it. An empty path returns null,
    // just as a missing key does.
    IF_DOMNode *pAt = nullptr;
    for (const std::string &name : keyPath) {
      if (!(pAt = named(pAt, m_keyId, name))) {
        return nullptr;
      }
    }
    return pAt;
  }

  // The kval element of a value below a key, or null.
  IF_DOMNode *findValue(IF_DOMNode *pKey, const std::string &name) {
    return named(pKey, m_kvalId, name);
  }

  // Sets one link of a node to a node id.
  std::string setLink(IF_DOMNode *pNode, TKUINT64 F_NODE_INFO::*pLink, TKUINT64 to) {
    // Writes the number as given without looking the node up, which is how a link can be made to
    // name an id that does not exist. relink takes the id from a real node instead.
    F_DOMNode *pF = static_cast<F_DOMNode *>(pNode);
    RCODE rc = pF->makeWriteCopy(m_pDb);
    if (rc == TK_OK) {
      // The cached node is fetched after makeWriteCopy, so the change goes into the copy made for
      // this transaction; updateNode then hands it to the database.
      pF->getCachedNode()->m_nodeInfo.*pLink = to;
      rc = m_pDb->updateNode(pF->getCachedNode(), 0);
    }
    return rc == TK_OK ? "" : "a link could not be rewritten: " + std::to_string(rc);
  }

  // Stores a node as another kind of node.
  std::string setKind(IF_DOMNode *pNode, eDomNodeType eType) {
    F_DOMNode *pF = static_cast<F_DOMNode *>(pNode);
    RCODE rc = pF->makeWriteCopy(m_pDb);
    if (rc == TK_OK) {
      // Only the stored type changes; the node keeps its links and its place among its siblings.
      pF->getCachedNode()->m_nodeInfo.eNodeType = eType;
      rc = m_pDb->updateNode(pF->getCachedNode(), 0);
    }
    return rc == TK_OK ? "" : "a node could not be rewritten: " + std::to_string(rc);
  }

  // Takes a node's entry out of its collection, leaving its links.
  std::string purge(IF_DOMNode *pNode) {
    TKUINT64 id = 0;
    RCODE rc = pNode->getNodeId(m_pDb, &id);
    if (rc == TK_OK) {
      rc = m_pDb->purgeNode(kRegistryCollection, id);
    }
    return rc == TK_OK ? "" : "a node could not be taken out: " + std::to_string(rc);
  }

  // A node id no node has.
  TKUINT64 unusedId() const { return 0x7FFFFFF0; }

  // Points one link of a node at another node.
  std::string relink(IF_DOMNode *pNode, TKUINT64 F_NODE_INFO::*pLink, IF_DOMNode *pTo) {
    F_DOMNode *pF = static_cast<F_DOMNode *>(pNode);
    TKUINT64 to = 0;
    // Changes one direction only. A caller that wants the back link to agree makes a second call
    // with the nodes swapped.
    RCODE rc = pTo->getNodeId(m_pDb, &to);
    if (rc == TK_OK) {
      rc = pF->makeWriteCopy(m_pDb);
    }
    if (rc == TK_OK) {
      pF->getCachedNode()->m_nodeInfo.*pLink = to;
      rc = m_pDb->updateNode(pF->getCachedNode(), 0);
    }
    return rc == TK_OK ? "" : "a link could not be rewritten: " + std::to_string(rc);
  }

private:
  // The child element of that name id whose name attribute is name.
  IF_DOMNode *named(IF_DOMNode *pParent, TKUINT elementId, const std::string &name) {
    for (IF_DOMNode *p : children(pParent)) {
      TKUINT id = 0;
      char text[256] = "";
      TKUINT chars = 0;
      TKUINT bytes = 0;
      // The element id is compared before the name, so a key and a value with the same name are
      // not confused. The name comparison is case sensitive, and the first match in sibling order
      // wins.
      if (p->getNodeType() == ELEMENT_NODE && p->getNameId(m_pDb, &id) == TK_OK &&
          id == elementId &&
          p->getAttributeValueUTF8(m_pDb, m_nameId, reinterpret_cast<TKBYTE *>(text), sizeof text,
                                   &chars, &bytes) == TK_OK &&
          name == text) {
        return p;
      }
    }
    return nullptr;
  }

  IF_DbSystem *m_pSystem = nullptr;
  F_Db *m_pDb = nullptr;
  // True from a successful transBegin until commit is called.
  bool m_bInTrans = false;
  TKUINT m_keyId = 0;
  TKUINT m_kvalId = 0;
  TKUINT m_nameId = 0;
  // One entry for each node reference to release, duplicates included.
  std::vector<IF_DOMNode *> m_held;
};

} // namespace

namespace {

// Links the children of pParent (the documents for null) in a ring and
// commits.
std::string RingChildren(Session &s, IF_DOMNode *pParent) {
  const std::vector<IF_DOMNode *> ring = s.children(pParent);
  // With a single node front and back are the same, and the node would be linked to itself.
  if (ring.size() < 2) {
    return "fewer than two nodes to ring";
  }
  std::string why;
  // For children A, B, C this sets C's next link to A and A's previous link to C; B and the
  // parent's links stay. If the first relink fails the second is not tried, and the return without
  // a commit drops both.
  if (!(why = s.relink(ring.back(), &F_NODE_INFO::ui64NextSibId, ring.front())).empty() ||
      !(why = s.relink(ring.front(), &F_NODE_INFO::ui64PrevSibId, ring.back())).empty()) {
    return why;
  }
  return s.commit();
}

} // namespace

std::string RingRegistryLinks(const std::string &dbPath, const std::vector<std::string> &keyPath) {
  Session s;
  std::string why = s.open(dbPath);
  if (!why.empty()) {
    return why;
  }
  IF_DOMNode *pKey = nullptr;
  // A null pKey means the documents to RingChildren, so a path that was given but not found has to
  // stop here, or the wrong nodes would be ringed.
  if (!keyPath.empty() && !(pKey = s.find(keyPath))) {
    return "no such key";
  }
  return RingChildren(s, pKey);
}

std::string RingValueElements(const std::string &dbPath, const std::vector<std::string> &keyPath,
                              const std::string &valueName) {
  Session s;
  std::string why = s.open(dbPath);
  if (!why.empty()) {
    return why;
  }
  IF_DOMNode *pKey = s.find(keyPath);
  // findValue is not called with a null key, since a null parent would make it search the
  // documents.
  IF_DOMNode *pKval = pKey ? s.findValue(pKey, valueName) : nullptr;
  if (!pKval) {
    return "no such value";
  }
  return RingChildren(s, pKval);
}

std::string LinkKeyBackToParent(const std::string &dbPath,
                                const std::vector<std::string> &keyPath) {
  // Checked before the database is opened: the parent's path would be empty, and find would give
  // null for it.
  if (keyPath.size() < 2) {
    return "a root key has no parent";
  }
  Session s;
  std::string why = s.open(dbPath);
  if (!why.empty()) {
    return why;
  }
  IF_DOMNode *pKey = s.find(keyPath);
  IF_DOMNode *pParent = s.find(std::vector<std::string>(keyPath.begin(), keyPath.end() - 1));
  if (!pKey || !pParent) {
    return "no such key";
  }
  // Both child links of the key are set, so a walk from either end of its children arrives at the
  // parent. The former children keep their own links but can no longer be reached from the key.
  if (!(why = s.relink(pKey, &F_NODE_INFO::ui64FirstChildId, pParent)).empty() ||
      !(why = s.relink(pKey, &F_NODE_INFO::ui64LastChildId, pParent)).empty()) {
    return why;
  }
  return s.commit();
}

std::string BreakRegistryLink(const std::string &dbPath, BrokenLink kind,
                              const std::vector<std::string> &keyPath,
                              const std::vector<std::string> &other, const std::string &valueName) {
  Session s;
  std::string why = s.open(dbPath);
  if (!why.empty()) {
    return why;
  }
  IF_DOMNode *pKey = s.find(keyPath);
  if (!pKey) {
    return "no such key";
  }
  const std::vector<IF_DOMNode *> children = s.children(pKey);
  // Asked for every kind, though only ParentDisagrees uses the second child. Keys and values both
  // count as children.
  if (children.size() < 2) {
    return "the key has fewer than two children";
  }
  switch (kind) {
  case BrokenLink::ChildToMissing:
    // The last-child link is left as it was and still names a real child.
    why = s.setLink(pKey, &F_NODE_INFO::ui64FirstChildId, s.unusedId());
    break;
  case BrokenLink::SiblingToOtherParent:
  case BrokenLink::ParentDisagrees: {
    IF_DOMNode *pOther = s.find(other);
    if (!pOther) {
      return "no such other key";
    }
    const std::vector<IF_DOMNode *> otherChildren = s.children(pOther);
    if (otherChildren.empty()) {
      return "the other key has no children";
    }
    // Either way one link changes and its counterpart does not: the other key's child keeps its
    // previous link, or the other key keeps its child links.
    why = kind == BrokenLink::SiblingToOtherParent
              ? s.relink(children[0], &F_NODE_INFO::ui64NextSibId, otherChildren[0])
              : s.relink(children[1], &F_NODE_INFO::ui64ParentId, pOther);
    break;
  }
  case BrokenLink::MissingValueNode:
  case BrokenLink::WrongKind: {
    IF_DOMNode *pKval = s.findValue(pKey, valueName);
    if (!pKval) {
      return "no such value";
    }
    // kval, its value element, the element's text node.
    const std::vector<IF_DOMNode *> values = s.children(pKval);
    // Only the value's first element is looked at; without one, texts stays empty and the check
    // below ends the case.
    const std::vector<IF_DOMNode *> texts =
        values.empty() ? std::vector<IF_DOMNode *>() : s.children(values[0]);
    if (texts.empty()) {
      return "the value has no text node";
    }
    why = kind == BrokenLink::MissingValueNode ? s.purge(texts[0])
                                               : s.setKind(values[0], DOCUMENT_NODE);
    break;
  }
  }
  // Commits only when the one change succeeded; otherwise the session's destructor aborts it.
  return why.empty() ? s.commit() : why;
}

} // namespace cvtest
