// Stored-form codecs that every node read and write goes through: the
// compact header of a typical element written and read, stored numbers
// turned into collation numbers and back, and UTF-8 text of 64 bytes turned
// into stored text. Each has a byte copy of the same size beside it as the
// floor.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/valueforms.h"

namespace {

// An element in the middle of a document: parent, both siblings, children,
// a prefix and an attribute list.
F_NODE_INFO typicalElement() {
  F_NODE_INFO info{};
  info.ui64NodeId = 1000012;
  info.ui64DocumentId = 1000000;
  info.ui64ParentId = 1000003;
  info.ui64PrevSibId = 1000009;
  info.ui64NextSibId = 1000020;
  info.ui64FirstChildId = 1000013;
  info.ui64LastChildId = 1000019;
  info.ui64DataChildCount = 1;
  info.ui64NameId = 140;
  info.ui64PrefixId = 2;
  info.eNodeType = ELEMENT_NODE;
  info.ui64DataType = TEXT_DATA_TYPE;
  info.ui64DataLength = 12;
  return info;
}

TKUINT headerOf(const F_NODE_INFO &info, TKBYTE *pucBuf) {
  TKUINT uiLen = 0;
  if (ambNodeHeaderToBuf(&info, NODE_READ_ONLY, 2, false, pucBuf, &uiLen, nullptr) != TK_OK) {
    return 0;
  }
  return uiLen;
}

void BM_HeaderEncode(benchmark::State &state) {
  const F_NODE_INFO info = typicalElement();
  TKBYTE buf[NODE_MAX_COMPACT_HEADER_SIZE];
  for (auto _ : state) {
    TKUINT uiLen = 0;
    benchmark::DoNotOptimize(
        ambNodeHeaderToBuf(&info, NODE_READ_ONLY, 2, false, buf, &uiLen, nullptr));
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel(std::to_string(headerOf(info, buf)) + " bytes");
}
BENCHMARK(BM_HeaderEncode);

void BM_HeaderDecode(benchmark::State &state) {
  const F_NODE_INFO info = typicalElement();
  TKBYTE buf[NODE_MAX_COMPACT_HEADER_SIZE + 64];
  const TKUINT uiLen = headerOf(info, buf);
  IF_BufferIStream *pStream = nullptr;
  if (uiLen == 0 || AmbAllocBufferIStream(&pStream) != TK_OK) {
    state.SkipWithError("set-up failed");
    return;
  }
  const TKUINT64 ui64EntryLen = uiLen + 64;
  for (auto _ : state) {
    pStream->openStream(reinterpret_cast<const char *>(buf), uiLen + 64, nullptr);
    F_NODE_INFO out;
    TKUINT uiFlags;
    benchmark::DoNotOptimize(
        ambReadNodeInfo(0, info.ui64NodeId, pStream, ui64EntryLen, false, &out, &uiFlags, nullptr));
    benchmark::DoNotOptimize(out);
    pStream->closeStream();
  }
  pStream->Release();
  state.SetLabel(std::to_string(uiLen) + " bytes");
}
BENCHMARK(BM_HeaderDecode);

// Stored numbers of every length, positive and negative.
std::vector<std::vector<TKBYTE>> storedNumbers() {
  std::vector<std::vector<TKBYTE>> numbers;
  TKUINT64 ui64 = 1;
  for (int i = 0; i < 64; i++, ui64 = ui64 * 3 + 7) {
    TKBYTE buf[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiLen = sizeof(buf);
    ambNumber64ToStorage(ui64, &uiLen, buf, i % 2 == 1, false);
    numbers.emplace_back(buf, buf + uiLen);
  }
  return numbers;
}

void BM_StoredToCollation(benchmark::State &state) {
  const auto numbers = storedNumbers();
  size_t i = 0;
  for (auto _ : state) {
    const auto &n = numbers[i++ & 63];
    TKBYTE coll[AMB_MAX_NUM_BUF_SIZE + 1];
    TKUINT uiLen = sizeof(coll);
    benchmark::DoNotOptimize(ambStorageNum2CollationNum(n.data(), n.size(), coll, &uiLen));
    benchmark::DoNotOptimize(coll);
  }
}
BENCHMARK(BM_StoredToCollation);

void BM_CollationToStored(benchmark::State &state) {
  std::vector<std::vector<TKBYTE>> colls;
  for (const auto &n : storedNumbers()) {
    TKBYTE coll[AMB_MAX_NUM_BUF_SIZE + 1];
    TKUINT uiLen = sizeof(coll);
    ambStorageNum2CollationNum(n.data(), n.size(), coll, &uiLen);
    colls.emplace_back(coll, coll + uiLen);
  }
  size_t i = 0;
  for (auto _ : state) {
    const auto &c = colls[i++ & 63];
    TKBYTE stored[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiLen = sizeof(stored);
    benchmark::DoNotOptimize(ambCollationNum2StorageNum(c.data(), c.size(), stored, &uiLen));
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_CollationToStored);

void BM_NodeIdToKey(benchmark::State &state) {
  TKUINT64 ui64Id = 1000000;
  for (auto _ : state) {
    TKBYTE key[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiLen = sizeof(key);
    benchmark::DoNotOptimize(ambNumber64ToStorage(ui64Id++, &uiLen, key, false, true));
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_NodeIdToKey);

void BM_UTF8ToStorage64(benchmark::State &state) {
  // 64 bytes: mostly ASCII with a few two- and three-byte characters.
  std::string text = "Registry value \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 42, ";
  while (text.size() < 64) {
    text += 'x';
  }
  text.resize(64);
  TKBYTE out[80];
  for (auto _ : state) {
    TKUINT uiLen = sizeof(out);
    benchmark::DoNotOptimize(
        ambUTF8ToStorage(reinterpret_cast<const TKBYTE *>(text.data()), text.size(), out, &uiLen));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UTF8ToStorage64);

// The floor: copying as many bytes as each codec writes.
void BM_ByteCopy(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<TKBYTE> src(size, 0x5A);
  std::vector<TKBYTE> dst(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(src.data());
    memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ByteCopy)->Arg(5)->Arg(9)->Arg(17)->Arg(66);

} // namespace
