// The replay tests' stand-in appliers: they take the place of every
// applier the layers above register, and record each packet the replay
// hands over, decoded, as one line, so that a packet's effect on the layers
// above can be read without them. A continued value is read whole through
// the data reader and recorded as a line of its own.
#ifndef TESTS_AMBROX_STORAGE_REPLAY_SUPPORT_RECORDING_APPLIER_H
#define TESTS_AMBROX_STORAGE_REPLAY_SUPPORT_RECORDING_APPLIER_H

#include "ambrox/ambrox.h"

#include <map>
#include <string>
#include <vector>

// What the stand-ins saw and what they answer. One test at a time; packets
// come from the opening thread.
struct ReplayRecord {
  std::vector<std::string> calls;
  // Packet types whose applier fails, and with what (after recording).
  std::map<TKUINT, RCODE> failures;
  // Whether packets are recorded.
  bool bOn = false;
};
ReplayRecord &replayRecord();

// The packet types the stand-ins took over from the layers above.
const std::vector<TKUINT> &recordedPacketTypes();

#endif
