// Key retrieval: the body of the handle's keyRetrieve slot (IF_Db slot 19,
// see ambrox.h for its flags and statuses).
#ifndef AMBROX_QUERY_KEYRETRIEVE_H
#define AMBROX_QUERY_KEYRETRIEVE_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"

class F_IndexDb;

// Reads a key of index uiIndexNum through pDb. Working memory comes from
// the handle's temporary pool, which is back at the call's mark on every
// exit; the B-tree goes back to the system's pool, and a read transaction
// begun here is aborted. In an update transaction the transaction's
// pending key references are applied first.
RCODE ambKeyRetrieve(F_IndexDb *pDb, TKUINT uiIndexNum, IF_DataVector *pSearchKey, TKUINT uiFlags,
                     IF_DataVector *pFoundKey);

#endif // AMBROX_QUERY_KEYRETRIEVE_H
