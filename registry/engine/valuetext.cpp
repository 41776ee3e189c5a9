/*
 * Converts registry values between the caller's raw bytes and the texts kept in a kval's value
 * elements. DataToTexts serves the write side. Reads and measures first gather the value elements
 * through ValueElements, which filters what ElementChildren walks, and then take the texts with
 * getUTF8, directly or through ReadText. Failures travel in ValueData, as a ValueFail kind and a
 * database status, until LogValueFailure words them for the operation that asked. Reading and
 * measuring must count terminating NULs alike, so a change to one size rule has to be made in
 * both.
 */
#include "valuetext.h"

#include <cstring>

namespace regengine {
namespace {

// The largest TKUINT, given to getUTF8 as the character count so that it sets no limit of its own.
constexpr TKUINT kEveryChar = ~static_cast<TKUINT>(0);

// Sets only the kind and the status; bytes and size keep what they held, so a caller that has
// already filled them clears them itself where that matters.
void Fail(ValueData &out, ValueFail why, RCODE rc) {
  out.fail = why;
  out.rc = rc;
}

// The value elements of a kval in document order. The first element child
// must be a value element; a kval without element children is the empty
// list, which only a multi-string may be.
bool ValueElements(IF_Db *pDb, IF_DOMNode *pKval, bool emptyAllowed, ElementList &values,
                   ValueData &out) {
  ElementList all;
  bool looped = false;
  RCODE rc = ElementChildren(pDb, pKval, all, &looped);
  // The loop flag is tested first because nodes may already be on the list by then. An empty list
  // means the walk failed before it found any element.
  if (rc != TK_OK) {
    Fail(out,
         looped              ? ValueFail::LinksLoop
         : all.nodes.empty() ? ValueFail::ValueNode
                             : ValueFail::NextSibling,
         rc);
    return false;
  }
  if (all.nodes.empty()) {
    if (emptyAllowed) {
      return true;
    }
    // ElementChildren turns this status into TK_OK as the normal end of a walk, so it is put back
    // here for the log.
    Fail(out, ValueFail::ValueNode, DB_ERR_DOM_NOT_FOUND);
    return false;
  }
  for (size_t i = 0; i < all.nodes.size(); i++) {
    TKUINT nameId = 0;
    rc = all.nodes[i]->getNameId(pDb, &nameId);
    if (rc == TK_OK && nameId == uiValueElementDef) {
      // Both lists release their nodes when destroyed, so values needs a reference besides the one
      // all holds. It is taken after push_back, which may throw.
      values.nodes.push_back(all.nodes[i]);
      all.nodes[i]->AddRef();
    } else if (i == 0 || rc != TK_OK) {
      Fail(out, ValueFail::ValueNodeName, rc);
      out.nodeNameId = nameId;
      out.nameIdReadFailed = rc != TK_OK;
      return false;
    }
  }
  // The first element had to match to get here, so values.nodes[0] exists for the callers.
  return true;
}

} // namespace

ElementList::~ElementList() {
  for (IF_DOMNode *n : nodes) {
    n->Release();
  }
}

// DataToTexts copies 4 or 8 bytes for a number without looking at length, so this has to be asked
// before it.
bool NumberDataTooShort(UINT32 type, UINT32 length) {
  return (type == KSO_REG_UINT32 && length < 4) || (type == KSO_REG_UINT64 && length < 8);
}

ToText DataToTexts(UINT32 type, const void *pData, UINT32 length, std::vector<std::string> &texts) {
  const char *bytes = static_cast<const char *>(pData);
  texts.clear();
  switch (type) {
  case KSO_REG_BINARY: {
    // Each byte becomes two digits, so kMaxBinaryBytes is the most that hex can hold with its NUL.
    if (length > kMaxBinaryBytes) {
      return ToText::BinaryTooLarge;
    }
    char hex[kBinaryTextBuf];
    BinaryToStr(hex, sizeof(hex), bytes, length);
    texts.emplace_back(hex);
    return ToText::Ok;
  }
  case KSO_REG_UINT32: {
    UINT32 v = 0;
    memcpy(&v, bytes, sizeof(v)); // the caller's data need not be aligned
    char text[kUint32TextBuf];
    Uint32ToText(v, text);
    texts.emplace_back(text);
    return ToText::Ok;
  }
  case KSO_REG_UINT64: {
    UINT64 v = 0;
    memcpy(&v, bytes, sizeof(v));
    char text[kUint64TextBuf];
    Uint64ToText(v, text);
    texts.emplace_back(text);
    return ToText::Ok;
  }
  case KSO_REG_SZ: {
    // Only length bytes are the caller's.
    const void *nul = memchr(bytes, 0, length);
    texts.emplace_back(bytes, nul ? static_cast<size_t>(static_cast<const char *>(nul) - bytes)
                                  : static_cast<size_t>(length));
    return ToText::Ok;
  }
  case KSO_REG_MULTI_SZ: {
    UINT32 remaining = length;
    const char *pos = bytes;
    // For "a\0bc\0\0" with length 6, n is 2, 3 and 1 while remaining falls to 4, 1 and 0, giving
    // "a" and "bc". Bytes after the ending empty string are ignored.
    for (;;) {
      const void *nul = memchr(pos, 0, remaining);
      if (!nul) {
        // Also the result for length 0. The strings found so far stay in texts, so the result must
        // be checked before they are used.
        return ToText::BadLength;
      }
      const UINT32 n = static_cast<UINT32>(static_cast<const char *>(nul) - pos) + 1;
      remaining -= n;
      if (n == 1) {
        return ToText::Ok; // the empty string that ends the list
      }
      texts.emplace_back(pos, n - 1);
      pos += n;
    }
  }
  default:
    return ToText::InvalidType;
  }
}

RCODE ElementChildren(IF_Db *pDb, IF_DOMNode *pNode, ElementList &children, bool *pbLooped) {
  LinkWalk walk;
  IF_DOMNode *pChild = nullptr;
  RCODE rc = pNode->getFirstChild(pDb, &pChild);
  while (rc == TK_OK && (rc = walk.step(pDb, pChild)) == TK_OK) {
    if (pChild->getNodeType() == ELEMENT_NODE) {
      // The list takes its reference only once it holds the node: a failed
      // push_back must leave no reference behind.
      try {
        children.nodes.push_back(pChild);
      } catch (...) {
        pChild->Release();
        throw;
      }
      pChild->AddRef();
    }
    rc = pChild->getNextSibling(pDb, &pChild);
  }
  // A walk that stops early can still hold its own reference to the current node.
  if (pChild) {
    pChild->Release();
  }
  if (pbLooped) {
    *pbLooped = walk.looped();
  }
  // Running out of children or siblings is how a complete walk ends, so it is no error.
  return rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
}

RCODE ReadText(IF_Db *pDb, IF_DOMNode *pNode, TKUINT limit, std::string &text) {
  TKUINT chars = 0;
  TKUINT bytes = 0;
  text.clear();
  RCODE rc = pNode->getUTF8(pDb, nullptr, 0, 0, kEveryChar, &chars, &bytes);
  if (rc != TK_OK || bytes <= 1) {
    return rc; // no characters: no bytes either
  }
  // Tested before the resize, so an overlong text costs no allocation.
  if (limit && bytes > limit) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  text.resize(bytes);
  TKUINT got = 0;
  rc =
      pNode->getUTF8(pDb, reinterpret_cast<TKBYTE *>(&text[0]), bytes, 0, kEveryChar, &chars, &got);
  // got counts the NUL: "12" is read as 3 bytes and cut to 2. Testing got first keeps 0 - 1 from
  // wrapping round.
  text.resize(rc == TK_OK && got ? got - 1 : 0);
  return rc;
}

void ReadValueData(IF_Db *pDb, IF_DOMNode *pKval, UINT32 type, ValueData &out) {
  out = ValueData();
  ElementList values;
  if (!ValueElements(pDb, pKval, type == KSO_REG_MULTI_SZ, values, out)) {
    return;
  }
  std::string text;
  RCODE rc = TK_OK;
  switch (type) {
  case KSO_REG_UINT32: {
    if ((rc = ReadText(pDb, values.nodes[0], kUint32TextBuf, text)) != TK_OK) {
      return Fail(out, ValueFail::Value, rc);
    }
    const UINT32 v = TextToUint32(text.c_str());
    out.bytes.assign(reinterpret_cast<const char *>(&v), sizeof(v));
    break;
  }
  case KSO_REG_UINT64: {
    if ((rc = ReadText(pDb, values.nodes[0], kUint64TextBuf, text)) != TK_OK) {
      return Fail(out, ValueFail::Value, rc);
    }
    const UINT64 v = TextToUint64(text.c_str());
    out.bytes.assign(reinterpret_cast<const char *>(&v), sizeof(v));
    break;
  }
  case KSO_REG_SZ:
    if ((rc = ReadText(pDb, values.nodes[0], 0, text)) != TK_OK) {
      return Fail(out, ValueFail::Value, rc);
    }
    out.bytes = text;
    out.bytes.push_back('\0');
    break;
  case KSO_REG_MULTI_SZ:
    // Stored last string first: the list starts at the last element.
    for (auto it = values.nodes.rbegin(); it != values.nodes.rend(); ++it) {
      if ((rc = ReadText(pDb, *it, 0, text)) != TK_OK) {
        return Fail(out, ValueFail::ValueLength, rc);
      }
      out.bytes += text;
      out.bytes.push_back('\0');
    }
    // Elements "c", "b" give "b\0c\0\0", size 5; an empty list gives this NUL alone, size 1.
    out.bytes.push_back('\0');
    break;
  case KSO_REG_BINARY: {
    if ((rc = ReadText(pDb, values.nodes[0], kBinaryTextBuf, text)) != TK_OK) {
      return Fail(out, ValueFail::Value, rc);
    }
    const UINT32 size = static_cast<UINT32>(text.size() / 2);
    out.bytes.resize(size);
    // An empty text is valid and gives size 0; the test also avoids passing an empty buffer on.
    if (size && StrToBinary(&out.bytes[0], text.c_str(), size) != size) {
      out.bytes.clear();
      return Fail(out, ValueFail::BadBinary, TK_OK);
    }
    break;
  }
  default:
    // The status is TK_OK here and for BadBinary, so callers must test fail, not rc.
    return Fail(out, ValueFail::Value, TK_OK);
  }
  out.size = static_cast<UINT32>(out.bytes.size());
}

void ReadValueData(IF_Db *pDb, IF_DOMNode *pKval, UINT32 type, char *pDest, UINT32 destSize,
                   ValueData &out) {
  if (type != KSO_REG_SZ) {
    return ReadValueData(pDb, pKval, type, out);
  }
  out = ValueData();
  ElementList values;
  if (!ValueElements(pDb, pKval, false, values, out)) {
    return;
  }
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = values.nodes[0]->getUTF8(pDb, nullptr, 0, 0, kEveryChar, &chars, &bytes);
  if (rc != TK_OK) {
    return Fail(out, ValueFail::Value, rc);
  }
  // The text's bytes and its NUL; an empty text is the NUL alone.
  out.size = bytes > 1 ? static_cast<UINT32>(bytes) : 1;
  // This is no failure: fail stays None and inPlace false, and size tells the caller how much room
  // is needed.
  if (!pDest || destSize < out.size) {
    return;
  }
  TKUINT got = 0;
  rc = values.nodes[0]->getUTF8(pDb, reinterpret_cast<TKBYTE *>(pDest), destSize, 0, kEveryChar,
                                &chars, &got);
  if (rc != TK_OK) {
    // size already holds the measured length, which must not pass for delivered data.
    out.size = 0;
    return Fail(out, ValueFail::Value, rc);
  }
  // There is room for this NUL, since out.size was at least 1 and destSize is no smaller.
  if (!got) {
    pDest[0] = '\0';
    got = 1;
  }
  out.size = static_cast<UINT32>(got);
  out.inPlace = true;
}

void MeasureValueData(IF_Db *pDb, IF_DOMNode *pKval, UINT32 type, ValueData &out) {
  out = ValueData();
  // The size follows from the type alone, so the children are not walked.
  if (type == KSO_REG_UINT32 || type == KSO_REG_UINT64) {
    out.size = type == KSO_REG_UINT32 ? 4 : 8;
    return;
  }
  ElementList values;
  if (!ValueElements(pDb, pKval, type == KSO_REG_MULTI_SZ, values, out)) {
    return;
  }
  TKUINT chars = 0;
  TKUINT bytes = 0;
  RCODE rc = TK_OK;
  switch (type) {
  case KSO_REG_SZ:
    if ((rc = values.nodes[0]->getUTF8(pDb, nullptr, 0, 0, kEveryChar, &chars, &bytes)) != TK_OK) {
      return Fail(out, ValueFail::Value, rc);
    }
    out.size = bytes ? static_cast<UINT32>(bytes) : 1;
    return;
  case KSO_REG_MULTI_SZ:
    // Starts with the list's ending NUL. "a" and "bc" give 1 + 2 + 3 = 6, and as this is a sum,
    // the stored order does not matter.
    out.size = 1;
    for (IF_DOMNode *v : values.nodes) {
      if ((rc = v->getUTF8(pDb, nullptr, 0, 0, kEveryChar, &chars, &bytes)) != TK_OK) {
        return Fail(out, ValueFail::ValueLength, rc);
      }
      out.size += bytes ? static_cast<UINT32>(bytes) : 1;
    }
    return;
  case KSO_REG_BINARY:
    if ((rc = values.nodes[0]->getUTF8(pDb, nullptr, 0, 0, kEveryChar, &chars, &bytes)) != TK_OK) {
      return Fail(out, ValueFail::Value, rc);
    }
    // Eight digits give 4, and an odd last digit is dropped, as in the read.
    out.size = static_cast<UINT32>(chars / 2);
    return;
  default:
    return Fail(out, ValueFail::Value, TK_OK);
  }
}

void LogValueFailure(const char *pszFunction, ValueReader reader, const ValueData &d) {
  const unsigned rc = static_cast<unsigned>(d.rc);
  switch (d.fail) {
  case ValueFail::None:
    return;
  case ValueFail::ValueNode:
    EngineLogFn(pszFunction, "Error obtaining value node, rc = %#x\n", rc);
    return;
  case ValueFail::ValueNodeName:
    // Only a query logs the id that did not match; there the read of the id succeeded, so rc would
    // say nothing.
    if (reader == ValueReader::Query && !d.nameIdReadFailed) {
      EngineLogFn(pszFunction, "Value node nameId does not match, nodeNameId = %lx\n",
                  static_cast<unsigned long>(d.nodeNameId));
    } else if (reader == ValueReader::KeyInformation) {
      EngineLogFn(pszFunction, "Error obtaining value node, rc = %#x\n", rc);
    } else {
      EngineLogFn(pszFunction, "Error obtaining value node nameId, rc = %#x\n", rc);
    }
    return;
  case ValueFail::Value:
    EngineLogFn(pszFunction,
                reader == ValueReader::KeyInformation ? "Error obtaining value size, rc = %#x\n"
                                                      : "Error obtaining value, rc = %#x\n",
                rc);
    return;
  case ValueFail::ValueLength:
    EngineLogFn(pszFunction, "Error obtaining value length, rc = %#x\n", rc);
    return;
  case ValueFail::NextSibling:
    EngineLogFn(pszFunction, "Error obtaining next node sibling, rc = %#x\n", rc);
    return;
  case ValueFail::LinksLoop:
    EngineLogFn(pszFunction, "Value elements link in a loop, rc = %#x\n", rc);
    return;
  case ValueFail::BadBinary:
    EngineLogFn(pszFunction, "Invalid binary text in registry\n");
    return;
  }
}

} // namespace regengine
