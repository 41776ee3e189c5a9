// The seam implementation's registrations and answers, apart from its
// selection (upper_select.cpp): a program that defines its own
// ambGetUpperLayers() still makes its layer over F_UpperLayers.
#include "ambrox/db/upper_impl.h"

#include "ambrox/db/layeranswers.h"
#include "ambrox/dom/docreplay.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/query/ixreplay.h"

F_UpperLayers::F_UpperLayers() {
  ambRegisterDocumentAppliers();
  ambRegisterIndexAppliers();
  ambRegisterDatabaseLayers();
}

IF_CacheBudgetClient *F_UpperLayers::cacheBudgetClient() {
  return ambNodeCacheBudget();
}

IF_LFileDirectory *F_UpperLayers::lfileDirectory() {
  return ambLFileDirectory();
}
