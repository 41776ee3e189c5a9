// The key operations of the registry API.
#include "engine.h"
#include "regengine.h"
#include "valuetext.h"

#include <cstring>

using namespace regengine;

namespace {

// The name attribute's size in bytes without the NUL (0 for an empty name).
RCODE NameSize(IF_Db *pDb, IF_DOMNode *pNode, TKUINT *puiSize) {
  // The call passes no buffer, so it only measures. The byte count it gives includes the NUL: the
  // name "abc" measures as 4 and the result is 3.
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = pNode->getAttributeValueUTF8(pDb, uiNameAttrDef, nullptr, 0, &chars, &bytes);
  // An empty name may measure as 0 bytes, and the test keeps the unsigned subtraction from
  // wrapping round to a huge size. On failure *puiSize is left as it was.
  if (rc == TK_OK) {
    *puiSize = bytes ? bytes - 1 : 0;
  }
  return rc;
}

// Moves *pNode to its next element sibling: TK_OK, DB_ERR_DOM_NOT_FOUND at
// the end, or another failure (TK_ERR_DATA_ERROR when the walk's links
// loop). Comments, processing instructions and text between the elements
// of an imported file are neither keys nor values. Every node stepped onto
// goes to the walk's guard.
RCODE NextElement(IF_Db *pDb, NodeRef *pNode, LinkWalk *pWalk) {
  for (;;) {
    // The sibling goes into a reference of its own, so *pNode still holds the current node while
    // it is asked for its sibling, and keeps it if the step or the guard fails.
    NodeRef next;
    RCODE rc = pNode->get()->getNextSibling(pDb, next.out());
    // The guard is fed before the node type is looked at. A ring made only of comments or text
    // holds no element to stop at, so without this order the loop would never end.
    if (rc != TK_OK || (rc = pWalk->step(pDb, next.get())) != TK_OK) {
      return rc;
    }
    pNode->swap(next);
    if (pNode->get()->getNodeType() == ELEMENT_NODE) {
      return TK_OK;
    }
  }
}

// *pNode becomes the first element child of pParent (same results).
RCODE FirstElement(IF_Db *pDb, IF_DOMNode *pParent, NodeRef *pNode, LinkWalk *pWalk) {
  // The same walk must go on to the NextElement calls that follow, so that the guard knows the
  // whole chain from the first child. Unlike NextElement, this writes to *pNode directly, so after
  // a failure *pNode may hold something that is not an element.
  RCODE rc = pParent->getFirstChild(pDb, pNode->out());
  if (rc != TK_OK || (rc = pWalk->step(pDb, pNode->get())) != TK_OK) {
    return rc;
  }
  if (pNode->get()->getNodeType() == ELEMENT_NODE) {
    return TK_OK;
  }
  return NextElement(pDb, pNode, pWalk);
}

// The step a failure of the walk over a key's children is noted as.
const char *ChildrenStep(const LinkWalk &walk) {
  return walk.looped() ? kChildrenLoop : "reading the key's children";
}

} // namespace

extern "C" {

// Resolves the path below the parent handle, finds the key in a read transaction and gives out a
// newly tracked handle that carries the path and the node id. The two unnamed numbers are ignored,
// and *pKeyHandle is written only on success.
KSSTATUS RegOpenKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32, UINT32,
                       HANDLE *pKeyHandle) {
  static const char kFn[] = "RegOpenKeyExA";
  if (!parentHandle || !pKeyName || !pKeyHandle) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_READ_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    OpResult result;
    // The path is worked out before the transaction begins, so a handle or name that is refused
    // here costs no database work; result then already holds the status to return.
    if (!f.pathFromParent(parentHandle, pKeyName, &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    NodeRef key;
    RCODE rc = f.findKey(&key);
    if (rc != TK_OK) {
      // Only a status that means "no such key" becomes "not found". Other database failures stay
      // apart, so that a caller does not take an unreadable database for a missing key.
      return IsMissStatus(rc) ? REG_BARE(KSSTATUS_OBJECT_NOT_FOUND)
                              : REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    TKUINT64 nodeId = 0;
    if (f.dbFailed(key->getNodeId(f.db(), &nodeId), "reading the key's node id") != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    OpenKey *pOpenKey = new OpenKey(f.path(), nodeId);
    // Until tracking succeeds the object belongs to this function, which must delete it on
    // failure. The handle is read from it only afterwards.
    if (f.trackNewKey(pOpenKey) != 0) {
      delete pOpenKey;
      return REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    }
    *pKeyHandle = ToHandle(pOpenKey->m_handle);
    return OpResult::Ok();
  });
}

// Opens the key when the whole path exists and otherwise makes the missing levels, in one update
// transaction. The search leaves k as the number of levels that exist. For a path of four levels
// with two present, k is 2 and the last loop makes path[2] and path[3], each below the one before.
KSSTATUS RegCreateKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32, UINT32,
                         HANDLE *pKeyHandle, UINT32 *pDisposition) {
  static const char kFn[] = "RegCreateKeyExA";
  if (!parentHandle || !pKeyName || !pKeyHandle) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_UPDATE_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    // Every failure below returns this, reported when returned.
    const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    OpResult result;
    if (!f.pathFromParent(parentHandle, pKeyName, &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return failure;
    }
    StringList &path = f.path();
    const size_t n = path.size();
    NodeRef parent;
    // Zero stands for the level above the roots: FindChildKey then looks among the root elements
    // of the documents.
    TKUINT64 parentId = 0;
    // 2 reports an existing key opened and 1 a new key made. It changes only when the last level
    // of the path is created, so it stays 2 when k reaches n in the search.
    UINT32 disposition = 2;
    // The deepest level that exists: found level by level, each from the
    // one above, so a path costs its depth and not its depth squared.
    size_t k = 0;
    for (; k < n; k++) {
      TKUINT64 child = 0;
      RCODE lookupFailure = TK_OK;
      const ChildLookup found =
          FindChildKey(f.db(), f.resolvedClock(), parentId, path[k], &child, &lookupFailure);
      // Missing comes only from a directory that was read to its end, so creating the level cannot
      // duplicate a key that could not be read.
      if (found == ChildLookup::Missing) {
        break;
      }
      if (found == ChildLookup::Looped) {
        f.dbFailed(TK_ERR_DATA_ERROR, PathLoopStep(parentId));
        return failure;
      }
      if (found == ChildLookup::Failed) {
        f.dbFailed(lookupFailure, "finding the key");
        return failure;
      }
      if (found == ChildLookup::Unsure) {
        // Names the directory cannot decide on: the key query walks down
        // from the top, as it always did.
        parentId = 0;
        // What the directory found so far is dropped, because the query counts again from the
        // root. Query k + 1 covers the first k + 1 levels: if queries 1 and 2 match and 3 does
        // not, k ends as 2 and parent is the node of the second level.
        parent.reset();
        for (k = 0; k < n; k++) {
          NodeRef at;
          RCODE rc = f.queryKey(k + 1, &at);
          if (rc != TK_OK) {
            // Only "nothing matches" means the key is missing; after any
            // other failure a new element could duplicate an existing key.
            if (rc != TK_ERR_EOF && rc != DB_ERR_DOM_NOT_FOUND) {
              f.log("Error searching for key, rc = %#x\n", static_cast<unsigned>(rc));
              f.dbFailed(rc, "finding the key");
              return failure;
            }
            break;
          }
          parent.swap(at);
        }
        // If not even the root matched, parent is unset and parentId stays 0.
        if (parent && f.dbFailed(parent->getNodeId(f.db(), &parentId),
                                 "reading the key's node id") != TK_OK) {
          return failure;
        }
        break;
      }
      parentId = child;
    }
    // The directory yields ids only, so the node is fetched once, for the deepest level found.
    // After the key query parent is already set, and with k at 0 there is nothing to fetch.
    if (k > 0 && !parent) {
      if (f.dbFailed(f.db()->getNode(kRegistryCollection, parentId, parent.out()),
                     "reading the parent key") != TK_OK) {
        f.log("Error searching for key\n");
        return failure;
      }
    }
    if (k < n) {
      // Only keys to be made are refused: one an older build made deeper
      // still opens through a create.
      if (n > REG_MAX_KEY_DEPTH) {
        f.log("Key path of %zu levels is deeper than the registry holds (at most %d levels, the "
              "root key counting as one); nothing was created\n",
              n, static_cast<int>(REG_MAX_KEY_DEPTH));
        return REG_BUILT(KSSTATUS_INVALID_PARAMETER);
      }
      // No parent here means k is 0: the root itself is missing, and this function makes keys only
      // below an existing root.
      if (!parent) {
        f.log("No parent node\n");
        return failure;
      }
      // Announced before the first write, and only when a level is really missing, so opening an
      // existing key through this function announces no change.
      f.beginKeyChange();
    }
    for (; k < n; k++) {
      NodeRef created;
      RCODE rc;
      // A new key goes in ahead of its siblings. RegEnumKeyExA counts from the first child, so the
      // subkey that had index 0 has index 1 afterwards.
      if ((rc = parent->createNode(f.db(), ELEMENT_NODE, uiKeyElementDef, FIRST_CHILD_LOC,
                                   created.out(), nullptr)) != TK_OK) {
        f.log("Error creating node, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "creating the key");
        return failure;
      }
      NodeRef nameAttr;
      if ((rc = created->createAttribute(f.db(), uiNameAttrDef, nameAttr.out())) != TK_OK) {
        f.log("Error creating name attribute, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "creating the key");
        return failure;
      }
      if ((rc = nameAttr->setUTF8(f.db(), reinterpret_cast<const TKBYTE *>(path[k]), 0, true, 0)) !=
          TK_OK) {
        f.log("Error setting name attribute value, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "creating the key");
        return failure;
      }
      char szTime[kLastWriteTimeBufSize];
      LastWriteTimeText(EngineTime(), szTime);
      if ((rc = created->setAttributeValueUTF8(f.db(), uiLastWriteTimeAttrDef,
                                               reinterpret_cast<const TKBYTE *>(szTime),
                                               static_cast<TKUINT>(strlen(szTime)), 0)) != TK_OK) {
        f.log("Error setting the last write time attribute, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "creating the key");
        return failure;
      }
      TKUINT64 createdId = 0;
      // The id is needed twice: for the change noted below, and as the parent id of the next
      // level.
      if (f.dbFailed(created->getNodeId(f.db(), &createdId), "reading the key's node id") !=
          TK_OK) {
        return failure;
      }
      // This must come before parentId moves on, or the key would be noted as its own parent.
      // KeyDirectoryEndChange depends on the right parent to add the name to that parent's
      // directory.
      f.noteKeyChange(true, parentId, createdId, path[k]);
      parentId = createdId;
      parent.swap(created);
      if (k + 1 == n) {
        disposition = 1;
      }
    }
    // By now parent is the requested key itself, whether it was found or has just been made.
    TKUINT64 nodeId = 0;
    if (f.dbFailed(parent->getNodeId(f.db(), &nodeId), "reading the key's node id") != TK_OK) {
      return failure;
    }
    OpenKey *pOpenKey = new OpenKey(path, nodeId);
    pOpenKey->noteResolved(nodeId, f.resolvedClock());
    if (f.trackNewKey(pOpenKey) != 0) {
      delete pOpenKey;
      return failure;
    }
    *pKeyHandle = ToHandle(pOpenKey->m_handle);
    // The disposition is optional. It and the handle are written only after tracking succeeded, so
    // a failed call leaves both of the caller's variables untouched.
    if (pDisposition) {
      *pDisposition = disposition;
    }
    return OpResult::Ok();
  });
}

// Needs no transaction, since closing only ends the tracking of the handle. A number that
// StopTrackingOpenKey refuses gets the same status as a null handle.
KSSTATUS RegCloseKey(HANDLE keyHandle) {
  static const char kFn[] = "RegCloseKey";
  if (!keyHandle) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  if (StopTrackingOpenKey(HandleNumber(keyHandle)) != 0) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  return 0;
}

// Deletes a key only if it has no subkeys; values do not prevent it. A key that still has subkeys
// is refused with the general failure status.
KSSTATUS RegDeleteKeyA(HANDLE parentHandle, const char *pKeyName) {
  static const char kFn[] = "RegDeleteKeyA";
  if (!parentHandle || !pKeyName) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_UPDATE_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    OpResult result;
    if (!f.pathFromParent(parentHandle, pKeyName, &result)) {
      return result;
    }
    // A root element comes only from an imported file; once deleted nothing
    // could be created below that root again.
    if (f.path().size() == 1) {
      f.log("Root key cannot be deleted\n");
      return failure;
    }
    if (f.begin() != TK_OK) {
      return failure;
    }
    NodeRef key;
    RCODE rc = f.findKey(&key);
    if (rc != TK_OK) {
      return IsMissStatus(rc) ? REG_BUILT(KSSTATUS_OBJECT_NOT_FOUND) : failure;
    }
    NodeRef subkey;
    // Asks for key elements only, so "not found" is the answer that lets the deletion go on.
    rc = key->getChildElement(f.db(), uiKeyElementDef, subkey.out(), 0);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      // Both ids are read while the node still exists, since the change notice needs them and a
      // deleted node can no longer be asked.
      TKUINT64 keyId = 0;
      TKUINT64 parentId = 0;
      if (f.dbFailed(key->getNodeId(f.db(), &keyId), "reading the key's node id") != TK_OK ||
          f.dbFailed(key->getParentId(f.db(), &parentId), "reading the key's parent") != TK_OK) {
        return failure;
      }
      f.beginKeyChange();
      // The name is left empty because the key directory removes an entry by its node id and uses
      // names only for created keys.
      f.noteKeyChange(false, parentId, keyId, "");
      if (f.dbFailed(key->deleteNode(f.db()), "deleting the key") != TK_OK) {
        return failure;
      }
      return OpResult::Ok();
    }
    // TK_OK at this point means a subkey was found: that is a refusal and not a database failure,
    // so nothing is logged for it.
    if (rc != TK_OK) {
      f.log("unexpected error from getChildElement, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "looking for subkeys");
    }
    return failure;
  });
}

// Returns the subkey at a zero-based index. Each call opens its own transaction and walks from the
// first child, so later indexes cost more, and an index may mean another key once keys were
// created or deleted between calls.
KSSTATUS RegEnumKeyExA(HANDLE keyHandle, UINT32 index, char *pSubKeyName, int *pSubKeyNameLength,
                       UINT64 *pLastWriteTime) {
  static const char kFn[] = "RegEnumKeyExA";
  if (!keyHandle || !pSubKeyNameLength) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_READ_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    OpResult result;
    // The empty name adds no level, so the path is that of the handle's own key.
    if (!f.pathFromParent(keyHandle, "", &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    NodeRef key;
    if (f.findKey(&key) != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    LinkWalk walk;
    NodeRef child;
    RCODE rc = FirstElement(f.db(), key.get(), &child, &walk);
    if (rc != TK_OK) {
      if (f.dbFailed(rc, ChildrenStep(walk)) != DB_ERR_DOM_NOT_FOUND) {
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
      // The first child may be a comment or text before the first element,
      // which still counts as no subkey here.
      bool bHasChildren = false;
      // The caller gets the same status either way. The question only decides which macro builds
      // the result: REG_BARE when there are child nodes but no element, REG_BUILT when there are
      // no child nodes.
      rc = f.dbFailed(key->hasChildren(f.db(), &bHasChildren), "reading the key's children");
      if (rc == TK_OK && bHasChildren) {
        return REG_BARE(KSSTATUS_NO_MORE_ENTRIES);
      }
      return REG_BUILT(KSSTATUS_NO_MORE_ENTRIES);
    }
    UINT32 number = 0;
    for (;;) {
      TKUINT nameId = 0;
      if ((rc = child->getNameId(f.db(), &nameId)) != TK_OK) {
        f.log("Error obtaining node nameId, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "reading a child's name");
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
      // Values are siblings of the subkeys and must not use up an index. With the children value,
      // key A, value, key B and index 1, number is 0 at A, becomes 1 there, and the walk stops at
      // B.
      if (nameId == uiKeyElementDef) {
        if (number == index) {
          break;
        }
        number++;
      }
      if ((rc = NextElement(f.db(), &child, &walk)) != TK_OK) {
        // The index is at or past the number of subkeys. This is how an enumeration normally ends,
        // so it is not logged.
        if (rc == DB_ERR_DOM_NOT_FOUND) {
          return REG_BARE(KSSTATUS_NO_MORE_ENTRIES);
        }
        f.log("Error obtaining next node sibling, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, ChildrenStep(walk));
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
    }
    TKUINT size = 0;
    if ((rc = NameSize(f.db(), child.get(), &size)) != TK_OK) {
      f.log("Error obtaining name attribute value size, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "reading the subkey's name");
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    // Without a buffer the call is a size query: it returns the length with the NUL and does not
    // write the last write time.
    if (!pSubKeyName) {
      *pSubKeyNameLength = static_cast<int>(size + 1);
      return OpResult::Ok();
    }
    // The sign is tested first, because a negative length turned unsigned would pass as a huge
    // buffer. A length equal to size is still too small, as the NUL needs a byte: a 5-byte name
    // needs 6. The length returned is enough for a second call.
    if (*pSubKeyNameLength <= 0 || static_cast<TKUINT>(*pSubKeyNameLength) <= size) {
      *pSubKeyNameLength = static_cast<int>(size + 1);
      return REG_BUILT(KSSTATUS_BUFFER_TOO_SMALL);
    }
    TKUINT chars = 0;
    TKUINT bytes = 0;
    if ((rc = child->getAttributeValueUTF8(
             f.db(), uiNameAttrDef, reinterpret_cast<TKBYTE *>(pSubKeyName),
             static_cast<TKUINT>(*pSubKeyNameLength), &chars, &bytes)) != TK_OK) {
      f.log("Error obtaining name attribute value, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "reading the subkey's name");
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    // The time is read only on request, so a caller that does not want it cannot fail because of
    // it.
    if (pLastWriteTime) {
      RCODE failure = TK_OK;
      const UINT64 lastWriteTime = ReadLastWriteTime(f.db(), child.get(), &failure);
      if (f.dbFailed(failure, "reading the subkey's last write time") != TK_OK) {
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
      *pLastWriteTime = lastWriteTime;
    }
    *pSubKeyNameLength = static_cast<int>(bytes ? bytes : 1);
    return OpResult::Ok();
  });
}

// Gathers the counts and the largest sizes in one pass over the key's children, under one read
// transaction. The unnamed pointer is never written.
KSSTATUS RegQueryInfoKeyA(HANDLE keyHandle, UINT32 *pSubKeyCount, UINT32 *pMaxSubKeyLength,
                          UINT32 *, UINT32 *pValueCount, UINT32 *pMaxValueNameLength,
                          UINT32 *pMaxValueLength, UINT64 *pLastWriteTime) {
  static const char kFn[] = "RegQueryInfoKeyA";
  if (!keyHandle) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_READ_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    OpResult result;
    if (!f.pathFromOpenKey(keyHandle, &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return failure;
    }
    NodeRef key;
    if (f.findKey(&key) != TK_OK) {
      return failure;
    }
    UINT32 subKeys = 0;
    UINT32 maxSubKey = 0;
    UINT32 values = 0;
    UINT32 maxValueName = 0;
    UINT32 maxValue = 0;
    LinkWalk walk;
    NodeRef child;
    RCODE rc = FirstElement(f.db(), key.get(), &child, &walk);
    // A key without element children is no failure: the loop is skipped and the counts and sizes
    // stay 0, while the last write time is still read.
    if (rc != TK_OK && rc != DB_ERR_DOM_NOT_FOUND) {
      f.log("Error obtaining next node sibling, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, ChildrenStep(walk));
      return failure;
    }
    while (rc == TK_OK) {
      TKUINT size = 0;
      if ((rc = NameSize(f.db(), child.get(), &size)) != TK_OK) {
        f.log("Error obtaining name attribute value size, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "reading a child's name");
        return failure;
      }
      TKUINT nameId = 0;
      if ((rc = child->getNameId(f.db(), &nameId)) != TK_OK) {
        f.log("Error obtaining node nameId, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "reading a child's name");
        return failure;
      }
      // The NUL is counted, so the maximum can serve directly as the buffer length for
      // RegEnumKeyExA. Names of 3 and 7 bytes give 8.
      const UINT32 nameLength = static_cast<UINT32>(size + 1);
      if (nameId == uiKeyElementDef) {
        subKeys++;
        maxSubKey = nameLength > maxSubKey ? nameLength : maxSubKey;
      } else if (nameId == uiKvalElementDef) {
        values++;
        maxValueName = nameLength > maxValueName ? nameLength : maxValueName;
        char szType[kTypeWordBufSize] = {};
        TKUINT chars = 0;
        TKUINT bytes = 0;
        if ((rc = child->getAttributeValueUTF8(f.db(), uiTypeAttrDef,
                                               reinterpret_cast<TKBYTE *>(szType), sizeof(szType),
                                               &chars, &bytes)) != TK_OK) {
          f.log("Error obtaining value type, rc = %#x\n", static_cast<unsigned>(rc));
          f.dbFailed(rc, "reading a value's type");
          return failure;
        }
        UINT32 type = 0;
        // One value with an unknown type word fails the whole query; leaving it out would make the
        // count and the largest size wrong without notice.
        if (!TypeOfWord(szType, &type)) {
          f.log("Unknown value type in registry, type = %s\n", szType);
          return failure;
        }
        // The same measure the value reads use (valuetext.h).
        ValueData measured;
        MeasureValueData(f.db(), child.get(), type, measured);
        // A loop among the value's own elements is noted under its own step text, apart from a
        // loop among the key's children, which ChildrenStep names.
        if (measured.fail != ValueFail::None) {
          LogValueFailure(kFn, ValueReader::KeyInformation, measured);
          f.dbFailed(measured.rc, measured.fail == ValueFail::LinksLoop ? kValueElementsLoop
                                                                        : "measuring a value");
          return failure;
        }
        const UINT32 dataSize = measured.size;
        maxValue = dataSize > maxValue ? dataSize : maxValue;
      }
      // This status drives the loop: the end of the siblings makes the condition false and leads
      // on to the results, while another failure returns here.
      rc = NextElement(f.db(), &child, &walk);
      if (rc != TK_OK && rc != DB_ERR_DOM_NOT_FOUND) {
        f.log("Error obtaining next node sibling, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, ChildrenStep(walk));
        return failure;
      }
    }
    // Read even when the caller passed no pointer for it, so a time that cannot be read fails the
    // call in either case.
    RCODE timeFailure = TK_OK;
    const UINT64 lastWriteTime = ReadLastWriteTime(f.db(), key.get(), &timeFailure);
    if (f.dbFailed(timeFailure, "reading the key's last write time") != TK_OK) {
      return failure;
    }
    // The results stayed in locals until here, so a failure part of the way through leaves the
    // caller's variables unchanged. Each pointer may be null on its own.
    if (pSubKeyCount) {
      *pSubKeyCount = subKeys;
    }
    if (pMaxSubKeyLength) {
      *pMaxSubKeyLength = maxSubKey;
    }
    if (pValueCount) {
      *pValueCount = values;
    }
    if (pMaxValueNameLength) {
      *pMaxValueNameLength = maxValueName;
    }
    if (pMaxValueLength) {
      *pMaxValueLength = maxValue;
    }
    if (pLastWriteTime) {
      *pLastWriteTime = lastWriteTime;
    }
    return OpResult::Ok();
  });
}

} // extern "C"
