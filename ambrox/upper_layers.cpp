// The seam implementation's registrations, apart from its selection
// (upper_select.cpp): a program that defines its own ambGetUpperLayers()
// still makes its layer over F_UpperLayers.
#include "ambrox/db/dblayers.h"
#include "ambrox/dom/replayapply.h"
#include "ambrox/query/replayapply.h"
#include "ambrox/upper_impl.h"

F_UpperLayers::F_UpperLayers() {
  ambRegisterDocumentAppliers();
  ambRegisterIndexAppliers();
  ambRegisterDatabaseLayers();
}
