// Scope holders for the interfaces and memory a function borrows: each
// releases what it holds when the scope ends, on every return path, so the
// many early returns of the dictionary and index code cannot leak; and the
// attribute readers both kinds of definition document share.
#pragma once

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"

namespace ambx_refs {

template <class T> struct Held {
  T *p = nullptr;
  Held() = default;
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() { reset(); }
  void reset() {
    if (p) {
      p->Release();
      p = nullptr;
    }
  }
  // Holds `pItem` instead of what was held.
  void take(T *pItem) {
    reset();
    p = pItem;
  }
};

struct NodeRef : Held<IF_DOMNode> {
  F_DOMNode *f() { return static_cast<F_DOMNode *>(p); }
};

using VectorRef = Held<IF_DataVector>;

// Memory the toolkit allocated for the caller (a value read whole).
template <class T> struct Freed {
  T *p = nullptr;
  Freed() = default;
  Freed(const Freed &) = delete;
  Freed &operator=(const Freed &) = delete;
  ~Freed() { reset(); }
  void reset() {
    if (p) {
      f_free(&p);
    }
  }
};

using Utf16Ref = Freed<TKUINT16>;
using Utf8Ref = Freed<TKBYTE>;

// Definition documents are read attribute by attribute. The attribute
// handle moves in place; false at the end (*pRc 0) or on a failure (*pRc
// set).
inline bool firstAttr(F_DocumentDb *pDb, IF_DOMNode *pElement, NodeRef &attr, RCODE *pRc) {
  RCODE rc = pElement->getFirstAttribute(pDb, &attr.p);
  *pRc = rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
  return rc == TK_OK;
}

inline bool nextAttr(F_DocumentDb *pDb, NodeRef &attr, RCODE *pRc) {
  RCODE rc = attr.p->getNextSibling(pDb, &attr.p);
  *pRc = rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
  return rc == TK_OK;
}

// The size of a word buffer for readWord.
inline constexpr TKUINT kWordSize = 128;

// A text attribute as UTF-8 into a word buffer of kWordSize bytes (a longer
// value is cut, and so never equals a word).
inline RCODE readWord(F_DocumentDb *pDb, IF_DOMNode *pAttr, char *pszWord) {
  TKUINT uiChars = 0;
  TKUINT uiBytes = 0;
  pszWord[0] = 0;
  return pAttr->getUTF8(pDb, reinterpret_cast<TKBYTE *>(pszWord), kWordSize, 0, kWordSize / 4,
                        &uiChars, &uiBytes);
}

} // namespace ambx_refs
