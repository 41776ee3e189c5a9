// Fuzz target: the UTF-8 stream readers and rule-driven formatting over
// arbitrary bytes. The first byte picks the compare rules and escapes.
#include <cstdint>
#include <string>

#include "../support/text_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool bReady = textTablesUp() == TK_OK;
  if (!bReady || size == 0) {
    return 0;
  }
  TKUINT32 ui32Rules = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  {
    TextMemStream stream(text);
    TKUINT16 uzChar;
    while (f_readUTF8CharAsUnicode(&stream, &uzChar) == TK_OK) {
    }
  }
  {
    TextMemStream stream(text);
    TKBYTE ucBuf[3];
    for (;;) {
      TKUINT uiLen = 1 + (ui32Rules % 3);
      if (f_readUTF8CharAsUTF8(&stream, ucBuf, &uiLen) != TK_OK) {
        break;
      }
    }
  }
  {
    TextMemStream stream(text);
    TKBYTE ucInline[64];
    F_DynaBuf buf(ucInline, sizeof(ucInline));
    if (f_formatUTF8Text(&stream, (ui32Rules & 1) != 0, ui32Rules, &buf) == TK_OK &&
        buf.getDataLength() > text.size() + 1) {
      __builtin_trap();
    }
  }
  return 0;
}
