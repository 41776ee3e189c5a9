// The roll-forward log's value packets of a cached node. Storage's writers
// record ids and bytes; these read what they record out of the node (its
// ids, its value's bytes or a stream over them, an attribute's stored
// value) and hand it down. Each writes nothing and returns TK_OK while the
// log's logging is off, without reading the node.
#ifndef AMBROX_DOM_VALUEPACKETS_H
#define AMBROX_DOM_VALUEPACKETS_H

#include "ambrox/ambrox.h"

class F_DocumentDb;
class F_Rfl;
class F_CachedNode;

// The node's whole stored record (packet 19); the stream's failure.
RCODE ambLogEncryptedNodeUpdate(F_Rfl *pRfl, F_DocumentDb *pDb, F_CachedNode *pNode);

// The node's value, uiPacketType 21 (text) or 22 (binary); a node with an
// encryption definition is logged as packet 19.
RCODE ambLogNodeSetValue(F_Rfl *pRfl, F_DocumentDb *pDb, TKUINT uiPacketType, F_CachedNode *pNode);

// One attribute's value; TK_ERR_FAILURE when the node has no such attribute.
RCODE ambLogAttrSetValue(F_Rfl *pRfl, F_DocumentDb *pDb, F_CachedNode *pNode, TKUINT uiAttrName);

#endif // AMBROX_DOM_VALUEPACKETS_H
