#!/usr/bin/env python3
"""Writes the toolkit's constant text tables from the Unicode character database.

Inputs: UnicodeData.txt and DerivedCoreProperties.txt of Unicode 15.0.0 (Debian
package "unicode-data", /usr/share/unicode) and yc_layout.txt beside this
script.  Outputs (C++ sources, committed; the build never runs this script):

  unicode_tables_gen.cpp  UnicodeProperties and the four lower-case tables
  yc_table_gen.cpp        YC_UTOYC, the Unicode <-> YC character rows
  coll_tables_gen.cpp     collation values of sets 1, 8, 9, 10, 13 and 14, the
                          composition pairs and the collation decoding tables
  asia_tables_gen.cpp     the Asian collation and width tables (row and cell of
                          the full-width sets from the standard library's EUC-JP
                          codec, pinned by known cells)

Every check runs before anything is written; a failed check, or data files of
another Unicode version, writes nothing and exits with status 1.

Only the standard library is used, and deliberately not its unicodedata
module: that carries whatever Unicode version the interpreter was built with.
"""

import argparse
import os
import re
import sys
import tempfile

UNICODE_VERSION = "15.0.0"
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.dirname(HERE)  # umbo/text/


class TableError(Exception):
    pass


# --------------------------------------------------------------------------
# Unicode character database


class Ucd:
    def __init__(self, directory):
        self.names = {}
        self.category = {}
        self.lower = {}  # simple lower-case mapping
        self.decomp = {}  # (tag or None, [code points])
        self.derived = {}  # property name -> set of code points
        self._check_version(os.path.join(directory, "DerivedCoreProperties.txt"))
        self._read_unicode_data(os.path.join(directory, "UnicodeData.txt"))
        self._read_derived(os.path.join(directory, "DerivedCoreProperties.txt"))

    @staticmethod
    def _check_version(path):
        with open(path, encoding="utf-8") as f:
            first = f.readline().strip()
        want = "# DerivedCoreProperties-%s.txt" % UNICODE_VERSION
        if first != want:
            raise TableError("%s: first line is %r, want %r; the tables are pinned to Unicode %s"
                             % (path, first, want, UNICODE_VERSION))

    def _read_unicode_data(self, path):
        range_start = None
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.rstrip("\n").split(";")
                if len(fields) != 15:
                    raise TableError("%s: malformed line %r" % (path, line))
                cp = int(fields[0], 16)
                if cp > 0xFFFF:
                    continue
                name, gc = fields[1], fields[2]
                if name.endswith(", First>"):
                    range_start = cp
                    continue
                if name.endswith(", Last>"):
                    for c in range(range_start, cp + 1):
                        self.names[c] = name[1:-7].upper()
                        self.category[c] = gc
                    range_start = None
                    continue
                self.names[cp] = name
                self.category[cp] = gc
                if fields[5]:
                    parts = fields[5].split()
                    tag = None
                    if parts[0].startswith("<"):
                        tag = parts.pop(0)
                    self.decomp[cp] = (tag, [int(p, 16) for p in parts])
                if fields[13]:
                    self.lower[cp] = int(fields[13], 16)

    def _read_derived(self, path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                cps, prop = [s.strip() for s in line.split(";")]
                if ".." in cps:
                    lo, hi = [int(s, 16) for s in cps.split("..")]
                else:
                    lo = hi = int(cps, 16)
                self.derived.setdefault(prop, set()).update(range(lo, min(hi, 0xFFFF) + 1))

    def to_lower(self, c):
        return self.lower.get(c, c)


# --------------------------------------------------------------------------
# Properties and lower-case tables


def unicode_properties(ucd):
    alpha = ucd.derived["Alphabetic"]
    upper = ucd.derived["Uppercase"]
    lower = ucd.derived["Lowercase"]
    table = bytearray(0x8000)
    for c in range(0x10000):
        nibble = 0
        if ucd.category.get(c) == "Nd":
            nibble |= 8
        if c in alpha:
            nibble |= 4
        if c in upper:
            nibble |= 2
        if c in lower:
            nibble |= 1
        table[c >> 1] |= nibble << 4 if c % 2 == 0 else nibble
    return table


def lower_tables(ucd):
    basic = [ucd.to_lower(c) for c in range(0x600)]
    # Georgian capitals go to the Mkhedruli letters, as the toolkit always
    # did; current Unicode sends them to Nuskhuri (U+2D00...).
    georgian = [0x10D0 + i for i in range(38)] + [0x10C6, 0x10C7]
    circled = [0x24D0 + i for i in range(26)]
    compat = []
    for c in range(0xFE30, 0xFFE7):
        d = ucd.decomp.get(c)
        if d is not None and len(d[1]) == 1:
            compat.append(ucd.to_lower(d[1][0]))
        else:
            compat.append(c)
    if len(compat) != 439:
        raise TableError("compat table has %d entries" % len(compat))
    return [("basicAlpha", 0x0000, basic), ("georgian", 0x10A0, georgian),
            ("circledLatin", 0x24B6, circled), ("compat", 0xFE30, compat)]


def check_lower_rows(tables):
    t = {name: (start, rows) for name, start, rows in tables}

    def low(c):
        for start, rows in t.values():
            if start <= c < start + len(rows):
                return rows[c - start]
        return c

    expect = [(0x0041, 0x0061), (0x0130, 0x0069), (0x0178, 0x00FF), (0x0391, 0x03B1),
              (0x0531, 0x0561), (0x10A0, 0x10D0), (0x24B6, 0x24D0), (0xFE30, 0x2025),
              (0xFE50, 0x002C), (0xFF01, 0x0021), (0xFF10, 0x0030), (0xFF21, 0x0061),
              (0xFF41, 0x0061), (0xFF61, 0x3002), (0xFF66, 0x30F2), (0xFFA0, 0x3164),
              (0xFFE0, 0x00A2), (0xFFE6, 0x20A9), (0xFE70, 0xFE70)]
    for c, want in expect:
        if low(c) != want:
            raise TableError("lower case of U+%04X is U+%04X, want U+%04X" % (c, low(c), want))


def check_properties(table):
    def props(c):
        b = table[c >> 1]
        return b >> 4 if c % 2 == 0 else b & 0xF

    expect = [(0x0041, 6), (0x0061, 5), (0x0030, 8), (0x00DF, 5), (0x2160, 6), (0xFF21, 6),
              (0x4E00, 4), (0x0660, 8)]
    for c, want in expect:
        if props(c) != want:
            raise TableError("properties of U+%04X are %d, want %d" % (c, props(c), want))


# --------------------------------------------------------------------------
# YC layout

SET_COUNTS = {1: 214, 2: 135, 3: 88, 4: 82, 5: 212, 6: 201, 7: 3, 8: 160, 9: 50, 10: 180,
              11: 63, 13: 62, 14: 52}
# Sets with upper/lower pairs: set -> (first index, last index) of the cased range.
CASE_RANGES = {1: (26, 241), 8: (0, 69), 10: (0, 199)}
# The one pair that is no Unicode case pair: dotless i and the capital dotted I.
TURKISH_PAIR = (0x01EE, 0x0130, 0x0131)

FIXED_ROWS = [
    (0x00A1, 0x0407), (0x00C1, 0x011A), (0x00E1, 0x011B), (0x00DF, 0x0117), (0x0301, 0x0106),
    (0x0391, 0x0800), (0x03B1, 0x0801), (0x05D0, 0x0900), (0x0410, 0x0A00), (0xFF61, 0x0B00),
    (0x00E9, 0x0129), (0x00C9, 0x0128),
    # Characters with language-specific collation values.
    (0x00C4, 0x011E), (0x00E4, 0x011F), (0x00C5, 0x0122), (0x00E5, 0x0123),
    (0x00C6, 0x0124), (0x00E6, 0x0125), (0x00D6, 0x013E), (0x00F6, 0x013F),
    (0x00DC, 0x0146), (0x00FC, 0x0147), (0x00D8, 0x0150), (0x00F8, 0x0151),
    (0x042C, 0x0A3A), (0x044C, 0x0A3B), (0x0130, 0x01EE), (0x0131, 0x01EF),
    (0x010C, 0x0162), (0x010D, 0x0163), (0x0158, 0x01AA), (0x0159, 0x01AB),
    (0x0160, 0x01B0), (0x0161, 0x01B1), (0x017D, 0x01CE), (0x017E, 0x01CF),
    # Letters of the double-character rules.
    (0x0138, 0x0118), (0x0140, 0x0197), (0x0153, 0x01A7), (0x0133, 0x018B),
    (0x00B7, 0x0101), (0x0300, 0x0100),
]

# The diacritic marks of set 1: index -> word that the character's name holds.
MARKS = {0x00: "GRAVE", 0x01: "MIDDLE DOT", 0x02: "TILDE", 0x03: "CIRCUMFLEX",
         0x04: "SHORT STROKE", 0x05: "LONG SOLIDUS", 0x06: "COMBINING ACUTE",
         0x07: "DIAERESIS", 0x08: "MACRON", 0x09: "COMMA ABOVE", 0x0A: "COMMA ABOVE RIGHT",
         0x0C: "COMMA BELOW", 0x0E: "RING ABOVE", 0x0F: "DOT ABOVE", 0x10: "DOUBLE ACUTE",
         0x11: "CEDILLA", 0x12: "OGONEK", 0x13: "CARON", 0x14: "SHORT SOLIDUS",
         0x15: "OVERLINE", 0x16: "BREVE"}


def parse_cp(text, where):
    m = re.fullmatch(r"U\+([0-9A-Fa-f]{4})", text)
    if not m:
        raise TableError("%s: bad code point %r" % (where, text))
    return int(m.group(1), 16)


def read_layout(path, ucd):
    """Returns {yc value: code point} and the declared count of each set."""
    rows = {}
    counts = {}
    current = None

    def put(where, index, cp):
        if current is None:
            raise TableError("%s: row before the first set line" % where)
        if not 0 <= index <= 0xFF:
            raise TableError("%s: index %d out of range" % (where, index))
        if cp not in ucd.names:
            raise TableError("%s: U+%04X is not assigned in Unicode %s" % (where, cp,
                                                                         UNICODE_VERSION))
        yc = (current << 8) | index
        if yc in rows:
            raise TableError("%s: YC 0x%04X given twice" % (where, yc))
        rows[yc] = cp

    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            where = "%s:%d" % (os.path.basename(path), lineno)
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind, args = words[0], words[1:]
            if kind == "set":
                current = int(args[0], 0)
                if current in counts:
                    raise TableError("%s: set %d given twice" % (where, current))
                counts[current] = int(args[1], 0)
                continue
            if len(args) < 2:
                raise TableError("%s: too few words" % where)
            index = int(args[0], 0)
            if kind == "at":
                for i, text in enumerate(args[1:]):
                    put(where, index + i, parse_cp(text, where))
            elif kind == "run":
                lo, hi = [parse_cp(t, where) for t in args[1].split("..")]
                if len(args) != 2 or hi < lo:
                    raise TableError("%s: bad run" % where)
                for i, cp in enumerate(range(lo, hi + 1)):
                    put(where, index + i, cp)
            elif kind == "pairs":
                if index % 2:
                    raise TableError("%s: pairs start at an odd index" % where)
                for i, text in enumerate(args[1:]):
                    if text == "--":
                        continue
                    upper = parse_cp(text, where)
                    lower = ucd.lower.get(upper)
                    if lower is None:
                        raise TableError("%s: U+%04X has no lower case" % (where, upper))
                    put(where, index + 2 * i, upper)
                    put(where, index + 2 * i + 1, lower)
            else:
                raise TableError("%s: unknown line kind %r" % (where, kind))
    return rows, counts


def check_layout(rows, counts, ucd):
    if counts != SET_COUNTS:
        raise TableError("sets and counts %r, want %r" % (counts, SET_COUNTS))
    per_set = {}
    for yc in rows:
        per_set[yc >> 8] = per_set.get(yc >> 8, 0) + 1
    for s, want in SET_COUNTS.items():
        if per_set.get(s, 0) != want:
            raise TableError("set %d maps %d characters, want %d" % (s, per_set.get(s, 0), want))
    if len(rows) != 1502:
        raise TableError("%d rows, want 1502" % len(rows))

    seen = {}
    for yc, cp in rows.items():
        if cp in seen:
            raise TableError("U+%04X is mapped by 0x%04X and 0x%04X" % (cp, seen[cp], yc))
        seen[cp] = yc
    if min(seen) != 0x00A1 or max(seen) != 0xFF9F:
        raise TableError("Unicode values span U+%04X-U+%04X, want U+00A1-U+FF9F"
                         % (min(seen), max(seen)))
    if min(rows) != 0x0100 or max(rows) != 0x0EDA:
        raise TableError("YC values span 0x%04X-0x%04X, want 0x0100-0x0EDA"
                         % (min(rows), max(rows)))

    for cp, yc in FIXED_ROWS:
        if seen.get(cp) != yc:
            raise TableError("U+%04X maps to %s, want 0x%04X"
                             % (cp, "0x%04X" % seen[cp] if cp in seen else "nothing", yc))

    for index in range(0x17):
        cp = rows.get(0x100 | index)
        if index not in MARKS:
            if cp is not None:
                raise TableError("diacritic slot 0x%04X must stay empty" % (0x100 | index))
            continue
        if cp is None or MARKS[index] not in ucd.names[cp]:
            raise TableError("0x%04X must hold the %s mark" % (0x100 | index, MARKS[index]))

    for s, (first, last) in CASE_RANGES.items():
        for index in range(first, last + 1, 2):
            up, low = (s << 8) | index, (s << 8) | (index + 1)
            if low in rows and up not in rows:
                raise TableError("lower-case slot 0x%04X is mapped, its upper slot not" % low)
            if up in rows and low in rows:
                if (up, rows[up], rows[low]) == TURKISH_PAIR:
                    continue
                if ucd.lower.get(rows[up]) != rows[low]:
                    raise TableError("0x%04X/0x%04X (U+%04X/U+%04X) is no case pair"
                                     % (up, low, rows[up], rows[low]))
    for index in range(0x3F):
        if rows.get(0x0B00 | index) != 0xFF61 + index:
            raise TableError("set 11 must be U+FF61-U+FF9F in order")

    greek = [c for c in range(0x0391, 0x03AA) if c != 0x03A2]
    pair_uppers = [rows.get(0x0800 | (2 * p)) for p in range(26)]
    letters = [c for p, c in enumerate(pair_uppers) if p not in (2, 19)]
    if letters != greek or pair_uppers[2] is None or pair_uppers[19] is None:
        raise TableError("set 8 indexes 0-51 must hold the 24 letters and variant pairs 2, 19")

    russian = list(range(0x0410, 0x0416)) + [0x0401] + list(range(0x0416, 0x0430))
    if [rows.get(0x0A00 | (2 * i)) for i in range(33)] != russian:
        raise TableError("set 10 must start with the Russian alphabet")

    if [rows.get(0x0900 | i) for i in range(27)] != list(range(0x05D0, 0x05EB)):
        raise TableError("set 9 must start with the 27 Hebrew letters")

    # Arabic characters that the sub-collation values decode to: the alef,
    # 0x0D40 and the sixteen alef forms.
    for yc in [0x0D3A, 0x0D40] + list(range(0x0DA5, 0x0DB5)):
        if yc not in rows:
            raise TableError("0x%04X must be mapped" % yc)
    if rows[0x0D3A] != 0x0627:
        raise TableError("0x0D3A must be the alef")


# --------------------------------------------------------------------------
# Collation values and composition tables
#
# The collation values go into stored index keys together with the YC
# values, so they freeze with the layout.  The rules that choose them are
# described in docs/design.md; every property they promise is checked below.

# ASCII from the blank to '~' (indexes 32-126), the values the toolkit's own
# table in ycmap.cpp holds; the checks below need them.
ASCII_VALUES = [
    32, 37, 41, 81, 52, 80, 82, 42, 46, 47, 60, 58, 34, 59, 33, 61,
    118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
    35, 36, 66, 68, 70, 39, 83,
    128, 130, 131, 134, 135, 136, 137, 138, 140, 142, 143, 144, 146,
    147, 149, 151, 152, 153, 155, 157, 158, 159, 160, 161, 162, 163,
    168, 84, 169, 62, 85, 43,
    128, 130, 131, 134, 135, 136, 137, 138, 140, 142, 143, 144, 146,
    147, 149, 151, 152, 153, 155, 157, 158, 159, 160, 161, 162, 163,
    50, 86, 51, 87,
]
# Set 4 from index 11.
TYPO_VALUES = [54, 55, 56, 57, 255, 255, 255, 255, 53]

# Per-language overrides: language -> {YC: value}.
OVERRIDES = {}
for langs, rows in [
        ((6,), {0x11E: 173, 0x11F: 173, 0x122: 183, 0x123: 183, 0x124: 170, 0x125: 170,
                0x13E: 181, 0x13F: 181, 0x150: 177, 0x151: 177}),
        ((21,), {0x124: 174, 0x125: 174, 0x13E: 178, 0x13F: 178, 0x150: 182, 0x151: 182}),
        ((23,), {0x122: 179, 0x123: 179, 0x124: 171, 0x125: 171, 0x150: 175, 0x151: 175}),
        ((12, 30), {0x11E: 176, 0x11F: 176, 0x122: 172, 0x123: 172, 0x13E: 180, 0x13F: 180}),
        ((31,), {0x0A3A: 236, 0x0A3B: 236}),
        ((33,), {0x0A3A: 171, 0x0A3B: 171, 0x1EE: 139, 0x1EF: 139}),
        ((5, 28), {0x162: 133, 0x163: 133, 0x1AA: 154, 0x1AB: 154, 0x1B0: 156, 0x1B1: 156,
                   0x1CE: 164, 0x1CF: 164})]:
    for lang in langs:
        OVERRIDES[lang] = rows
# The standard values of the 24 override characters.
OVERRIDE_STANDARD = {0x11E: 128, 0x11F: 128, 0x122: 128, 0x123: 128, 0x124: 129, 0x125: 129,
                     0x13E: 149, 0x13F: 149, 0x146: 158, 0x147: 158, 0x150: 149, 0x151: 149,
                     0x0A3A: 231, 0x0A3B: 231, 0x1EE: 140, 0x1EF: 140, 0x162: 131, 0x163: 131,
                     0x1AA: 153, 0x1AB: 153, 0x1B0: 155, 0x1B1: 155, 0x1CE: 163, 0x1CF: 163}
HEBARAB_LANGS = (2, 11, 19, 32)

# Segments: set -> (first index, count).
MN_SEG = (23, 219)
GRK_SEG = (0, 219)
CYRL_SEG = (0, 200)
HEB_SEG = (0, 27)
ARAB_SEG = (38, 158)
ARAB2_SEG = (41, 179)
# Composition tables: set -> (first index, count).  Set 10's table would run
# 120 entries from index 156, past the last index of the set; it stops at 255.
COMP = {1: (26, 216), 8: (52, 163), 10: (156, 100)}

# Set-1 letters that are no accented form, with their own slots, and the
# letters whose value the value space fixes although they do not break.
MN_OWN = {0x00C6: 129, 0x00E6: 129, 0x0132: 141, 0x0133: 141, 0x0152: 150, 0x0153: 150,
          0x00DE: 165, 0x00FE: 165, 0x00D0: 134, 0x00F0: 134, 0x014A: 147, 0x014B: 147,
          0x00DF: 155, 0x0138: 143, 0x0131: 140,
          # Ñ ñ: the value space reserves 148 for them; no override makes it.
          0x00D1: 148, 0x00F1: 148}
# Letters without a canonical decomposition that still break: a letter and
# the mark their names describe.
STROKE_LETTERS = {0x0110: ("D", 0x04), 0x0111: ("d", 0x04), 0x0126: ("H", 0x04),
                  0x0127: ("h", 0x04), 0x0166: ("T", 0x04), 0x0167: ("t", 0x04),
                  0x0141: ("L", 0x14), 0x0142: ("l", 0x14),
                  0x00D8: ("O", 0x05), 0x00F8: ("o", 0x05)}
# Lower-case i with a mark above: the mark replaces the dot, so the base is
# the dotless i of set 1.
DOTLESS_BASED = (0x00ED, 0x00EE, 0x00EF, 0x00EC)
DOTLESS_I = 0x01EF

GREEK_LETTERS = [c for c in range(0x0391, 0x03AA) if c != 0x03A2]
# The variant pairs of set 8 and the letter whose value they take.
GREEK_VARIANT_PAIRS = {0x0804: 0x0392, 0x0826: 0x03A3}
FINAL_SIGMA = 0x03C2

# Cyrillic capitals 188-235, one alphabetical order over the Russian letters
# and those of the other Cyrillic alphabets that have room; Ь stays at 231.
CYRILLIC_ORDER = [0x0410, 0x0411, 0x0412, 0x0413, 0x0490, 0x0492, 0x0414, 0x0402, 0x0415,
                  0x0401, 0x0404, 0x0416, 0x0417, 0x0405, 0x0418, 0x0406, 0x0419, 0x0408,
                  0x041A, 0x049A, 0x041B, 0x0409, 0x041C, 0x041D, 0x04A2, 0x040A, 0x041E,
                  0x041F, 0x0420, 0x0421, 0x0422, 0x040B, 0x0423, 0x04AE, 0x0424, 0x0425,
                  0x0426, 0x0427, 0x040F, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x0462,
                  0x042D, 0x042E, 0x042F]

# Arabic: hamza 198, alef 199 (the value whose sub-collations name the alef
# forms), then the other letters of set 13 in set order.  Letters of set 14
# share the value of the set-13 letter they are drawn on and differ from it
# in their sub-collation (the character itself).
ARABIC_FIRST = 198
ARABIC_ALEF = 0x0627
ARABIC_HAMZA = 0x0621
ARABIC_SCRIPT_BASE = {
    0x0671: 0x0627, 0x0679: 0x062A, 0x067A: 0x062A, 0x067B: 0x0628, 0x067E: 0x0628,
    0x067F: 0x062A, 0x0680: 0x0628, 0x0683: 0x062C, 0x0684: 0x062C, 0x0686: 0x062C,
    0x0687: 0x062C, 0x0688: 0x062F, 0x068C: 0x062F, 0x068D: 0x062F, 0x068E: 0x062F,
    0x0691: 0x0631, 0x0698: 0x0632, 0x06A4: 0x0641, 0x06A6: 0x0641, 0x06A9: 0x0643,
    0x06AD: 0x0643, 0x06AF: 0x0643, 0x06B1: 0x0643, 0x06BA: 0x0646, 0x06BE: 0x0647,
    0x06C1: 0x0647, 0x06CC: 0x064A, 0x06D2: 0x064A, 0xFDF2: 0x0627}
ARABIC_PUNCT = {0x060C: ord(","), 0x061B: ord(";"), 0x061F: ord("?"), 0x066A: ord("%")}

NORDIC = {170: 0x124, 171: 0x124, 172: 0x122, 173: 0x11E, 174: 0x124, 175: 0x150, 176: 0x11E,
          177: 0x150, 178: 0x13E, 179: 0x122, 180: 0x13E, 181: 0x13E, 182: 0x150, 183: 0x122,
          184: 0x124, 185: 0x13E, 186: 0x150}
# Values that decode to a letter although no language collates a letter to
# them: Nordic slots that none of the overrides uses.
UNUSED_NORDIC = (184, 185, 186)


def ascii_value(c):
    return ASCII_VALUES[c - 32] if 32 <= c <= 126 else 255


def is_upper_yc(yc):
    if yc < 0x100:
        return not (ord("a") <= yc <= ord("z"))
    s, i = yc >> 8, yc & 0xFF
    if s in CASE_RANGES and CASE_RANGES[s][0] <= i <= CASE_RANGES[s][1]:
        return i % 2 == 0
    return True


class Collation:
    def __init__(self, rows, ucd):
        self.rows = rows
        self.ucd = ucd
        self.yc_of = {cp: yc for yc, cp in rows.items()}
        self.marks = {rows[0x100 | i]: i for i in MARKS}
        self.comp = {s: [(0xFF, 0xFF)] * n for s, (first, n) in COMP.items()}
        self.cb_bits = set()  # set-1 indexes whose base is a set-1 character
        self.std = {}  # YC -> standard value (sets 0, 1, 4, 8, 10)
        self.hebarab = {}  # YC -> value of the Hebrew-Arabic segments (sets 9, 13, 14)
        self._compositions()
        self._set1()
        self._greek()
        self._cyrillic()
        self._hebrew_arabic()

    # Composition pairs ---------------------------------------------------

    def _put_pair(self, yc, base_byte, mark, set1_base=False):
        s, i = yc >> 8, yc & 0xFF
        first, n = COMP[s]
        if not first <= i < first + n:
            # Ё and Й are letters of the alphabet in their own right.
            if yc not in (0x0A0C, 0x0A0D, 0x0A14, 0x0A15):
                raise TableError("0x%04X breaks but lies outside its set's composition table"
                                 % yc)
            return
        self.comp[s][i - first] = (base_byte, mark)
        if set1_base:
            self.cb_bits.add(i)

    def _compositions(self):
        for yc, cp in sorted(self.rows.items()):
            s = yc >> 8
            if s not in COMP:
                continue
            if s == 1 and cp in STROKE_LETTERS:
                base, mark = STROKE_LETTERS[cp]
                self._put_pair(yc, ord(base), mark)
                continue
            if s == 1 and cp in DOTLESS_BASED:
                mark = self.marks[self.ucd.decomp[cp][1][1]]
                self._put_pair(yc, DOTLESS_I & 0xFF, mark, True)
                continue
            d = self.ucd.decomp.get(cp)
            if d is None or d[0] is not None or len(d[1]) != 2 or d[1][1] not in self.marks:
                continue
            base_cp, mark = d[1][0], self.marks[d[1][1]]
            if s == 1 and base_cp < 0x80:
                self._put_pair(yc, base_cp, mark)
            elif self.yc_of.get(base_cp, 0) >> 8 == s:
                self._put_pair(yc, self.yc_of[base_cp] & 0xFF, mark, s == 1)

    def break_yc(self, yc):
        """f_breakYCChar: (base, diacritic) or None."""
        s, i = yc >> 8, yc & 0xFF
        if yc >= 0x0F00 or s not in COMP:
            return None
        first, n = COMP[s]
        if not first <= i < first + n:
            return None
        base, mark = self.comp[s][i - first]
        if base == 0xFF:
            return None
        if s == 1 and i not in self.cb_bits:
            return base, 0x100 | (mark & 0x7F)
        return (s << 8) | base, 0x100 | (mark & 0x7F)

    def combine_yc(self, base, mark):
        """f_combineYCChar: the YC character or None."""
        if base >= 0x0F00:
            return None
        s = 1 if base < 0x100 else base >> 8
        if s not in COMP:
            return None
        first, n = COMP[s]
        for pos, (b, m) in enumerate(self.comp[s]):
            if b == (base & 0xFF) and (m & 0x7F) == mark and b != 0xFF:
                if s == 1 and ((first + pos) in self.cb_bits) != (base >= 0x100):
                    continue
                if first + pos > 0xFF:
                    return None
                return (s << 8) + first + pos
        return None

    # Values ----------------------------------------------------------------

    def _set1(self):
        first, n = MN_SEG
        # Bases before the letters built on them: a break never points upward
        # except to the dotless i, whose value is fixed.
        for i in range(first, first + n):
            yc = 0x100 | i
            cp = self.rows.get(yc)
            if cp is None:
                continue
            if cp in MN_OWN:
                self.std[yc] = MN_OWN[cp]
                continue
            b = self.break_yc(yc)
            if b is None:
                self.std[yc] = 255
                continue
            base = b[0]
            self.std[yc] = ascii_value(base) if base < 0x100 else None  # filled below
        for i in range(first, first + n):
            yc = 0x100 | i
            if yc in self.std and self.std[yc] is None:
                base = self.break_yc(yc)[0]
                if base not in self.std or self.std[base] is None:
                    raise TableError("0x%04X breaks onto 0x%04X, which has no value" % (yc, base))
                self.std[yc] = self.std[base]

    def _greek(self):
        lowers = {self.ucd.to_lower(c): c for c in GREEK_LETTERS}

        def letter(cp):
            for _ in range(8):
                if cp in GREEK_LETTERS:
                    return cp
                if cp in lowers:
                    return lowers[cp]
                if cp == FINAL_SIGMA:
                    return 0x03A3
                d = self.ucd.decomp.get(cp)
                if d is None:
                    return None
                cp = d[1][0]
            return None

        first, n = GRK_SEG
        for i in range(first, first + n):
            yc = 0x800 | i
            cp = self.rows.get(yc)
            if cp is None:
                continue
            base = GREEK_VARIANT_PAIRS.get(yc & ~1)
            if base is None:
                base = letter(cp)
            self.std[yc] = 93 + GREEK_LETTERS.index(base) if base else 255

    def _cyrillic(self):
        if len(CYRILLIC_ORDER) != 48 or CYRILLIC_ORDER.index(0x042C) != 231 - 188:
            raise TableError("the Cyrillic order must hold 48 letters with the soft sign 44th")
        first, n = CYRL_SEG
        for i in range(first, first + n):
            yc = 0xA00 | i
            cp = self.rows.get(yc)
            if cp is None:
                continue
            upper = self.rows[yc & ~1]
            if upper in CYRILLIC_ORDER:
                self.std[yc] = 188 + CYRILLIC_ORDER.index(upper)
                continue
            b = self.break_yc(yc)
            if b is None:
                self.std[yc] = 255
            else:
                self.std[yc] = None  # from the base, below
        for i in range(first, first + n):
            yc = 0xA00 | i
            if yc in self.std and self.std[yc] is None:
                self.std[yc] = self.std[self.break_yc(yc)[0]]

    def _hebrew_arabic(self):
        for i in range(HEB_SEG[1]):
            self.hebarab[0x900 | i] = 170 + i
        letters = [ARABIC_HAMZA, ARABIC_ALEF] + sorted(
            cp for yc, cp in self.rows.items()
            if yc >> 8 == 13 and 0x0621 <= cp <= 0x064A and cp not in (ARABIC_HAMZA, ARABIC_ALEF))
        value_of = {cp: ARABIC_FIRST + k for k, cp in enumerate(letters)}
        if value_of[ARABIC_ALEF] != 199 or max(value_of.values()) > 252:
            raise TableError("Arabic letters must fit 198-252 with the alef at 199")
        for yc, cp in self.rows.items():
            s = yc >> 8
            if s not in (13, 14):
                continue
            if cp in value_of:
                v = value_of[cp]
            elif self.ucd.category.get(cp) == "Nd":
                v = 118 + int(self.ucd.names[cp].split()[-1] == "ZERO" and 0 or
                              ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN",
                               "EIGHT", "NINE"].index(self.ucd.names[cp].split()[-1]))
            elif cp in ARABIC_PUNCT:
                v = ascii_value(ARABIC_PUNCT[cp])
            elif cp in ARABIC_SCRIPT_BASE:
                v = value_of[ARABIC_SCRIPT_BASE[cp]]
            elif s == 13 and "ALEF" in self.ucd.names[cp]:
                v = 199
            else:
                v = None
            first, n = ARAB_SEG if s == 13 else ARAB2_SEG
            if first <= (yc & 0xFF) < first + n:
                if v is None:
                    raise TableError("0x%04X (U+%04X) has no Arabic value" % (yc, cp))
                self.hebarab[yc] = v
            elif v is not None and s == 13:
                raise TableError("0x%04X (U+%04X) lies outside the Arabic segment" % (yc, cp))

    # Lookups as the toolkit does them --------------------------------------

    def standard(self, yc):
        if yc < 0x100:
            return ascii_value(yc)
        if yc >> 8 == 4 and 11 <= (yc & 0xFF) < 20:
            return TYPO_VALUES[(yc & 0xFF) - 11]
        v = self.std.get(yc)
        return 255 if v is None else v

    def collation(self, yc, lang):
        if lang in HEBARAB_LANGS:
            s = yc >> 8
            if s in (9, 13, 14):
                return self.hebarab.get(yc, 253)
            if s == 10:
                return 255
            return self.standard(yc)
        if lang in OVERRIDES and yc in OVERRIDES[lang]:
            return OVERRIDES[lang][yc]
        return self.standard(yc)

    def segment(self, s, first, n, values):
        out = []
        for i in range(first, first + n):
            v = values.get((s << 8) | i)
            out.append(255 if v is None else v)
        return out

    def col_to_yc(self):
        out = []
        for v in range(32, 253):
            if v in (132, 139, 145):
                out.append(0xFFFF)
            elif v in NORDIC:
                out.append(NORDIC[v])
            elif v == 236:
                out.append(0x0A3A)
            else:
                fixed = {133: 0x162, 154: 0x1AA, 156: 0x1B0, 164: 0x1CE}
                if v in fixed:
                    out.append(fixed[v])
                    continue
                cands = [yc for yc in list(range(0x20, 0x7F)) + sorted(self.rows)
                         if (yc >> 8) in (0, 1, 4, 8, 10) and is_upper_yc(yc)
                         and self.standard(yc) == v]
                out.append(cands[0] if cands else 0)
        return out

    def hebarab_col_to_yc(self):
        out = []
        for v in range(198, 253):
            cands = sorted(yc for yc, val in self.hebarab.items() if val == v and yc >> 8 == 13)
            out.append(cands[0] if cands else 0)
        return out


def check_collation(col):
    ucd = col.ucd
    rows = col.rows
    # Case pairs share one value.
    for yc in rows:
        s = yc >> 8
        if s in CASE_RANGES and CASE_RANGES[s][0] <= (yc & 0xFF) <= CASE_RANGES[s][1]:
            if (yc | 1) in rows and col.standard(yc & ~1) != col.standard(yc | 1):
                raise TableError("0x%04X and 0x%04X differ in value" % (yc & ~1, yc | 1))
    # Accented letters take their base's value; every letter that does not
    # break and keeps a letter's value is one of the fixed ones.
    for yc in rows:
        if yc >> 8 not in (1, 8, 10):
            continue
        b = col.break_yc(yc)
        if b is not None:
            if col.standard(yc) != col.standard(b[0]) and rows[yc] not in (0x00D1, 0x00F1):
                raise TableError("0x%04X has %d, its base 0x%04X %d"
                                 % (yc, col.standard(yc), b[0], col.standard(b[0])))
            if col.combine_yc(b[0], b[1] & 0xFF) != yc:
                raise TableError("0x%04X does not combine back from 0x%04X + 0x%04X"
                                 % (yc, b[0], b[1]))
    for name, want in [("Á", 128), ("á", 128), ("À", 128), ("Ä", 128), ("Å", 128), ("Ç", 131),
                       ("É", 135), ("Ø", 149), ("Ð", 134), ("Đ", 134), ("Ŋ", 147), ("ß", 155),
                       ("ĸ", 143), ("Æ", 129), ("Ĳ", 141), ("Ñ", 148), ("Œ", 150), ("Þ", 165),
                       ("í", 140), ("ı", 140), ("Α", 93), ("α", 93), ("Ω", 116), ("А", 188),
                       ("а", 188), ("Я", 235), ("я", 235), ("Ь", 231)]:
        yc = col.yc_of[ord(name)]
        if col.standard(yc) != want:
            raise TableError("%s (0x%04X) has %d, want %d" % (name, yc, col.standard(yc), want))
    for yc, want in OVERRIDE_STANDARD.items():
        if col.standard(yc) != want:
            raise TableError("override character 0x%04X has %d, want %d"
                             % (yc, col.standard(yc), want))
    for i, c in enumerate(GREEK_LETTERS):
        if col.standard(col.yc_of[c]) != 93 + i:
            raise TableError("Greek letter U+%04X is not %d" % (c, 93 + i))
    for yc in (0x0804, 0x0805, 0x0826, 0x0827):
        if col.standard(yc) != col.standard(yc - 2 if yc & ~1 == 0x0804 else yc - 2):
            raise TableError("variant 0x%04X differs from its letter" % yc)
    # Breakable characters: the pairs name a set-1 mark and a mapped base.
    for s, (first, n) in COMP.items():
        for pos, (b, m) in enumerate(col.comp[s]):
            if b == 0xFF:
                continue
            yc = (s << 8) | (first + pos)
            base = col.break_yc(yc)[0]
            if base not in rows and base >= 0x80:
                raise TableError("0x%04X breaks onto unmapped 0x%04X" % (yc, base))
    for yc, base, mark in [(0x129, ord("e"), 0x106), (0x11A, ord("A"), 0x106),
                           (0x11F, ord("a"), 0x107)]:
        if col.break_yc(yc) != (base, mark):
            raise TableError("0x%04X must break into 0x%04X + 0x%04X" % (yc, base, mark))
    for cp in (0x00C6, 0x00E6):
        if col.break_yc(col.yc_of[cp]) is not None:
            raise TableError("U+%04X must not break" % cp)
    for cp, base, mark in [(0x00C7, "C", 0x11), (0x00D1, "N", 0x02), (0x00D8, "O", 0x05),
                           (0x0110, "D", 0x04)]:
        if col.break_yc(col.yc_of[cp]) != (ord(base), 0x100 | mark):
            raise TableError("U+%04X must break into %s + 0x%04X" % (cp, base, 0x100 | mark))
    # Decoding: every value that decodes to a character is that character's
    # value in some language.
    langs = range(34)
    for v, yc in zip(range(32, 253), col.col_to_yc()):
        if yc in (0, 0xFFFF) or v in UNUSED_NORDIC:
            continue
        if not is_upper_yc(yc) or all(col.collation(yc, l) != v for l in langs):
            raise TableError("value %d decodes to 0x%04X, which no language gives it" % (v, yc))
    for v, yc in zip(range(198, 253), col.hebarab_col_to_yc()):
        if yc and col.collation(yc, 2) != v:
            raise TableError("Arabic value %d decodes to 0x%04X, which has %d"
                             % (v, yc, col.collation(yc, 2)))
    if col.hebarab_col_to_yc()[1] != 0x0D3A:
        raise TableError("value 199 must decode to the alef 0x0D3A")
    # Nothing is mapped where the Hebrew-Arabic languages would need a
    # segment that the tables do not have.
    for yc in rows:
        if yc >> 8 == 9 and (yc & 0xFF) >= 84:
            raise TableError("0x%04X: set 9 above index 83 has no collation segment" % yc)


def collation_source(col):
    def bytes_array(name, values, note):
        return ["// %s" % note, "const uint8_t %s[%d] = {" % (name, len(values)),
                fmt_dec(values), "};\n"]

    def fmt_dec(values):
        out = []
        for i in range(0, len(values), 16):
            out.append("    " + ", ".join("%3d" % v for v in values[i:i + 16]) + ",")
        return "\n".join(out)

    def pairs_array(name, s):
        first, n = COMP[s]
        lines = ["// Set %d from index %d: {base, mark} per character; base 0xFF does not break."
                 % (s, first), "const YC_COMP_PAIR %s[%d] = {" % (name, n)]
        for pos, (b, m) in enumerate(col.comp[s]):
            lines.append("    {0x%02X, 0x%02X}, // 0x%04X" % (b, m, (s << 8) | (first + pos)))
        lines.append("};\n")
        return lines

    cb = [0] * 31
    for i in col.cb_bits:
        cb[i >> 3] |= 0x80 >> (i & 7)
    parts = [header("Collation values, composition pairs and the collation decoding tables."),
             '#include "umbo/text/coll_tables.h"\n', "namespace umbo_tables {\n"]
    parts += bytes_array("fyc_mn60Tbl", col.segment(1, *MN_SEG, col.std),
                         "Set 1 from index %d." % MN_SEG[0])
    parts += bytes_array("fyc_grk60Tbl", col.segment(8, *GRK_SEG, col.std),
                         "Set 8 from index %d." % GRK_SEG[0])
    parts += bytes_array("fyc_cyrl60Tbl", col.segment(10, *CYRL_SEG, col.std),
                         "Set 10 from index %d." % CYRL_SEG[0])
    parts += bytes_array("fyc_heb60Tbl", col.segment(9, *HEB_SEG, col.hebarab),
                         "Hebrew-Arabic languages: set 9 from index %d." % HEB_SEG[0])
    parts += bytes_array("fyc_arab60Tbl", col.segment(13, *ARAB_SEG, col.hebarab),
                         "Hebrew-Arabic languages: set 13 from index %d." % ARAB_SEG[0])
    parts += bytes_array("fyc_arab2_60Tbl", col.segment(14, *ARAB2_SEG, col.hebarab),
                         "Hebrew-Arabic languages: set 14 from index %d." % ARAB2_SEG[0])
    parts += pairs_array("fyc_mnCompTbl", 1)
    parts += pairs_array("fyc_grkCompTbl", 8)
    parts += pairs_array("fyc_cyrlCompTbl", 10)
    parts += ["// Set-1 indexes (bit 0x80 >> (index & 7) of byte index >> 3) whose base is",
              "// a set-1 character rather than an ASCII letter.",
              "const uint8_t fyc_ml1_cb60[31] = {", fmt_array(cb, 16, 2), "};\n"]
    parts += ["// The character that collation value v (32-252) decodes to, at v - 32;",
              "// 0 none, 0xFFFF a double letter.",
              "const uint16_t colToYCChr[221] = {", fmt_array(col.col_to_yc(), 10, 4), "};\n"]
    parts += ["// Hebrew-Arabic languages: the Arabic character of value v (198-252) at v - 198.",
              "const uint16_t HebArabColToYCChr[55] = {",
              fmt_array(col.hebarab_col_to_yc(), 10, 4), "};\n"]
    parts.append("} // namespace umbo_tables")
    return "\n".join(parts) + "\n"


# --------------------------------------------------------------------------
# Asian tables
#
# The full-width sets 0x24-0x27 follow the row layout of the JIS X 0208 code
# table, 94 cells per row, the index counting cells from the set's first
# row: 0x24 = rows 1-2, 0x25 = rows 3-4, 0x26 = rows 5-6, 0x27 = row 7 on.
# Row and cell come from the standard library's EUC-JP codec (a cell r, c is
# the two bytes 0xA0 + r, 0xA0 + c); a few known cells pin it, as the
# Unicode version pins the character database.  The half-width and ASCII
# forms come from the <wide> and <narrow> decompositions, the Kana
# properties from the names and canonical decompositions.  Like the YC
# table, these tables go into stored keys and freeze with it.

ZEN_SETS = {0x24: 1, 0x25: 3, 0x26: 5, 0x27: 7}
JIS_PINS = [(1, 1, 0x3000), (1, 3, 0x3002), (1, 6, 0x30FB), (1, 11, 0x309B), (1, 28, 0x30FC),
            (3, 16, 0xFF10), (3, 33, 0xFF21), (4, 1, 0x3041), (4, 83, 0x3093), (5, 1, 0x30A1),
            (5, 86, 0x30F6), (6, 1, 0x0391), (6, 33, 0x03B1), (7, 1, 0x0410), (7, 49, 0x0430)]
VOICED_MARK = 0x3099
SEMI_VOICED_MARK = 0x309A
KANA_COUNT = 86  # Katakana cells of row 5; Hiragana use the first 83 of them
# The 48 syllables in gojuon order, as Unicode names spell them.
GOJUON = ["A", "I", "U", "E", "O", "KA", "KI", "KU", "KE", "KO", "SA", "SI", "SU", "SE", "SO",
          "TA", "TI", "TU", "TE", "TO", "NA", "NI", "NU", "NE", "NO", "HA", "HI", "HU", "HE",
          "HO", "MA", "MI", "MU", "ME", "MO", "YA", "YU", "YO", "RA", "RI", "RU", "RE", "RO",
          "WA", "WI", "WE", "WO", "N"]
# Sub-collation codes of the Kana forms.
KANA_SMALL, KANA_PLAIN_WITH_SMALL, KANA_VOICED, KANA_SEMI_VOICED = 0, 1, 3, 5
# The marks and punctuation of row 1 that collate by a table row (in index
# order): the punctuation with a half-width form, the sound marks, the long
# vowel and the iteration and repetition marks.  The value of a
# punctuation mark is that of the ASCII character it stands for.
CH24_ASCII = {0x3001: ",", 0x3002: ".", 0x300C: "[", 0x300D: "]"}
CH24_VALUES = {0x30FB: 0x142, 0x309B: 0x140, 0x309C: 0x141}
CH24_ZERO = [0x30FC, 0x30FD, 0x30FE, 0x309D, 0x309E, 0x3003, 0x4EDD, 0x3005, 0x3006, 0x3007]
KANA_BLOCK = 128  # the collation table lies this far after the sub-collation table


def jis_char(row, cell):
    try:
        text = bytes([0xA0 + row, 0xA0 + cell]).decode("euc_jp")
    except UnicodeDecodeError:
        return None
    return ord(text) if len(text) == 1 else None


class Asia:
    def __init__(self, rows, ucd):
        self.ucd = ucd
        self.rows = rows
        self.yc_of = {cp: yc for yc, cp in rows.items()}
        for row, cell, want in JIS_PINS:
            got = jis_char(row, cell)
            if got != want:
                raise TableError("EUC-JP gives row %d cell %d as %s, want U+%04X"
                                 % (row, cell, "nothing" if got is None else "U+%04X" % got, want))
        self.zen = {}  # full-width YC -> Unicode
        for s, first_row in ZEN_SETS.items():
            for index in range(256):
                row, cell = first_row + index // 94, index % 94 + 1
                if s != 0x27 and row >= first_row + 2:
                    break
                cp = jis_char(row, cell)
                if cp is not None:
                    self.zen[(s << 8) | index] = cp
        self.zen_of = {cp: yc for yc, cp in sorted(self.zen.items(), reverse=True)}
        self.narrow_of = {}  # Unicode -> half-width form (U+FF61-U+FF9F)
        for h in range(0xFF61, 0xFFA0):
            d = ucd.decomp.get(h)
            if d is None or d[0] != "<narrow>" or len(d[1]) != 1:
                raise TableError("U+%04X has no <narrow> decomposition" % h)
            self.narrow_of[d[1][0]] = h
        self._kana()

    def yc(self, cp):
        return cp if cp < 0x80 else self.yc_of.get(cp, 0)

    def half_of(self, cp):
        """The YC character of the narrow form of a full-width character, 0 if none."""
        d = self.ucd.decomp.get(cp)
        if d is not None and d[0] == "<wide>" and len(d[1]) == 1:
            return self.yc(d[1][0])
        if d is not None and d[0] == "<compat>" and len(d[1]) == 2 and d[1][0] == 0x20:
            cp = d[1][1]  # a spacing sound mark: its combining form has the half width
        if cp in self.narrow_of:
            return 0x0B00 + self.narrow_of[cp] - 0xFF61
        return 0

    def _kana(self):
        self.kana_col = []
        self.kana_sub = []
        forms = []
        for i in range(KANA_COUNT):
            cp = 0x30A1 + i
            if self.zen.get(0x2600 | i) != cp:
                raise TableError("set 0x26 index %d is not U+%04X" % (i, cp))
            if i < 83 and self.zen.get(0x255E + i) != 0x3041 + i:
                raise TableError("set 0x25 index 0x%02X is not U+%04X" % (0x5E + i, 0x3041 + i))
            name = self.ucd.names[cp]
            d = self.ucd.decomp.get(cp)
            form = "plain"
            if d is not None and d[0] is None and d[1][1] in (VOICED_MARK, SEMI_VOICED_MARK):
                form = "voiced" if d[1][1] == VOICED_MARK else "semi"
                name = self.ucd.names[d[1][0]]
            if not name.startswith("KATAKANA LETTER "):
                raise TableError("U+%04X is no Katakana letter" % cp)
            syl = name[len("KATAKANA LETTER "):]
            if syl.startswith("SMALL "):
                syl, form = syl[len("SMALL "):], "small"
            if syl not in GOJUON:
                raise TableError("U+%04X: unknown syllable %s" % (cp, syl))
            forms.append((GOJUON.index(syl), form))
        with_small = {v for v, f in forms if f == "small"}
        for v, f in forms:
            self.kana_col.append(v)
            self.kana_sub.append({"small": KANA_SMALL, "voiced": KANA_VOICED,
                                  "semi": KANA_SEMI_VOICED}.get(
                                      f, KANA_PLAIN_WITH_SMALL if v in with_small else 0))
        if sorted(set(self.kana_col)) != list(range(48)):
            raise TableError("the Kana do not cover the 48 syllables")
        # A syllable decodes to its small form when it has one, else to its
        # plain form; the sub-collation then says how far to step.
        self.col_to_kana = []
        for v in range(48):
            small = [i for i, (sv, f) in enumerate(forms) if sv == v and f == "small"]
            plain = [i for i, (sv, f) in enumerate(forms) if sv == v and f == "plain"]
            self.col_to_kana.append((small or plain)[0])
        self.vowel = ["AIUEO".index(GOJUON[v][-1]) for v in range(47)]

    # Tables ------------------------------------------------------------------

    def ch24(self):
        out = []
        for index in range(188):
            cp = self.zen.get(0x2400 | index)
            if cp in CH24_ASCII:
                out.append((index, ASCII_VALUES[ord(CH24_ASCII[cp]) - 32]))
            elif cp in CH24_VALUES:
                out.append((index, CH24_VALUES[cp]))
            elif cp in CH24_ZERO:
                out.append((index, 0))
        if len(out) != 17:
            raise TableError("fyc_Ch24ColTbl has %d rows, want 17" % len(out))
        return out

    def zen24(self):
        out = []
        for index in range(188):
            cp = self.zen.get(0x2400 | index)
            if cp is None:
                continue
            h = self.half_of(cp)
            if h:
                out.append((index, h))
        halves = [h for _, h in out]
        if len(set(halves)) != len(halves):
            raise TableError("two full-width characters share a narrow form")
        return out

    def from_ascii(self, lo, hi):
        back = {h: i for i, h in self.zen24()}
        return [back.get(c, 0xFF) for c in range(lo, hi + 1)]

    def map26_to_11(self):
        out = []
        for i in range(KANA_COUNT):
            cp = 0x30A1 + i
            d = self.ucd.decomp.get(cp)
            if cp in self.narrow_of:
                out.append(self.narrow_of[cp] - 0xFF61)
            elif d is not None and d[0] is None and d[1][0] in self.narrow_of:
                base = self.narrow_of[d[1][0]] - 0xFF61
                out.append(base | (0x80 if d[1][1] == VOICED_MARK else 0xC0))
            else:
                out.append(0xFF)
        return out

    def from8(self):
        out = []
        for index in range(52):
            cp = self.rows.get(0x0800 | index)
            z = self.zen_of.get(cp, 0)
            out.append(z & 0xFF if z >> 8 == 0x26 else 0xFF)
        return out

    def from11(self, lo, hi, zen_set):
        out = []
        for index in range(lo, hi + 1):
            cp = self.ucd.decomp[0xFF61 + index][1][0]
            z = self.zen_of.get(cp, 0)
            out.append(z & 0xFF if z >> 8 == zen_set else 0xFF)
        return out


def check_asia(a):
    ch24 = dict(a.ch24())
    sub = a.kana_sub + [0] * (KANA_BLOCK - KANA_COUNT)
    # Voiced forms one position on with 3, semi-voiced two on with 5, as the
    # half-width conversion steps.
    for i in range(KANA_COUNT):
        d = a.ucd.decomp.get(0x30A1 + i)
        if d is None or d[0] is not None or d[1][1] not in (VOICED_MARK, SEMI_VOICED_MARK):
            continue
        base = d[1][0] - 0x30A1
        step = 1 if d[1][1] == VOICED_MARK else 2
        if base + step != i and 0x30A1 + i != 0x30F4:
            raise TableError("U+%04X does not lie %d after its base" % (0x30A1 + i, step))
    # Every Kana decodes back from its collation and sub-collation.
    for i in range(KANA_COUNT):
        idx = a.col_to_kana[a.kana_col[i]]
        v = a.kana_sub[i]
        if v:
            if idx == 0x54:
                idx = 0x0A + (v != 1)
            elif idx == 0x55:
                idx = 0x10 + (v != 1)
            elif v == sub[idx + 1]:
                idx += 1
            elif v == sub[idx + 2]:
                idx += 2
            elif idx == 4:
                idx = 0x53
        if idx != i:
            raise TableError("Kana 0x%02X decodes to 0x%02X" % (i, idx))
    # Half-width Katakana come back from their full-width forms.
    m = a.map26_to_11()
    fb = a.from11(5, 0x3C, 0x26)
    for hi, v in enumerate(fb):
        if v != 0xFF and m[v] != hi + 5:
            raise TableError("half-width 0x%02X goes to 0x%02X, which goes back to 0x%02X"
                             % (hi + 5, v, m[v]))
    if fb[0x70 - 0x66] != 0xFF:
        raise TableError("the half-width long-vowel mark must have no Katakana form")
    for index, want in [(0x0A, 0x0B3D), (0x0B, 0x0B3E), (0x05, 0x0B04), (27, 0x0B0F)]:
        if dict(a.zen24()).get(index) != want:
            raise TableError("set 0x24 index %d must narrow to 0x%04X" % (index, want))
    if ch24.get(0x0A) != 0x140 or ch24.get(0x0B) != 0x141 or ch24.get(0x05) != 0x142:
        raise TableError("the sound marks and the middle dot must collate 0x140-0x142")


def asia_source(a):
    def u8(name, values, note, per_line=16):
        return ["// %s" % note, "const uint8_t %s[%d] = {" % (name, len(values)),
                fmt_array(values, per_line, 2), "};\n"]

    def rows(name, values, note):
        lines = ["// %s" % note, "const YC_ASIA_ROW %s[%d] = {" % (name, len(values))]
        for index, v in values:
            lines.append("    {0x%02X, 0x%04X}," % (index, v))
        return lines + ["};\n"]

    block = a.kana_sub + [0] * (KANA_BLOCK - KANA_COUNT) + a.kana_col
    parts = [header("The tables of the Asian collation and of the width conversions."),
             '#include "umbo/text/asia_tables.h"\n', "namespace umbo_tables {\n"]
    parts += rows("fyc_Ch24ColTbl", a.ch24(),
                  "Set-0x24 marks without an ASCII form: {index, collation}; 0 = none.")
    parts += u8("KanaTblBlock", block,
                "Sub-collation of each Kana position (0-85), padding to %d, then the collation"
                % KANA_BLOCK)
    parts += u8("KanaColToVowel", a.vowel, "The vowel (0-4) of each Kana collation value.")
    parts += u8("ColToKanaTbl", a.col_to_kana, "Kana collation value -> set-0x26 index.")
    parts += u8("MapCS26ToCharSet11", a.map26_to_11(),
                "Set-0x26 index -> set-11 index; 0x80 a voiced, 0xC0 a semi-voiced mark follows.")
    parts += rows("Zen24ToHankaku", a.zen24(), "Set-0x24 index -> narrow YC character.")
    parts += u8("From0AToZen", a.from_ascii(0x20, 0x2F), "' '-'/' -> set-0x24 index (0xFF none).")
    parts += u8("From0BToZen", a.from_ascii(0x3A, 0x40), "':'-'@' -> set-0x24 index.")
    parts += u8("From0CToZen", a.from_ascii(0x5B, 0x60), "'['-'`' -> set-0x24 index.")
    parts += u8("From0DToZen", a.from_ascii(0x7B, 0x7E), "'{'-'~' -> set-0x24 index.")
    parts += u8("From8ToZen", a.from8(), "Set 8 indexes 0-51 -> set-0x26 index.")
    parts += u8("From11AToZen", a.from11(0, 4, 0x24), "Set 11 indexes 0-4 -> set-0x24 index.")
    parts += u8("From11BToZen", a.from11(5, 0x3C, 0x26),
                "Set 11 indexes 5-0x3C -> set-0x26 index (0xFF: the long-vowel mark).")
    parts.append("} // namespace umbo_tables")
    return "\n".join(parts) + "\n"


# --------------------------------------------------------------------------
# Output


def header(what):
    return ("// %s\n"
            "// Generated by umbo/text/gen/gen_text_tables.py from Unicode %s (UnicodeData.txt,\n"
            "// DerivedCoreProperties.txt) and umbo/text/gen/yc_layout.txt. Do not edit; run the\n"
            "// generator instead (see docs/design.md before changing anything).\n"
            "// clang-format off\n"
            % (what, UNICODE_VERSION))


def fmt_array(values, per_line, width):
    out = []
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        out.append("    " + ", ".join("0x%0*X" % (width, v) for v in chunk) + ",")
    return "\n".join(out)


def unicode_tables_source(props, tables):
    parts = [header("Unicode character properties and lower-case tables."),
             '#include "umbo/text/text_tables.h"\n',
             "namespace umbo_tables {\n",
             "// Four property bits per character, two characters per byte (the even\n"
             "// character in the high nibble): 8 decimal digit, 4 alphabetic, 2 upper\n"
             "// case, 1 lower case.",
             "const uint8_t UnicodeProperties[32768] = {",
             fmt_array(list(props), 16, 2),
             "};\n"]
    for name, start, rows in tables:
        parts.append("// U+%04X-U+%04X" % (start, start + len(rows) - 1))
        parts.append("const uint16_t %s[%d] = {" % (name, len(rows)))
        parts.append(fmt_array(rows, 12, 4))
        parts.append("};\n")
    parts.append("} // namespace umbo_tables")
    return "\n".join(parts) + "\n"


def yc_table_source(rows):
    parts = [header("The YC character set: one row per mapped character, in YC order."),
             '#include "umbo/text/text_tables.h"\n',
             "namespace umbo_tables {\n",
             "const YC_UNI_ROW YC_UTOYC[YC_UTOYC_ROWS] = {"]
    for yc in sorted(rows):
        parts.append("    {0x%04X, 0x%04X}," % (rows[yc], yc))
    parts.append("};\n")
    parts.append("} // namespace umbo_tables")
    return "\n".join(parts) + "\n"


def build(ucd_dir):
    ucd = Ucd(ucd_dir)
    props = unicode_properties(ucd)
    check_properties(props)
    tables = lower_tables(ucd)
    check_lower_rows(tables)
    rows, counts = read_layout(os.path.join(HERE, "yc_layout.txt"), ucd)
    check_layout(rows, counts, ucd)
    col = Collation(rows, ucd)
    check_collation(col)
    asia = Asia(rows, ucd)
    check_asia(asia)
    return {"asia_tables_gen.cpp": asia_source(asia),
            "unicode_tables_gen.cpp": unicode_tables_source(props, tables),
            "yc_table_gen.cpp": yc_table_source(rows),
            "coll_tables_gen.cpp": collation_source(col)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ucd", default="/usr/share/unicode",
                    help="folder with UnicodeData.txt and DerivedCoreProperties.txt")
    ap.add_argument("--out", default=DEFAULT_OUT, help="folder to write the sources to")
    args = ap.parse_args()
    try:
        outputs = build(args.ucd)
    except (TableError, OSError, KeyError, ValueError) as e:
        print("gen_text_tables: %s" % e, file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for name, text in outputs.items():
        fd, tmp = tempfile.mkstemp(dir=args.out, prefix="." + name)
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(args.out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
