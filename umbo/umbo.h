// UMBO: the database toolkit's public header. Later layers include this file
// only; it gathers the public headers of the toolkit's area folders.
#ifndef UMBO_UMBO_H
#define UMBO_UMBO_H

#include "umbo/base/base.h"
#include "umbo/base/checksum.h"
#include "umbo/base/log.h"
#include "umbo/base/pool.h"
#include "umbo/base/services.h"
#include "umbo/base/slab.h"
#include "umbo/base/sync.h"
#include "umbo/base/time.h"
#include "umbo/btree/blockmgr.h"
#include "umbo/btree/btformat.h"
#include "umbo/btree/dynset.h"
#include "umbo/btree/resultset.h"
#include "umbo/btree/tkbtree.h"
#include "umbo/files/file.h"
#include "umbo/files/filecache.h"
#include "umbo/files/iobuf.h"
#include "umbo/files/multifile.h"
#include "umbo/files/stream.h"
#include "umbo/files/streams.h"
#include "umbo/files/superfile.h"
#include "umbo/files/tcp.h"
#include "umbo/runtime/ini.h"
#include "umbo/runtime/startup.h"
#include "umbo/text/colkey.h"
#include "umbo/text/collation.h"
#include "umbo/text/text.h"
#include "umbo/threads/lock.h"
#include "umbo/threads/thread.h"

#endif // UMBO_UMBO_H
