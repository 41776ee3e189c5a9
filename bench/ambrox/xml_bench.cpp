// XML import and export of a registry-shaped file: 10,000 keys (100 keys
// under the root, each with 99 subkeys), every key holding one string value
// and one number value. The import runs in one update transaction, which
// is aborted after each run so that the database does not grow; the export
// writes the imported document at layout level 2 into a counting stream.
#include <string>

#include <benchmark/benchmark.h>

#include "scratch_db.h"

namespace {

// Builds the whole file as text in memory, outside the timed loops, and both benchmarks load it
// through importText(). The import benchmark repeats the load in a transaction of its own each
// time; the export benchmark loads and commits once, then writes the same document again and
// again. Their byte rates differ in meaning: the import counts the source text, the export the
// bytes the stream received.
std::string registryFile() {
  std::string text = "<key name=\"HKEY_LOCAL_MACHINE\" lastwritetime=\"0x5f5e100\">\n";
  // Leaves the key element open, so that the caller can nest subkeys in it before writing the
  // closing tag.
  auto key = [](std::string *pText, unsigned uiNum, unsigned uiDepth) {
    const std::string tabs(uiDepth, '\t');
    *pText += tabs + "<key name=\"Key" + std::to_string(uiNum) +
              "\" lastwritetime=\"0x5f5e100\">\n" + tabs +
              "\t<kval name=\"Path\" type=\"string\">\n" + tabs + "\t\t<value>C:\\\\data\\\\" +
              std::to_string(uiNum) + "</value>\n" + tabs + "\t</kval>\n" + tabs +
              "\t<kval name=\"Count\" type=\"uint32\">\n" + tabs + "\t\t<value>0x" +
              std::to_string(uiNum) + "</value>\n" + tabs + "\t</kval>\n";
  };
  // Runs on across both levels: Key0 holds Key1 to Key99, the next top key is Key100, and the last
  // subkey is Key9999.
  unsigned uiNum = 0;
  for (unsigned i = 0; i < 100; i++) {
    key(&text, uiNum++, 1);
    for (unsigned j = 0; j < 99; j++) {
      key(&text, uiNum++, 2);
      text += "\t\t</key>\n";
    }
    text += "\t</key>\n";
  }
  return text + "</key>\n";
}

class CountingOStream : public IF_OStream {
public:
  // Drops the data but reports all of it as written, so the exporter sees no short write and no
  // storage cost enters the time.
  RCODE write(const void *, TKUINT uiBytes, TKUINT *puiWritten) override {
    m_ui64Bytes += uiBytes;
    if (puiWritten) {
      *puiWritten = uiBytes;
    }
    return TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 m_ui64Bytes = 0;
};

// Needs an update transaction already open on pDb. The stream is released whether or not the
// import succeeded.
RCODE importText(F_Db *pDb, const std::string &text) {
  IF_PosIStream *pStream = nullptr;
  RCODE rc = AmbOpenBufferIStream(text.data(), text.size(), &pStream);
  if (rc == TK_OK) {
    rc = pDb->import(pStream, AMBX_DATA_COLLECTION, nullptr, AMBX_LAST_CHILD, nullptr);
    pStream->Release();
  }
  return rc;
}

void BM_XmlImportRegistry10000Keys(benchmark::State &state) {
  ScratchDb db("xmlimport", AMBX_DATA_COLLECTION, {});
  const std::string text = registryFile();
  if (!db.ok()) {
    state.SkipWithError("no database");
    return;
  }
  for (auto _ : state) {
    if (db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK ||
        importText(db.db(), text) != TK_OK) {
      // The transaction may still be open here; the destructor of ScratchDb aborts it.
      state.SkipWithError("import failed");
      break;
    }
    // Keeps the abort out of the measured time; beginning the transaction is counted.
    state.PauseTiming();
    (void)db.db()->transAbort();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["keys"] = 10000;
}
BENCHMARK(BM_XmlImportRegistry10000Keys)->Unit(benchmark::kMillisecond);

void BM_XmlExportRegistry10000KeysIndented(benchmark::State &state) {
  ScratchDb db("xmlexport", AMBX_DATA_COLLECTION, {});
  const std::string text = registryFile();
  IF_DOMNode *pDoc = nullptr;
  if (!db.ok() || db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK ||
      importText(db.db(), text) != TK_OK || db.db()->transCommit(nullptr) != TK_OK ||
      db.db()->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc) != TK_OK) {
    state.SkipWithError("set-up failed");
    return;
  }
  TKUINT64 ui64Bytes = 0;
  for (auto _ : state) {
    // A new stream for each run starts at zero, and ui64Bytes adds up the runs.
    CountingOStream out;
    if (db.db()->exportXML(pDoc, &out, AMBX_EXPORT_INDENT) != TK_OK) {
      state.SkipWithError("export failed");
      break;
    }
    ui64Bytes += out.m_ui64Bytes;
  }
  // The node handle goes before db is destroyed at the end of the function.
  pDoc->Release();
  state.SetBytesProcessed(static_cast<int64_t>(ui64Bytes));
}
BENCHMARK(BM_XmlExportRegistry10000KeysIndented)->Unit(benchmark::kMillisecond);

} // namespace
