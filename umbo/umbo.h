// UMBO: the database toolkit's public header. Later layers include this file
// only; it gathers the toolkit's public area headers that stand beside it.
#ifndef UMBO_UMBO_H
#define UMBO_UMBO_H

#include "umbo/umbo_base.h"
#include "umbo/umbo_blockmgr.h"
#include "umbo/umbo_btformat.h"
#include "umbo/umbo_btree.h"
#include "umbo/umbo_checksum.h"
#include "umbo/umbo_colkey.h"
#include "umbo/umbo_collation.h"
#include "umbo/umbo_dynset.h"
#include "umbo/umbo_file.h"
#include "umbo/umbo_filecache.h"
#include "umbo/umbo_ini.h"
#include "umbo/umbo_iobuf.h"
#include "umbo/umbo_lock.h"
#include "umbo/umbo_log.h"
#include "umbo/umbo_multifile.h"
#include "umbo/umbo_pool.h"
#include "umbo/umbo_resultset.h"
#include "umbo/umbo_services.h"
#include "umbo/umbo_slab.h"
#include "umbo/umbo_startup.h"
#include "umbo/umbo_stream.h"
#include "umbo/umbo_streams.h"
#include "umbo/umbo_superfile.h"
#include "umbo/umbo_sync.h"
#include "umbo/umbo_tcp.h"
#include "umbo/umbo_text.h"
#include "umbo/umbo_thread.h"
#include "umbo/umbo_time.h"

#endif // UMBO_UMBO_H
