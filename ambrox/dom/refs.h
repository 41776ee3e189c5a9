// Scope holders for the interfaces a function borrows: each releases what it
// holds when the scope ends, on every return path, so the many early returns
// of the dictionary and index code cannot leak a node or a vector.
#pragma once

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

} // namespace ambx_refs
