// The crash and fault harness of the storage tests: workloads made of
// vehicles, an acknowledgement log, fault injection through the toolkit's
// file hook, and a verifier that reopens a database after a crash and
// checks it against what was acknowledged.
//
// Acknowledgements: a vehicle records one only after its operation
// returned 0, stamped with the file hook's write count at that moment (so
// a freeze or crash after write n keeps exactly the acknowledgements
// stamped at or below n). In a child process they go through a pipe.
//
// Vehicles: next node ids of several collections per transaction (logged,
// durable at commit); size reduction (logged); direct B-tree edits of a
// test collection (unlogged, durable at the next checkpoint that returns).
// The documents-layer replay program adds its own vehicles on the
// library's seam layer: node access, tree edits, values, dictionary
// definitions, and the freeing of deleted indexes' blocks.
//
// The test collections are made with lFileCreate: the program's seam layer
// must put them into every dictionary an open builds (the maintenance
// tests' layer does).
//
// Threading: one workload runs on one thread per vehicle handle; the
// acknowledgement log takes a mutex. Faults are installed before the
// workload starts and removed after it ends (the hook's own rule).
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_CRASH_HARNESS_H
#define TESTS_AMBROX_STORAGE_SUPPORT_CRASH_HARNESS_H

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "umbo/files/file_seam.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace crash_harness {

// The file hook's count of writes so far (frozen writes included).
unsigned long long hookWrites();

struct Ack {
  TKUINT uiVehicle = 0;
  TKUINT64 ui64Value = 0;
  unsigned long long ullWrites = 0; // the hook's write count at the ack
  // Made while the files were frozen: nothing of it reached the disk, so
  // nothing of it is owed.
  bool bAfterFreeze = false;
};

// The value of a vehicle's last acknowledgement in log order, as a step
// number; -1 when the vehicle has none.
long lastAckedStep(const std::vector<Ack> &acks, TKUINT uiVehicle);

class AckLog {
public:
  // fdPipe >= 0: every acknowledgement is also written to the pipe.
  explicit AckLog(int fdPipe = -1) : m_fd(fdPipe) {}
  void record(TKUINT uiVehicle, TKUINT64 ui64Value);
  std::vector<Ack> acks() const;
  // The acknowledgements a pipe delivered until it closed (non-blocking
  // reads are fine: EAGAIN ends the read).
  static std::vector<Ack> drainPipe(int fd, std::string *pPartial);

private:
  mutable std::mutex m_mutex;
  std::vector<Ack> m_acks;
  int m_fd;
};

// The acknowledgements a crash must keep: those made before the freeze.
std::vector<Ack> owed(const std::vector<Ack> &acks);

class Vehicle {
public:
  virtual ~Vehicle() {}
  virtual const char *name() const = 0;
  // Makes what the vehicle needs, in the handle's update transaction.
  virtual RCODE prepare(F_Db *pDb) = 0;
  // One operation; an acknowledgement only after it returned 0.
  virtual RCODE step(F_Db *pDb, AckLog &log, TKUINT uiStep) = 0;
  // Checks the reopened database (the handle in no transaction) against
  // the acknowledgements that must survive; empty when sound.
  virtual std::string verify(F_Db *pDb, const std::vector<Ack> &acks) = 0;
};

// Raises every collection to the step's value in one transaction.
std::unique_ptr<Vehicle> nextIdVehicle(TKUINT uiId, std::vector<TKUINT> collections);
// A size reduction every step (the free list it finds).
std::unique_ptr<Vehicle> reduceVehicle(TKUINT uiId);
// Inserts and removes keys of test collection uiColl directly in its
// B-tree, one transaction per step, with a checkpoint every uiCPEvery
// steps (acknowledged as such).
std::unique_ptr<Vehicle> btEditVehicle(TKUINT uiId, TKUINT uiColl, TKUINT uiCPEvery);

// The logical file of a collection in the handle's dictionary, or null.
LFILE *collectionLFile(F_Db *pDb, TKUINT uiColl);
// Inserts (or replaces) one entry of a test collection's B-tree in the
// handle's update transaction.
RCODE btPut(F_Db *pDb, TKUINT uiColl, const std::string &key, const std::string &value);
// The entries of a test collection's tree (key to value), read in the
// handle's transaction; *pError gets a finding of the walk.
std::map<std::string, std::string> btEntries(F_Db *pDb, TKUINT uiColl, std::string *pError);

struct Workload {
  std::vector<std::unique_ptr<Vehicle>> vehicles;
  // Steps run round-robin over the vehicles on one handle.
  TKUINT uiSteps = 30;
};
// The scripted workload: two next-id vehicles (reserved and test
// collections), B-tree edits with checkpoints, a reduction.
Workload scriptedWorkload();

// A database made for the workload: create (files kept, small log files),
// each vehicle's prepare in one transaction, closed.
RCODE createDatabase(IF_DbSystem *pSys, const std::string &path, Workload &w);

// Runs the workload on one handle until it ends or an operation fails
// (after a freeze nothing fails: writes report success). Returns the first
// failure, 0 otherwise. The checkpoint threads' unforced passes are held
// meanwhile (cpHoldUnforcedPasses), so every run makes the same writes.
RCODE runWorkload(IF_DbSystem *pSys, const std::string &path, Workload &w, AckLog &log);

// Reopens with faults off and checks: every vehicle's state, the reserved
// trees (btCheck), every test tree, the free list, the header; then a
// second reopen must replay nothing (no log read, no data-file write).
// Empty when sound.
std::string verifyDatabase(IF_DbSystem *pSys, const std::string &path, Workload &w,
                           const std::vector<Ack> &acks);

// A freeze after write n (nth write and on change nothing).
void freezeAfterWrite(unsigned long long ullWrite);

// ---- Child processes ----
// Re-executes this test binary with the filter (a disabled test) and the
// environment entries added; stdout goes to /dev/null. The child gets a
// TMPDIR of its own (its scratch folders go there), which waitChild
// removes: a child that is killed, or ends with _Exit, cannot clean up.
// Returns the pid.
pid_t spawnChild(const std::string &filter, const std::vector<std::string> &env);
// The child's exit: its status from waitpid. Removes its TMPDIR.
int waitChild(pid_t pid);

// ---- A child killed with SIGKILL ----
// The vehicle number of the mark a child records once it is set up.
constexpr TKUINT kReadyVehicle = 0xFFFFFFFFu;
// The vehicle number of the mark a child's writer records when it stops
// on a failure (value: the vehicle in the high 32 bits, the status below).
constexpr TKUINT kStoppedVehicle = 0xFFFF0000u;
// Any vehicle, for KillPlan.
constexpr TKUINT kAnyVehicle = 0xFFFF0001u;
// In the child: the acknowledgement pipe the parent handed down, -1 when
// this process was not started by runChildAndKill.
int childAckFd();
// In the child: every vehicle on a thread and a handle (handles[i]) of its
// own, step after step. A reduction that finds nothing and a lock timeout
// are passed over; any other failure ends that thread and records a stop
// mark. Returns once every thread has ended.
void runVehiclesUntilKilled(Workload &w, const std::vector<IF_Db *> &handles, AckLog &log);
struct KilledChild {
  bool bReady = false;  // the child recorded its ready mark
  bool bKilled = false; // it was still running when SIGKILL came
  int iStatus = 0;      // its status from waitpid
  // Every acknowledgement it wrote, in order, the marks left out.
  std::vector<Ack> acks;
  // Its writers' stop marks.
  std::vector<Ack> stops;
  // The writers that stopped and their statuses, "" when none did.
  std::string stopped() const;
};
// When runChildAndKill sends SIGKILL: uiDelayMs after the child's ready
// mark, or, with uiAfterAcks, after its uiAfterAcks-th acknowledgement of
// uiAckVehicle (any vehicle with kAnyVehicle).
struct KillPlan {
  unsigned uiDelayMs = 0;
  size_t uiAfterAcks = 0;
  TKUINT uiAckVehicle = kAnyVehicle;
};
// Spawns the child test (filter) with the environment entries and an
// acknowledgement pipe (childAckFd), waits up to 60 s for its ready mark
// and up to 60 s more for the plan's acknowledgements, lets it run the
// plan's delay, kills it with SIGKILL and collects every acknowledgement
// it wrote. A child that gets to neither in time is killed then.
KilledChild runChildAndKill(const std::string &filter, const std::vector<std::string> &env,
                            const KillPlan &plan);
// The kill uiDelayMs after the ready mark.
KilledChild runChildAndKill(const std::string &filter, const std::vector<std::string> &env,
                            unsigned uiDelayMs);
// Spawns the child test like runChildAndKill and lets it end by itself
// (at a crash point, say); its acknowledgements until then, and its status
// in iStatus (bKilled stays false, bReady tells whether it said so).
KilledChild runChild(const std::string &filter, const std::vector<std::string> &env);
// A numeric test-binary option "--name=N" (the default when absent).
unsigned long argValue(const char *pszName, unsigned long ulDefault);
// "all" given for the option.
bool argIsAll(const char *pszName);

} // namespace crash_harness

#endif
