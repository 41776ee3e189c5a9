// Key paths and the query that finds a key's element.
#include "engine.h"

#include <cstring>
#include <new>
#include <string>

namespace regengine {

TKUINT uiKeyElementDef = 0;
TKUINT uiKvalElementDef = 0;
TKUINT uiValueElementDef = 0;
TKUINT uiNameAttrDef = 0;
TKUINT uiTypeAttrDef = 0;
TKUINT uiLastWriteTimeAttrDef = 0;

namespace {

char *CopyString(const char *psz, size_t len) {
  char *pszCopy = new char[len + 1];
  memcpy(pszCopy, psz, len);
  pszCopy[len] = '\0';
  return pszCopy;
}

void AddKeySteps(const char *pszFunction, StringList &keyPath, size_t count, IF_Query *pQuery) {
  for (size_t i = 0; i < count && i < keyPath.size(); i++) {
    const std::string value = EscapeComponent(keyPath[i]);
    RCODE rc;
    // The first step is anchored on a document's root element; a child step
    // there would match key elements at any depth of the document walk.
    if ((rc = pQuery->addXPathComponent(i == 0 ? ROOT_AXIS : CHILD_AXIS, ELEMENT_NODE,
                                        uiKeyElementDef, nullptr)) != TK_OK) {
      EngineLogFn(pszFunction, "addXPathComponent error, rc = %#x\n", static_cast<unsigned>(rc));
      throw std::bad_alloc();
    }
    if ((rc = pQuery->addOperator(AMBX_LBRACKET_OP, 0, nullptr)) != TK_OK) {
      EngineLogFn(pszFunction, "addOperator error, rc = %#x\n", static_cast<unsigned>(rc));
      throw std::bad_alloc();
    }
    if ((rc = pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiNameAttrDef, nullptr)) !=
        TK_OK) {
      EngineLogFn(pszFunction, "addXPathComponent error, rc = %#x\n", static_cast<unsigned>(rc));
      throw std::bad_alloc();
    }
    if ((rc = pQuery->addOperator(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE, nullptr)) != TK_OK) {
      EngineLogFn(pszFunction, "addOperator error, rc = %#x\n", static_cast<unsigned>(rc));
      throw std::bad_alloc();
    }
    if ((rc = pQuery->addUTF8Value(value.c_str(), 0)) != TK_OK) {
      EngineLogFn(pszFunction, "addUTF8Value error, rc = %#x\n", static_cast<unsigned>(rc));
      throw std::bad_alloc();
    }
    if ((rc = pQuery->addOperator(AMBX_RBRACKET_OP, 0, nullptr)) != TK_OK) {
      EngineLogFn(pszFunction, "addOperator error, rc = %#x\n", static_cast<unsigned>(rc));
      throw std::bad_alloc();
    }
  }
}

} // namespace

// A component as a query constant: '*' would be a wildcard, so it is
// escaped; the constant then matches only that name. Components hold no
// backslash (it separates them), but one is escaped all the same.
std::string EscapeComponent(const char *pszComponent) {
  std::string text;
  for (const char *p = pszComponent; *p; p++) {
    if (*p == '*' || *p == '\\') {
      text += '\\';
    }
    text += *p;
  }
  return text;
}

void ComponentisePath(const char *pPath, StringList &pathComponents) {
  const char *p = pPath;
  while (*p) {
    while (*p == '\\') {
      p++;
    }
    const char *pStart = p;
    while (*p && *p != '\\') {
      p++;
    }
    if (p > pStart) {
      // Room first, so the push cannot throw and lose the copy; by doubling:
      // room for one more each time copied the list at every component, the
      // square of the path's levels (a path of a million levels, which a
      // request can carry, took more than ten minutes).
      if (pathComponents.size() == pathComponents.capacity())
        pathComponents.reserve(pathComponents.size() * 2 + 8);
      pathComponents.push_back(CopyString(pStart, static_cast<size_t>(p - pStart)));
    }
  }
}

void FreeStringListComponents(StringList &stringList) {
  for (char *psz : stringList) {
    delete[] psz;
  }
  stringList.clear();
}

void CopyStringList(const StringList &src, StringList &dst) {
  dst.reserve(dst.size() + src.size());
  for (const char *psz : src) {
    dst.push_back(CopyString(psz, strlen(psz)));
  }
}

void SetupKeyQuery(StringList &keyPath, IF_Query *pQuery) {
  AddKeySteps("SetupKeyQuery", keyPath, keyPath.size(), pQuery);
}

void SetupKeyQueryLimited(StringList &keyPath, size_t numberOfElements, IF_Query *pQuery) {
  AddKeySteps("SetupKeyQueryLimited", keyPath, numberOfElements, pQuery);
}

} // namespace regengine
