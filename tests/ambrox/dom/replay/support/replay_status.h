// What the documents-layer replay tests read back about a replay: a
// status object that counts the reports of a crash recovery by kind (set
// with rflSetReplayStatus), and the packets of a database's kept log files.
#ifndef TESTS_AMBROX_DOM_REPLAY_SUPPORT_REPLAY_STATUS_H
#define TESTS_AMBROX_DOM_REPLAY_SUPPORT_REPLAY_STATUS_H

#include "support/rfl_env.h"

#include "ambrox/storage/database.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace replay_support {

// Counts the replay's reports by kind.
class CountingStatus : public IF_RestoreStatus {
public:
  // Keyed by the texts the report methods pass to count. A kind that was not reported has no
  // entry; reading it with [] adds one with 0.
  std::map<std::string, unsigned> counts;

  // Reports answered like this one, with a plain TK_OK, leave no trace in counts.
  RCODE reportProgress(eRestoreAction *, TKUINT64, TKUINT64) override { return TK_OK; }
  // An error report gets TK_OK as well and adds no entry, so counts can't show that one came.
  RCODE reportError(eRestoreAction *, RCODE) override { return TK_OK; }
  RCODE reportOpenRflFile(eRestoreAction *, TKUINT) override { return TK_OK; }
  RCODE reportRflRead(eRestoreAction *, TKUINT, TKUINT) override { return TK_OK; }
  // Begin, commit and abort have keys of their own, so a test can set the begun transactions
  // against the ended ones.
  RCODE reportBeginTrans(eRestoreAction *, TKUINT64) override { return count("begin"); }
  RCODE reportCommitTrans(eRestoreAction *, TKUINT64) override { return count("commit"); }
  RCODE reportAbortTrans(eRestoreAction *, TKUINT64) override { return count("abort"); }
  RCODE reportBlockChainFree(eRestoreAction *, TKUINT64, TKUINT64, TKUINT, TKUINT,
                             TKUINT) override {
    return count("chain free");
  }
  RCODE reportIndexSuspend(eRestoreAction *, TKUINT64, TKUINT) override { return TK_OK; }
  RCODE reportIndexResume(eRestoreAction *, TKUINT64, TKUINT) override { return TK_OK; }
  // Counted, unlike the upgrade and encryption reports that follow.
  RCODE reportReduce(eRestoreAction *, TKUINT64, TKUINT) override { return count("reduce"); }
  RCODE reportUpgrade(eRestoreAction *, TKUINT64, TKUINT, TKUINT) override { return TK_OK; }
  RCODE reportEnableEncryption(eRestoreAction *, TKUINT64) override { return TK_OK; }
  RCODE reportWrapKey(eRestoreAction *, TKUINT64) override { return TK_OK; }
  RCODE reportRollOverDbKey(eRestoreAction *, TKUINT64) override { return TK_OK; }
  // Collection and node numbers are not kept: two reports on one node count as 2, the same as one
  // report on each of two nodes.
  RCODE reportDocumentDone(eRestoreAction *, TKUINT64, TKUINT, TKUINT64) override {
    return count("document done");
  }
  RCODE reportNodeDelete(eRestoreAction *, TKUINT64, TKUINT, TKUINT64) override {
    return count("node delete");
  }
  RCODE reportAttributeDelete(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT) override {
    return count("attribute delete");
  }
  RCODE reportNodeChildrenDelete(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT) override {
    return count("children delete");
  }
  RCODE reportNodeCreate(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT, TKUINT,
                         TKUINT) override {
    return count("node create");
  }
  RCODE reportInsertBefore(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT64,
                           TKUINT64) override {
    return count("insert before");
  }
  // Not counted, so it doesn't show under "node value" either.
  RCODE reportEncryptedNodeUpdate(eRestoreAction *, TKUINT64, TKUINT, TKUINT64) override {
    return TK_OK;
  }
  RCODE reportNodeSetValue(eRestoreAction *, TKUINT64, TKUINT, TKUINT64) override {
    return count("node value");
  }
  RCODE reportAttributeSetValue(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT) override {
    return count("attribute value");
  }
  // The bool is not looked at; both of its values add to the one "flags" key.
  RCODE reportNodeFlagsUpdate(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT, bool) override {
    return count("flags");
  }
  RCODE reportNodeSetPrefixId(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT,
                              TKUINT) override {
    return count("prefix");
  }
  RCODE reportNodeSetMetaValue(eRestoreAction *, TKUINT64, TKUINT, TKUINT64, TKUINT64) override {
    return count("meta value");
  }
  RCODE reportSetNextNodeId(eRestoreAction *, TKUINT64, TKUINT, TKUINT64) override {
    return count("next node id");
  }

private:
  // Returns TK_OK so that a report method can count and answer in one statement. The map has no
  // lock, so reports must not come from two threads at once, nor while a test reads the counts.
  RCODE count(const char *psz) {
    // The first report of a kind creates its entry at 0 and raises it to 1.
    counts[psz]++;
    return TK_OK;
  }
};

// The packets of every log file of the database (files are kept), file by
// file in order; empty when the database cannot be opened.
std::vector<storage_test::RflPacket> loggedPackets(IF_DbSystem *pSys, const std::string &path);
// Their types.
std::set<TKUINT> loggedTypes(IF_DbSystem *pSys, const std::string &path);

} // namespace replay_support

#endif
