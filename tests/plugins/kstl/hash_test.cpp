// The string hash the plug-ins use to pick buckets: exact values, so that
// every plug-in (and every build) spreads names the same way.
#include "plugin_instance.h"

#include <gtest/gtest.h>

namespace {

class StringHash : public ::testing::Test {
protected:
  static void SetUpTestSuite() { k_ = kstltest::NewInstance("HASHTEST"); }
  static IKstl *k_;

  UINT32 Hash(const char *s, UINT32 size) {
    return k_->lpVtbl->KsoStrHash(k_, const_cast<char *>(s), size);
  }
  UINT32 HashW(const char16_t *s, UINT32 size) {
    return k_->lpVtbl->KsoStrHashW(k_, const_cast<char16_t *>(s), size);
  }
};

IKstl *StringHash::k_ = nullptr;

constexpr UINT32 kSizes[] = {1, 7, 31, 101, 4096, 0x7FFFFFFF, 0xFFFFFFFF};

// The textbook ELF hash over unsigned bytes; equal to ours for ASCII text.
UINT32 ClassicElf(const char *s) {
  UINT32 h = 0;
  for (; *s != 0; ++s) {
    h = (h << 4) + static_cast<unsigned char>(*s);
    UINT32 g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
    }
    h &= ~g;
  }
  return h;
}

TEST_F(StringHash, EightBit) {
  struct Row {
    const char *text;
    UINT32 full; // the hash before the modulo
  };
  const Row rows[] = {
      {"", 0},
      {"a", 97},
      {"printf", 0x077905A6},
      // A byte above 0x7F counts as negative: 0xFF adds -1, not 255.
      {"\xff", 0x0FFFFF0F},
      // Long enough for the high nibble to fold back in many times.
      {"abcdefghijklmnopqrstuvwxyz0123456789", ClassicElf("abcdefghijklmnopqrstuvwxyz0123456789")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    for (UINT32 size : kSizes) {
      EXPECT_EQ(Hash(row.text, size), row.full % size) << "size " << size;
    }
  }
  EXPECT_NE(Hash("\xff", 0xFFFFFFFF), ClassicElf("\xff"));
  EXPECT_EQ(Hash(nullptr, 101), 0u);
}

TEST_F(StringHash, Wide) {
  struct Row {
    const char16_t *text;
    UINT32 full;
  };
  const Row rows[] = {
      {u"", 0},
      // Low byte, then high byte: "a" hashes as the bytes 0x61 0x00.
      {u"a", 0x610},
      {u"AB", 0x41420},
  };
  for (const Row &row : rows) {
    for (UINT32 size : kSizes) {
      EXPECT_EQ(HashW(row.text, size), row.full % size) << "size " << size;
    }
  }
  // The high byte is signed too: U+FF00 hashes as 0x00 then -1.
  EXPECT_EQ(HashW(u"\xff00", 0xFFFFFFFF), 0x0FFFFF0Fu);
  EXPECT_EQ(HashW(nullptr, 7), 0u);
}

TEST_F(StringHash, TableSizeZeroGivesZero) {
  EXPECT_EQ(Hash("", 0), 0u);
  EXPECT_EQ(Hash("printf", 0), 0u);
  EXPECT_EQ(HashW(u"AB", 0), 0u);
}

} // namespace
