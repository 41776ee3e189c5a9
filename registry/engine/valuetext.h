// Reading registry values back: the bytes a read hands the caller, and the
// one measure of a value's size that query, enumeration and key information
// share, so what key information reports and what a read delivers cannot
// drift apart. The write side (the texts a set stores) is here too; the
// single-value forms (type words, number and binary texts) are in
// textforms.cpp.
//
// A value is a kval element with name and type attributes and value element
// children; only element children count (an imported file keeps comments as
// nodes). A multi-string stores its strings last first; a kval without value
// elements is the empty multi-string.
#ifndef CV_REGISTRY_ENGINE_VALUETEXT_H
#define CV_REGISTRY_ENGINE_VALUETEXT_H

#include "engine.h"

#include <string>
#include <vector>

namespace regengine {

// Read buffers of stored texts, NUL included: longer text fails the read.
inline constexpr TKUINT kUint32TextBuf = kUint32TextMax + 1;
inline constexpr TKUINT kUint64TextBuf = kUint64TextMax + 1;
inline constexpr TKUINT kBinaryTextBuf = 2 * kMaxBinaryBytes + 1;

// Whether a set of this type needs more data than length gives: a uint32
// takes 4 bytes and a uint64 8, and shorter data would be read past.
bool NumberDataTooShort(UINT32 type, UINT32 length);

// Write side: the texts to store for the caller's bytes, one per value
// element in list order. A string ends at the first NUL within length, or
// with length; a multi-string must hold its ending empty string within
// length (BadLength otherwise).
enum class ToText { Ok, BinaryTooLarge, BadLength, InvalidType };
ToText DataToTexts(UINT32 type, const void *pData, UINT32 length, std::vector<std::string> &texts);

// Why a read or a measure of a value's data failed.
enum class ValueFail {
  None,
  ValueNode,     // no value element
  ValueNodeName, // the first element child's name id failed, or it is no value
  Value,         // a single value's text could not be read (too long included)
  ValueLength,   // a multi-string part's text could not be read
  NextSibling,   // the walk over the children failed
  LinksLoop,     // the children's links lead back to one passed (damage)
  BadBinary,     // binary text with a character that is not a hexadecimal digit
};

struct ValueData {
  std::string bytes;    // what a read hands the caller
  UINT32 size = 0;      // measure: the size
  bool inPlace = false; // the size bytes are in the caller's buffer already, not in bytes
  ValueFail fail = ValueFail::None;
  RCODE rc = TK_OK;              // the database status of the failure
  TKUINT nodeNameId = 0;         // ValueNodeName: the element's name id
  bool nameIdReadFailed = false; // ValueNodeName: reading the id failed
};

// Reads the data of a kval of a known type: the bytes a query delivers.
void ReadValueData(IF_Db *pDb, IF_DOMNode *pKval, UINT32 type, ValueData &out);

// The same for a caller's buffer of destSize bytes at pDest (null: only the
// size is asked for). A string, the type that may be long, is measured
// first and, when it fits, read straight into pDest (out.inPlace) in one
// pass, with no copy of it made; a size probe or a buffer too small reads
// none of it. The other types are read as ReadValueData reads them.
void ReadValueData(IF_Db *pDb, IF_DOMNode *pKval, UINT32 type, char *pDest, UINT32 destSize,
                   ValueData &out);

// Key information's measure by type: 4, 8, a string's bytes and NUL (1 for
// an empty one), every string's bytes and NUL plus 1 (1 for the empty
// list), half the characters of binary text whatever they are. Fails as
// ReadValueData does, except that it never reports BadBinary.
void MeasureValueData(IF_Db *pDb, IF_DOMNode *pKval, UINT32 type, ValueData &out);

// Who logs a failure: the texts differ between the operations.
enum class ValueReader { Query, Enumeration, KeyInformation };
// Logs a failed read or measure with the operation's prefix.
void LogValueFailure(const char *pszFunction, ValueReader reader, const ValueData &d);

// The element children of a node in document order, each with one
// reference that the list releases.
struct ElementList {
  std::vector<IF_DOMNode *> nodes;
  ElementList() = default;
  ElementList(const ElementList &) = delete;
  ElementList &operator=(const ElementList &) = delete;
  ~ElementList();
};
// TK_OK, or the status of a failed step of the walk (the elements found
// before it stay on the list): TK_ERR_DATA_ERROR with *pbLooped set (when
// given) when the children's links lead back to one passed.
RCODE ElementChildren(IF_Db *pDb, IF_DOMNode *pNode, ElementList &children,
                      bool *pbLooped = nullptr);

// A node's text as UTF-8 without its NUL. limit: the read buffer's size
// with the NUL (0: none); longer text gives TK_ERR_BUFFER_OVERFLOW.
RCODE ReadText(IF_Db *pDb, IF_DOMNode *pNode, TKUINT limit, std::string &text);

} // namespace regengine

#endif
