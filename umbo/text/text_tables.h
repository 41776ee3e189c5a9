// Internal: the constant text tables that umbo/text/gen/gen_text_tables.py writes
// (unicode_tables_gen.cpp, yc_table_gen.cpp). They live in their own namespace
// because several of their names are short and generic.
#ifndef UMBO_TEXT_TEXT_TABLES_H
#define UMBO_TEXT_TEXT_TABLES_H

#include <cstdint>

namespace umbo_tables {

// Four property bits per character U+0000-U+FFFF; byte c / 2 holds c, an
// even c in the high nibble. Bits: 8 decimal digit (category Nd), 4
// alphabetic, 2 upper case, 1 lower case (the derived core properties).
extern const uint8_t UnicodeProperties[32768];

// Lower-case tables of f_uniToLower, indexed by character minus range start.
extern const uint16_t basicAlpha[1536]; // U+0000-U+05FF
extern const uint16_t georgian[40];     // U+10A0-U+10C7 (38 used)
extern const uint16_t circledLatin[26]; // U+24B6-U+24CF
extern const uint16_t compat[439];      // U+FE30-U+FFE6

// One mapped character of the YC character set.
struct YC_UNI_ROW {
  uint16_t ui16Unicode;
  uint16_t ui16YC;
};

inline constexpr unsigned YC_UTOYC_ROWS = 1502;
// The rows in ascending YC order.
extern const YC_UNI_ROW YC_UTOYC[YC_UTOYC_ROWS];

} // namespace umbo_tables

#endif // UMBO_TEXT_TEXT_TABLES_H
