// The tool's export checks the text it writes on a thread of its own: a
// registry whose text is several of the export's blocks goes through whole
// when the import would take it, and stops soon after the first thing the
// import would refuse; a cancel or a failed write mid-way ends the check's
// thread too. (Also in the ThreadSanitizer run.)
#include "regengine.h"
#include "registry_db_fixture.h"
#include "regxmlcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

using namespace regtest;

namespace {

// 160 keys below HKLM\Big, each with a string of 64 KiB: about 10 MiB of
// the export's text, ten of its blocks. first goes into the first key.
std::string BigRegistry(const std::string &first) {
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\"><key name=\"Big\">\n";
  const std::string data(64 * 1024, 'd');
  for (int i = 0; i < 160; ++i) {
    text += "<key name=\"K" + std::to_string(i) + "\">";
    if (i == 0)
      text += first;
    text += "<kval name=\"s\" type=\"string\"><value>" + data + "</value></kval></key>\n";
  }
  return text + "</key></key>\n<key name=\"HKEY_CLASSES_ROOT\"/>\n";
}

// What the export hands over, and when it fails a write.
struct Sink {
  std::string text;
  size_t failAfter = SIZE_MAX; // bytes taken before writes fail with ENOSPC
  size_t cancelAfter = SIZE_MAX;
};

int Write(void *pv, const void *pvData, size_t length) {
  Sink &sink = *static_cast<Sink *>(pv);
  if (sink.text.size() + length > sink.failAfter)
    return ENOSPC;
  sink.text.append(static_cast<const char *>(pvData), length);
  return 0;
}

struct Said {
  Sink *pSink = nullptr;
  std::vector<std::string> errors;
};

void Collect(void *pv, int kind, const char *pszText) {
  if (kind == REG_TOOL_ERROR)
    static_cast<Said *>(pv)->errors.push_back(pszText);
}

int Progress(void *pv, unsigned long long done, unsigned long long) {
  return done > static_cast<Said *>(pv)->pSink->cancelAfter ? 1 : 0;
}

std::string Errors(const Said &said) {
  return ::testing::PrintToString(said.errors);
}

KSSTATUS Export(RegistryDb &db, Sink &sink, Said &said) {
  said.pSink = &sink;
  RegToolCallbacks callbacks{&said, Collect, Progress};
  return RegToolExport(db.dir().c_str(), Write, &sink, &callbacks);
}

TEST(ExportCheck, ATextOfManyBlocksGoesThroughWhole) {
  RegistryDb db;
  ASSERT_EQ(db.create(BigRegistry("")), 0);
  Sink sink;
  Said said;
  EXPECT_EQ(Export(db, sink, said), 0u) << Errors(said);
  EXPECT_GT(sink.text.size(), 10u * 1024 * 1024);
  regengine::XmlCheckResult check;
  regengine::CheckRegistryXml(sink.text.data(), sink.text.size(), check);
  EXPECT_EQ(check.errors, 0u);
  EXPECT_EQ(check.keys, 163u);
}

TEST(ExportCheck, TheFirstRefusalStopsTheExportSoon) {
  RegistryDb db;
  ASSERT_EQ(db.create(BigRegistry("<kval name=\"odd\" type=\"dword\"><value>1</value></kval>")), 0);
  Sink sink;
  Said said;
  EXPECT_NE(Export(db, sink, said), 0u);
  ASSERT_EQ(said.errors.size(), 1u) << Errors(said);
  EXPECT_EQ(said.errors[0].rfind("the registry holds what cvregtool import refuses, so the export "
                                 "would not import back: line 4, column 21 of the export, key "
                                 "HKEY_LOCAL_MACHINE\\Big\\K0, value \"odd\": value \"odd\" has an "
                                 "unknown type \"dword\"",
                                 0),
            0u)
      << Errors(said);
  // The check is at most a few blocks behind.
  EXPECT_LT(sink.text.size(), 8u * 1024 * 1024);
}

TEST(ExportCheck, ACancelOrAFailedWriteEndsTheCheckToo) {
  RegistryDb db;
  ASSERT_EQ(db.create(BigRegistry("")), 0);
  {
    Sink sink;
    sink.cancelAfter = 3 * 1024 * 1024;
    Said said;
    EXPECT_NE(Export(db, sink, said), 0u);
    EXPECT_EQ(said.errors, std::vector<std::string>{"cancelled"});
  }
  {
    Sink sink;
    sink.failAfter = 3 * 1024 * 1024;
    Said said;
    EXPECT_NE(Export(db, sink, said), 0u);
    ASSERT_EQ(said.errors.size(), 1u) << Errors(said);
    EXPECT_EQ(said.errors[0], "writing the export failed: No space left on device");
  }
}

} // namespace
