// In-memory stand-in for the registry engine, for tests only.
//
// It implements the ten operations and the two lifecycle calls of
// registry/engine/regengine.h with the statuses that header documents (the
// engine reports some of them and returns others bare; the words are the
// same, and the stand-in reports nothing), the
// handle rule of that header, case-insensitive names, the five value types and
// newest-first enumeration. Both root keys exist from RegInitialize on;
// RegInitialize while started changes nothing, and after RegUninitialize it
// starts again with the keys kept. A uint32 set with fewer than 4 bytes or a
// uint64 with fewer than 8 is refused with code 4. The
// three maintenance calls are mere recorders: each logs its argument and
// returns 0, or the word of a "status" rule.
//
// Test controls work inside another process (a daemon under test) as well as
// in the test's own process. They live in a control folder, named by the
// environment variable CVREG_FAKE_ENGINE_DIR or set by
// FakeEngineUseControlDir before the first call:
//
//   <dir>/rules   read on every call, one rule per line ('#' starts a comment):
//     block <Op>                 the call waits at entry while this line exists
//     delay <Op> <ms>            the call sleeps first
//     status <Op> <hex> [n]      the call returns this word and does nothing
//                                (the first n calls only, when n is given)
//     grow <ValueName> <bytes> [n]
//                                after a size probe of that value (query or
//                                enumeration with no data buffer), append this
//                                many bytes 'g' to its data (n times at most)
//     fail-init                  RegInitialize returns -1
//   <dir>/calls   one line per call with its arguments, as CallLog gives them
//   <dir>/counts  rewritten after every change: "<Op> <calls>" per operation
//                 that ran (counted at entry) and "waiting <Op> <n>" for calls
//                 held by a block rule.
//
// <Op> is the function's name (RegOpenKeyExA, RegInitialize, ...). Nothing in
// here is ever linked into a shipped target.
#ifndef CV_TESTS_REGISTRY_FAKE_ENGINE_H
#define CV_TESTS_REGISTRY_FAKE_ENGINE_H

#include <cstdint>
#include <string>
#include <vector>

namespace fakeengine {

// Points the stand-in at a control folder (empty: no controls). Call before
// any operation runs on another thread.
void UseControlDir(const std::string &dir);

// Calls of an operation since the process started (or since ResetCounts).
uint64_t CallCount(const std::string &op);
void ResetCounts();

// The calls made since the process started (or since ResetCounts), one text
// per call: the operation's name and its arguments as "name=value" words.
// Handles are written "0x%llx", names between quotes, buffers as "null" or
// their size ("buf=12"), lengths as the value they held on entry.
std::vector<std::string> CallLog();

// Forgets every key, value, open handle and count, and the started state, so
// an in-process test starts from a fresh engine. Not for use while another
// thread is inside an operation.
void Reset();

} // namespace fakeengine

#endif
