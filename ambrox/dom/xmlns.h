// Namespace declarations in scope: the stack that the XML importer keeps
// while it reads start and end tags, and that the XPath parser keeps for the
// prefixes of a query.
//
// A declaration (F_XMLNamespace) binds a prefix, or the default namespace
// (no prefix), to a namespace URI or to no namespace. Both strings are the
// declaration's own copies, 16-bit and NUL-ended.
//
// Ownership: declarations are reference counted. The stack holds one
// reference on each entry; a declaration pushed onto several stacks is
// shared (the stack keeps its entries in an array of its own, so one
// declaration can stand on any number of stacks). findNamespace hands out a
// reference. Threading: a stack belongs to its owner's thread; nothing here
// locks.
#ifndef AMBROX_DOM_XMLNS_H
#define AMBROX_DOM_XMLNS_H

#include "ambrox/ambrox.h"

class F_XMLNamespace : public F_Object {
public:
  F_XMLNamespace() = default;
  // Frees both strings and releases the linked declaration, if any.
  ~F_XMLNamespace() override;
  F_XMLNamespace(const F_XMLNamespace &) = delete;
  F_XMLNamespace &operator=(const F_XMLNamespace &) = delete;

  // Replace the string with a copy of the new one (null or empty: none).
  // TK_ERR_MEM leaves the old string in place.
  RCODE setPrefix(const TKUINT16 *puzPrefix);
  RCODE setURI(const TKUINT16 *puzURI);
  // Copies both strings and links pNext (one reference added). TK_ERR_MEM.
  RCODE setup(const TKUINT16 *puzPrefix, const TKUINT16 *puzURI, F_XMLNamespace *pNext);

  // Null for the default namespace.
  const TKUINT16 *getPrefix() const { return m_puzPrefix; }
  // Null for no namespace.
  const TKUINT16 *getURI() const { return m_puzURI; }
  F_XMLNamespace *getNext() const { return m_pNext; }

private:
  TKUINT16 *m_puzPrefix = nullptr;
  TKUINT16 *m_puzURI = nullptr;
  F_XMLNamespace *m_pNext = nullptr;
};

class F_XMLNamespaceMgr : public F_Object {
public:
  F_XMLNamespaceMgr() = default;
  // Pops every declaration.
  ~F_XMLNamespaceMgr() override;
  F_XMLNamespaceMgr(const F_XMLNamespaceMgr &) = delete;
  F_XMLNamespaceMgr &operator=(const F_XMLNamespaceMgr &) = delete;

  // A new declaration of copies of both strings on top (null or empty
  // prefix: the default namespace; null or empty URI: no namespace).
  // TK_ERR_MEM: nothing pushed.
  RCODE pushNamespace(const TKUINT16 *puzPrefix, const TKUINT16 *puzURI);
  // An existing declaration on top, with one more reference. TK_ERR_MEM:
  // nothing pushed.
  RCODE pushNamespace(F_XMLNamespace *pNamespace);
  // Looks from the top down at no more than uiMaxSearchSize entries for the
  // first declaration of the prefix (exact 16-bit comparison), or, for a
  // null or empty prefix, the first default declaration. Found: a
  // declaration already in *ppNamespace is released and the found one is
  // stored there with a reference (ppNamespace may be null). Not found:
  // TK_ERR_NOT_FOUND, *ppNamespace untouched.
  RCODE findNamespace(const TKUINT16 *puzPrefix, F_XMLNamespace **ppNamespace,
                      TKUINT uiMaxSearchSize = ~static_cast<TKUINT>(0));
  // Removes and releases up to uiCount declarations from the top.
  void popNamespaces(TKUINT uiCount);
  TKUINT getNamespaceCount() const { return m_uiNamespaceCount; }

private:
  F_XMLNamespace **m_ppNamespaces = nullptr;
  TKUINT m_uiNamespaceCount = 0;
  TKUINT m_uiCapacity = 0;
};

// Helpers the importer and the exporter share: a 16-bit string's copy
// (null for null or empty; TK_ERR_MEM), and equality of two strings where
// null equals the empty string.
RCODE ambUniDup(const TKUINT16 *puzStr, TKUINT16 **ppuzCopy);
bool ambUniEqual(const TKUINT16 *puzStr1, const TKUINT16 *puzStr2);

#endif // AMBROX_DOM_XMLNS_H
