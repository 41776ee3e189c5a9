// Callback-driven quicksort over an index range; the caller's callbacks know
// the element layout, so the same routine sorts slab lists, block lists and
// plain word arrays.
#include "umbo/base/services.h"

void f_qsort(void *pvBuffer, TKUINT uiLowerBounds, TKUINT uiUpperBounds,
             F_SORT_COMPARE_FUNC fnCompare, F_SORT_SWAP_FUNC fnSwap) {
  for (;;) {
    if (uiLowerBounds >= uiUpperBounds) {
      return;
    }

    // The pivot stays where it is while the rest is partitioned around it.
    TKUINT uiMIDPos = (uiLowerBounds + uiUpperBounds + 1) / 2;
    TKUINT uiLBPos = uiLowerBounds;
    TKUINT uiUBPos = uiUpperBounds;

    for (;;) {
      while (uiLBPos == uiMIDPos || fnCompare(pvBuffer, uiLBPos, uiMIDPos) < 0) {
        if (uiLBPos >= uiUpperBounds) {
          break;
        }
        uiLBPos++;
      }
      while (uiUBPos == uiMIDPos || fnCompare(pvBuffer, uiMIDPos, uiUBPos) < 0) {
        if (!uiUBPos) {
          break;
        }
        uiUBPos--;
      }
      if (uiLBPos < uiUBPos) {
        fnSwap(pvBuffer, uiLBPos, uiUBPos);
        uiLBPos++;
        uiUBPos--;
      } else {
        break;
      }
    }

    if (uiLBPos < uiMIDPos) {
      fnSwap(pvBuffer, uiMIDPos, uiLBPos);
      uiMIDPos = uiLBPos;
    } else if (uiUBPos > uiMIDPos) {
      fnSwap(pvBuffer, uiMIDPos, uiUBPos);
      uiMIDPos = uiUBPos;
    }

    // Sides of fewer than two elements are already in place. Recursing on
    // the smaller side only keeps the stack depth logarithmic.
    TKUINT uiLeftItems = (uiMIDPos > uiLowerBounds + 1) ? uiMIDPos - uiLowerBounds : 0;
    TKUINT uiRightItems = (uiUpperBounds > uiMIDPos + 1) ? uiUpperBounds - uiMIDPos : 0;

    if (uiLeftItems < uiRightItems) {
      if (uiLeftItems) {
        f_qsort(pvBuffer, uiLowerBounds, uiMIDPos - 1, fnCompare, fnSwap);
      }
      uiLowerBounds = uiMIDPos + 1;
    } else if (uiLeftItems) {
      if (uiRightItems) {
        f_qsort(pvBuffer, uiMIDPos + 1, uiUpperBounds, fnCompare, fnSwap);
      }
      uiUpperBounds = uiMIDPos - 1;
    } else {
      return;
    }
  }
}

TKINT f_qsortUINTCompare(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2) {
  TKUINT uiLeft = static_cast<TKUINT *>(pvBuffer)[uiPos1];
  TKUINT uiRight = static_cast<TKUINT *>(pvBuffer)[uiPos2];
  if (uiLeft < uiRight) {
    return -1;
  }
  return uiLeft > uiRight ? 1 : 0;
}

void f_qsortUINTSwap(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2) {
  TKUINT *puiArray = static_cast<TKUINT *>(pvBuffer);
  TKUINT uiTmp = puiArray[uiPos1];
  puiArray[uiPos1] = puiArray[uiPos2];
  puiArray[uiPos2] = uiTmp;
}
