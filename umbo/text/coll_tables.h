// Internal: the constant tables of collation. The generated ones (values of
// the long segments, composition pairs, decoding tables) come from
// umbo/text/gen/gen_text_tables.py into coll_tables_gen.cpp; the short ones are
// typed in beside the code in collation.cpp. Collated key text reads them
// too, which is why they are not file-local.
#ifndef UMBO_TEXT_COLL_TABLES_H
#define UMBO_TEXT_COLL_TABLES_H

#include <cstdint>

#include "umbo/files/stream.h"

namespace umbo_tables {

// Standard segments of the long sets (the first index and count are those
// of the segment lists in ycmap.cpp and collation.cpp).
extern const uint8_t fyc_mn60Tbl[219];   // set 1 from index 23
extern const uint8_t fyc_grk60Tbl[219];  // set 8 from index 0
extern const uint8_t fyc_cyrl60Tbl[200]; // set 10 from index 0
// Segments of the Hebrew-Arabic languages.
extern const uint8_t fyc_heb60Tbl[27];     // set 9 from index 0
extern const uint8_t fyc_arab60Tbl[158];   // set 13 from index 38
extern const uint8_t fyc_arab2_60Tbl[179]; // set 14 from index 41

// One character of a composition table: the index of its base (an ASCII
// letter in set 1 unless fyc_ml1_cb60 marks the character, else an index of
// the character's own set; 0xFF: does not break) and the index in set 1 of
// its mark (bit 7 is no part of the mark).
struct YC_COMP_PAIR {
  uint8_t ucBase;
  uint8_t ucMark;
};
extern const YC_COMP_PAIR fyc_mnCompTbl[216];   // set 1 from index 26
extern const YC_COMP_PAIR fyc_grkCompTbl[163];  // set 8 from index 52
extern const YC_COMP_PAIR fyc_cyrlCompTbl[100]; // set 10 from index 156
// One bit per set-1 index, most significant bit first: the base of the
// character at that index is a set-1 character.
extern const uint8_t fyc_ml1_cb60[31];

// The YC character that a collation value decodes to: colToYCChr[v - 32]
// for v in 32-252 (0 none, 0xFFFF one of the double letters), and for the
// Hebrew-Arabic languages HebArabColToYCChr[v - 198] for v in 198-252.
extern const uint16_t colToYCChr[221];
extern const uint16_t HebArabColToYCChr[55];

// Sub-collation value of each set-1 mark index (0-25), and its inverse.
extern const uint8_t fyc_dia60Tbl[26];
extern const uint8_t ml1_COLtoD[27];
// Sub-collation of the alef forms 0x0DA5-0x0DB4, the character each Arabic
// sub-collation value decodes to, and the set-14 indexes from 64 up that
// are stored whole (one bit each, most significant bit first).
extern const uint8_t fyc_alefSubColTbl[16];
extern const uint16_t ArabSubColToYCChr[9];
extern const uint8_t fyc_ar2BitTbl[20];

} // namespace umbo_tables

// Reads one character of collated text: a 16-bit native unit when b16Bit
// (an odd last byte counts as the end), else UTF-8. TK_ERR_EOF at the end
// (and at a 0 byte of UTF-8); other failures as the stream gave them.
RCODE f_readCollChar(IF_IStream *pStream, bool b16Bit, TKUINT16 *puzChar);

#endif // UMBO_TEXT_COLL_TABLES_H
