// A random workload of tree edits checked against an in-memory model of the
// collection's documents. The runner is deterministic for its seed: the same
// seed gives the same batches, so a second process (or a second runner after
// a crash) can replay the model up to any batch.
//
// One thread; the runner uses the handle it is given for its whole run.
#ifndef TESTS_AMBROX_DOM_SUPPORT_TREE_MODEL_H
#define TESTS_AMBROX_DOM_SUPPORT_TREE_MODEL_H

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/tree_support.h"

namespace tree_test {

struct ModelNode {
  TKUINT64 ui64Id = 0;
  eDomNodeType eType = ELEMENT_NODE;
  TKUINT uiNameId = 0;
  TKUINT64 ui64Parent = 0;
  TKUINT64 ui64DocId = 0;
  bool bUnique = false;
  TKUINT uiDataType = 0;
  std::vector<TKUINT64> kids;
};

struct TreeModel {
  std::map<TKUINT64, ModelNode> nodes;
  std::vector<TKUINT64> docs;
  TKUINT64 ui64NextId = 0;
};

class TreeModelRunner {
public:
  explicit TreeModelRunner(TKUINT64 ui64Seed) : m_rng(ui64Seed) {}

  // Takes the collection's next node id; the collection must be empty.
  RCODE init(F_Db *pDb);
  // One batch of 1 to uiMaxOps operations in an update transaction of its
  // own, committed or (one batch in five) aborted, as *pbCommitted says.
  // *puiOps counts the operations run. "" on success, else what failed.
  // *pbEmpty (when given) tells a commit that changed nothing (children
  // deleted of a node that has none, say): it logs no transaction.
  std::string runBatch(F_Db *pDb, TKUINT uiMaxOps, TKUINT *puiOps, bool *pbCommitted,
                       bool *pbEmpty = nullptr);
  // Compares the database (a read transaction of its own) with the model:
  // every link both ways, data-child counts, child-element lists, the
  // collection's first and last documents, and a full scan of the
  // collection's B-tree. "" when they agree.
  std::string check(F_Db *pDb);
  const TreeModel &model() const { return m_model; }
  // Operations that succeeded, by kind (aborted batches included).
  enum Kind { ROOT, CREATE, CHILD_ELEMENT, MOVE, DELETE, DELETE_CHILDREN, KINDS };
  TKUINT done(Kind eKind) const { return m_done[eKind]; }

private:
  TKUINT pick(TKUINT uiCount) {
    return static_cast<TKUINT>(std::uniform_int_distribution<TKUINT>(0, uiCount - 1)(m_rng));
  }
  std::string oneOp(F_Db *pDb);
  std::string tryOp(F_Db *pDb);
  std::vector<TKUINT64> liveIds() const;
  bool canHold(const ModelNode &parent, eDomNodeType eType, TKUINT uiNameId,
               const ModelNode *pMoved) const;
  bool isBelow(TKUINT64 ui64Node, TKUINT64 ui64Ancestor) const;
  void link(TKUINT64 ui64Parent, TKUINT64 ui64Child, TKUINT64 ui64Before);
  void unlink(TKUINT64 ui64Child);
  void erase(TKUINT64 ui64Node);

  std::mt19937_64 m_rng;
  TreeModel m_model;
  TKUINT m_done[KINDS] = {};
  bool m_bSkipped = false;
};

} // namespace tree_test

#endif
