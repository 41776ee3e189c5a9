// The replay tests' stand-in appliers and the seam layer that installs them.
#include "recording_applier.h"

#include "support/minimal_upper.h"

#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rflapplier.h"

#include <cstdio>

namespace {

std::string num(unsigned long long ull) {
  return std::to_string(ull);
}

// Long values are recorded by length only.
std::string bytes(const TKBYTE *puc, TKUINT uiLen) {
  // The limit is inclusive: 16 bytes become 32 hex digits, while 17 give "len17" and the buffer is
  // not read. A zero length gives an empty string.
  if (uiLen > 16) {
    return "len" + num(uiLen);
  }
  std::string out;
  // Two hex digits and the terminator need three of these four chars.
  char sz[4];
  for (TKUINT ui = 0; ui < uiLen; ui++) {
    snprintf(sz, sizeof(sz), "%02x", puc[ui]);
    out += sz;
  }
  return out;
}

// "collection:node", with "@attribute" when the packet names one.
std::string who(const RFL_NODE_PACKET &p) {
  std::string out = num(p.uiCollection) + ":" + num(p.ui64NodeId);
  // Attribute 0 means none: collection 3, node 12 gives "3:12", and attribute 5 makes it "3:12@5".
  return p.uiAttrName ? out + "@" + num(p.uiAttrName) : out;
}

// The packet type decides which fields are read, so each case prints only those that belong to its
// type.
std::string describe(const RFL_NODE_PACKET &p) {
  switch (p.uiType) {
  case RFL_INDEX_SUSPEND_PACKET:
    return "indexSuspend " + num(p.uiIndexNum);
  case RFL_INDEX_RESUME_PACKET:
    return "indexResume " + num(p.uiIndexNum);
  case RFL_BLOCK_CHAIN_FREE_PACKET:
    return "blockChainFree " + who(p) + " count " + num(p.uiCount) + " end " + num(p.uiEndAddr);
  case RFL_NODE_DELETE_PACKET:
    return "nodeDelete " + who(p);
  case RFL_NODE_CHILDREN_DELETE_PACKET:
    return "childrenDelete " + who(p) + " name " + num(p.uiNameId);
  case RFL_NODE_CREATE_PACKET:
    return "nodeCreate " + who(p) + " name " + num(p.uiNameId) + " new " + num(p.ui64NewNodeId) +
           " type " + num(p.uiNodeType) + " at " + num(p.uiLocation);
  case RFL_DOCUMENT_DONE_PACKET:
    return "documentDone " + who(p);
  case RFL_INSERT_BEFORE_PACKET:
    return "insertBefore " + who(p) + " child " + num(p.ui64ChildId) + " ref " +
           num(p.ui64RefChildId);
  case RFL_NODE_FLAGS_UPDATE_PACKET:
    return "flagsUpdate " + who(p) + (p.bAdd ? " add " : " remove ") + num(p.uiFlags);
  case RFL_NODE_SET_PREFIX_ID_PACKET:
    return "setPrefix " + who(p) + " " + num(p.uiPrefix);
  case RFL_ENCRYPTED_NODE_UPDATE_PACKET:
    return "encryptedNodeUpdate " + who(p) + " continued " + num(p.uiValueLen);
  case RFL_NODE_SET_NUMBER_VALUE_PACKET:
    return "setNumber " + who(p) + (p.bNegative ? " -" : " ") + num(p.ui64Number);
  case RFL_NODE_SET_TEXT_VALUE_PACKET:
  case RFL_NODE_SET_BINARY_VALUE_PACKET: {
    const std::string name = p.uiType == RFL_NODE_SET_TEXT_VALUE_PACKET ? "setText " : "setBinary ";
    // A continued packet shows just its length here; apply() collects the bytes from the reader
    // and logs them as a separate "data" entry.
    return name + who(p) +
           (p.bContinued ? " continued " + num(p.uiValueLen)
                         : " " + bytes(p.pucValue, p.uiValueLen));
  }
  case RFL_ENC_DEF_KEY_PACKET:
    return "encDefKey " + who(p) + " size " + num(p.uiKeySize) + " key " +
           bytes(p.pucValue, p.uiValueLen);
  case RFL_NODE_SET_META_VALUE_PACKET:
    return "setMetaValue " + who(p) + " " + num(p.ui64Number);
  case RFL_ATTR_SET_VALUE_PACKET:
    return "setAttrValue " + who(p) + " " + bytes(p.pucValue, p.uiValueLen);
  case RFL_ATTRIBUTE_CREATE_PACKET:
    return "attributeCreate " + who(p);
  case RFL_ATTRIBUTE_DELETE_PACKET:
    return "attributeDelete " + who(p);
  case RFL_NODE_CLEAR_VALUE_PACKET:
    return "clearValue " + who(p);
  default:
    // Types without a case still leave a trace, by number.
    return "type " + num(p.uiType);
  }
}

class RecordingApplier : public IF_RflApplier {
public:
  // The order is record, collect, then fail, so a packet with a scripted failure still appears in
  // the calls and has its continued data consumed.
  RCODE apply(F_StorageDb *, const RFL_NODE_PACKET &p, IF_RflDataReader *pData) override {
    ReplayRecord &record = replayRecord();
    // The switch gates logging only; collecting and scripted failures work the same with it off.
    if (record.bOn) {
      record.calls.push_back(describe(p));
    }
    if (p.bContinued) {
      std::vector<TKBYTE> value;
      const RCODE rc = pData->collect(p.uiValueLen, &value);
      // A reader error wins over any scripted result for this type.
      if (RC_BAD(rc)) {
        return rc;
      }
      if (record.bOn) {
        record.calls.push_back("data " + bytes(value.data(), p.uiValueLen));
      }
    }
    // The lookup leaves the entry in place, so the failure repeats for every packet of that type
    // until the map changes.
    auto it = record.failures.find(p.uiType);
    return it == record.failures.end() ? TK_OK : it->second;
  }
};

// The library's seam with the stand-ins in place of the layers' appliers,
// which its base registered.
class RecordingUpperLayers : public MinimalUpperLayers {
public:
  RecordingUpperLayers() {
    for (TKUINT uiType = 0; uiType <= RFL_NODE_CLEAR_VALUE_PACKET; uiType++) {
      // The base constructor has already run, so a non-null applier marks a type the layers
      // handle. Other types stay unset, and m_types ends up in ascending order.
      if (rflGetApplier(uiType)) {
        m_types.push_back(uiType);
        rflSetApplier(uiType, &m_applier);
      }
    }
  }
  // Registered by address, so it must live as long as the registrations; the static in layer()
  // keeps it alive.
  RecordingApplier m_applier;
  std::vector<TKUINT> m_types;
};

RecordingUpperLayers &layer() {
  static RecordingUpperLayers s_layer;
  return s_layer;
}

} // namespace

// One record shared by the tests and the applier; its switch, calls and failures persist until
// someone resets them.
ReplayRecord &replayRecord() {
  static ReplayRecord s_record;
  return s_record;
}

const std::vector<TKUINT> &recordedPacketTypes() {
  // May itself trigger the installation if nothing has asked for the layer yet.
  return layer().m_types;
}

IF_UpperLayers *ambGetUpperLayers() {
  // The pointer refers to a static object, so callers must not delete it.
  return &layer();
}
