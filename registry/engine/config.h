// Where the registry database lives, and the engine's start state.
#ifndef CV_REGISTRY_ENGINE_CONFIG_H
#define CV_REGISTRY_ENGINE_CONFIG_H

#include <string>

namespace regengine {

// The path used when no other can be allocated.
extern const char defaultCorvaneRegDbFilePath[];

// The directory named by CORVANE_REG_DB_DIR (unset or empty: the default
// directory) followed by "/corvane_registry.db", unchanged: a directory
// ending in a slash gives a doubled slash. Read at every call. Throws
// std::bad_alloc.
std::string RegistryDbPath();

// The folder alone (the same rule), and the database path in a folder.
std::string RegistryDbDir();
std::string RegistryDbPathIn(const std::string &dir);

// Whether RegInitialize has started the engine and RegUninitialize has not
// stopped it since (tests).
bool EngineStarted();

// The stop of RegUninitialize without its one-second poll, for test
// fixtures that stop the engine between cases: every pooled handle must be
// idle. Returns the handles still lent (closed when they come back).
int StopEngineAtOnce();

} // namespace regengine

extern "C" {
// Looks up the schema's six definitions by name, creating the missing ones,
// on a borrowed pooled handle: 0, or -1 (logged) for the first that can be
// neither found nor created.
int GetElementAndAttributeDefIds();
}

#endif
