// Index builds: defining an index over documents that exist (the build in
// the defining transaction), for a one-component index and a compound one
// with context, beside making the same documents with the index already
// defined. Each iteration runs in an update transaction that is aborted,
// so the database keeps its documents and no index.
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"

namespace {

// Sets the cost of building an index over existing documents against the cost of keeping it up
// while the same documents are made. buildOver has haveDocs commit the documents once and then
// times define, while createWith commits the definition first and then times makeDocs with
// keysCommit. BuildDb owns the directory, the system and the handle, and looks up the numbers of
// the three names defined here, which the index definitions also use. Both paths abort each
// iteration's transaction with the clock stopped, so the next one starts from the same committed
// state.
const char kDictText[] =
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"rec\" d:type=\"nodata\"/>\n"
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"item\" d:type=\"string\"/>\n"
    "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"sub\" d:type=\"string\"/>\n";

const char kOneComponent[] =
    "<d:Index xmlns:d=\"urn:ambrox:dictionary\" d:name=\"one\">"
    "<d:ElementComponent d:name=\"item\" d:KeyComponent=\"1\" d:IndexOn=\"value\"/>"
    "</d:Index>";
// rec has neither a key component nor an IndexOn: it is the context under which item and sub
// supply the two key parts.
const char kCompound[] =
    "<d:Index xmlns:d=\"urn:ambrox:dictionary\" d:name=\"compound\">"
    "<d:ElementComponent d:name=\"rec\">"
    "<d:ElementComponent d:name=\"item\" d:KeyComponent=\"1\" d:IndexOn=\"value\"/>"
    "<d:ElementComponent d:name=\"sub\" d:KeyComponent=\"2\" d:IndexOn=\"value\"/>"
    "</d:ElementComponent></d:Index>";

class BuildDb {
public:
  BuildDb() {
    char szDir[] = "/tmp/ambrox-ixbuild-XXXXXX";
    // mkdtemp writes the final name into szDir, which is why it is a local array and not a pointer
    // to a literal. An early return leaves m_bOk false, so callers must test ok() before they use
    // the handle.
    if (!mkdtemp(szDir) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir;
    m_path = m_dir + "/build.db";
    IF_Db *pIfDb = nullptr;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, kDictText, nullptr, &pIfDb) !=
        TK_OK) {
      return;
    }
    m_pDb = static_cast<F_Db *>(pIfDb);
    // Nodes are created by name number, so the numbers are fetched once here and not in the timed
    // code.
    m_bOk = m_pDb->getElementNameId(nullptr, "rec", &m_uiRec) == TK_OK &&
            m_pDb->getElementNameId(nullptr, "item", &m_uiItem) == TK_OK &&
            m_pDb->getElementNameId(nullptr, "sub", &m_uiSub) == TK_OK;
  }
  ~BuildDb() {
    if (m_pDb) {
      // The order matters: the transaction ends before the handle goes, the handle before the
      // database is removed, and the system after that. rmdir comes last because it takes only an
      // empty directory.
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pDb->Release();
      m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    }
    if (m_pSys) {
      m_pSys->Release();
    }
    if (!m_dir.empty()) {
      rmdir(m_dir.c_str());
    }
  }
  bool ok() const { return m_bOk; }
  F_Db *db() { return m_pDb; }

  // uiCount documents in the running transaction: rec with two items and
  // a sub.
  RCODE makeDocs(TKUINT uiCount) {
    RCODE rc = TK_OK;
    for (TKUINT ui = 0; ui < uiCount && rc == TK_OK; ui++) {
      IF_DOMNode *pRoot = nullptr;
      if ((rc = m_pDb->createRootElement(AMBX_DATA_COLLECTION, m_uiRec, &pRoot, nullptr)) !=
          TK_OK) {
        break;
      }
      for (TKUINT uiChild = 0; uiChild < 3 && rc == TK_OK; uiChild++) {
        IF_DOMNode *pChild = nullptr;
        // Stepping by 7919 scatters the values of neighbouring documents: document 0 starts with
        // value 0, document 13 with value 2944. 100003 shares no factor with the step, so the
        // first items of 100,000 documents all differ.
        const std::string v = "value " + std::to_string((ui * 7919 + uiChild) % 100003);
        if ((rc = pRoot->createNode(m_pDb, ELEMENT_NODE, uiChild < 2 ? m_uiItem : m_uiSub,
                                    AMBX_LAST_CHILD, &pChild, nullptr)) == TK_OK) {
          rc = pChild->setUTF8(m_pDb, reinterpret_cast<const TKBYTE *>(v.c_str()),
                               static_cast<TKUINT>(v.size()), true, 0);
          pChild->Release();
        }
      }
      // Called once the children are in, and only for a document that was made in full; the root
      // is released either way.
      if (rc == TK_OK) {
        rc = m_pDb->documentDone(pRoot);
      }
      pRoot->Release();
    }
    return rc;
  }
  RCODE define(const char *pszXml) {
    IF_PosIStream *pStream = nullptr;
    RCODE rc = AmbOpenBufferIStream(pszXml, static_cast<TKUINT>(strlen(pszXml)), &pStream);
    if (rc == TK_OK) {
      // The definition goes in as a document of the dictionary collection, within the transaction
      // the caller has open.
      rc = m_pDb->import(pStream, AMBX_DICT_COLLECTION, nullptr, AMBX_LAST_CHILD, nullptr);
      pStream->Release();
    }
    return rc;
  }
  // The documents made once, committed.
  bool haveDocs(TKUINT uiCount) {
    if (m_uiDocs == uiCount) {
      return true;
    }
    // A second, different count is refused, not added to: after 100,000 documents a request for
    // 1,000 returns false.
    if (m_uiDocs || m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK) {
      return false;
    }
    if (makeDocs(uiCount) != TK_OK || m_pDb->transCommit() != TK_OK) {
      (void)m_pDb->transAbort();
      return false;
    }
    // Set only after the commit, so a failed attempt is not taken for finished work.
    m_uiDocs = uiCount;
    return true;
  }

private:
  IF_DbSystem *m_pSys = nullptr;
  F_Db *m_pDb = nullptr;
  std::string m_dir;
  std::string m_path;
  bool m_bOk = false;
  TKUINT m_uiRec = 0;
  TKUINT m_uiItem = 0;
  TKUINT m_uiSub = 0;
  TKUINT m_uiDocs = 0;
};

void buildOver(benchmark::State &state, const char *pszXml) {
  // Static, so both index shapes run over the same documents, which are made once and live until
  // the program exits.
  static BuildDb db;
  BuildDb *pDb = &db;
  const TKUINT uiDocs = static_cast<TKUINT>(state.range(0));
  if (!pDb->ok() || !pDb->haveDocs(uiDocs)) {
    state.SkipWithError("database set-up failed");
    return;
  }
  for (auto _ : state) {
    if (pDb->db()->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK) {
      state.SkipWithError("transBegin failed");
      return;
    }
    const RCODE rc = pDb->define(pszXml);
    state.PauseTiming();
    (void)pDb->db()->transAbort();
    // The clock is running again before rc is looked at, and the abort is already done, so a
    // failed definition leaves no transaction open.
    state.ResumeTiming();
    if (rc != TK_OK) {
      state.SkipWithError("the definition failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * uiDocs);
}

void BM_BuildIndexOneComponent(benchmark::State &state) {
  buildOver(state, kOneComponent);
}
void BM_BuildIndexCompound(benchmark::State &state) {
  buildOver(state, kCompound);
}

void createWith(benchmark::State &state, const char *pszXml) {
  // A database of its own, because the index is committed here and would otherwise still be there
  // for the benchmarks that define one.
  BuildDb db;
  const TKUINT uiDocs = static_cast<TKUINT>(state.range(0));
  if (!db.ok() || db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK ||
      db.define(pszXml) != TK_OK || db.db()->transCommit() != TK_OK) {
    state.SkipWithError("database set-up failed");
    return;
  }
  for (auto _ : state) {
    if (db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK) {
      state.SkipWithError("transBegin failed");
      return;
    }
    RCODE rc = db.makeDocs(uiDocs);
    if (rc == TK_OK) {
      // The transaction will be aborted, so the key work that belongs to a commit is asked for
      // explicitly to have it in the measured time.
      rc = db.db()->keysCommit(false);
    }
    state.PauseTiming();
    (void)db.db()->transAbort();
    state.ResumeTiming();
    if (rc != TK_OK) {
      state.SkipWithError("making documents failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * uiDocs);
}

void BM_CreateDocsWithIndexOneComponent(benchmark::State &state) {
  createWith(state, kOneComponent);
}
void BM_CreateDocsWithIndexCompound(benchmark::State &state) {
  createWith(state, kCompound);
}

} // namespace

// Two fixed iterations, each over 100,000 documents, in place of the library's own choice of a
// repeat count.
BENCHMARK(BM_BuildIndexOneComponent)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BuildIndexCompound)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CreateDocsWithIndexOneComponent)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_CreateDocsWithIndexCompound)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
