// The seam calls whose layer has not been built yet. Each answer is what is
// true while the layer is missing: no key reference or background build
// exists. What would have to change a node's tree or value, a definition or
// a key is refused with TK_ERR_UNSUPPORTED.
//
// When a layer lands, the bodies of its calls move from here into the
// layer's folder; this file goes when it is empty.
#include "ambrox/upper_impl.h"

#include "ambrox/storage/dbsystem.h"

#include <cstring>

// ---------------------------------------------------------------------------
// The dictionary sweep
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::sweep(F_Db *, IF_Thread *) {
  return TK_ERR_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Index hooks
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::keysCommit(F_Db *, bool, bool) {
  return TK_OK;
}

void F_UpperLayers::krefCntrlFree(F_Db *) {}

RCODE F_UpperLayers::updateIndexKeys(F_Db *, TKUINT, F_DOMNode *, IxActionTag, bool,
                                     TKUINT *puiCount) {
  if (puiCount) {
    *puiCount = 0;
  }
  return TK_OK;
}

void F_UpperLayers::indexingAfterCommit(F_Db *) {}

void F_UpperLayers::indexingAfterAbort(F_Db *) {}

RCODE F_UpperLayers::startBackgroundIndexing(F_Db *) {
  return TK_OK;
}

RCODE F_UpperLayers::indexSuspend(F_Db *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::indexResume(F_Db *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

void F_UpperLayers::detachQueries(F_Database *) {}

// ---------------------------------------------------------------------------
// IF_DbSystem operations of the layers above
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::dbRebuild(const char *, const char *, const char *, const char *, const char *,
                               const char *, const char *, AMBX_CREATE_OPTS *, TKUINT64 *,
                               TKUINT64 *, TKUINT64 *, IF_DbRebuildStatus *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::dbCheck(const char *, const char *, const char *, const char *, TKUINT,
                             IF_DbInfo **, IF_DbCheckStatus *) {
  return TK_ERR_UNSUPPORTED;
}

const char *F_UpperLayers::checkErrorToStr(TKINT) {
  return "";
}

RCODE F_UpperLayers::createIFQuery(IF_Query **ifppQuery) {
  *ifppQuery = nullptr;
  return TK_ERR_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// IF_Db operations of the layers above
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::indexStatus(F_Db *, TKUINT, AMBX_INDEX_STATUS *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::indexGetNext(F_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::changeItemState(F_Db *, TKUINT, TKUINT, const char *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::createElemOrAttrDef(F_Db *, bool, bool, const void *, const void *, TKUINT,
                                         bool, TKUINT *, F_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::createPrefixDef(F_Db *, bool, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::createEncDef(F_Db *, bool, const void *, const void *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::createCollectionDef(F_Db *, bool, const void *, TKUINT *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getElementNameId(F_Db *, bool, const void *, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getAttributeNameId(F_Db *, bool, const void *, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getPrefixId(F_Db *, bool, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getEncDefId(F_Db *, bool, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getCollectionNumber(F_Db *, bool, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getIndexNumber(F_Db *, bool, const void *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::getDictionaryDef(F_Db *, TKUINT, TKUINT, IF_DOMNode **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::importXML(F_Db *, IF_IStream *, TKUINT, IF_DOMNode *, TKUINT,
                               AMBX_IMPORT_STATS *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::importDocument(F_Db *, IF_IStream *, TKUINT, IF_DOMNode **,
                                    AMBX_IMPORT_STATS *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_UpperLayers::exportXML(F_Db *, IF_DOMNode *, IF_OStream *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}
