/*
 * Builds UTF-16 strings, dictionary versions and index definitions in memory for tests.
 * newOpenedDict makes a version with the reserved and predefined entries, makeIndex adds an index
 * with its component tree to such a version, and chainOf turns a chain of components into plain
 * pairs that a test can compare.
 */
#include "support/dict_support.h"

namespace dict_test {

U16::U16(const char *pszAscii) {
  for (const char *psz = pszAscii; *psz; psz++) {
    // Going through an unsigned byte keeps a char above 127 from being sign-extended into a unit
    // such as 0xFFE9.
    m_units.push_back(static_cast<TKUINT8>(*psz));
  }
  m_units.push_back(0);
}

U16::U16(std::initializer_list<TKUINT16> units) : m_units(units) {
  m_units.push_back(0);
}

// A null pointer gives an empty string.
std::u16string toU16(const TKUINT16 *puz) {
  std::u16string s;
  for (; puz && *puz; puz++) {
    s.push_back(static_cast<char16_t>(*puz));
  }
  return s;
}

F_Dict *newOpenedDict(TKUINT uiLanguage) {
  F_Dict *pDict = f_new F_Dict;
  if (!pDict) {
    return nullptr;
  }
  // The order matters: the name table must exist before the reserved tags can go into it, and it
  // is sorted once everything is in place.
  if (pDict->allocNameTable() != TK_OK || pDict->getNameTable()->addReservedDictTags() != TK_OK ||
      pDict->setupPredefined(uiLanguage) != TK_OK) {
    pDict->Release();
    return nullptr;
  }
  pDict->getNameTable()->sortTags();
  return pDict;
}

IXD *makeIndex(F_Dict *pDict, TKUINT uiIndexNum, TKUINT uiCollection,
               const std::vector<IcdDef> &icds) {
  IXD *pIxd = nullptr;
  if (pDict->allocIxd(&pIxd) != TK_OK) {
    return nullptr;
  }
  pIxd->indexNum = uiIndexNum;
  pIxd->collectionNum = uiCollection;
  pIxd->lastDocIndexed = ~static_cast<TKUINT64>(0);
  pIxd->lfile.uiLfNum = uiIndexNum;
  pIxd->lfile.eLfType = AMB_LF_INDEX;
  std::vector<ICD *> made;
  for (const IcdDef &def : icds) {
    ICD *pIcd = nullptr;
    if (pDict->allocIcd(pIxd, &pIcd) != TK_OK) {
      return nullptr;
    }
    pIcd->dictNum = def.uiDictNum;
    pIcd->icdFlags = def.uiFlags;
    pIcd->keyComponent = def.uiKey;
    pIcd->dataComponent = def.uiData;
    pIcd->position = made.size();
    pIcd->limit = def.uiKey ? 128 : 0;
    // iParent is an index into the components already made, so a parent must be listed before its
    // children.
    ICD *pParent = def.iParent < 0 ? nullptr : made[static_cast<size_t>(def.iParent)];
    pIcd->parent = pParent;
    // The last component made with the same parent is the previous sibling.
    ICD *pPrev = nullptr;
    for (ICD *p : made) {
      if (p->parent == pParent) {
        pPrev = p;
      }
    }
    // With parents -1, 0, 0, component 0 becomes the root of the tree, component 1 the first child
    // of 0, and component 2 the next sibling of 1. A second component with parent -1 becomes a
    // sibling of the root.
    if (pPrev) {
      pPrev->nextSibling = pIcd;
      pIcd->prevSibling = pPrev;
    } else if (pParent) {
      pParent->firstChild = pIcd;
    } else {
      pIxd->icdTree = pIcd;
    }
    fdictAddIcdToLists(pIxd, pIcd);
    pIxd->icdCount++;
    // A component that is both key and data counts in both totals; one that is neither counts as
    // context. The component number itself is not added, only 1.
    pIxd->keyIcdCount += def.uiKey ? 1 : 0;
    pIxd->dataIcdCount += def.uiData ? 1 : 0;
    pIxd->contextIcdCount += !def.uiKey && !def.uiData ? 1 : 0;
    made.push_back(pIcd);
  }
  return pIxd;
}

std::vector<std::pair<TKUINT, TKUINT>> chainOf(ICD *pFirstIcd) {
  std::vector<std::pair<TKUINT, TKUINT>> out;
  for (ICD *p = pFirstIcd; p; p = p->nextInChain) {
    out.emplace_back(p->indexNum, p->position);
  }
  return out;
}

} // namespace dict_test
