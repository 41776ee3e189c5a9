// The XML character classes compared, for every 16-bit character, with
// libxml2's tables of the same recommendation appendix.
#include <gtest/gtest.h>
#include <libxml/chvalid.h>

#include "umbo/umbo.h"

// Runs each 16-bit value through six class tests of F_XML and the matching libxml2 macros, and
// folds the results into one flag, so a character that differs in several classes counts once.
TEST(XmlCrossCheck, EveryCharacterMatchesLibxml2) {
  F_XML xml;
  ASSERT_EQ(TK_OK, xml.setup());
  unsigned uiMismatches = 0;
  // The counter is wider than 16 bits because a TKUINT16 would wrap from 0xFFFF to 0 and never end
  // the loop.
  for (unsigned c = 0; c <= 0xFFFF; c++) {
    TKUINT16 uChar = static_cast<TKUINT16>(c);
    bool bSame = xml.isBaseChar(uChar) == (xmlIsBaseChar(c) != 0) &&
                 xml.isIdeographic(uChar) == (xmlIsIdeographic(c) != 0) &&
                 xml.isCombiningChar(uChar) == (xmlIsCombining(c) != 0) &&
                 xml.isDigit(uChar) == (xmlIsDigit(c) != 0) &&
                 xml.isExtender(uChar) == (xmlIsExtender(c) != 0) &&
                 xml.isWhitespace(uChar) == (xmlIsBlank(c) != 0);
    // Counts each mismatch but prints only the first ten; the final check still shows the full
    // number.
    if (!bSame && ++uiMismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << c << " differs";
    }
  }
  EXPECT_EQ(0u, uiMismatches);
}
