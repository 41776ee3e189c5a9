// Internal: the collation segments from which start-up builds the standard
// collation table. The collation code reads them too.
#ifndef UMBO_TEXT_YCMAP_H
#define UMBO_TEXT_YCMAP_H

#include "umbo/base/base.h"

// One-byte collation values for a run of indexes of one YC character set.
struct YC_COL_SEGMENT {
  TKBYTE ucCharSet; // 0xFF ends a segment list
  TKBYTE ucFirstIndex;
  TKUINT16 ui16Count;
  const TKBYTE *pucValues;
};

// The standard segments (language 0, "US", and every language without a
// table of its own), ended by a segment with set 0xFF.
extern const YC_COL_SEGMENT fyc_colTbl[];

#endif // UMBO_TEXT_YCMAP_H
