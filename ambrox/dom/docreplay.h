// The documents layer's appliers of the log replay (storage/rflapplier.h).
#ifndef AMBROX_DOM_DOCREPLAY_H
#define AMBROX_DOM_DOCREPLAY_H

// Registers the applier of every node, value, document and chain-free
// packet type. Called once at start-up, before any database opens; calling
// it again changes nothing.
void ambRegisterDocumentAppliers();

#endif // AMBROX_DOM_DOCREPLAY_H
