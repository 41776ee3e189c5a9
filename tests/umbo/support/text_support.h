// Test support for the text code: the set-up of the process's XML object and
// YC mapping tables that toolkit start-up does (fixture in text_env.h).
#ifndef TESTS_UMBO_SUPPORT_TEXT_SUPPORT_H
#define TESTS_UMBO_SUPPORT_TEXT_SUPPORT_H

#include "umbo/umbo.h"

// Builds and frees what the text functions read: the XML object and the
// dense YC arrays. Returns the first failure.
inline RCODE textTablesUp() {
  RCODE rc = f_initXmlObject();
  if (rc == TK_OK && (rc = f_initCharMappingTables()) != TK_OK) {
    f_freeXmlObject();
  }
  return rc;
}

inline void textTablesDown() {
  f_freeCharMappingTables();
  f_freeXmlObject();
}

#endif // TESTS_UMBO_SUPPORT_TEXT_SUPPORT_H
