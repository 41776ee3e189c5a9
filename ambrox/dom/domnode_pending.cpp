// The IF_DOMNode slots whose operations come with value reads and value
// changes: each answers TK_ERR_UNSUPPORTED until its operation is built.
#include "ambrox/dom/nodecache.h"

RCODE F_DOMNode::getDataLength(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUINT32(IF_Db *, TKUINT32 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUINT(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUINT64(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getINT32(IF_Db *, TKINT32 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getINT(IF_Db *, TKINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getINT64(IF_Db *, TKINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getMetaValue(IF_Db *, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicodeChars(IF_Db *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicode(IF_Db *, TKUINT16 *, TKUINT, TKUINT, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicode(IF_Db *, TKUINT16 **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUnicode(IF_Db *, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUTF8(IF_Db *, TKBYTE *, TKUINT, TKUINT, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUTF8(IF_Db *, TKBYTE **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getUTF8(IF_Db *, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getBinary(IF_Db *, void *, TKUINT, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getBinary(IF_Db *, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT32(IF_Db *, TKUINT, TKUINT32 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT32(IF_Db *, TKUINT, TKUINT32 *, TKUINT32) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT(IF_Db *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT(IF_Db *, TKUINT, TKUINT *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT64(IF_Db *, TKUINT, TKUINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUINT64(IF_Db *, TKUINT, TKUINT64 *, TKUINT64) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT(IF_Db *, TKUINT, TKINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT(IF_Db *, TKUINT, TKINT *, TKINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT64(IF_Db *, TKUINT, TKINT64 *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueINT64(IF_Db *, TKUINT, TKINT64 *, TKINT64) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *, TKUINT, TKUINT16 *, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *, TKUINT, TKUINT16 **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *, TKUINT, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *, TKUINT, TKBYTE *, TKUINT, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *, TKUINT, TKBYTE **) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *, TKUINT, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueBinary(IF_Db *, TKUINT, void *, TKUINT, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getAttributeValueBinary(IF_Db *, TKUINT, F_DynaBuf *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUINT(IF_Db *, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUINT64(IF_Db *, TKUINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setINT(IF_Db *, TKINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setINT64(IF_Db *, TKINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setMetaValue(IF_Db *, TKUINT64) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUnicode(IF_Db *, const TKUINT16 *, TKUINT, bool, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setUTF8(IF_Db *, const TKBYTE *, TKUINT, bool, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setBinary(IF_Db *, const void *, TKUINT, bool, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUINT(IF_Db *, TKUINT, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUINT64(IF_Db *, TKUINT, TKUINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueINT(IF_Db *, TKUINT, TKINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueINT64(IF_Db *, TKUINT, TKINT64, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUnicode(IF_Db *, TKUINT, const TKUINT16 *, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueUTF8(IF_Db *, TKUINT, const TKBYTE *, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::setAttributeValueBinary(IF_Db *, TKUINT, const void *, TKUINT, TKUINT) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getIStream(IF_Db *, IF_PosIStream **, TKUINT *, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::getTextIStream(IF_Db *, IF_PosIStream **, TKUINT *) {
  return TK_ERR_UNSUPPORTED;
}

RCODE F_DOMNode::isDataLocalToNode(IF_Db *, bool *) {
  return TK_ERR_UNSUPPORTED;
}
