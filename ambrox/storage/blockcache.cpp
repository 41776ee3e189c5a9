// The block cache.
#include "ambrox/storage/blockcache.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"

static_assert(sizeof(F_CachedBlock) == AMB_CACHED_BLOCK_OBJ_SIZE,
              "the cell sizes of the cache assume this object size");

void F_Database::freeBlockCache() {}
