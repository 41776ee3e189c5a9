/*
 * Builds document trees directly on cached nodes and checks what the database holds against a
 * model. addChild fills in a new node's header and links it into its parent's child chain; setAttr
 * stores an attribute and notes its stored bytes in the model. compareTree later walks the same
 * tree from the model's side and reports the first difference as text. documentPackets reads the
 * current roll-forward log file and splits the packet types it knows into numbers and trailing
 * bytes.
 */
#include "support/doc_build.h"

#include <sstream>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/dom/valueforms.h"
#include "support/rfl_env.h"

namespace doc_test {

// The length in front counts the text without its closing zero: "abc" becomes the encoded 3, the
// three letters and a zero byte.
std::vector<TKBYTE> storedText(const std::string &text) {
  TKBYTE ucSen[9];
  TKBYTE *puc = ucSen;
  f_encodeSEN(text.size(), &puc, static_cast<TKUINT>(0));
  std::vector<TKBYTE> out(ucSen, puc);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Appends a node as the parent's last child. On success *ppChild is released and replaced, so it
// must hold null or an owned node on entry. On failure it is left alone and the new node's handle
// is released, but node updates already made are not undone here.
RCODE addChild(F_Db *pDb, F_DOMNode *pParent, eDomNodeType eType, TKUINT uiNameId,
               const std::vector<TKBYTE> &value, TKUINT uiDataType, F_DOMNode **ppChild) {
  RCODE rc;
  if ((rc = pParent->makeWriteCopy(pDb)) != TK_OK) {
    return rc;
  }
  // Fetched only after makeWriteCopy, since that call may give the handle a different cached node.
  F_CachedNode *pPar = pParent->m_pCachedNode;
  F_DOMNode *pChild = nullptr;
  if ((rc = ambNodeCacheMgr()->createNode(pDb, pPar->getCollection(), 0, &pChild)) != TK_OK) {
    return rc;
  }
  F_CachedNode *pNode = pChild->m_pCachedNode;
  // The node was created with id 0, so its real id is read back here for the links below.
  const TKUINT64 ui64Id = pNode->getNodeId();
  pNode->m_nodeInfo.eNodeType = eType;
  pNode->m_nodeInfo.ui64NameId = uiNameId;
  pNode->m_nodeInfo.ui64DocumentId = pPar->m_nodeInfo.ui64DocumentId;
  pNode->m_nodeInfo.ui64ParentId = pPar->getNodeId();
  // Must be read before the parent's last child is overwritten further down. It is 0 when the
  // parent had no children, which ends the chain on that side.
  pNode->m_nodeInfo.ui64PrevSibId = pPar->m_nodeInfo.ui64LastChildId;
  if (!value.empty()) {
    if ((rc = pNode->resizeDataBuffer(static_cast<TKUINT>(value.size()), false)) != TK_OK) {
      pChild->Release();
      return rc;
    }
    memcpy(pNode->m_pucData, value.data(), value.size());
    pNode->m_nodeInfo.ui64DataLength = value.size();
    pNode->m_nodeInfo.ui64DataType = uiDataType;
  }
  // The new node is stored before its neighbours point to it. UPD_NEW_NODE marks it as new, while
  // the sibling and parent updates below pass 0.
  if ((rc = pDb->updateNode(pNode, UPD_NEW_NODE)) != TK_OK) {
    pChild->Release();
    return rc;
  }
  // Adding 9 to a parent with children 5 and 8 sets 8's next sibling to 9 and the parent's last
  // child to 9; the first child stays 5. Only a parent without children gets a new first child.
  if (pPar->m_nodeInfo.ui64LastChildId) {
    F_DOMNode *pPrev = nullptr;
    if ((rc = pDb->getNode(pPar->getCollection(), pPar->m_nodeInfo.ui64LastChildId, &pPrev)) ==
            TK_OK &&
        (rc = pPrev->makeWriteCopy(pDb)) == TK_OK) {
      pPrev->m_pCachedNode->m_nodeInfo.ui64NextSibId = ui64Id;
      rc = pDb->updateNode(pPrev->m_pCachedNode, 0);
    }
    // getNode may have worked and makeWriteCopy failed, so the release depends on the pointer and
    // not on rc.
    if (pPrev) {
      pPrev->Release();
    }
  } else {
    pPar->m_nodeInfo.ui64FirstChildId = ui64Id;
  }
  if (rc == TK_OK) {
    pPar->m_nodeInfo.ui64LastChildId = ui64Id;
    rc = pDb->updateNode(pPar, 0);
  }
  if (rc != TK_OK) {
    pChild->Release();
    return rc;
  }
  if (*ppChild) {
    (*ppChild)->Release();
  }
  *ppChild = pChild;
  return TK_OK;
}

// Picks the setter from the model: numbers by bNumber, then text for name ids below ATTR_NUMBER,
// and binary for the rest. On success pAttr->stored holds the payload as the node keeps it, which
// compareNode expects to read back.
RCODE setAttr(F_Db *pDb, F_DOMNode *pElement, AttrModel *pAttr) {
  IF_DOMNode *pIfAttr = nullptr;
  RCODE rc = pElement->createAttribute(pDb, pAttr->uiNameId, &pIfAttr);
  if (rc != TK_OK) {
    return rc;
  }
  F_CachedNode *pNode = pElement->m_pCachedNode;
  if (pAttr->bNumber) {
    rc = pNode->setNumber64(pDb, pAttr->uiNameId, pAttr->ui64Magnitude, pAttr->bNeg, 0);
  } else if (pAttr->uiNameId < ATTR_NUMBER) {
    rc = pNode->setUTF8(pDb, pAttr->uiNameId, pAttr->bytes.data(),
                        static_cast<TKUINT>(pAttr->bytes.size()),
                        static_cast<TKUINT>(pAttr->bytes.size()), 0);
  } else {
    rc = pNode->setBinary(pDb, pAttr->uiNameId, pAttr->bytes.data(),
                          static_cast<TKUINT>(pAttr->bytes.size()), 0);
  }
  if (rc == TK_OK && pAttr->uiPrefixId) {
    rc = pIfAttr->setPrefixId(pDb, pAttr->uiPrefixId);
  }
  // The mode flags go on last, so a read-only flag is not yet set while the value and the prefix
  // are written.
  if (rc == TK_OK && pAttr->uiModeFlags) {
    rc = static_cast<F_DOMNode *>(pIfAttr)->addModeFlags(pDb, pAttr->uiModeFlags);
  }
  pIfAttr->Release();
  if (rc == TK_OK) {
    // The handle may have been moved by the edits; read what was stored.
    F_AttrItem *pItem = pElement->m_pCachedNode->getAttribute(pAttr->uiNameId, nullptr);
    pAttr->stored.assign(pItem->getPayload(), pItem->getPayload() + pItem->m_uiPayloadLen);
  }
  return rc;
}

namespace {

// The stored value of a node, read from memory or from its entry.
RCODE nodeValue(F_Db *pDb, F_CachedNode *pNode, std::vector<TKBYTE> *pValue) {
  const TKUINT uiLen = static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataLength);
  pValue->clear();
  if (!uiLen) {
    return TK_OK;
  }
  IF_PosIStream *pStream = nullptr;
  RCODE rc = pNode->getIStream(pDb, nullptr, &pStream, nullptr, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  pValue->resize(uiLen);
  TKUINT uiRead = 0;
  rc = ambReadStorageAsBinary(pStream, pValue->data(), uiLen, 0, &uiRead);
  pStream->Release();
  // A stream may report the end together with its last bytes, so TK_ERR_EOF counts as success when
  // all uiLen bytes came. With 10 wanted and 7 read, the error stays.
  return rc == TK_ERR_EOF && uiRead == uiLen ? TK_OK : rc;
}

// Compares one node and then its children, depth first. Text in err doubles as the stop signal:
// once something is written, the loops here and in the callers up the tree end, so only the first
// failing node is reported.
void compareNode(F_Db *pDb, const NodeModel &model, std::ostringstream &err) {
  F_DOMNode *pDom = nullptr;
  RCODE rc = pDb->getNode(COLL, model.ui64Id, &pDom);
  if (rc != TK_OK) {
    err << "node " << model.ui64Id << ": getNode 0x" << std::hex << rc;
    return;
  }
  F_CachedNode *pNode = pDom->m_pCachedNode;
  const F_NODE_INFO &info = pNode->m_nodeInfo;
  std::vector<TKBYTE> value;
  if (info.eNodeType != model.eType || info.ui64NameId != model.uiNameId ||
      info.ui64ParentId != model.ui64ParentId || info.ui64DocumentId != model.ui64DocumentId ||
      info.ui64PrefixId != model.uiPrefixId) {
    // The checks form one else-if chain, so a wrong header hides a wrong value, and a wrong value
    // hides a wrong attribute count.
    err << "node " << model.ui64Id << ": header differs";
  } else if ((rc = nodeValue(pDb, pNode, &value)) != TK_OK || value != model.value ||
             (!model.value.empty() && info.ui64DataType != model.uiDataType)) {
    err << "node " << model.ui64Id << ": value differs (0x" << std::hex << rc << std::dec << ", "
        << value.size() << " bytes, type " << info.ui64DataType << ")";
  } else if (pNode->m_uiAttrCount != model.attrs.size()) {
    err << "node " << model.ui64Id << ": " << pNode->m_uiAttrCount << " attributes";
  }
  for (const AttrModel &a : model.attrs) {
    if (!err.str().empty()) {
      break;
    }
    F_AttrItem *pItem = pNode->getAttribute(a.uiNameId, nullptr);
    // One byte more than expected: the buffer is never empty, and a value that is one byte too
    // long still fits and shows up as a difference.
    std::vector<TKBYTE> bytes(a.stored.size() + 1);
    TKUINT uiLen = 0;
    if (!pItem || pNode->getBinary(pDb, a.uiNameId, bytes.data(), static_cast<TKUINT>(bytes.size()),
                                   &uiLen) != TK_OK) {
      err << "node " << model.ui64Id << ": attribute " << a.uiNameId << " missing";
      break;
    }
    bytes.resize(uiLen);
    // Only the read-only and cannot-delete flags are compared; other flag bits on the stored
    // attribute are ignored.
    if (bytes != a.stored || pItem->m_uiPrefixId != a.uiPrefixId ||
        (pItem->m_uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE)) != a.uiModeFlags) {
      err << "node " << model.ui64Id << ": attribute " << a.uiNameId << " differs";
      break;
    }
    if (a.bNumber) {
      TKUINT64 ui64Mag = 0;
      bool bNeg = false;
      if (pNode->getNumber64(pDb, a.uiNameId, &ui64Mag, &bNeg) != TK_OK ||
          ui64Mag != a.ui64Magnitude || bNeg != a.bNeg) {
        err << "node " << model.ui64Id << ": number " << a.uiNameId << " differs";
      }
    }
  }
  // The children along the sibling chain.
  TKUINT64 ui64ChildId = info.ui64FirstChildId;
  // The id that the chain leads to must equal the model's next child before that child is
  // compared. Its next-sibling link then gives the id for the following round, so a missing, extra
  // or misplaced child shows as a mismatch.
  for (const NodeModel &child : model.children) {
    if (!err.str().empty()) {
      break;
    }
    if (ui64ChildId != child.ui64Id) {
      err << "node " << model.ui64Id << ": child " << ui64ChildId << " for " << child.ui64Id;
      break;
    }
    compareNode(pDb, child, err);
    F_DOMNode *pChild = nullptr;
    if (err.str().empty() && pDb->getNode(COLL, child.ui64Id, &pChild) == TK_OK) {
      ui64ChildId = pChild->m_pCachedNode->m_nodeInfo.ui64NextSibId;
      pChild->Release();
    }
  }
  // After the model's last child the chain must end with 0.
  if (err.str().empty() && ui64ChildId) {
    err << "node " << model.ui64Id << ": extra child " << ui64ChildId;
  }
  pDom->Release();
}

} // namespace

// Returns an empty string when the stored tree matches the model. A transaction the caller already
// has open is used and left open.
std::string compareTree(F_Db *pDb, const NodeModel &model) {
  std::ostringstream err;
  // Values kept in their entries are read through the B-tree, which needs
  // a transaction.
  const bool bOwnTrans = pDb->getTransType() == AMBX_NO_TRANS;
  if (bOwnTrans && pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    return "no read transaction";
  }
  compareNode(pDb, model, err);
  if (bOwnTrans) {
    (void)pDb->transAbort();
  }
  return err.str();
}

// Reads only the log file that is current now; packets in earlier files are not returned. Without
// an open database or its log the result is empty.
std::vector<LoggedPacket> documentPackets(DocDb &db) {
  std::vector<LoggedPacket> out;
  if (!db.database() || !db.database()->m_pRfl) {
    return out;
  }
  const TKUINT uiFileNum = db.database()->m_pRfl->getCurrFileNum();
  const std::vector<TKBYTE> file = storage_test::readFileBytes(db.rflFile(uiFileNum));
  for (const storage_test::RflPacket &p : storage_test::parsePackets(file)) {
    // Each case gives the expected shape of a body: uiNums encoded numbers, then uiBytes plain
    // bytes. Type 13, for example, has four numbers and two bytes. Types not listed are skipped.
    TKUINT uiNums = 0;
    TKUINT uiBytes = 0;
    switch (p.uiType) {
    case 13:
      uiNums = 4;
      uiBytes = 2;
      break;
    case 14:
      uiNums = 2;
      break;
    case 16:
      uiNums = 4;
      uiBytes = 1;
      break;
    case 17:
    case 28:
      uiNums = 4;
      break;
    case 29:
      uiNums = 3;
      break;
    default:
      continue;
    }
    LoggedPacket lp{p.uiType, {}, {}};
    const TKBYTE *puc = p.body.data();
    const TKBYTE *pucEnd = puc + p.body.size();
    for (TKUINT ui = 0; ui < uiNums; ui++) {
      TKUINT64 ui64 = 0;
      if (f_decodeSEN64(&puc, pucEnd, &ui64) != TK_OK) {
        // A number that cannot be decoded ends the loop, leaving nums shorter than the type calls
        // for.
        break;
      }
      lp.nums.push_back(ui64);
    }
    lp.tail.assign(puc, pucEnd);
    if (lp.tail.size() != uiBytes) {
      lp.tail.push_back(0xEE); // a body of the wrong size never matches
    }
    out.push_back(lp);
  }
  return out;
}

} // namespace doc_test
