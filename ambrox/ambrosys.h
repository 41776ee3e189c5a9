// AMBROX internal header: what the engine's layers share beyond the public
// interfaces: the system object and its global data, the cache budget, and
// the seam through which storage reaches the layers above it.
#ifndef AMBROX_AMBROSYS_H
#define AMBROX_AMBROSYS_H

#include "ambrox/ambrox.h"
#include "ambrox/storage/cachemgr.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "ambrox/storage/upperlayers.h"

#endif // AMBROX_AMBROSYS_H
