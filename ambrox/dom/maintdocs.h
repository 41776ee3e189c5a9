// The maintenance documents of collection 0xFFFD: "Delete" (one per
// deleted index, one "BlockChain" child per block chain still to free) and
// "Sweep" (a request for the dictionary sweep). This layer makes and reads
// them; storage frees the blocks and runs the thread that walks them
// (storage/maint.cpp), whose walk the top registers (IF_MaintenanceWalk,
// storage/dblayers.h, implemented in db/layeranswers.cpp).
#ifndef AMBROX_DOM_MAINTDOCS_H
#define AMBROX_DOM_MAINTDOCS_H

#include "ambrox/dom/documentdb.h"

// Deletes an index's logical file in the handle's update transaction: the
// first block of each level of its tree goes into a new "Delete" document
// (made without logging: a replay deletes the index again), then storage
// makes the record a free slot and wakes the maintenance thread, which
// frees the blocks later. bCounts and bData are the index's tree flags.
// The refusals of F_Database::lFileBlockChains (TK_ERR_INVALID_PARM also
// for a collection) and a tree object's TK_ERR_MEM, which leave the
// transaction as it was; the B-tree, block and node errors, which also
// make the transaction must-abort.
RCODE maintDeleteIndex(F_DocumentDb *pDb, LFILE *pLFile, bool bCounts, bool bData);

// One walk of the maintenance thread over collection 0xFFFD on its handle
// (no transaction when called or on return): every "Delete" document
// frees at most 25 chain blocks per background transaction, every "Sweep"
// runs the dictionary sweep and then removes the requests it answered.
// Ends when no document is left ahead or the thread is told to stop;
// *pbWorked tells whether a document was worked on. A failure to begin a
// background transaction, or of a document's work, is returned.
RCODE maintWalk(F_DocumentDb *pDb, IF_Thread *pThread, bool *pbWorked);

#endif // AMBROX_DOM_MAINTDOCS_H
