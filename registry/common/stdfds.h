// Internal to the registry's programs: descriptors 0, 1 and 2 kept taken.
//
// A program started with one of them closed would hand that number to the
// next file or socket it opens; whatever it then prints to standard output
// or standard error lands in that file or socket (a database file, the
// daemon's connection). Each program calls this first thing in main, before
// it opens anything or starts a thread.
#pragma once

namespace cvreg {

// Bits of the descriptors that were closed at the call.
inline constexpr unsigned kStdinWasClosed = 1u << 0;
inline constexpr unsigned kStdoutWasClosed = 1u << 1;
inline constexpr unsigned kStderrWasClosed = 1u << 2;

// Opens /dev/null on each of descriptors 0-2 that is closed (read-only on
// 0, write-only on 1 and 2) and stores in *pClosed (may be null) which of
// them were closed. Returns false, with errno set, when one of them could
// not be filled; the caller should then exit without opening anything.
// Not thread-safe: call it while the process has one thread.
bool FillStandardDescriptors(unsigned *pClosed);

} // namespace cvreg
