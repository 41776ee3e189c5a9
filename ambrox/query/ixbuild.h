// Index builds (ambrox/query/ixbuild.cpp). The operations are methods of
// the database handle (database.h: indexDocument, indexSetOfDocuments,
// buildIndex, setIxStateInfo and the start and stop lists); this header
// adds the progress message they write.
//
// A build's keys are never logged, and neither is the index state it
// records in the definition document ("State", "LastDocumentIndexed"):
// both become durable at the next checkpoint and a crash takes both back
// together. A replay of the defining transaction builds the index again.
//
// Threading: the thread of the handle's transaction.
#ifndef AMBROX_QUERY_IXBUILD_H
#define AMBROX_QUERY_IXBUILD_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"

class F_IndexDb;
class F_DOMNode;
struct IXD;

// Writes "Indexing progress: Index N is offline.  Last document processed =
// D." (D non-zero) or "Indexing progress: Index N is online." (D 0) to the
// engine log (message type 2, yellow).
void ambLogIndexingProgress(TKUINT uiIndexNum, TKUINT64 ui64LastDocumentIndexed);

// F_IndexDb::indexDocument for a document in which no node below the root is
// named by any component of the index, and no component at the top of the
// index is an attribute: the root and its attributes give every key, so
// the nodes below it are not read. The caller vouches for the condition
// (the database check learns it from the names of every node it decoded).
RCODE kyIndexDocumentRoot(F_IndexDb *pDb, IXD *pIxd, F_DOMNode *pDocNode);

#endif // AMBROX_QUERY_IXBUILD_H
