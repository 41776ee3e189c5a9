// The node-access workload of the documents-layer replay tests: one
// transaction per step of node creates, document ends, attributes, mode
// flags and prefixes in the test collection (every sixth aborted), checked
// after a crash against a model of the acknowledged steps. Used alone by
// the node access replay and as the documents writer beside the storage
// vehicles in the kill -9 acceptance.
#ifndef TESTS_AMBROX_DOM_REPLAY_SUPPORT_NODEACCESS_VEHICLE_H
#define TESTS_AMBROX_DOM_REPLAY_SUPPORT_NODEACCESS_VEHICLE_H

#include "support/crash_harness.h"

#include <memory>
#include <string>

namespace replay_support {

// Nodes take ids from ui64FirstId on (the collection's next node id when
// the workload starts; no other writer may make nodes in the collection).
// The vehicle's acknowledgements are step numbers.
std::unique_ptr<crash_harness::Vehicle> nodeAccessVehicle(TKUINT uiId, TKUINT64 ui64FirstId);

// The test collection's next node id in a database (opened and released
// here), which the workload's first node takes; 0 when it cannot be read.
TKUINT64 firstNodeId(IF_DbSystem *pSys, const std::string &path);

} // namespace replay_support

#endif
