// Registry values through kstl, against the test daemon over the fake engine
// (its call lines and counts show what reached the daemon): the records the
// query and the enumerations write, the value names, and the bounds of every
// record and buffer (guard bytes after each; run it under AddressSanitizer).
#include "registry_test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using cvplugintest::RegValue;
using kstltest::GuardedRecord;

const char kModule[] = "REGVALUES";

// The static makes one instance on the first call, and the tests of this program share it. The
// code page is set before the instance exists, and the escaped names expected below, such as
// "[4E2D]", depend on it.
IKstl *Kstl() {
  static IKstl *const k = [] {
    // A page without U+4E2D, whatever the machine's locale.
    setenv("CORVANE_CODE_PAGE", "437", 1);
    return kstltest::NewInstance(kModule);
  }();
  return k;
}

// Common base of both suites. SetUp fetches the shared instance, a test calls Seed to fill its key
// and open it into h, and the helpers work on that handle until TearDown closes it.
class ValuesTest : public cvplugintest::RegistryTest {
protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before kstl is used.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    k = Kstl();
    ASSERT_NE(k, nullptr);
  }
  void TearDown() override {
    // Rules are cleared first, so that a status forced by a test reaches neither the close below
    // nor the next test.
    cvplugintest::FakeEngine().setRules("");
    if (h != nullptr) {
      EXPECT_EQ(k->lpVtbl->KsoCloseKey(k, h), 0u);
    }
  }
  // Seeds the test's key and opens it into `h`.
  void Seed(const std::vector<RegValue> &values) {
    ASSERT_TRUE(cvplugintest::SeedValues(k, TestKey(), values));
    std::u16string key = TestKey();
    ASSERT_EQ(k->lpVtbl->KsoOpenKey(k, key.data(), KSO_KEY_ALL_ACCESS, &h), 0u);
  }
  KSSTATUS Query(const char16_t *name, GuardedRecord &record, UINT32 *result) {
    // The call takes a non-const name, hence the copy. Null is passed on as null and not as an
    // empty string, because the query treats them differently: null means "default", empty is a
    // bad argument.
    std::u16string copy = name ? name : u"";
    return k->lpVtbl->KsoQueryValueKey(k, h, name ? copy.data() : nullptr, record.data(),
                                       record.length(), result);
  }
  KSSTATUS Enumerate(UINT32 index, GuardedRecord &record, UINT32 *result) {
    return k->lpVtbl->KsoEnumerateValueKey(k, h, index, record.data(), record.length(), result);
  }
  KSSTATUS Set(const char16_t *name, KSO_REG_TYPE type, const void *data, UINT32 length) {
    // As in Query, the name is copied for the non-const parameter and a null name stays null.
    std::u16string copy = name ? name : u"";
    return k->lpVtbl->KsoSetValueKey(k, h, name ? copy.data() : nullptr, type,
                                     const_cast<void *>(data), length);
  }
  // The enumeration index of a value, by the raw view's order of names.
  UINT32 IndexOf(const std::u16string &name) {
    // The loop has no bound of its own: past the last value the enumeration returns a failing
    // status, which ends the search. Tests look indexes up this way because the order need not be
    // the order of seeding.
    for (UINT32 i = 0;; ++i) {
      // The record must hold every value that comes before the wanted one, since a kTooSmall on
      // any of them would also end the search.
      GuardedRecord record(256);
      UINT32 result = 0;
      if (Enumerate(i, record, &result) != 0) {
        ADD_FAILURE() << "no value " << cvplugintest::Narrow(name);
        return 0;
      }
      if (record.valueName() == name) {
        return i;
      }
    }
  }
  // Number of value writes that reached the engine. An unchanged count around a refused call shows
  // that it was refused before the daemon was asked.
  static uint64_t Sets() { return cvplugintest::FakeEngine().count("RegSetValueExA"); }

  IKstl *k = nullptr;
  // Owned by the fixture while not null: TearDown closes it, so a test that closes it early must
  // set it to null or open another key into it.
  HANDLE h = nullptr;
};

class registry_values : public ValuesTest {};
class registry_bounds : public ValuesTest {};

TEST_F(registry_values, QueryRecordOfAString) {
  Seed({RegValue::Sz(u"x", u"abc")});
  GuardedRecord record(64);
  UINT32 result = 0;
  ASSERT_EQ(Query(u"x", record, &result), 0u);
  const auto *info = record.value();
  EXPECT_EQ(info->Reserved, 0u);
  EXPECT_EQ(info->ValueType, static_cast<UINT32>(KSO_REG_SZ));
  // The layout in numbers: the name starts at byte 20, and "x" with its 0 unit takes 4 bytes, up
  // to 24. Four bytes are left alone, so the data start at 28. "abc" with its 0 unit takes 8 bytes
  // and ends at 36, which is the result length.
  EXPECT_EQ(info->KeyValueNameLength, 4u);
  EXPECT_EQ(info->ValueOffset, 28u);
  EXPECT_EQ(info->ValueLength, 8u);
  EXPECT_EQ(result, 36u);
  EXPECT_EQ(record.valueName(), u"x");
  EXPECT_TRUE(record.untouched(24, 28)) << "the 4 bytes after the name";
  EXPECT_EQ(record.stringData(), std::u16string(u"abc\0", 4));
  EXPECT_TRUE(record.untouched(36, 64));
  EXPECT_TRUE(record.intact());
}

TEST_F(registry_values, NullNameMeansDefault) {
  Seed({RegValue::Sz(u"", u"dflt"), RegValue::Sz(u"other", u"o")});
  auto raw = cvplugintest::RawQuery(RawTestKey(), "default");
  // The length 5 takes in the literal's own NUL, which is stored with the text.
  EXPECT_EQ(raw.data, std::string("dflt", 5));
  GuardedRecord record(128);
  UINT32 result = 0;
  ASSERT_EQ(Query(nullptr, record, &result), 0u);
  EXPECT_EQ(record.valueName(), u"default");
  EXPECT_EQ(record.stringData(), std::u16string(u"dflt\0", 5));
  auto calls = cvplugintest::FakeEngine().calls();
  // The engine's call log shows that the name "default" is already in the request, so it is not
  // the engine that replaces a missing name.
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const std::string &c) {
                           return c.rfind("RegQueryValueExA", 0) == 0 &&
                                  c.find("name=\"default\"") != std::string::npos;
                         }),
            calls.end());
  // An empty name is refused by the query; the delete takes it as "default".
  EXPECT_EQ(Query(u"", record, &result), kstltest::kBadArgument);
  std::u16string empty;
  EXPECT_EQ(k->lpVtbl->KsoDeleteValue(k, h, empty.data()), 0u);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "default").status, kstltest::kNotFound);
  // Null names the same value as the empty string did, and that value has just been deleted.
  EXPECT_EQ(k->lpVtbl->KsoDeleteValue(k, h, nullptr), kstltest::kNotFound);
  EXPECT_EQ(Query(nullptr, record, &result), kstltest::kNotFound);
}

TEST_F(registry_values, ArgumentChecksOfTheWrites) {
  Seed({});
  // Taken after the seeding, so that only the writes of this test can change the count.
  const uint64_t sets = Sets();
  UINT32 value = 7;
  // The length must suit the type: 2 bytes are refused for a 32-bit number, and 4 bytes for a
  // 64-bit one.
  EXPECT_EQ(Set(u"n", KSO_REG_UINT32, &value, 2), kstltest::kBadArgument);
  EXPECT_EQ(Set(u"n", KSO_REG_UINT64, &value, 4), kstltest::kBadArgument);
  EXPECT_EQ(Set(u"n", static_cast<KSO_REG_TYPE>(5), &value, 4), kstltest::kBadArgument);
  // No data: the client refuses length 0 and sends nothing.
  EXPECT_EQ(Set(u"n", KSO_REG_SZ, nullptr, 8), kstltest::kBadArgument);
  EXPECT_EQ(Set(u"n", KSO_REG_UINT32, &value, 0), kstltest::kBadArgument);
  EXPECT_EQ(Sets(), sets);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "n").status, kstltest::kNotFound);
  // A name of more than 255 OEM bytes.
  std::u16string longName(256, u'v');
  EXPECT_EQ(Set(longName.c_str(), KSO_REG_UINT32, &value, 4), kstltest::kTooSmall);
  EXPECT_EQ(Sets(), sets);
  longName.pop_back();
  // One character fewer gives 255 OEM bytes, the longest name accepted, so the pair of calls pins
  // the limit from both sides.
  EXPECT_EQ(Set(longName.c_str(), KSO_REG_UINT32, &value, 4), 0u);
}

TEST_F(registry_values, NumbersAndBinaryRoundTrip) {
  Seed({RegValue::Uint32(u"u32", 0xA1B2C3D4u), RegValue::Uint64(u"u64", 0x0102030405060708ull),
        RegValue::Binary(u"bin", {9, 0, 8, 7})});
  struct Row {
    const char16_t *name;
    UINT32 type;
    std::string data;
  };
  const UINT32 u32 = 0xA1B2C3D4u;
  const uint64_t u64 = 0x0102030405060708ull;
  // The expected bytes are taken from the numbers in memory, so they follow the machine's byte
  // order. The binary row gives its length because it contains a 0 byte.
  const Row rows[] = {
      {u"u32", KSO_REG_UINT32, std::string(reinterpret_cast<const char *>(&u32), 4)},
      {u"u64", KSO_REG_UINT64, std::string(reinterpret_cast<const char *>(&u64), 8)},
      {u"bin", KSO_REG_BINARY, std::string("\x09\x00\x08\x07", 4)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(cvplugintest::Narrow(row.name));
    EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), cvplugintest::Narrow(row.name)).data, row.data);
    GuardedRecord queried(64);
    UINT32 result = 0;
    ASSERT_EQ(Query(row.name, queried, &result), 0u);
    EXPECT_EQ(queried.value()->ValueType, row.type);
    EXPECT_EQ(queried.rawData(), row.data);
    EXPECT_EQ(result, queried.value()->ValueOffset + row.data.size());
    GuardedRecord listed(64);
    // A marker value: the query above reports a result length, while the enumeration must leave
    // the caller's variable as it was.
    result = 0xFEED;
    ASSERT_EQ(Enumerate(IndexOf(row.name), listed, &result), 0u);
    EXPECT_EQ(listed.valueName(), row.name);
    EXPECT_EQ(listed.value()->ValueType, row.type);
    EXPECT_EQ(listed.rawData(), row.data);
    EXPECT_TRUE(listed.untouched(0, 4)) << "the enumeration leaves Reserved";
    EXPECT_EQ(result, 0xFEEDu);
    EXPECT_TRUE(queried.intact() && listed.intact());
  }
  // A number needs its whole size: a record one byte short of it.
  GuardedRecord tight(24 + 8 + 3);
  UINT32 result = 0;
  // The name "u32" with its 0 unit takes bytes 20 to 28 and the data start at 32, so a record of
  // 35 bytes has 3 bytes for a number of 4.
  EXPECT_EQ(Query(u"u32", tight, &result), kstltest::kTooSmall);
  EXPECT_TRUE(tight.intact());
  GuardedRecord smallest(24);
  EXPECT_EQ(Query(nullptr, smallest, &result), kstltest::kTooSmall) << "no room for any name";
  EXPECT_EQ(Query(u"u32", smallest, &result), kstltest::kTooSmall);
  EXPECT_TRUE(smallest.intact());
  GuardedRecord below(23);
  // Below 24 bytes the query answers kTooSmall, whereas the enumeration calls the same size a bad
  // argument.
  EXPECT_EQ(Query(u"u32", below, &result), kstltest::kTooSmall);
  // A null name is valid for the query, so these two refusals come from the missing record and the
  // missing result pointer.
  EXPECT_EQ(k->lpVtbl->KsoQueryValueKey(k, h, nullptr, nullptr, 64, &result),
            kstltest::kBadArgument);
  EXPECT_EQ(k->lpVtbl->KsoQueryValueKey(k, h, nullptr, below.data(), 64, nullptr),
            kstltest::kBadArgument);
}

TEST_F(registry_values, StringsAsTheQueryAndTheEnumerationReportThem) {
  Seed({RegValue::MultiSz(u"list", {u"a", u"bc"}), RegValue::Sz(u"text", u"abc"),
        RegValue::Sz(u"empty", u"")});
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "list").data, std::string("a\0bc\0\0", 6));
  struct Row {
    const char16_t *name;
    std::u16string queried;
    std::u16string listed;
  };
  // The two calls report different lengths for the same data. The list is stored as 6 bytes: the
  // query gives 5 units, without the list's final 0, and the enumeration gives all 6 plus one more
  // 0. "abc" is stored as 4 bytes and comes back as 4 units from the query and 5 from the
  // enumeration.
  const Row rows[] = {
      {u"list", std::u16string(u"a\0bc\0", 5), std::u16string(u"a\0bc\0\0\0", 7)},
      {u"text", std::u16string(u"abc\0", 4), std::u16string(u"abc\0\0", 5)},
      {u"empty", std::u16string(u"\0", 1), std::u16string(u"\0\0", 2)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(cvplugintest::Narrow(row.name));
    GuardedRecord queried(96);
    UINT32 result = 0;
    ASSERT_EQ(Query(row.name, queried, &result), 0u);
    EXPECT_EQ(queried.value()->ValueLength, 2 * row.queried.size());
    EXPECT_EQ(queried.stringData(), row.queried);
    EXPECT_EQ(result, queried.value()->ValueOffset + 2 * row.queried.size());
    GuardedRecord listed(96);
    ASSERT_EQ(Enumerate(IndexOf(row.name), listed, &result), 0u);
    EXPECT_EQ(listed.value()->ValueLength, 2 * row.listed.size());
    EXPECT_EQ(listed.stringData(), row.listed);
    EXPECT_TRUE(queried.intact() && listed.intact());
  }
  GuardedRecord record(96);
  UINT32 result = 0;
  // Three values were seeded, so index 3 is the first one past the end.
  EXPECT_EQ(Enumerate(3, record, &result), kstltest::kNoMoreEntries);
  EXPECT_EQ(Enumerate(0, record, nullptr), kstltest::kBadArgument);
  GuardedRecord below(23);
  EXPECT_EQ(Enumerate(0, below, &result), kstltest::kBadArgument);
  GuardedRecord exact(24);
  EXPECT_EQ(Enumerate(0, exact, &result), kstltest::kTooSmall);
  EXPECT_TRUE(below.intact() && exact.intact());
}

TEST_F(registry_values, CharactersOutsideTheOemPageTravelEscaped) {
  Seed({RegValue::Sz(u"\u4E2D", u"x\u4E2Dy")});
  auto calls = cvplugintest::FakeEngine().calls();
  EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                         [](const std::string &c) {
                           return c.rfind("RegSetValueExA", 0) == 0 &&
                                  c.find("name=\"[4E2D]\"") != std::string::npos;
                         }),
            calls.end());
  // The stored text keeps the escape as plain characters. The NUL is added as a separate one-byte
  // string because a NUL at the end of the literal would be lost in the conversion.
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "[4E2D]").data, "x[4E2D]y" + std::string(1, 0));
  GuardedRecord listed(96);
  UINT32 result = 0;
  ASSERT_EQ(Enumerate(0, listed, &result), 0u);
  // On the way back the escape becomes the single character again, in the name as well as in the
  // data.
  EXPECT_EQ(listed.valueName(), u"\u4E2D");
  EXPECT_EQ(listed.stringData(), std::u16string(u"x\u4E2Dy\0\0", 5));
  GuardedRecord queried(96);
  ASSERT_EQ(Query(u"\u4E2D", queried, &result), 0u);
  EXPECT_EQ(queried.stringData(), std::u16string(u"x\u4E2Dy\0", 4));
  std::u16string name = u"\u4E2D";
  EXPECT_EQ(k->lpVtbl->KsoDeleteValue(k, h, name.data()), 0u);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "[4E2D]").status, kstltest::kNotFound);
  // A key name of 80 such characters needs 480 bytes: refused before the
  // client is asked.
  const uint64_t opens = cvplugintest::FakeEngine().count("RegOpenKeyExA");
  std::u16string wide(80, u'\u4E2D');
  // Starts as a non-null value, so that the null expected below proves the failed call cleared it.
  HANDLE other = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(k->lpVtbl->KsoOpenKey(k, wide.data(), KSO_KEY_READ, &other), kstltest::kTooSmall);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(cvplugintest::FakeEngine().count("RegOpenKeyExA"), opens);
}

// ---- bounds -------------------------------------------------------------------

// Two pages, the second without access: `bytes` placed at the end of the
// first, so any read past them faults.
class GuardPage {
public:
  // The size must not exceed one page, or the data would start before the mapping.
  explicit GuardPage(const void *bytes, size_t size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<unsigned char *>(
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure with MAP_FAILED and not with null. Setting base_ to null makes the
    // destructor skip the unmapping, and data() then returns null, which a test can check.
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    mprotect(base_ + page_, page_, PROT_NONE);
    // The last byte lands directly before the page without access: with 4096-byte pages, 8 bytes
    // start at offset 4088 and the byte after them is at 4096.
    data_ = base_ + page_ - size;
    std::memcpy(data_, bytes, size);
  }
  ~GuardPage() {
    if (base_ != nullptr) {
      munmap(base_, 2 * page_);
    }
  }
  void *data() const { return data_; }

private:
  size_t page_ = 0;
  unsigned char *base_ = nullptr;
  unsigned char *data_ = nullptr;
};

TEST_F(registry_bounds, QueryOfStringsThatFillTheirRoom) {
  Seed({RegValue::Sz(u"x", u"abcd"), RegValue::Sz(u"y", u"abc"),
        RegValue::MultiSz(u"m", {u"ab", u"c"})});
  // Name "x" (4 bytes): a 36-byte record leaves R = 8, room for 4 units: the
  // text gets 3 of them and the 0 unit the last.
  struct Row {
    const char16_t *name;
    UINT32 length;
    KSSTATUS expected;
  };
  // The data start at byte 28. "abcd" with its 0 unit needs 10 bytes, so 38 fits and 36 does not,
  // while "abc" needs 8 and fits 36 exactly. The list is reported as "ab", 0, "c", 0, which is 5
  // units or 10 bytes. Records of 29 and 30 bytes leave 1 and 2 bytes for the data.
  const Row rows[] = {
      {u"x", 36, kstltest::kTooSmall}, {u"x", 38, 0}, {u"y", 36, 0},
      {u"m", 36, kstltest::kTooSmall}, {u"m", 38, 0}, {u"y", 29, kstltest::kTooSmall},
      {u"y", 30, kstltest::kTooSmall},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(cvplugintest::Narrow(row.name) + " " + std::to_string(row.length));
    GuardedRecord record(row.length);
    UINT32 result = 0;
    EXPECT_EQ(Query(row.name, record, &result), row.expected);
    EXPECT_TRUE(record.intact());
    if (row.expected == 0) {
      // A successful query must not report an end that lies beyond the record.
      EXPECT_LE(result, row.length);
    }
  }
}

TEST_F(registry_bounds, EnumerationRecordsWithNoRoomLeftForData) {
  Seed({RegValue::Uint32(u"a", 1)});
  GuardedRecord one(27); // one-unit name fills (27 - 25) / 2 = 1 unit
  UINT32 result = 0;
  EXPECT_EQ(Enumerate(0, one, &result), kstltest::kTooSmall);
  EXPECT_TRUE(one.intact());
  ASSERT_EQ(k->lpVtbl->KsoCloseKey(k, h), 0u);
  // Without this, TearDown would close the same handle again if a step before the next open
  // failed.
  h = nullptr;

  std::u16string key = TestKey(u"two");
  ASSERT_TRUE(cvplugintest::SeedValues(k, key, {RegValue::Uint32(u"ab", 1)}));
  ASSERT_EQ(k->lpVtbl->KsoOpenKey(k, key.data(), KSO_KEY_READ, &h), 0u);
  // Here the room is (29 - 25) / 2 = 2 units, which the name "ab" fills, so again nothing is left
  // for the data.
  GuardedRecord two(29);
  EXPECT_EQ(Enumerate(0, two, &result), kstltest::kTooSmall);
  EXPECT_TRUE(two.intact());
  // The smallest size in the test that must work: 24 bytes, plus 6 for "ab" with its 0 unit, plus
  // 4 for the number, 34 in all.
  GuardedRecord fits(24 + 6 + 4);
  EXPECT_EQ(Enumerate(0, fits, &result), 0u);
  EXPECT_EQ(fits.value()->ValueLength, 4u);
  EXPECT_TRUE(fits.intact());
}

TEST_F(registry_bounds, EnumerationOfDataAsLongAsTheRecord) {
  const UINT32 length = 40;
  std::vector<unsigned char> bytes(length, 0x5A);
  // 39 characters and the NUL: the data half of the work buffer is full.
  Seed({RegValue::Binary(u"b", bytes), RegValue::Sz(u"s", std::u16string(length - 1, u's'))});
  // Both values have 40 bytes of stored data, as many as the whole record, so they cannot fit
  // behind the header and the name. IndexOf reads through its own larger record and still finds
  // them.
  for (const char16_t *name : {u"b", u"s"}) {
    SCOPED_TRACE(cvplugintest::Narrow(name));
    GuardedRecord record(length);
    UINT32 result = 0;
    EXPECT_EQ(Enumerate(IndexOf(name), record, &result), kstltest::kTooSmall);
    EXPECT_TRUE(record.intact());
  }
  // Room for them: the same values read whole.
  GuardedRecord wide(256);
  UINT32 result = 0;
  ASSERT_EQ(Enumerate(IndexOf(u"s"), wide, &result), 0u);
  // 39 characters and two 0 units make 41 units, or 82 bytes. The binary value below gets nothing
  // added and keeps its 40.
  EXPECT_EQ(wide.value()->ValueLength, 2 * (length - 1 + 2));
  ASSERT_EQ(Enumerate(IndexOf(u"b"), wide, &result), 0u);
  EXPECT_EQ(wide.value()->ValueLength, length);
}

TEST_F(registry_bounds, StringDataEndWithTheCallersLength) {
  Seed({});
  // "Tree" with no terminator, the next bytes out of reach.
  GuardPage tree(u"Tree", 8);
  ASSERT_NE(tree.data(), nullptr);
  // The 8 bytes are exactly the four letters. Looking for a 0 unit after them would fault on the
  // guard page, yet the stored text has 5 bytes because a NUL is added.
  EXPECT_EQ(Set(u"sz", KSO_REG_SZ, tree.data(), 8), 0u);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "sz").data, std::string("Tree", 5));
  // A list whose last string and empty string lie beyond DataLength.
  GuardPage list(u"a\0bc", 8);
  // The 4 units end in the middle of the list: "bc" has no 0 unit and the closing empty string is
  // missing. Both are supplied, which gives 6 stored bytes.
  EXPECT_EQ(Set(u"multi", KSO_REG_MULTI_SZ, list.data(), 8), 0u);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "multi").data, std::string("a\0bc\0\0", 6));
  // An odd length ends the text at its last whole unit.
  GuardPage odd(u"xyz", 6);
  // 5 bytes hold two whole units, so "xy" and a NUL are stored and the half unit of "z" is
  // dropped.
  EXPECT_EQ(Set(u"odd", KSO_REG_SZ, odd.data(), 5), 0u);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "odd").data, std::string("xy", 3));
  // A length whose room would wrap in 32 bits: the text ends at its 0 unit.
  std::u16string abc = u"abc";
  // The string really ends after 4 units, so the call may not rely on the length alone and has to
  // stop at the 0 unit.
  EXPECT_EQ(Set(u"huge", KSO_REG_SZ, abc.data(), 0x40000001u), 0u);
  EXPECT_EQ(cvplugintest::RawQuery(RawTestKey(), "huge").data, std::string("abc", 4));
}

TEST_F(registry_bounds, DaemonFailureLeavesTheRecordAsBeforeTheCall) {
  Seed({RegValue::Sz(u"x", u"abc")});
  // The rules make the engine answer both reads with this status. They are set after Seed, whose
  // own calls must succeed, and TearDown removes them.
  cvplugintest::FakeEngine().setRules("status RegQueryValueExA C7F10001\n"
                                      "status RegEnumValueA C7F10001\n");
  GuardedRecord record(64);
  UINT32 result = 0xFEED;
  EXPECT_EQ(Query(u"x", record, &result), 0xC7F10001u);
  // Written before the call: Reserved, the name, its length and the offset.
  EXPECT_EQ(record.value()->Reserved, 0u);
  EXPECT_EQ(record.value()->KeyValueNameLength, 4u);
  EXPECT_EQ(record.value()->ValueOffset, 28u);
  // The type, the data length and the data depend on the daemon's answer, so after a failure their
  // bytes still hold the fill.
  EXPECT_TRUE(record.untouched(4, 8)) << "ValueType";
  EXPECT_TRUE(record.untouched(12, 16)) << "ValueLength";
  EXPECT_TRUE(record.untouched(24, 64));
  EXPECT_EQ(result, 0xFEEDu);
  GuardedRecord listed(64);
  EXPECT_EQ(Enumerate(0, listed, &result), 0xC7F10001u);
  // Unlike the query, the enumeration writes nothing into the record before the daemon has
  // answered, not even the name fields.
  EXPECT_TRUE(listed.untouched(0, 64));
  EXPECT_TRUE(record.intact() && listed.intact());
}

} // namespace
