// The indexing layer's applier of the log replay (storage/rflapplier.h).
#ifndef AMBROX_QUERY_IXREPLAY_H
#define AMBROX_QUERY_IXREPLAY_H

// Registers the applier of the index suspend and resume packets. Called
// once at start-up, before any database opens; calling it again changes
// nothing.
void ambRegisterIndexAppliers();

#endif // AMBROX_QUERY_IXREPLAY_H
