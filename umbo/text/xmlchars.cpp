// XML character classes: the classes of Appendix B of the XML 1.0
// recommendation, as a 64 KiB flag table, and the process's XML object.
#include "umbo/text/text.h"

namespace {

// Each class is a bit of its own and all fit in one byte, so a table entry can hold several
// classes and one mask can ask for several at once.
enum : TKBYTE {
  XML_BASE_CHAR = 0x01,
  XML_IDEOGRAPHIC = 0x02,
  XML_COMBINING_CHAR = 0x04,
  XML_DIGIT = 0x08,
  XML_EXTENDER = 0x10,
  XML_WHITESPACE = 0x20,
};

// One run of characters that belong to the same class. Both ends are included, so a single
// character has the same value twice, as 0x0386 does.
struct CHAR_RANGE {
  TKUINT16 ui16Low;
  TKUINT16 ui16High;
  // Must not be 0 in a real row: setup() takes the first row with flag 0 as the end and would
  // ignore everything after it.
  TKUINT16 ui16Flag;
};

// The recommendation's ranges in its own order, ended by a row with flag 0.
const CHAR_RANGE charTbl[] = {
    // BaseChar (202 ranges)
    {0x0041, 0x005A, XML_BASE_CHAR},
    {0x0061, 0x007A, XML_BASE_CHAR},
    {0x00C0, 0x00D6, XML_BASE_CHAR},
    {0x00D8, 0x00F6, XML_BASE_CHAR},
    {0x00F8, 0x00FF, XML_BASE_CHAR},
    {0x0100, 0x0131, XML_BASE_CHAR},
    {0x0134, 0x013E, XML_BASE_CHAR},
    {0x0141, 0x0148, XML_BASE_CHAR},
    {0x014A, 0x017E, XML_BASE_CHAR},
    {0x0180, 0x01C3, XML_BASE_CHAR},
    {0x01CD, 0x01F0, XML_BASE_CHAR},
    {0x01F4, 0x01F5, XML_BASE_CHAR},
    {0x01FA, 0x0217, XML_BASE_CHAR},
    {0x0250, 0x02A8, XML_BASE_CHAR},
    {0x02BB, 0x02C1, XML_BASE_CHAR},
    {0x0386, 0x0386, XML_BASE_CHAR},
    {0x0388, 0x038A, XML_BASE_CHAR},
    {0x038C, 0x038C, XML_BASE_CHAR},
    {0x038E, 0x03A1, XML_BASE_CHAR},
    {0x03A3, 0x03CE, XML_BASE_CHAR},
    {0x03D0, 0x03D6, XML_BASE_CHAR},
    {0x03DA, 0x03DA, XML_BASE_CHAR},
    {0x03DC, 0x03DC, XML_BASE_CHAR},
    {0x03DE, 0x03DE, XML_BASE_CHAR},
    {0x03E0, 0x03E0, XML_BASE_CHAR},
    {0x03E2, 0x03F3, XML_BASE_CHAR},
    {0x0401, 0x040C, XML_BASE_CHAR},
    {0x040E, 0x044F, XML_BASE_CHAR},
    {0x0451, 0x045C, XML_BASE_CHAR},
    {0x045E, 0x0481, XML_BASE_CHAR},
    {0x0490, 0x04C4, XML_BASE_CHAR},
    {0x04C7, 0x04C8, XML_BASE_CHAR},
    {0x04CB, 0x04CC, XML_BASE_CHAR},
    {0x04D0, 0x04EB, XML_BASE_CHAR},
    {0x04EE, 0x04F5, XML_BASE_CHAR},
    {0x04F8, 0x04F9, XML_BASE_CHAR},
    {0x0531, 0x0556, XML_BASE_CHAR},
    {0x0559, 0x0559, XML_BASE_CHAR},
    {0x0561, 0x0586, XML_BASE_CHAR},
    {0x05D0, 0x05EA, XML_BASE_CHAR},
    {0x05F0, 0x05F2, XML_BASE_CHAR},
    {0x0621, 0x063A, XML_BASE_CHAR},
    {0x0641, 0x064A, XML_BASE_CHAR},
    {0x0671, 0x06B7, XML_BASE_CHAR},
    {0x06BA, 0x06BE, XML_BASE_CHAR},
    {0x06C0, 0x06CE, XML_BASE_CHAR},
    {0x06D0, 0x06D3, XML_BASE_CHAR},
    {0x06D5, 0x06D5, XML_BASE_CHAR},
    {0x06E5, 0x06E6, XML_BASE_CHAR},
    {0x0905, 0x0939, XML_BASE_CHAR},
    {0x093D, 0x093D, XML_BASE_CHAR},
    {0x0958, 0x0961, XML_BASE_CHAR},
    {0x0985, 0x098C, XML_BASE_CHAR},
    {0x098F, 0x0990, XML_BASE_CHAR},
    {0x0993, 0x09A8, XML_BASE_CHAR},
    {0x09AA, 0x09B0, XML_BASE_CHAR},
    {0x09B2, 0x09B2, XML_BASE_CHAR},
    {0x09B6, 0x09B9, XML_BASE_CHAR},
    {0x09DC, 0x09DD, XML_BASE_CHAR},
    {0x09DF, 0x09E1, XML_BASE_CHAR},
    {0x09F0, 0x09F1, XML_BASE_CHAR},
    {0x0A05, 0x0A0A, XML_BASE_CHAR},
    {0x0A0F, 0x0A10, XML_BASE_CHAR},
    {0x0A13, 0x0A28, XML_BASE_CHAR},
    {0x0A2A, 0x0A30, XML_BASE_CHAR},
    {0x0A32, 0x0A33, XML_BASE_CHAR},
    {0x0A35, 0x0A36, XML_BASE_CHAR},
    {0x0A38, 0x0A39, XML_BASE_CHAR},
    {0x0A59, 0x0A5C, XML_BASE_CHAR},
    {0x0A5E, 0x0A5E, XML_BASE_CHAR},
    {0x0A72, 0x0A74, XML_BASE_CHAR},
    {0x0A85, 0x0A8B, XML_BASE_CHAR},
    {0x0A8D, 0x0A8D, XML_BASE_CHAR},
    {0x0A8F, 0x0A91, XML_BASE_CHAR},
    {0x0A93, 0x0AA8, XML_BASE_CHAR},
    {0x0AAA, 0x0AB0, XML_BASE_CHAR},
    {0x0AB2, 0x0AB3, XML_BASE_CHAR},
    {0x0AB5, 0x0AB9, XML_BASE_CHAR},
    {0x0ABD, 0x0ABD, XML_BASE_CHAR},
    {0x0AE0, 0x0AE0, XML_BASE_CHAR},
    {0x0B05, 0x0B0C, XML_BASE_CHAR},
    {0x0B0F, 0x0B10, XML_BASE_CHAR},
    {0x0B13, 0x0B28, XML_BASE_CHAR},
    {0x0B2A, 0x0B30, XML_BASE_CHAR},
    {0x0B32, 0x0B33, XML_BASE_CHAR},
    {0x0B36, 0x0B39, XML_BASE_CHAR},
    {0x0B3D, 0x0B3D, XML_BASE_CHAR},
    {0x0B5C, 0x0B5D, XML_BASE_CHAR},
    {0x0B5F, 0x0B61, XML_BASE_CHAR},
    {0x0B85, 0x0B8A, XML_BASE_CHAR},
    {0x0B8E, 0x0B90, XML_BASE_CHAR},
    {0x0B92, 0x0B95, XML_BASE_CHAR},
    {0x0B99, 0x0B9A, XML_BASE_CHAR},
    {0x0B9C, 0x0B9C, XML_BASE_CHAR},
    {0x0B9E, 0x0B9F, XML_BASE_CHAR},
    {0x0BA3, 0x0BA4, XML_BASE_CHAR},
    {0x0BA8, 0x0BAA, XML_BASE_CHAR},
    {0x0BAE, 0x0BB5, XML_BASE_CHAR},
    {0x0BB7, 0x0BB9, XML_BASE_CHAR},
    {0x0C05, 0x0C0C, XML_BASE_CHAR},
    {0x0C0E, 0x0C10, XML_BASE_CHAR},
    {0x0C12, 0x0C28, XML_BASE_CHAR},
    {0x0C2A, 0x0C33, XML_BASE_CHAR},
    {0x0C35, 0x0C39, XML_BASE_CHAR},
    {0x0C60, 0x0C61, XML_BASE_CHAR},
    {0x0C85, 0x0C8C, XML_BASE_CHAR},
    {0x0C8E, 0x0C90, XML_BASE_CHAR},
    {0x0C92, 0x0CA8, XML_BASE_CHAR},
    {0x0CAA, 0x0CB3, XML_BASE_CHAR},
    {0x0CB5, 0x0CB9, XML_BASE_CHAR},
    {0x0CDE, 0x0CDE, XML_BASE_CHAR},
    {0x0CE0, 0x0CE1, XML_BASE_CHAR},
    {0x0D05, 0x0D0C, XML_BASE_CHAR},
    {0x0D0E, 0x0D10, XML_BASE_CHAR},
    {0x0D12, 0x0D28, XML_BASE_CHAR},
    {0x0D2A, 0x0D39, XML_BASE_CHAR},
    {0x0D60, 0x0D61, XML_BASE_CHAR},
    {0x0E01, 0x0E2E, XML_BASE_CHAR},
    {0x0E30, 0x0E30, XML_BASE_CHAR},
    {0x0E32, 0x0E33, XML_BASE_CHAR},
    {0x0E40, 0x0E45, XML_BASE_CHAR},
    {0x0E81, 0x0E82, XML_BASE_CHAR},
    {0x0E84, 0x0E84, XML_BASE_CHAR},
    {0x0E87, 0x0E88, XML_BASE_CHAR},
    {0x0E8A, 0x0E8A, XML_BASE_CHAR},
    {0x0E8D, 0x0E8D, XML_BASE_CHAR},
    {0x0E94, 0x0E97, XML_BASE_CHAR},
    {0x0E99, 0x0E9F, XML_BASE_CHAR},
    {0x0EA1, 0x0EA3, XML_BASE_CHAR},
    {0x0EA5, 0x0EA5, XML_BASE_CHAR},
    {0x0EA7, 0x0EA7, XML_BASE_CHAR},
    {0x0EAA, 0x0EAB, XML_BASE_CHAR},
    {0x0EAD, 0x0EAE, XML_BASE_CHAR},
    {0x0EB0, 0x0EB0, XML_BASE_CHAR},
    {0x0EB2, 0x0EB3, XML_BASE_CHAR},
    {0x0EBD, 0x0EBD, XML_BASE_CHAR},
    {0x0EC0, 0x0EC4, XML_BASE_CHAR},
    {0x0F40, 0x0F47, XML_BASE_CHAR},
    {0x0F49, 0x0F69, XML_BASE_CHAR},
    {0x10A0, 0x10C5, XML_BASE_CHAR},
    {0x10D0, 0x10F6, XML_BASE_CHAR},
    {0x1100, 0x1100, XML_BASE_CHAR},
    {0x1102, 0x1103, XML_BASE_CHAR},
    {0x1105, 0x1107, XML_BASE_CHAR},
    {0x1109, 0x1109, XML_BASE_CHAR},
    {0x110B, 0x110C, XML_BASE_CHAR},
    {0x110E, 0x1112, XML_BASE_CHAR},
    {0x113C, 0x113C, XML_BASE_CHAR},
    {0x113E, 0x113E, XML_BASE_CHAR},
    {0x1140, 0x1140, XML_BASE_CHAR},
    {0x114C, 0x114C, XML_BASE_CHAR},
    {0x114E, 0x114E, XML_BASE_CHAR},
    {0x1150, 0x1150, XML_BASE_CHAR},
    {0x1154, 0x1155, XML_BASE_CHAR},
    {0x1159, 0x1159, XML_BASE_CHAR},
    {0x115F, 0x1161, XML_BASE_CHAR},
    {0x1163, 0x1163, XML_BASE_CHAR},
    {0x1165, 0x1165, XML_BASE_CHAR},
    {0x1167, 0x1167, XML_BASE_CHAR},
    {0x1169, 0x1169, XML_BASE_CHAR},
    {0x116D, 0x116E, XML_BASE_CHAR},
    {0x1172, 0x1173, XML_BASE_CHAR},
    {0x1175, 0x1175, XML_BASE_CHAR},
    {0x119E, 0x119E, XML_BASE_CHAR},
    {0x11A8, 0x11A8, XML_BASE_CHAR},
    {0x11AB, 0x11AB, XML_BASE_CHAR},
    {0x11AE, 0x11AF, XML_BASE_CHAR},
    {0x11B7, 0x11B8, XML_BASE_CHAR},
    {0x11BA, 0x11BA, XML_BASE_CHAR},
    {0x11BC, 0x11C2, XML_BASE_CHAR},
    {0x11EB, 0x11EB, XML_BASE_CHAR},
    {0x11F0, 0x11F0, XML_BASE_CHAR},
    {0x11F9, 0x11F9, XML_BASE_CHAR},
    {0x1E00, 0x1E9B, XML_BASE_CHAR},
    {0x1EA0, 0x1EF9, XML_BASE_CHAR},
    {0x1F00, 0x1F15, XML_BASE_CHAR},
    {0x1F18, 0x1F1D, XML_BASE_CHAR},
    {0x1F20, 0x1F45, XML_BASE_CHAR},
    {0x1F48, 0x1F4D, XML_BASE_CHAR},
    {0x1F50, 0x1F57, XML_BASE_CHAR},
    {0x1F59, 0x1F59, XML_BASE_CHAR},
    {0x1F5B, 0x1F5B, XML_BASE_CHAR},
    {0x1F5D, 0x1F5D, XML_BASE_CHAR},
    {0x1F5F, 0x1F7D, XML_BASE_CHAR},
    {0x1F80, 0x1FB4, XML_BASE_CHAR},
    {0x1FB6, 0x1FBC, XML_BASE_CHAR},
    {0x1FBE, 0x1FBE, XML_BASE_CHAR},
    {0x1FC2, 0x1FC4, XML_BASE_CHAR},
    {0x1FC6, 0x1FCC, XML_BASE_CHAR},
    {0x1FD0, 0x1FD3, XML_BASE_CHAR},
    {0x1FD6, 0x1FDB, XML_BASE_CHAR},
    {0x1FE0, 0x1FEC, XML_BASE_CHAR},
    {0x1FF2, 0x1FF4, XML_BASE_CHAR},
    {0x1FF6, 0x1FFC, XML_BASE_CHAR},
    {0x2126, 0x2126, XML_BASE_CHAR},
    {0x212A, 0x212B, XML_BASE_CHAR},
    {0x212E, 0x212E, XML_BASE_CHAR},
    {0x2180, 0x2182, XML_BASE_CHAR},
    {0x3041, 0x3094, XML_BASE_CHAR},
    {0x30A1, 0x30FA, XML_BASE_CHAR},
    {0x3105, 0x312C, XML_BASE_CHAR},
    {0xAC00, 0xD7A3, XML_BASE_CHAR},
    // Ideographic (3 ranges)
    {0x4E00, 0x9FA5, XML_IDEOGRAPHIC},
    {0x3007, 0x3007, XML_IDEOGRAPHIC},
    {0x3021, 0x3029, XML_IDEOGRAPHIC},
    // CombiningChar (95 ranges)
    {0x0300, 0x0345, XML_COMBINING_CHAR},
    {0x0360, 0x0361, XML_COMBINING_CHAR},
    {0x0483, 0x0486, XML_COMBINING_CHAR},
    {0x0591, 0x05A1, XML_COMBINING_CHAR},
    {0x05A3, 0x05B9, XML_COMBINING_CHAR},
    {0x05BB, 0x05BD, XML_COMBINING_CHAR},
    {0x05BF, 0x05BF, XML_COMBINING_CHAR},
    {0x05C1, 0x05C2, XML_COMBINING_CHAR},
    {0x05C4, 0x05C4, XML_COMBINING_CHAR},
    {0x064B, 0x0652, XML_COMBINING_CHAR},
    {0x0670, 0x0670, XML_COMBINING_CHAR},
    {0x06D6, 0x06DC, XML_COMBINING_CHAR},
    {0x06DD, 0x06DF, XML_COMBINING_CHAR},
    {0x06E0, 0x06E4, XML_COMBINING_CHAR},
    {0x06E7, 0x06E8, XML_COMBINING_CHAR},
    {0x06EA, 0x06ED, XML_COMBINING_CHAR},
    {0x0901, 0x0903, XML_COMBINING_CHAR},
    {0x093C, 0x093C, XML_COMBINING_CHAR},
    {0x093E, 0x094C, XML_COMBINING_CHAR},
    {0x094D, 0x094D, XML_COMBINING_CHAR},
    {0x0951, 0x0954, XML_COMBINING_CHAR},
    {0x0962, 0x0963, XML_COMBINING_CHAR},
    {0x0981, 0x0983, XML_COMBINING_CHAR},
    {0x09BC, 0x09BC, XML_COMBINING_CHAR},
    {0x09BE, 0x09BE, XML_COMBINING_CHAR},
    {0x09BF, 0x09BF, XML_COMBINING_CHAR},
    {0x09C0, 0x09C4, XML_COMBINING_CHAR},
    {0x09C7, 0x09C8, XML_COMBINING_CHAR},
    {0x09CB, 0x09CD, XML_COMBINING_CHAR},
    {0x09D7, 0x09D7, XML_COMBINING_CHAR},
    {0x09E2, 0x09E3, XML_COMBINING_CHAR},
    {0x0A02, 0x0A02, XML_COMBINING_CHAR},
    {0x0A3C, 0x0A3C, XML_COMBINING_CHAR},
    {0x0A3E, 0x0A3E, XML_COMBINING_CHAR},
    {0x0A3F, 0x0A3F, XML_COMBINING_CHAR},
    {0x0A40, 0x0A42, XML_COMBINING_CHAR},
    {0x0A47, 0x0A48, XML_COMBINING_CHAR},
    {0x0A4B, 0x0A4D, XML_COMBINING_CHAR},
    {0x0A70, 0x0A71, XML_COMBINING_CHAR},
    {0x0A81, 0x0A83, XML_COMBINING_CHAR},
    {0x0ABC, 0x0ABC, XML_COMBINING_CHAR},
    {0x0ABE, 0x0AC5, XML_COMBINING_CHAR},
    {0x0AC7, 0x0AC9, XML_COMBINING_CHAR},
    {0x0ACB, 0x0ACD, XML_COMBINING_CHAR},
    {0x0B01, 0x0B03, XML_COMBINING_CHAR},
    {0x0B3C, 0x0B3C, XML_COMBINING_CHAR},
    {0x0B3E, 0x0B43, XML_COMBINING_CHAR},
    {0x0B47, 0x0B48, XML_COMBINING_CHAR},
    {0x0B4B, 0x0B4D, XML_COMBINING_CHAR},
    {0x0B56, 0x0B57, XML_COMBINING_CHAR},
    {0x0B82, 0x0B83, XML_COMBINING_CHAR},
    {0x0BBE, 0x0BC2, XML_COMBINING_CHAR},
    {0x0BC6, 0x0BC8, XML_COMBINING_CHAR},
    {0x0BCA, 0x0BCD, XML_COMBINING_CHAR},
    {0x0BD7, 0x0BD7, XML_COMBINING_CHAR},
    {0x0C01, 0x0C03, XML_COMBINING_CHAR},
    {0x0C3E, 0x0C44, XML_COMBINING_CHAR},
    {0x0C46, 0x0C48, XML_COMBINING_CHAR},
    {0x0C4A, 0x0C4D, XML_COMBINING_CHAR},
    {0x0C55, 0x0C56, XML_COMBINING_CHAR},
    {0x0C82, 0x0C83, XML_COMBINING_CHAR},
    {0x0CBE, 0x0CC4, XML_COMBINING_CHAR},
    {0x0CC6, 0x0CC8, XML_COMBINING_CHAR},
    {0x0CCA, 0x0CCD, XML_COMBINING_CHAR},
    {0x0CD5, 0x0CD6, XML_COMBINING_CHAR},
    {0x0D02, 0x0D03, XML_COMBINING_CHAR},
    {0x0D3E, 0x0D43, XML_COMBINING_CHAR},
    {0x0D46, 0x0D48, XML_COMBINING_CHAR},
    {0x0D4A, 0x0D4D, XML_COMBINING_CHAR},
    {0x0D57, 0x0D57, XML_COMBINING_CHAR},
    {0x0E31, 0x0E31, XML_COMBINING_CHAR},
    {0x0E34, 0x0E3A, XML_COMBINING_CHAR},
    {0x0E47, 0x0E4E, XML_COMBINING_CHAR},
    {0x0EB1, 0x0EB1, XML_COMBINING_CHAR},
    {0x0EB4, 0x0EB9, XML_COMBINING_CHAR},
    {0x0EBB, 0x0EBC, XML_COMBINING_CHAR},
    {0x0EC8, 0x0ECD, XML_COMBINING_CHAR},
    {0x0F18, 0x0F19, XML_COMBINING_CHAR},
    {0x0F35, 0x0F35, XML_COMBINING_CHAR},
    {0x0F37, 0x0F37, XML_COMBINING_CHAR},
    {0x0F39, 0x0F39, XML_COMBINING_CHAR},
    {0x0F3E, 0x0F3E, XML_COMBINING_CHAR},
    {0x0F3F, 0x0F3F, XML_COMBINING_CHAR},
    {0x0F71, 0x0F84, XML_COMBINING_CHAR},
    {0x0F86, 0x0F8B, XML_COMBINING_CHAR},
    {0x0F90, 0x0F95, XML_COMBINING_CHAR},
    {0x0F97, 0x0F97, XML_COMBINING_CHAR},
    {0x0F99, 0x0FAD, XML_COMBINING_CHAR},
    {0x0FB1, 0x0FB7, XML_COMBINING_CHAR},
    {0x0FB9, 0x0FB9, XML_COMBINING_CHAR},
    {0x20D0, 0x20DC, XML_COMBINING_CHAR},
    {0x20E1, 0x20E1, XML_COMBINING_CHAR},
    {0x302A, 0x302F, XML_COMBINING_CHAR},
    {0x3099, 0x3099, XML_COMBINING_CHAR},
    {0x309A, 0x309A, XML_COMBINING_CHAR},
    // Digit (15 ranges)
    {0x0030, 0x0039, XML_DIGIT},
    {0x0660, 0x0669, XML_DIGIT},
    {0x06F0, 0x06F9, XML_DIGIT},
    {0x0966, 0x096F, XML_DIGIT},
    {0x09E6, 0x09EF, XML_DIGIT},
    {0x0A66, 0x0A6F, XML_DIGIT},
    {0x0AE6, 0x0AEF, XML_DIGIT},
    {0x0B66, 0x0B6F, XML_DIGIT},
    {0x0BE7, 0x0BEF, XML_DIGIT},
    {0x0C66, 0x0C6F, XML_DIGIT},
    {0x0CE6, 0x0CEF, XML_DIGIT},
    {0x0D66, 0x0D6F, XML_DIGIT},
    {0x0E50, 0x0E59, XML_DIGIT},
    {0x0ED0, 0x0ED9, XML_DIGIT},
    {0x0F20, 0x0F29, XML_DIGIT},
    // Extender (11 ranges)
    {0x00B7, 0x00B7, XML_EXTENDER},
    {0x02D0, 0x02D0, XML_EXTENDER},
    {0x02D1, 0x02D1, XML_EXTENDER},
    {0x0387, 0x0387, XML_EXTENDER},
    {0x0640, 0x0640, XML_EXTENDER},
    {0x0E46, 0x0E46, XML_EXTENDER},
    {0x0EC6, 0x0EC6, XML_EXTENDER},
    {0x3005, 0x3005, XML_EXTENDER},
    {0x3031, 0x3035, XML_EXTENDER},
    {0x309D, 0x309E, XML_EXTENDER},
    {0x30FC, 0x30FE, XML_EXTENDER},
    // White space
    {0x0009, 0x0009, XML_WHITESPACE},
    {0x000A, 0x000A, XML_WHITESPACE},
    {0x000D, 0x000D, XML_WHITESPACE},
    {0x0020, 0x0020, XML_WHITESPACE},
    {0, 0, 0},
};

// 202 + 3 + 95 + 15 + 11 ranges and 4 white space rows make 330. A row lost or doubled by an edit
// stops the build here; an intended change of the table has to change this number and the count in
// the section's heading.
static_assert(sizeof(charTbl) / sizeof(charTbl[0]) == 331, "330 ranges and the end row");

} // namespace

// Holds the process's own reference to the XML object. It is null until f_initXmlObject succeeds
// and again after f_freeXmlObject, and the character tests in the text code reach the table
// through it.
IF_XML *gv_pXml = nullptr;

namespace {

// One-letter names keep the table below readable as a grid of 32 columns. That table covers ASCII
// only and is constant, so unlike the flag table of F_XML it can be used before f_initXmlObject
// has run.
constexpr TKBYTE W = XML_ASCII_WHITESPACE;
constexpr TKBYTE S = XML_ASCII_NAME_START;
// Used by itself for ':' only, which may stand in a name but not in an NCName; this is the same
// difference as between isNameChar and isNCNameChar.
constexpr TKBYTE N = XML_ASCII_NAME;
constexpr TKBYTE C = XML_ASCII_NCNAME;
// These may start a name as well as continue one, hence all three bits.
constexpr TKBYTE L = S | N | C; // letters and '_'
// Without the S bit: a digit, '-' or '.' may continue a name but not start it, so "a1" can be a
// name and "1a" cannot.
constexpr TKBYTE D = N | C;     // digits, '-' and '.'

} // namespace

// Thirty-two characters a row, from 0x00.
const TKBYTE gv_ucXmlAsciiClass[0x80] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, W, W, 0, 0, W, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    W, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, D, D, 0, D, D, D, D, D, D, D, D, D, D, N, 0, 0, 0, 0, 0,
    0, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, 0, 0, 0, 0, L,
    0, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, 0, 0, 0, 0, 0,
};

// The table belongs to the object and goes with it. It may be missing, since setup() can fail
// before there is one.
F_XML::~F_XML() {
  if (m_pCharTable) {
    f_free(&m_pCharTable);
  }
}

// Expands charTbl into one byte of flags for each of the 65536 16-bit characters, so that a class
// test is a single lookup instead of a search through 330 ranges. It has to succeed before any
// test that reads the table; f_initXmlObject sees to that for the shared object.
RCODE F_XML::setup() {
  // A repeated call would otherwise lose the only pointer to the earlier table.
  if (m_pCharTable) {
    f_free(&m_pCharTable);
  }
  // The memory has to start as zeros: the loop below only adds bits, and a character that no range
  // names must end up in no class.
  RCODE rc = f_calloc(0x10000, &m_pCharTable);
  if (rc != TK_OK) {
    return rc;
  }
  // Ends at the row with flag 0 rather than at a count, so rows can be added anywhere before it.
  for (const CHAR_RANGE *pRange = charTbl; pRange->ui16Flag; pRange++) {
    // The counter is wider than the 16-bit bounds. With a 16-bit counter, a range ending at 0xFFFF
    // would wrap to 0 and never finish.
    for (TKUINT uiChar = pRange->ui16Low; uiChar <= pRange->ui16High; uiChar++) {
      // The bits are added, not assigned, so a character listed under two classes keeps both and
      // the order of the rows does not matter.
      m_pCharTable[uiChar] |= static_cast<TKBYTE>(pRange->ui16Flag);
    }
  }
  return TK_OK;
}

// Works by comparison alone and needs no flag table.
bool F_XML::isPubidChar(TKUINT16 uChar) {
  // 0x27 to 0x3B takes in the apostrophe, parentheses, '*', '+', ',', '-', '.', '/', the digits,
  // ':' and ';'. 0x3F to 0x5A takes in '?', '@' and the upper-case letters. The gaps matter: '"',
  // '&', '<' and '>' are refused, and '=' has to be named because it sits between the last two.
  return uChar == 0x0A || uChar == ' ' || uChar == '!' || uChar == '#' || uChar == '$' ||
         uChar == '%' || (uChar >= 0x27 && uChar <= 0x3B) || uChar == '=' ||
         (uChar >= 0x3F && uChar <= 0x5A) || uChar == '_' || (uChar >= 'a' && uChar <= 'z');
}

bool F_XML::isQuoteChar(TKUINT16 uChar) {
  return uChar == '"' || uChar == '\'';
}

// True for tab, line feed, carriage return and space only; other Unicode blanks such as U+00A0
// have no white space row. f_isWhitespace answers with this, so the compare rules for text follow
// the same four characters.
bool F_XML::isWhitespace(TKUINT16 uChar) {
  return hasFlag(uChar, XML_WHITESPACE);
}

// Extenders such as U+00B7 may continue a name but not start one, because isLetter does not
// include them.
bool F_XML::isExtender(TKUINT16 uChar) {
  return hasFlag(uChar, XML_EXTENDER);
}

// Like extenders, combining characters are accepted by isNameChar but not as the first character
// of a name.
bool F_XML::isCombiningChar(TKUINT16 uChar) {
  return hasFlag(uChar, XML_COMBINING_CHAR);
}

// One look at the table for all the classes a name character may have.
static constexpr TKBYTE XML_NCNAME_CLASSES =
    XML_BASE_CHAR | XML_IDEOGRAPHIC | XML_DIGIT | XML_COMBINING_CHAR | XML_EXTENDER;

// The four punctuation characters have no row in charTbl, so they are compared one by one after
// the lookup. A change here usually concerns isNCNameChar too, which repeats the test without ':'.
bool F_XML::isNameChar(TKUINT16 uChar) {
  return hasFlag(uChar, XML_NCNAME_CLASSES) || uChar == '-' || uChar == '.' || uChar == '_' ||
         uChar == ':';
}

// Leaves out ':' because in a qualified name the colon separates the prefix from the local part
// and can belong to neither.
bool F_XML::isNCNameChar(TKUINT16 uChar) {
  return hasFlag(uChar, XML_NCNAME_CLASSES) || uChar == '-' || uChar == '.' || uChar == '_';
}

// Besides the block from U+4E00 to U+9FA5 this covers U+3007 and U+3021 to U+3029.
bool F_XML::isIdeographic(TKUINT16 uChar) {
  return hasFlag(uChar, XML_IDEOGRAPHIC);
}

// Covers the ASCII letters and most alphabets, and also Hangul syllables and kana, but not the
// ideographs; use isLetter to accept both.
bool F_XML::isBaseChar(TKUINT16 uChar) {
  return hasFlag(uChar, XML_BASE_CHAR);
}

// Not limited to ASCII: U+0660 to U+0669 and the digits of other scripts count as well, so a true
// result does not mean that subtracting '0' gives the digit's value.
bool F_XML::isDigit(TKUINT16 uChar) {
  return hasFlag(uChar, XML_DIGIT);
}

// No range gives a character both of these flags, so the test has to succeed when either one is
// set.
bool F_XML::isLetter(TKUINT16 uChar) {
  return hasFlag(uChar, XML_BASE_CHAR | XML_IDEOGRAPHIC);
}

// Checks a name given as 16-bit characters, as bytes, or both. Each form that is not null must
// pass by itself; the two are not compared with each other, and with both null the result is true.
bool F_XML::isNameValid(const TKUINT16 *puzName, const TKBYTE *pszName) {
  if (puzName) {
    // The first character has a narrower choice than the rest: a letter, '_' or ':'. The
    // terminating 0 is none of these, so an empty name is refused here, and the loop below can
    // step past the first character without running over the end.
    if (!isLetter(*puzName) && *puzName != '_' && *puzName != ':') {
      return false;
    }
    // Digits, '-', '.', combining characters and extenders become acceptable from the second
    // character on.
    for (puzName++; *puzName; puzName++) {
      if (!isNameChar(*puzName)) {
        return false;
      }
    }
  }
  if (pszName) {
    // Each byte is looked up as the character with that value, so an ASCII name gets the same
    // answer here as in its 16-bit form.
    if (!isLetter(*pszName) && *pszName != '_' && *pszName != ':') {
      return false;
    }
    for (pszName++; *pszName; pszName++) {
      if (!isNameChar(*pszName)) {
        return false;
      }
    }
  }
  return true;
}

// Hands out the pointer without adding a reference. The caller must not release it and must not
// use it after f_freeXmlObject; the result is null while no object exists.
IF_XML *f_getXmlObjPtr() {
  return gv_pXml;
}

// Unlike f_getXmlObjPtr this gives the caller a reference of its own, to be ended with Release.
RCODE AmbGetXMLObject(IF_XML **ppXml) {
  *ppXml = gv_pXml;
  // With no object the caller gets a null pointer and still TK_OK, so the pointer has to be
  // checked and not just the return code.
  if (gv_pXml) {
    gv_pXml->AddRef();
  }
  return TK_OK;
}

// Creates the shared object and its table. It has to run before any code that tests characters
// through the object, and it does not look at an earlier gv_pXml, so a second call belongs after
// f_freeXmlObject.
RCODE f_initXmlObject() {
  F_XML *pXml = f_new F_XML;
  if (!pXml) {
    return TK_ERR_MEM;
  }
  RCODE rc = pXml->setup();
  if (rc != TK_OK) {
    // The object is reference counted, so it is given up with Release rather than deleted. gv_pXml
    // has not been touched at this point.
    pXml->Release();
    return rc;
  }
  // Stored only after setup() has succeeded, so nobody can get hold of an object without its
  // table. The reference from the creation passes to gv_pXml.
  gv_pXml = pXml;
  return TK_OK;
}

// Gives up the process's reference only. An object still held through AmbGetXMLObject keeps its
// table until that holder releases it, but f_isWhitespace can no longer be called.
void f_freeXmlObject() {
  if (gv_pXml) {
    gv_pXml->Release();
    // Clearing the pointer makes a second call do nothing and lets f_initXmlObject start afresh.
    gv_pXml = nullptr;
  }
}
