#!/usr/bin/env python3
"""Writes the toolkit's constant text tables from the Unicode character database.

Inputs: UnicodeData.txt and DerivedCoreProperties.txt of Unicode 15.0.0 (Debian
package "unicode-data", /usr/share/unicode) and yc_layout.txt beside this
script.  Outputs (C++ sources, committed; the build never runs this script):

  unicode_tables_gen.cpp  UnicodeProperties and the four lower-case tables
  yc_table_gen.cpp        YC_UTOYC, the Unicode <-> YC character rows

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
DEFAULT_OUT = os.path.dirname(HERE)  # umbo/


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
# Output


def header(what):
    return ("// %s\n"
            "// Generated by umbo/gen/gen_text_tables.py from Unicode %s (UnicodeData.txt,\n"
            "// DerivedCoreProperties.txt) and umbo/gen/yc_layout.txt. Do not edit; run the\n"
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
             '#include "umbo/text_tables.h"\n',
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
             '#include "umbo/text_tables.h"\n',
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
    return {"unicode_tables_gen.cpp": unicode_tables_source(props, tables),
            "yc_table_gen.cpp": yc_table_source(rows)}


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
