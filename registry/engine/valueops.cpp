// The value operations of the registry API: set, query, enumerate and
// delete a value of an open key.
#include "engine.h"
#include "regengine.h"
#include "valuetext.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

using namespace regengine;

namespace {

// A name attribute's text. The buffer is sized from the byte count, so a
// name whose UTF-8 form has more bytes than characters reads whole.
RCODE ReadName(IF_Db *pDb, IF_DOMNode *pNode, std::string &name, bool *pSizeFailed) {
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = pNode->getAttributeValueUTF8(pDb, uiNameAttrDef, nullptr, 0, &chars, &bytes);
  *pSizeFailed = rc != TK_OK;
  if (rc != TK_OK) {
    return rc;
  }
  name.assign(static_cast<size_t>(bytes) + 1, '\0');
  TKUINT got = 0;
  rc = pNode->getAttributeValueUTF8(pDb, uiNameAttrDef, reinterpret_cast<TKBYTE *>(&name[0]),
                                    bytes + 1, &chars, &got);
  name.resize(rc == TK_OK ? strlen(name.c_str()) : 0);
  return rc;
}

enum class Found { Yes, No, Failed };

// Where FindValue found its kval: the name as stored, and whether the kval
// is the key's first child.
struct FoundAt {
  std::string storedName;
  bool first = false;
};

// The first kval child of the key whose name matches (strcasecmp), with its
// failures logged in the words of set, query and delete. The children are
// read one at a time and the walk stops at the match.
Found FindValue(OpFrame &f, IF_DOMNode *pKey, const char *pValueName, NodeRef *pKval,
                FoundAt *pAt = nullptr) {
  const size_t nameLength = strlen(pValueName);
  LinkWalk walk;
  NodeRef child;
  RCODE walkRc = pKey->getFirstChild(f.db(), child.out());
  std::string name;
  bool first = true;
  for (; walkRc == TK_OK && (walkRc = walk.step(f.db(), child.get())) == TK_OK;
       walkRc = child->getNextSibling(f.db(), child.out()), first = false) {
    if (child->getNodeType() != ELEMENT_NODE) {
      continue;
    }
    TKUINT nameId = 0;
    RCODE rc = child->getNameId(f.db(), &nameId);
    if (rc != TK_OK) {
      f.log("Error obtaining node nameId, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "reading a child's name");
      return Found::Failed;
    }
    if (nameId != uiKvalElementDef) {
      continue;
    }
    TKUINT chars = 0;
    TKUINT bytes = 0;
    rc = child->getAttributeValueUTF8(f.db(), uiNameAttrDef, nullptr, 0, &chars, &bytes);
    if (rc != TK_OK) {
      f.log("Error obtaining attribute value size, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "reading a value's name");
      return Found::Failed;
    }
    // strcasecmp folds ASCII letters only: names of other byte lengths
    // never match, and need not be read.
    if ((bytes ? bytes - 1 : 0) != nameLength) {
      continue;
    }
    bool sizeFailed = false;
    if ((rc = ReadName(f.db(), child.get(), name, &sizeFailed)) != TK_OK) {
      if (sizeFailed) {
        f.log("Error obtaining attribute value size, rc = %#x\n", static_cast<unsigned>(rc));
      } else {
        f.log("Error obtaining attribute value name, rc = %#x\n", static_cast<unsigned>(rc));
      }
      f.dbFailed(rc, "reading a value's name");
      return Found::Failed;
    }
    if (strcasecmp(name.c_str(), pValueName) == 0) {
      pKval->swap(child);
      if (pAt) {
        pAt->storedName.swap(name);
        pAt->first = first;
      }
      return Found::Yes;
    }
  }
  if (walkRc != DB_ERR_DOM_NOT_FOUND) {
    f.log("Error obtaining next node sibling, rc = %#x\n", static_cast<unsigned>(walkRc));
    f.dbFailed(walkRc, walk.looped() ? kChildrenLoop : "reading the key's children");
    return Found::Failed;
  }
  return Found::No;
}

// Whether a kval has exactly the shape a set gives it, so that rewriting
// its attributes and value texts in place leaves what a fresh one would:
// the name and type attributes only, no prefix, and `count` value elements
// as its only children, each without prefix, attributes or children of its
// own (imported values hold their text in a data child). The value
// elements go to `values` in document order. Any other shape, and any read
// that fails here, leaves the set to replace the kval whole.
bool HasSetShape(IF_Db *pDb, IF_DOMNode *pKval, size_t count, ElementList &values) {
  TKUINT prefixId = 0;
  if (pKval->getPrefixId(pDb, &prefixId) != TK_OK || prefixId ||
      pKval->hasAttribute(pDb, uiTypeAttrDef, nullptr) != TK_OK) {
    return false;
  }
  {
    // The name matched and the type is there: two attributes are those.
    NodeRef attr;
    size_t attrs = 0;
    RCODE rc = pKval->getFirstAttribute(pDb, attr.out());
    for (; rc == TK_OK && attrs <= 2; rc = attr->getNextSibling(pDb, attr.out())) {
      attrs++;
    }
    if (attrs != 2 || (rc != TK_OK && rc != DB_ERR_DOM_NOT_FOUND)) {
      return false;
    }
  }
  NodeRef child;
  RCODE rc = pKval->getFirstChild(pDb, child.out());
  for (; rc == TK_OK; rc = child->getNextSibling(pDb, child.out())) {
    TKUINT nameId = 0;
    bool hasChildren = true;
    bool hasAttributes = true;
    if (values.nodes.size() == count || child->getNodeType() != ELEMENT_NODE ||
        child->getNameId(pDb, &nameId) != TK_OK || nameId != uiValueElementDef ||
        child->getPrefixId(pDb, &prefixId) != TK_OK || prefixId ||
        child->hasChildren(pDb, &hasChildren) != TK_OK || hasChildren ||
        child->hasAttributes(pDb, &hasAttributes) != TK_OK || hasAttributes) {
      return false;
    }
    values.nodes.push_back(child.get());
    child->AddRef();
  }
  return rc == DB_ERR_DOM_NOT_FOUND && values.nodes.size() == count;
}

// Whether the key has any child: TK_OK with *pbHas, or the status of a
// read that failed (noted: a key that cannot be read has not "no values").
RCODE HasChildren(OpFrame &f, IF_DOMNode *pKey, bool *pbHas) {
  NodeRef first;
  RCODE rc = pKey->getFirstChild(f.db(), first.out());
  *pbHas = rc == TK_OK;
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return TK_OK;
  }
  return f.dbFailed(rc, "reading the key's children");
}

// A value's data could not be read: the database's status is noted, the
// engine's own refusals (a text longer than its type allows) are not.
void NoteValueFailure(OpFrame &f, const ValueData &data) {
  if (data.rc != TK_ERR_BUFFER_OVERFLOW) {
    f.dbFailed(data.rc,
               data.fail == ValueFail::LinksLoop ? kValueElementsLoop : "reading the value");
  }
}

// Stamps the key's lastwritetime with the engine's clock. A failed call
// aborts, which brings the old time back.
bool StampLastWriteTime(OpFrame &f, IF_DOMNode *pKey) {
  char text[kLastWriteTimeBufSize];
  LastWriteTimeText(EngineTime(), text);
  RCODE rc = pKey->setAttributeValueUTF8(f.db(), uiLastWriteTimeAttrDef,
                                         reinterpret_cast<const TKBYTE *>(text),
                                         static_cast<TKUINT>(strlen(text)), 0);
  if (rc != TK_OK) {
    f.log("Error setting the last write time attribute, rc = %#x\n", static_cast<unsigned>(rc));
    f.dbFailed(rc, "stamping the key's last write time");
    return false;
  }
  return true;
}

// The type of a kval from its type word; false with the failure logged.
bool ReadType(OpFrame &f, IF_DOMNode *pKval, const char *pszReadFailure, UINT32 *pType) {
  char word[kTypeWordBufSize] = {};
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = pKval->getAttributeValueUTF8(f.db(), uiTypeAttrDef, reinterpret_cast<TKBYTE *>(word),
                                          sizeof(word), &chars, &bytes);
  if (rc != TK_OK) {
    f.log(pszReadFailure, static_cast<unsigned>(rc));
    f.dbFailed(rc, "reading the value's type");
    return false;
  }
  if (!TypeOfWord(word, pType)) {
    f.log("Unknown value type in registry, type = %s\n", word);
    return false;
  }
  return true;
}

// Copies a value's bytes out by the size rules: no buffer asks for the
// size; a smaller buffer gets nothing and the size with code 7. Data read
// into the caller's buffer in place is there already.
OpResult DeliverData(const ValueData &data, void *pData, UINT32 *pDataLength,
                     const OpResult &success) {
  const UINT32 size = data.size;
  if (data.inPlace) {
    *pDataLength = size;
    return success;
  }
  if (!pData) {
    *pDataLength = size;
    return success;
  }
  if (*pDataLength < size) {
    *pDataLength = size;
    return REG_BUILT(KSSTATUS_BUFFER_TOO_SMALL);
  }
  if (size) {
    memcpy(pData, data.bytes.data(), size);
  }
  *pDataLength = size;
  return success;
}

// Rewrites a kval of the shape a set makes (HasSetShape, whose value
// elements are `values`) with a set's name, type and texts, changing only
// what differs, and moves it in front of the key's children. Failures are
// logged; the abort brings the old kval back.
OpResult RewriteValue(OpFrame &f, IF_DOMNode *pKey, IF_DOMNode *pKval, const FoundAt &at,
                      const char *pValueName, UINT32 type, const std::vector<std::string> &texts,
                      const ElementList &values) {
  const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
  RCODE rc = TK_OK;
  if (!at.first) {
    NodeRef first;
    if ((rc = pKey->getFirstChild(f.db(), first.out())) != TK_OK ||
        (rc = pKey->insertBefore(f.db(), pKval, first.get())) != TK_OK) {
      f.log("Error moving kval node, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "writing the value");
      return failure;
    }
  }
  if (at.storedName != pValueName &&
      (rc = pKval->setAttributeValueUTF8(f.db(), uiNameAttrDef,
                                         reinterpret_cast<const TKBYTE *>(pValueName),
                                         static_cast<TKUINT>(strlen(pValueName)), 0)) != TK_OK) {
    f.log("Error setting name attribute value, rc = %#x\n", static_cast<unsigned>(rc));
    f.dbFailed(rc, "writing the value");
    return failure;
  }
  // The word is compared as stored; one that does not read back whole is
  // written anew.
  const char *pszWord = TypeWordOf(type);
  char word[kTypeWordBufSize] = {};
  TKUINT chars = 0;
  TKUINT bytes = 0;
  if ((pKval->getAttributeValueUTF8(f.db(), uiTypeAttrDef, reinterpret_cast<TKBYTE *>(word),
                                    sizeof(word), &chars, &bytes) != TK_OK ||
       strcmp(word, pszWord) != 0) &&
      (rc = pKval->setAttributeValueUTF8(f.db(), uiTypeAttrDef,
                                         reinterpret_cast<const TKBYTE *>(pszWord),
                                         static_cast<TKUINT>(strlen(pszWord)), 0)) != TK_OK) {
    f.log("Error setting type attribute value, rc = %#x\n", static_cast<unsigned>(rc));
    f.dbFailed(rc, "writing the value");
    return failure;
  }
  // Stored last text first, as a new kval has them.
  const size_t count = texts.size();
  for (size_t i = 0; i < count; i++) {
    const std::string &text = texts[count - 1 - i];
    if ((rc = values.nodes[i]->setUTF8(f.db(), reinterpret_cast<const TKBYTE *>(text.data()),
                                       static_cast<TKUINT>(text.size()), true, 0)) != TK_OK) {
      f.log("Error setting value, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "writing the value");
      return failure;
    }
  }
  return OpResult::Ok();
}

} // namespace

extern "C" {

KSSTATUS RegSetValueExA(HANDLE keyHandle, const char *pValueName, UINT32 type, void *pData,
                        UINT32 length) {
  static const char kFn[] = "RegSetValueExA";
  if (IsRootHandle(HandleNumber(keyHandle))) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_HANDLE), kFn);
  }
  // A number is read from the first 4 or 8 bytes of the data: shorter data
  // is refused rather than read past.
  if (!keyHandle || !pValueName || !pData || length == 0 || NumberDataTooShort(type, length)) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_UPDATE_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    // Every failure below returns this; the abort brings back a removed
    // value and the old lastwritetime.
    const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    OpResult result;
    f.setValueName(pValueName);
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
    if (!StampLastWriteTime(f, key.get())) {
      return failure;
    }
    NodeRef old;
    FoundAt at;
    const Found found = FindValue(f, key.get(), pValueName, &old, &at);
    if (found == Found::Failed) {
      return failure;
    }
    std::vector<std::string> texts;
    switch (DataToTexts(type, pData, length, texts)) {
    case ToText::Ok:
      break;
    case ToText::BinaryTooLarge:
      f.log("Binary data too large for work buffer\n");
      return failure;
    case ToText::BadLength:
      f.log("Bad length parameter passed by caller\n");
      return REG_BUILT(KSSTATUS_INVALID_PARAMETER);
    case ToText::InvalidType:
      f.log("Invalid type, type = %#x\n", type);
      return failure;
    }
    if (found == Found::Yes) {
      // A kval of the shape a set makes is rewritten where it is, which
      // spares the removal and insertion of its nodes and their index keys.
      // What a reader sees is what a new kval would show: it goes first
      // among the key's children, with the caller's spelling of the name.
      ElementList values;
      bool inPlace = true;
      for (const std::string &text : texts) {
        // A new element of an empty text has no value at all.
        inPlace = inPlace && !text.empty();
      }
      if (inPlace && HasSetShape(f.db(), old.get(), texts.size(), values)) {
        return RewriteValue(f, key.get(), old.get(), at, pValueName, type, texts, values);
      }
      if (f.dbFailed(old->deleteNode(f.db()), "removing the old value") != TK_OK) {
        return failure;
      }
    }
    NodeRef kval;
    RCODE rc = key->createNode(f.db(), ELEMENT_NODE, uiKvalElementDef, FIRST_CHILD_LOC, kval.out(),
                               nullptr);
    if (rc != TK_OK) {
      f.log("Error creating kval node, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "writing the value");
      return failure;
    }
    {
      NodeRef nameAttr;
      if ((rc = kval->createAttribute(f.db(), uiNameAttrDef, nameAttr.out())) != TK_OK) {
        f.log("Error creating name attribute, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "writing the value");
        return failure;
      }
      if ((rc = nameAttr->setUTF8(f.db(), reinterpret_cast<const TKBYTE *>(pValueName), 0, true,
                                  0)) != TK_OK) {
        f.log("Error setting name attribute value, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "writing the value");
        return failure;
      }
    }
    NodeRef typeAttr;
    if ((rc = kval->createAttribute(f.db(), uiTypeAttrDef, typeAttr.out())) != TK_OK) {
      f.log("Error creating type attribute, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "writing the value");
      return failure;
    }
    if ((rc = typeAttr->setUTF8(f.db(), reinterpret_cast<const TKBYTE *>(TypeWordOf(type)), 0, true,
                                0)) != TK_OK) {
      f.log("Error setting type attribute value, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "writing the value");
      return failure;
    }
    // Each value element goes in front: a multi-string stands last string
    // first and reads back in list order from the last element.
    for (const std::string &text : texts) {
      NodeRef value;
      if ((rc = kval->createNode(f.db(), ELEMENT_NODE, uiValueElementDef, FIRST_CHILD_LOC,
                                 value.out(), nullptr)) != TK_OK) {
        f.log("Error creating value node, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "writing the value");
        return failure;
      }
      if (!text.empty() &&
          (rc = value->setUTF8(f.db(), reinterpret_cast<const TKBYTE *>(text.data()),
                               static_cast<TKUINT>(text.size()), true, 0)) != TK_OK) {
        f.log("Error setting value, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "writing the value");
        return failure;
      }
    }
    return OpResult::Ok();
  });
}

KSSTATUS RegQueryValueExA(HANDLE keyHandle, const char *pValueName, UINT32 *pValueType, void *pData,
                          UINT32 *pDataLength) {
  static const char kFn[] = "RegQueryValueExA";
  if (IsRootHandle(HandleNumber(keyHandle))) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_HANDLE), kFn);
  }
  if (!keyHandle || !pValueName || !pDataLength) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_READ_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    OpResult result;
    f.setValueName(pValueName);
    if (!f.pathFromOpenKey(keyHandle, &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    NodeRef key;
    if (f.findKey(&key) != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    bool bHasChildren = false;
    if (HasChildren(f, key.get(), &bHasChildren) != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    if (!bHasChildren) {
      return REG_BUILT(KSSTATUS_OBJECT_NOT_FOUND);
    }
    NodeRef kval;
    switch (FindValue(f, key.get(), pValueName, &kval)) {
    case Found::Yes:
      break;
    case Found::No:
      return REG_BARE(KSSTATUS_OBJECT_NOT_FOUND);
    case Found::Failed:
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    UINT32 type = 0;
    if (!ReadType(f, kval.get(), "Error obtaining attribute value name, rc = %#x\n", &type)) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    if (pValueType) {
      *pValueType = type;
    }
    ValueData data;
    ReadValueData(f.db(), kval.get(), type, static_cast<char *>(pData), pData ? *pDataLength : 0,
                  data);
    if (data.fail != ValueFail::None) {
      LogValueFailure(kFn, ValueReader::Query, data);
      NoteValueFailure(f, data);
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    return DeliverData(data, pData, pDataLength, OpResult::Ok());
  });
}

KSSTATUS RegEnumValueA(HANDLE keyHandle, UINT32 index, char *pValueName, UINT32 *pValueNameLength,
                       UINT32 *pValueType, void *pData, UINT32 *pDataLength) {
  static const char kFn[] = "RegEnumValueA";
  // A root key shows no values.
  if (IsRootHandle(HandleNumber(keyHandle))) {
    return FinishResult(REG_BUILT(KSSTATUS_NO_MORE_ENTRIES), kFn);
  }
  if (!keyHandle || !pValueNameLength || !pDataLength) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_READ_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    OpResult result;
    if (!f.pathFromOpenKey(keyHandle, &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    NodeRef key;
    if (f.findKey(&key) != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    bool bHasChildren = false;
    if (HasChildren(f, key.get(), &bHasChildren) != TK_OK) {
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    if (!bHasChildren) {
      return REG_BUILT(KSSTATUS_NO_MORE_ENTRIES);
    }
    ElementList children;
    bool looped = false;
    const RCODE walkRc = ElementChildren(f.db(), key.get(), children, &looped);
    if (looped) {
      // What the walk collected holds nodes twice: no index of it is sure.
      f.log("Error obtaining next node sibling, rc = %#x\n", static_cast<unsigned>(walkRc));
      f.dbFailed(walkRc, kChildrenLoop);
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    IF_DOMNode *target = nullptr;
    UINT32 number = 0;
    for (IF_DOMNode *child : children.nodes) {
      TKUINT nameId = 0;
      RCODE rc = child->getNameId(f.db(), &nameId);
      if (rc != TK_OK) {
        f.log("Error obtaining node nameId, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "reading a child's name");
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
      if (nameId == uiKvalElementDef && number++ == index) {
        target = child;
        break;
      }
    }
    if (!target) {
      if (walkRc != TK_OK) {
        f.log("Error obtaining next node sibling, rc = %#x\n", static_cast<unsigned>(walkRc));
        f.dbFailed(walkRc, "reading the key's children");
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
      return REG_BARE(KSSTATUS_NO_MORE_ENTRIES);
    }

    // The name, in bytes with its NUL.
    TKUINT chars = 0;
    TKUINT bytes = 0;
    RCODE rc = target->getAttributeValueUTF8(f.db(), uiNameAttrDef, nullptr, 0, &chars, &bytes);
    if (rc != TK_OK) {
      f.log("Error obtaining name attribute value size, rc = %#x\n", static_cast<unsigned>(rc));
      f.dbFailed(rc, "reading the value's name");
      return REG_BARE(KSSTATUS_UNSUCCESSFUL);
    }
    const UINT32 nameSize = bytes ? static_cast<UINT32>(bytes - 1) : 0;
    OpResult nameResult = OpResult::Ok();
    if (!pValueName) {
      *pValueNameLength = nameSize + 1;
    } else if (*pValueNameLength > nameSize) {
      TKUINT got = 0;
      rc = target->getAttributeValueUTF8(f.db(), uiNameAttrDef,
                                         reinterpret_cast<TKBYTE *>(pValueName), *pValueNameLength,
                                         &chars, &got);
      if (rc != TK_OK) {
        f.log("Error obtaining name attribute value, rc = %#x\n", static_cast<unsigned>(rc));
        f.dbFailed(rc, "reading the value's name");
        return REG_BARE(KSSTATUS_UNSUCCESSFUL);
      }
      *pValueNameLength = got ? static_cast<UINT32>(got) : 1;
    } else {
      *pValueNameLength = nameSize + 1;
      nameResult = REG_BUILT(KSSTATUS_BUFFER_TOO_SMALL);
    }

    // The data, delivered even when only the name did not fit.
    const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    UINT32 type = 0;
    if (!ReadType(f, target, "Error obtaining value type, rc = %#x\n", &type)) {
      return failure;
    }
    if (pValueType) {
      *pValueType = type;
    }
    ValueData data;
    ReadValueData(f.db(), target, type, static_cast<char *>(pData), pData ? *pDataLength : 0, data);
    if (data.fail != ValueFail::None) {
      LogValueFailure(kFn, ValueReader::Enumeration, data);
      NoteValueFailure(f, data);
      return failure;
    }
    return DeliverData(data, pData, pDataLength, nameResult);
  });
}

KSSTATUS RegDeleteValueA(HANDLE keyHandle, const char *pValueName) {
  static const char kFn[] = "RegDeleteValueA";
  if (!keyHandle || !pValueName) {
    return FinishResult(REG_BUILT(KSSTATUS_INVALID_PARAMETER), kFn);
  }
  OpFrame frame(kFn, AMBX_UPDATE_TRANS);
  return frame.run([&](OpFrame &f) -> OpResult {
    const OpResult failure = REG_BUILT(KSSTATUS_UNSUCCESSFUL);
    OpResult result;
    f.setValueName(pValueName);
    if (!f.pathFromOpenKey(keyHandle, &result)) {
      return result;
    }
    if (f.begin() != TK_OK) {
      return failure;
    }
    NodeRef key;
    RCODE rc = f.findKey(&key);
    if (rc != TK_OK) {
      return IsMissStatus(rc) ? REG_BUILT(KSSTATUS_OBJECT_NOT_FOUND) : failure;
    }
    // Stamped before the value is found; a miss aborts, which brings the
    // old time back.
    if (!StampLastWriteTime(f, key.get())) {
      return failure;
    }
    bool bHasChildren = false;
    if (HasChildren(f, key.get(), &bHasChildren) != TK_OK) {
      return failure;
    }
    if (!bHasChildren) {
      return REG_BUILT(KSSTATUS_OBJECT_NOT_FOUND);
    }
    NodeRef kval;
    switch (FindValue(f, key.get(), pValueName, &kval)) {
    case Found::Yes:
      break;
    case Found::No:
      return REG_BUILT(KSSTATUS_OBJECT_NOT_FOUND);
    case Found::Failed:
      return failure;
    }
    if (f.dbFailed(kval->deleteNode(f.db()), "deleting the value") != TK_OK) {
      return failure;
    }
    return OpResult::Ok();
  });
}

} // extern "C"
