// The seam calls of XML import and export: the IF_Db slots import (whose
// seam name is importXML), importDocument and exportXML forward here.
#include "ambrox/dom/xmlexport.h"
#include "ambrox/dom/xmlimport.h"
#include "ambrox/upper_impl.h"

RCODE F_UpperLayers::importXML(F_Db *pDb, IF_IStream *pIStream, TKUINT uiCollection,
                               IF_DOMNode *pNodeToLinkTo, TKUINT uiInsertLocation,
                               AMBX_IMPORT_STATS *pImportStats) {
  return ambImportXML(pDb, pIStream, uiCollection, pNodeToLinkTo, uiInsertLocation, pImportStats);
}

RCODE F_UpperLayers::importDocument(F_Db *pDb, IF_IStream *pIStream, TKUINT uiCollection,
                                    IF_DOMNode **ppDocument, AMBX_IMPORT_STATS *pImportStats) {
  return ambImportDocument(pDb, pIStream, uiCollection, ppDocument, pImportStats);
}

RCODE F_UpperLayers::exportXML(F_Db *pDb, IF_DOMNode *pStartNode, IF_OStream *pOStream,
                               TKUINT uiFormat) {
  return ambExportXML(pDb, pStartNode, pOStream, uiFormat);
}
