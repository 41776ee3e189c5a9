// Internal: the constant tables of the Asian collation and of the width
// conversions, written by umbo/text/gen/gen_text_tables.py into
// asia_tables_gen.cpp. They go into stored index keys and freeze with the YC
// table.
//
// The full-width sets follow the rows of the JIS X 0208 code table, 94 cells
// a row, the index counting cells from the set's first row: 0x24 rows 1-2
// (punctuation and symbols), 0x25 rows 3-4 (digits from 0x0F, Latin letters
// from 0x20, Hiragana from 0x5E), 0x26 rows 5-6 (Katakana from 0x00, Greek
// from 0x5E and 0x7E), 0x27 row 7 (Cyrillic from 0x00 and 0x30).
#ifndef UMBO_TEXT_ASIA_TABLES_H
#define UMBO_TEXT_ASIA_TABLES_H

#include <cstdint>

namespace umbo_tables {

// A set-0x24 index with a 16-bit value.
struct YC_ASIA_ROW {
  uint8_t ucIndex;
  uint16_t ui16Value;
};

// Marks of set 0x24 that collate by a row: a value below 256 is that of an
// ASCII character (the sub-collation then names the row, row number + 1),
// 0x140-0x142 the sound marks and the middle dot, 0 none of its own (the
// long-vowel and iteration marks, which take the previous Kana's value).
inline constexpr unsigned CH24_ROWS = 17;
extern const YC_ASIA_ROW fyc_Ch24ColTbl[CH24_ROWS];

// Kana positions 0-85 (the Katakana indexes of set 0x26; the Hiragana of set
// 0x25 from 0x5E in the same order): the sub-collation table, padding up to
// 128 bytes, then the collation table (0-47, the syllables in gojuon order).
// Lookups one or two positions past a Kana read the padding, so both tables
// live in one block.
inline constexpr unsigned KANA_POSITIONS = 86;
inline constexpr unsigned KANA_BLOCK_OFFSET = 128;
extern const uint8_t KanaTblBlock[KANA_BLOCK_OFFSET + KANA_POSITIONS];
inline const uint8_t *const KanaSubColTbl = KanaTblBlock;
inline const uint8_t *const KanaColTbl = KanaTblBlock + KANA_BLOCK_OFFSET;
// Sub-collation codes of the Kana forms.
inline constexpr uint8_t KANA_SUB_SMALL = 0;     // and a syllable without a small form
inline constexpr uint8_t KANA_SUB_HAS_SMALL = 1; // the plain form of a syllable with one
inline constexpr uint8_t KANA_SUB_VOICED = 3;
inline constexpr uint8_t KANA_SUB_SEMI_VOICED = 5;

inline constexpr unsigned KANA_VOWEL_COUNT = 47;
extern const uint8_t KanaColToVowel[KANA_VOWEL_COUNT];
inline constexpr unsigned KANA_SYLLABLES = 48;
extern const uint8_t ColToKanaTbl[KANA_SYLLABLES];
extern const uint8_t MapCS26ToCharSet11[KANA_POSITIONS];

// Set-0x24 index -> narrow YC character, sorted by index.
inline constexpr unsigned ZEN24_ROWS = 39;
extern const YC_ASIA_ROW Zen24ToHankaku[ZEN24_ROWS];
// ASCII punctuation -> set-0x24 index (0xFF none).
extern const uint8_t From0AToZen[16]; // ' '-'/'
extern const uint8_t From0BToZen[7];  // ':'-'@'
extern const uint8_t From0CToZen[6];  // '['-'`'
extern const uint8_t From0DToZen[4];  // '{'-'~'
// Set 8 indexes 0-51 -> set-0x26 index (0xFF none).
extern const uint8_t From8ToZen[52];
// Set 11 indexes 0-4 -> set-0x24 index; 5-0x3C -> set-0x26 index (0xFF: the
// long-vowel mark, which lives in set 0x24).
extern const uint8_t From11AToZen[5];
extern const uint8_t From11BToZen[56];

} // namespace umbo_tables

#endif // UMBO_TEXT_ASIA_TABLES_H
