// The top's side of what storage's create, open and close call above it
// (storage/dblayers.h): the database layers and the maintenance walk, each
// calling the documents and index layers directly.
#ifndef AMBROX_DB_LAYERANSWERS_H
#define AMBROX_DB_LAYERANSWERS_H

// Registers the engine's database layers and maintenance walk with storage.
// Called once, before any database opens, where the log replay's appliers
// are registered (F_UpperLayers' constructor); again is harmless.
void ambRegisterDatabaseLayers();

#endif // AMBROX_DB_LAYERANSWERS_H
