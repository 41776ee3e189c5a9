/*
 * Runs database workloads, lets them be cut short by a file freeze or by SIGKILL, and checks what
 * a reopen finds against what was acknowledged. A workload is a set of vehicles: createDatabase
 * calls their prepare, runWorkload or runVehiclesUntilKilled calls step, and verifyDatabase calls
 * verify on the reopened file. AckLog ties these together, holding each result in memory and, in a
 * child process, also sending it through a pipe that the parent drains. The child functions
 * re-execute the test binary, hand down the pipe and a private TMPDIR, and must be paired with
 * waitChild, which reaps the child and removes that folder.
 */
#include "support/crash_harness.h"

#include "support/bt_walk.h"
#include "support/reserved_trees.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/checkpoint_seam.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable; spawnChild copies the environment from
// it.
extern char **environ;

namespace crash_harness {

namespace {

IF_UpperLayers *up() {
  return ambGetUpperLayers();
}

// All three arguments are passed to snprintf whatever the format uses, and surplus ones are
// ignored. They arrive as unsigned long long, so a format must use %llu, %llx or %llX. Text beyond
// 255 characters is cut off.
std::string fmt(const char *pszFmt, unsigned long long a = 0, unsigned long long b = 0,
                unsigned long long c = 0) {
  char sz[256];
  snprintf(sz, sizeof(sz), pszFmt, a, b, c);
  return sz;
}

// The last acknowledged value of a vehicle and whether it has any, over
// the values that pass the filter.
template <typename Pred>
bool lastAck(const std::vector<Ack> &acks, TKUINT uiVehicle, Pred pred, TKUINT64 *pui64Last) {
  bool bAny = false;
  for (const Ack &a : acks) {
    if (a.uiVehicle == uiVehicle && pred(a.ui64Value) && (!bAny || a.ui64Value > *pui64Last)) {
      *pui64Last = a.ui64Value;
      bAny = true;
    }
  }
  return bAny;
}

} // namespace

// Goes by position in the log: a later acknowledgement wins even when its value is lower. -1
// cannot be confused with step 0, which is a real first step.
long lastAckedStep(const std::vector<Ack> &acks, TKUINT uiVehicle) {
  long lLast = -1;
  for (const Ack &a : acks) {
    if (a.uiVehicle == uiVehicle) {
      lLast = static_cast<long>(a.ui64Value);
    }
  }
  return lLast;
}

namespace {

// ---- Next node ids ----

constexpr TKUINT64 kFirstValue = 1000;

// Writes one value to several collections in a single transaction, so that a commit which survived
// only in part shows up as differing ids. Step n writes 1000 + n, and verify takes an id of 1000
// or more as proof that a step ran.
class NextIdVehicle : public Vehicle {
public:
  NextIdVehicle(TKUINT uiId, std::vector<TKUINT> colls) : m_uiId(uiId), m_colls(std::move(colls)) {}
  const char *name() const override { return "next node ids"; }
  RCODE prepare(F_Db *pDb) override {
    for (TKUINT uiColl : m_colls) {
      // Collections from 0xFFFD up are not created here; step and verify expect to find them in
      // the database already.
      if (uiColl >= 0xFFFD) {
        continue;
      }
      LFILE lf{};
      RCODE rc = pDb->m_pDatabase->lFileCreate(pDb, &lf, nullptr, uiColl, AMB_LF_COLLECTION, false,
                                               true, 0);
      if (RC_BAD(rc)) {
        return rc;
      }
    }
    return TK_OK;
  }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    // The value depends on the step alone, so verify can tell from the id on disk which step was
    // the last to survive.
    const TKUINT64 v = kFirstValue + uiStep;
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (RC_BAD(rc)) {
      return rc;
    }
    for (TKUINT uiColl : m_colls) {
      // One failure aborts the whole transaction. Committing the ids set so far would produce the
      // very half-done state that verify reports.
      if (RC_BAD(rc = pDb->setNextNodeId(uiColl, v))) {
        (void)pDb->transAbort();
        return rc;
      }
    }
    if (RC_BAD(rc = pDb->transCommit(nullptr))) {
      return rc;
    }
    // Recorded only after the commit returned. A crash between the two leaves a durable value
    // without an acknowledgement, which verify allows for.
    log.record(m_uiId, v);
    return TK_OK;
  }
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    std::vector<TKUINT64> found;
    for (TKUINT uiColl : m_colls) {
      F_COLLECTION *pColl = storage_test::reservedCollection(pDb, uiColl);
      if (!pColl) {
        return fmt("next ids: collection 0x%llx is gone", uiColl);
      }
      found.push_back(pColl->ui64NextNodeId);
    }
    // Before the first step each collection keeps the id its create left
    // (the dictionary's own documents take some); once any holds a
    // step's value, every one must hold the same.
    bool bAnyStep = false;
    for (TKUINT64 ui64 : found) {
      bAnyStep = bAnyStep || ui64 >= kFirstValue;
    }
    // Compares the ids with the first one, and does so only if a step's value was seen. With 1004,
    // 1004, 1003 the third collection missed a commit that the others kept.
    for (size_t i = 1; bAnyStep && i < found.size(); i++) {
      if (found[i] != found[0]) {
        return fmt("next ids: half a transaction (collection 0x%llx has %llu, the first %llu)",
                   m_colls[i], found[i], found[0]);
      }
    }
    TKUINT64 ui64Last = 0;
    if (lastAck(
            acks, m_uiId, [](TKUINT64) { return true; }, &ui64Last)) {
      // One value above the last acknowledged is accepted, since a commit can reach the disk
      // before its acknowledgement is recorded. With 1003 acknowledged, 1003 and 1004 pass; 1002
      // is a lost commit and 1005 cannot have been reached.
      if (found[0] != ui64Last && found[0] != ui64Last + 1) {
        return fmt("next ids: acknowledged %llu, found %llu", ui64Last, found[0]);
      }
    } else if (found[0] >= kFirstValue && found[0] != kFirstValue) {
      return fmt("next ids: nothing acknowledged, found %llu", found[0]);
    }
    return "";
  }

private:
  TKUINT m_uiId;
  std::vector<TKUINT> m_colls;
};

// ---- Size reduction ----

class ReduceVehicle : public Vehicle {
public:
  explicit ReduceVehicle(TKUINT uiId) : m_uiId(uiId) {}
  const char *name() const override { return "size reduction"; }
  RCODE prepare(F_Db *) override { return TK_OK; }
  // A reduction that fails, or finds nothing to do, records no acknowledgement. Its status goes
  // back to the caller: runWorkload stops on any failure, while runVehiclesUntilKilled passes over
  // TK_ERR_NOT_FOUND and TK_ERR_LOCK_TIMEOUT.
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    TKUINT uiCount = 0;
    RCODE rc = pDb->reduceSize(0, &uiCount);
    if (RC_OK(rc)) {
      log.record(m_uiId, uiStep);
    }
    return rc;
  }
  // Whatever it did must leave sound trees and a sound free list, which
  // the verifier checks for every workload.
  std::string verify(F_Db *, const std::vector<Ack> &) override { return ""; }

private:
  TKUINT m_uiId;
};

// ---- Direct B-tree edits ----

constexpr TKUINT64 kCheckpointMark = 1ULL << 32;

// Edits a tree in a fixed sequence that can be recomputed from the step number, so verify needs no
// record of the contents. Each step inserts one key, and every third step also removes the key
// inserted two steps before.
class BtEditVehicle : public Vehicle {
public:
  BtEditVehicle(TKUINT uiId, TKUINT uiColl, TKUINT uiCPEvery)
      : m_uiId(uiId), m_uiColl(uiColl), m_uiCPEvery(uiCPEvery) {}
  const char *name() const override { return "B-tree edits"; }
  RCODE prepare(F_Db *pDb) override {
    LFILE lf{};
    return pDb->m_pDatabase->lFileCreate(pDb, &lf, nullptr, m_uiColl, AMB_LF_COLLECTION, false,
                                         true, 0);
  }
  // Five digits with leading zeros keep the keys in step order when they are compared as bytes, up
  // to step 99999.
  static std::string key(TKUINT uiStep) { return fmt("key%05llu", uiStep); }
  static std::string value(TKUINT uiStep) {
    // Lengths run from 150 to 749 bytes and vary from step to step. Step 1 gives 187 bytes of 'b';
    // step 17 gives 150 + 629 % 600 = 179 bytes of 'r'.
    return std::string(150 + (uiStep * 37) % 600, static_cast<char>('a' + uiStep % 26));
  }
  // The tree after edit steps 1..uiSteps (verify's loop makes the same
  // steps one at a time).
  static std::map<std::string, std::string> model(TKUINT uiSteps) {
    std::map<std::string, std::string> m;
    for (TKUINT s = 1; s <= uiSteps; s++) {
      m[key(s)] = value(s);
      if (s % 3 == 0 && s > 2) {
        m.erase(key(s - 2));
      }
    }
    return m;
  }
  RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) override {
    // Edits count from 1 while uiStep counts from 0, which leaves 0 free to mean the empty tree
    // that prepare made.
    const TKUINT s = uiStep + 1;
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (RC_BAD(rc)) {
      return rc;
    }
    LFILE *pLf = collectionLFile(pDb, m_uiColl);
    F_Btree bt;
    if (!pLf) {
      rc = DB_ERR_BAD_COLLECTION;
    } else if (RC_OK(rc = bt.btOpen(pDb, pLf, false, true))) {
      const std::string k = key(s);
      const std::string v = value(s);
      rc = bt.btInsertEntry(
          reinterpret_cast<const TKBYTE *>(k.data()), static_cast<TKUINT>(k.size()),
          reinterpret_cast<const TKBYTE *>(v.data()), static_cast<TKUINT>(v.size()), true, true);
      // The removal belongs to the same transaction as the insert, so no committed state shows one
      // without the other.
      if (RC_OK(rc) && s % 3 == 0 && s > 2) {
        const std::string old = key(s - 2);
        rc = bt.btRemoveEntry(reinterpret_cast<const TKBYTE *>(old.data()),
                              static_cast<TKUINT>(old.size()));
      }
      // Closed on success and on failure alike, before the transaction is committed or aborted.
      bt.btClose();
    }
    if (RC_BAD(rc)) {
      (void)pDb->transAbort();
      return rc;
    }
    if (RC_BAD(rc = pDb->transCommit(nullptr))) {
      return rc;
    }
    m_uiCommitted = s;
    // The commit is acknowledged before the checkpoint is tried, so a checkpoint that fails does
    // not hide a commit that succeeded.
    log.record(m_uiId, s);
    if (m_uiCPEvery && s % m_uiCPEvery == 0) {
      if (RC_BAD(rc = pDb->doCheckpoint(255))) {
        return rc;
      }
      // Recorded only once the checkpoint has returned. From here on verify refuses any state
      // older than step s.
      log.record(m_uiId, kCheckpointMark | s);
    }
    return TK_OK;
  }
  std::string verify(F_Db *pDb, const std::vector<Ack> &acks) override {
    LFILE *pLf = collectionLFile(pDb, m_uiColl);
    if (!pLf) {
      return "B-tree edits: the test collection is gone";
    }
    storage_test::BtWalk walk = storage_test::btWalkTree(pDb, pLf, false, true);
    if (!walk.error.empty()) {
      return "B-tree edits: " + walk.error;
    }
    // Stays 0 when no checkpoint was acknowledged, and the accepted states then start at the empty
    // tree.
    TKUINT64 ui64CP = 0;
    lastAck(
        acks, m_uiId, [](TKUINT64 v) { return (v & kCheckpointMark) != 0; }, &ui64CP);
    TKUINT64 ui64Last = 0;
    lastAck(
        acks, m_uiId, [](TKUINT64 v) { return (v & kCheckpointMark) == 0; }, &ui64Last);
    // Start of the range of accepted states. With a checkpoint at step 4 and the last commit at
    // step 6, the trees after steps 4, 5, 6 and 7 pass; the tree after step 3 means the checkpoint
    // was lost.
    const TKUINT uiFrom = static_cast<TKUINT>(ui64CP & ~kCheckpointMark);
    // Unlogged edits survive up to a checkpoint: the one acknowledged, or
    // a later one whose header reached the disk before the crash, which
    // can hold at most the commit after the last acknowledged one.
    TKUINT uiTo = static_cast<TKUINT>(ui64Last) + 1;
    // No state can lie beyond the last step run. The limit is the workload's total over all
    // vehicles, so it is an upper bound and not this vehicle's own count.
    if (m_uiMaxSteps && uiTo > m_uiMaxSteps) {
      uiTo = m_uiMaxSteps;
    }
    std::map<std::string, std::string> m = model(uiFrom);
    // Compares whole trees, keys and values, and moves the model on by one step after each
    // mismatch. The check against uiTo comes after the comparison, so the last state in the range
    // is tried too.
    for (TKUINT k = uiFrom;; k++) {
      if (walk.values == m) {
        return "";
      }
      if (k >= uiTo) {
        break;
      }
      // The model after step k + 1.
      const TKUINT s = k + 1;
      m[key(s)] = value(s);
      if (s % 3 == 0 && s > 2) {
        m.erase(key(s - 2));
      }
    }
    return fmt("B-tree edits: the tree (%llu keys) is no committed state from %llu on (last "
               "commit acknowledged %llu)",
               walk.values.size(), uiFrom, ui64Last);
  }
  void setMaxSteps(TKUINT uiMax) { m_uiMaxSteps = uiMax; }

private:
  TKUINT m_uiId;
  TKUINT m_uiColl;
  TKUINT m_uiCPEvery;
  TKUINT m_uiCommitted = 0;
  TKUINT m_uiMaxSteps = 1000;
};

} // namespace

// A handle without a dictionary of its own falls back to the head of the database's dictionary
// list.
LFILE *collectionLFile(F_Db *pDb, TKUINT uiColl) {
  F_Dict *pDict = pDb->m_pDict;
  if (!pDict) {
    pDict = pDb->m_pDatabase->m_pDictList;
  }
  AMB_LFILE_ENTRY entry;
  if (RC_BAD(up()->lfileDirectory()->lookup(pDict, false, uiColl, &entry))) {
    return nullptr;
  }
  return entry.pLFile;
}

// Begins and ends no transaction: the caller must hold an update transaction, and must commit it
// or abort it on failure.
RCODE btPut(F_Db *pDb, TKUINT uiColl, const std::string &key, const std::string &value) {
  LFILE *pLf = collectionLFile(pDb, uiColl);
  if (!pLf) {
    return DB_ERR_BAD_COLLECTION;
  }
  F_Btree bt;
  RCODE rc = bt.btOpen(pDb, pLf, false, true);
  if (RC_OK(rc)) {
    rc = bt.btInsertEntry(reinterpret_cast<const TKBYTE *>(key.data()),
                          static_cast<TKUINT>(key.size()),
                          reinterpret_cast<const TKBYTE *>(value.data()),
                          static_cast<TKUINT>(value.size()), true, true);
    bt.btClose();
  }
  return rc;
}

// *pError is written on each path and is empty after a clean walk. Look at it before using the
// map, since an empty map can also mean that the collection was not found.
std::map<std::string, std::string> btEntries(F_Db *pDb, TKUINT uiColl, std::string *pError) {
  LFILE *pLf = collectionLFile(pDb, uiColl);
  if (!pLf) {
    *pError = "no such collection";
    return {};
  }
  storage_test::BtWalk walk = storage_test::btWalkTree(pDb, pLf, false, true);
  *pError = walk.error;
  return walk.values;
}

unsigned long long hookWrites() {
  return f_fileHookCounters("").ullWrites;
}

void AckLog::record(TKUINT uiVehicle, TKUINT64 ui64Value) {
  Ack a;
  a.uiVehicle = uiVehicle;
  a.ui64Value = ui64Value;
  // The count is taken after the operation has returned, so the writes that operation itself made
  // are included in it.
  a.ullWrites = hookWrites();
  a.bAfterFreeze = f_fileHookFrozen();
  // Held across the pipe write as well, so records from several threads enter the pipe in the same
  // order as m_acks.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_acks.push_back(a);
  if (m_fd >= 0) {
    // A pipe write of this size is atomic.
    if (write(m_fd, &a, sizeof(a)) != static_cast<ssize_t>(sizeof(a))) {
      // After a failed or short write the pipe is given up, as a further record would no longer
      // start on a record boundary for the reader. The log in memory carries on.
      m_fd = -1;
    }
  }
}

std::vector<Ack> AckLog::acks() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_acks;
}

// A read may end in the middle of a record. The leftover bytes stay in *pPartial, so the caller
// must pass the same string on each call for one pipe.
std::vector<Ack> AckLog::drainPipe(int fd, std::string *pPartial) {
  std::vector<Ack> out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    // 0 means that all write ends are closed. On a non-blocking pipe EAGAIN ends the loop too, so
    // a return does not prove that the writer is gone.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    pPartial->append(buf, static_cast<size_t>(n));
    while (pPartial->size() >= sizeof(Ack)) {
      Ack a;
      memcpy(&a, pPartial->data(), sizeof(a));
      pPartial->erase(0, sizeof(a));
      out.push_back(a);
    }
  }
  return out;
}

std::vector<Ack> owed(const std::vector<Ack> &acks) {
  std::vector<Ack> out;
  for (const Ack &a : acks) {
    if (!a.bAfterFreeze) {
      out.push_back(a);
    }
  }
  return out;
}

std::unique_ptr<Vehicle> nextIdVehicle(TKUINT uiId, std::vector<TKUINT> collections) {
  return std::unique_ptr<Vehicle>(new NextIdVehicle(uiId, std::move(collections)));
}

std::unique_ptr<Vehicle> reduceVehicle(TKUINT uiId) {
  return std::unique_ptr<Vehicle>(new ReduceVehicle(uiId));
}

std::unique_ptr<Vehicle> btEditVehicle(TKUINT uiId, TKUINT uiColl, TKUINT uiCPEvery) {
  return std::unique_ptr<Vehicle>(new BtEditVehicle(uiId, uiColl, uiCPEvery));
}

// The vehicle numbers must differ, since acknowledgements are told apart by them, and the two
// next-id vehicles must share no collection, or each would overwrite the other's values. 28 steps
// over four vehicles make seven each, so the B-tree vehicle checkpoints once, after its step 4,
// and leaves edits 5 to 7 after it.
Workload scriptedWorkload() {
  Workload w;
  w.vehicles.push_back(nextIdVehicle(0, {AMBX_DATA_COLLECTION, AMBX_MAINT_COLLECTION, 100}));
  w.vehicles.push_back(btEditVehicle(1, 102, 4));
  w.vehicles.push_back(nextIdVehicle(2, {AMBX_DICT_COLLECTION, 101}));
  w.vehicles.push_back(reduceVehicle(3));
  w.uiSteps = 28;
  return w;
}

RCODE createDatabase(IF_DbSystem *pSys, const std::string &path, Workload &w) {
  AMBX_CREATE_OPTS opts{};
  opts.bKeepRflFiles = 1;
  // Small files: the log rolls over inside the workload.
  opts.uiMinRflFileSize = 8192;
  opts.uiMaxRflFileSize = 16384;
  IF_Db *pIfDb = nullptr;
  RCODE rc = pSys->dbCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pIfDb);
  if (RC_BAD(rc)) {
    return rc;
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  if (RC_OK(rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr))) {
    for (auto &v : w.vehicles) {
      if (RC_BAD(rc = v->prepare(pDb))) {
        break;
      }
    }
    // On a failed prepare the comma expression aborts the transaction and keeps the prepare's
    // status as the result.
    rc = RC_OK(rc) ? pDb->transCommit(nullptr) : (pDb->transAbort(), rc);
  }
  if (RC_OK(rc)) {
    // Brings the new collections to disk before any workload starts. The direct B-tree edits are
    // unlogged and rely on their tree being there.
    rc = pDb->doCheckpoint(255);
  }
  pIfDb->Release();
  return rc;
}

RCODE runWorkload(IF_DbSystem *pSys, const std::string &path, Workload &w, AckLog &log) {
  // An unforced pass of the checkpoint thread adds writes wherever its
  // once-a-second look falls (more often on a slow or loaded machine): held,
  // every run of the workload makes the same writes, so that write n of a
  // counting run is write n of a frozen or crashed one. The close's final
  // checkpoint still runs.
  struct HoldPasses {
    // Declared before the database is opened and destroyed on return, so the hold also covers the
    // close below and is lifted on the early return too.
    HoldPasses() { cpHoldUnforcedPasses(true); }
    ~HoldPasses() { cpHoldUnforcedPasses(false); }
  } hold;
  IF_Db *pIfDb = nullptr;
  RCODE rc = pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
  if (RC_BAD(rc)) {
    return rc;
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  // Each vehicle counts its own steps from 0 without gaps, which their verify methods rely on.
  // With four vehicles, s = 5 is vehicle 1's step 1.
  std::vector<TKUINT> perVehicle(w.vehicles.size(), 0);
  for (TKUINT s = 0; s < w.uiSteps && RC_OK(rc); s++) {
    const size_t i = s % w.vehicles.size();
    rc = w.vehicles[i]->step(pDb, log, perVehicle[i]++);
  }
  pIfDb->Release();
  return rc;
}

std::string verifyDatabase(IF_DbSystem *pSys, const std::string &path, Workload &w,
                           const std::vector<Ack> &acks) {
  // Takes off the faults installed for the run; a freeze still in force would keep recovery from
  // writing.
  f_fileSysCallsReset();
  IF_Db *pIfDb = nullptr;
  RCODE rc = pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
  if (RC_BAD(rc)) {
    return fmt("reopen failed: 0x%llx", static_cast<unsigned long long>(rc));
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  std::string why;
  for (auto &v : w.vehicles) {
    // The B-tree vehicle needs to know how long the workload was; the others have no such limit.
    if (auto *pBt = dynamic_cast<BtEditVehicle *>(v.get())) {
      pBt->setMaxSteps(w.uiSteps);
    }
  }
  if (RC_OK(rc = pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr))) {
    for (auto &v : w.vehicles) {
      // The first finding is kept and the remaining checks are skipped.
      if (why.empty()) {
        why = v->verify(pDb, acks);
      }
    }
    if (why.empty() && RC_BAD(rc = storage_test::checkReservedTrees(pDb, &why))) {
      why = "reserved trees: " + why;
    }
    if (why.empty()) {
      // The list as this read transaction sees it: the maintenance thread
      // may free blocks after it began.
      std::string err;
      storage_test::btWalkAvailList(pDb, pDb->m_ui32FirstAvailBlkAddr, &err);
      if (!err.empty()) {
        why = "free list: " + err;
      }
    }
    (void)pDb->transAbort();
  } else {
    why = fmt("read transaction refused: 0x%llx", static_cast<unsigned long long>(rc));
  }
  // The close has to come before the header check and the second open, since its final checkpoint
  // is what leaves the log with nothing to replay.
  pIfDb->Release();
  if (!why.empty()) {
    return why;
  }
  // The header on disk verifies, and records a checkpoint at the end of
  // the log: the second open has nothing to replay.
  IF_FileHdl *pHdl = nullptr;
  if (RC_OK(rc = f_getFileSysPtr()->openFile(path.c_str(), TK_OPEN_READ_ONLY, &pHdl))) {
    AMBX_DB_HDR hdr{};
    rc = ambReadAndVerifyHdrInfo(nullptr, pHdl, &hdr, nullptr);
    pHdl->Release();
  }
  if (RC_BAD(rc)) {
    return fmt("header: 0x%llx", static_cast<unsigned long long>(rc));
  }
  // Static because the read hook is a lambda without captures, and atomic because the opened
  // database has threads of its own. It is cleared for each call.
  static std::atomic<TKUINT> s_uiReads;
  s_uiReads = 0;
  rflSetReadHook([](TKUINT, TKUINT, TKUINT) { s_uiReads++; });
  // Counting by path has to be on before the open, or the subtraction below would miss writes.
  f_fileHookCountPaths();
  rc = pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pIfDb);
  rflSetReadHook(nullptr);
  // The data files are the set's numbered files: every path but the
  // control file (header and rollback log), the log files and the lock.
  const unsigned long long ullDataWrites =
      f_fileHookCounters("").ullWrites - f_fileHookCounters(".db").ullWrites -
      f_fileHookCounters(".log").ullWrites - f_fileHookCounters(".lck").ullWrites;
  // The hook's table may change only while no thread uses the file layer:
  // the open's own threads (maintenance) read files until the close.
  if (RC_OK(rc)) {
    pIfDb->Release();
  }
  f_fileSysCallsReset();
  if (RC_BAD(rc)) {
    return fmt("second reopen failed: 0x%llx", static_cast<unsigned long long>(rc));
  }
  if (s_uiReads.load()) {
    return fmt("the second reopen read the log %llu times", s_uiReads.load());
  }
  if (ullDataWrites) {
    return fmt("the second reopen wrote the data files %llu times", ullDataWrites);
  }
  return "";
}

void freezeAfterWrite(unsigned long long ullWrite) {
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eAction = FHOOK_FREEZE;
  // The rule takes hold at the write after ullWrite: for 5 it names write 6, so the first five
  // reach the files. That matches acknowledgements stamped 5 or less being the ones owed.
  rule.uiNth = static_cast<unsigned>(ullWrite + 1);
  f_fileHookAdd(rule);
}

namespace {

// Returns 0 even if the removal failed, so that nftw goes on and removes the rest.
int removeEntry(const char *pszPath, const struct stat *, int, struct FTW *) {
  remove(pszPath);
  return 0;
}

// Each live child's TMPDIR, by pid.
std::mutex g_childMutex;
std::map<pid_t, std::string> g_childTmp;

} // namespace

pid_t spawnChild(const std::string &filter, const std::vector<std::string> &extraEnv) {
  const char *pszTmp = getenv("TMPDIR");
  std::string templ = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/ambrox-child-XXXXXX";
  std::vector<char> tmpBuf(templ.begin(), templ.end());
  tmpBuf.push_back(0);
  // If no folder can be made, the child simply inherits the parent's TMPDIR and there is nothing
  // to clean up later.
  const std::string tmpDir = mkdtemp(tmpBuf.data()) ? tmpBuf.data() : "";
  std::vector<std::string> env = extraEnv;
  if (!tmpDir.empty()) {
    env.push_back("TMPDIR=" + tmpDir);
  }
  for (char **pp = environ; *pp; pp++) {
    // Test variables of this process are not passed on, so a child gets only those in extraEnv and
    // never an outdated pipe number. TMPDIR is left out only when a new one was added above.
    if (strncmp(*pp, "AMBX_TEST_", 10) != 0 &&
        (tmpDir.empty() || strncmp(*pp, "TMPDIR=", 7) != 0)) {
      env.emplace_back(*pp);
    }
  }
  // Pointers are taken only after env is complete, because adding a string could move the ones
  // already there.
  std::vector<char *> envp;
  for (std::string &s : env) {
    envp.push_back(&s[0]);
  }
  envp.push_back(nullptr);
  std::string filterArg = "--gtest_filter=" + filter;
  char szDisabled[] = "--gtest_also_run_disabled_tests";
  char szExe[] = "/proc/self/exe";
  char *argv[] = {szExe, &filterArg[0], szDisabled, nullptr};
  const int fdNull = open("/dev/null", O_WRONLY);
  // Arguments and environment are built before the fork. The parent may have several threads, so
  // the child must keep to async-signal-safe calls until execve.
  const pid_t pid = fork();
  if (pid == 0) {
    if (fdNull >= 0) {
      dup2(fdNull, STDOUT_FILENO);
    }
    execve(szExe, argv, envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and does not flush the copied
    // stdio buffers a second time.
    _exit(9);
  }
  if (fdNull >= 0) {
    close(fdNull);
  }
  if (!tmpDir.empty()) {
    if (pid > 0) {
      std::lock_guard<std::mutex> guard(g_childMutex);
      g_childTmp[pid] = tmpDir;
    } else {
      // The fork failed, so no waitChild will come to remove the folder.
      rmdir(tmpDir.c_str());
    }
  }
  return pid;
}

// May also be called for a child that was reaped already: waitpid then fails with ECHILD, the
// folder is still removed, and the returned status is 0 and means nothing.
int waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string tmpDir;
  {
    std::lock_guard<std::mutex> guard(g_childMutex);
    auto it = g_childTmp.find(pid);
    if (it != g_childTmp.end()) {
      tmpDir = it->second;
      g_childTmp.erase(it);
    }
  }
  if (!tmpDir.empty()) {
    // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(tmpDir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  return status;
}

int childAckFd() {
  const char *psz = getenv("AMBX_TEST_ACK_FD");
  return psz ? atoi(psz) : -1;
}

namespace {

// Spawns the child with the write end of a new pipe in AMBX_TEST_ACK_FD;
// the read end in *pfd. 0 on failure.
pid_t spawnWithAckPipe(const std::string &filter, const std::vector<std::string> &env, int *pfd) {
  int fds[2];
  // Only the write end goes to the child; the read end stays here.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return 0;
  }
  (void)fcntl(fds[1], F_SETFD, 0);
  std::vector<std::string> childEnv = env;
  childEnv.push_back("AMBX_TEST_ACK_FD=" + std::to_string(fds[1]));
  const pid_t pid = spawnChild(filter, childEnv);
  // The parent must drop its copy of the write end, or a read would never see the end of the pipe
  // after the child dies.
  close(fds[1]);
  if (pid <= 0) {
    close(fds[0]);
    return 0;
  }
  *pfd = fds[0];
  return pid;
}

// Splits what the pipe delivered into the marks and the rest.
void sortAcks(const std::vector<Ack> &in, KilledChild *pOut) {
  for (const Ack &a : in) {
    if (a.uiVehicle == kReadyVehicle) {
      pOut->bReady = true;
    } else if (a.uiVehicle == kStoppedVehicle) {
      pOut->stops.push_back(a);
    } else {
      pOut->acks.push_back(a);
    }
  }
}

size_t countAcks(const std::vector<Ack> &acks, TKUINT uiVehicle) {
  size_t n = 0;
  for (const Ack &a : acks) {
    // Adds 1 for a match and 0 otherwise; kAnyVehicle matches each entry.
    n += uiVehicle == kAnyVehicle || a.uiVehicle == uiVehicle;
  }
  return n;
}

} // namespace

std::string KilledChild::stopped() const {
  std::string out;
  for (const Ack &a : stops) {
    // Undoes the packing done in runVehiclesUntilKilled: 0x200000085 reads as vehicle 2, status
    // 0x85.
    out += (out.empty() ? "" : "; ") +
           fmt("vehicle %llu stopped: 0x%llX", a.ui64Value >> 32, a.ui64Value & 0xFFFFFFFFu);
  }
  return out;
}

// Needs one handle for each vehicle, at the same index. The loops have no step limit, so this
// returns only if every vehicle fails; normally the process is killed first.
void runVehiclesUntilKilled(Workload &w, const std::vector<IF_Db *> &handles, AckLog &log) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < w.vehicles.size(); i++) {
    threads.emplace_back([&, i] {
      F_Db *pDb = static_cast<F_Db *>(handles[i]);
      for (TKUINT s = 0;; s++) {
        const RCODE rc = w.vehicles[i]->step(pDb, log, s);
        // A reduction finds nothing to do at times; another commit may
        // hold the lock a while.
        if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_LOCK_TIMEOUT) {
          // The high half is the vehicle's index in the workload, not the number it uses for its
          // acknowledgements.
          log.record(kStoppedVehicle, (static_cast<TKUINT64>(i) << 32) | rc);
          return;
        }
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
}

KilledChild runChild(const std::string &filter, const std::vector<std::string> &env) {
  KilledChild out;
  int fd = -1;
  const pid_t pid = spawnWithAckPipe(filter, env, &fd);
  if (!pid) {
    return out;
  }
  std::string partial;
  // Blocking reads until the child (the only writer) is gone.
  sortAcks(AckLog::drainPipe(fd, &partial), &out);
  close(fd);
  out.iStatus = waitChild(pid);
  return out;
}

KilledChild runChildAndKill(const std::string &filter, const std::vector<std::string> &env,
                            const KillPlan &plan) {
  KilledChild out;
  int fd = -1;
  const pid_t pid = spawnWithAckPipe(filter, env, &fd);
  if (!pid) {
    return out;
  }
  (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string partial;
  auto collect = [&]() { sortAcks(AckLog::drainPipe(fd, &partial), &out); };
  using Clock = std::chrono::steady_clock;
  bool bExited = false;
  int status = 0;
  // Waits (reading the pipe) until the condition holds, the limit passes
  // or the child ends; whether the condition holds.
  auto waitFor = [&](auto cond) {
    // Set anew for each wait, so the ready mark and the acknowledgements get 60 seconds each.
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
    while (!cond() && Clock::now() < giveUp) {
      struct pollfd pfd = {fd, POLLIN, 0};
      (void)poll(&pfd, 1, 50);
      collect();
      // A child found dead here is reaped at once, and bExited then prevents a kill on a pid that
      // the system may have given to another process.
      if (!cond() && waitpid(pid, &status, WNOHANG) == pid) {
        bExited = true;
        break;
      }
    }
    return cond();
  };
  // If the child is never ready, the second wait and the delay are skipped and the child is killed
  // straight away.
  if (waitFor([&] { return out.bReady; }) &&
      waitFor([&] { return countAcks(out.acks, plan.uiAckVehicle) >= plan.uiAfterAcks; })) {
    const Clock::time_point killAt = Clock::now() + std::chrono::milliseconds(plan.uiDelayMs);
    while (Clock::now() < killAt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Reading goes on during the delay, so that a full pipe does not hold up the child's
      // writers.
      collect();
    }
  }
  if (!bExited) {
    (void)kill(pid, SIGKILL);
    status = waitChild(pid);
  } else {
    (void)waitChild(pid); // reaped already: removes its folder
  }
  out.iStatus = status;
  // Taken from the status and not from the call to kill: a child that ended by itself during the
  // delay reports its own exit here.
  out.bKilled = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // The child is gone: what it wrote before it died is all in the pipe.
  (void)fcntl(fd, F_SETFL, 0);
  // Now a blocking read up to the end of the pipe. It uses the same partial buffer, so a record
  // split by an earlier read is completed.
  collect();
  close(fd);
  return out;
}

KilledChild runChildAndKill(const std::string &filter, const std::vector<std::string> &env,
                            unsigned uiDelayMs) {
  KillPlan plan;
  plan.uiDelayMs = uiDelayMs;
  return runChildAndKill(filter, env, plan);
}

// The first matching argument wins. Text that is not a number gives 0 and not the default, so
// "--name=all" reads as 0 here and has to be asked for with argIsAll.
unsigned long argValue(const char *pszName, unsigned long ulDefault) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoul(arg.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return ulDefault;
}

bool argIsAll(const char *pszName) {
  const std::string opt = std::string("--") + pszName + "=all";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    // The whole argument must match; "--name=all2" does not count.
    if (arg == opt) {
      return true;
    }
  }
  return false;
}

} // namespace crash_harness
