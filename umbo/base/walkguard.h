// A guard for walks along links read from stored structures (block chains,
// B-tree levels, node siblings, document lists): a link that leads back to
// a place the walk has passed would keep it going for ever, and links that
// name each other consistently in both directions still loop.
//
// Brent's cycle test: the guard keeps a few words and no table, costs a
// compare per step, and finds a loop within twice its length once the walk
// is inside it. A walk feeds every place it reaches to visit() (or, when it
// stays on one place for several steps, to at()); true means the walk has
// been there before and must end with the caller's data-integrity status.
// The guard never answers true on a walk that visits each place once.
//
// Threading: a guard belongs to the one walk that feeds it.
#ifndef UMBO_BASE_WALKGUARD_H
#define UMBO_BASE_WALKGUARD_H

#include "umbo/base/base.h"

template <typename Id> class F_WalkGuard {
public:
  // true: the walk has been at this place before.
  bool visit(Id id) {
    if (!m_bStarted) {
      m_saved = m_last = id;
      m_uiPower = 1;
      m_uiSteps = 1;
      m_bStarted = true;
      return false;
    }
    if (id == m_saved) {
      return true;
    }
    if (m_uiSteps == m_uiPower) {
      m_uiPower *= 2;
      m_saved = id;
      m_uiSteps = 0;
    }
    m_uiSteps++;
    m_last = id;
    return false;
  }

  // For a walk that stays on a place for several steps (entry by entry
  // through a block): only the steps onto another place count.
  bool at(Id id) {
    if (m_bStarted && id == m_last) {
      return false;
    }
    return visit(id);
  }

  // A new walk.
  void reset() { m_bStarted = false; }

private:
  Id m_saved{};
  Id m_last{};
  TKUINT m_uiPower = 1;
  TKUINT m_uiSteps = 0;
  bool m_bStarted = false;
};

#endif // UMBO_BASE_WALKGUARD_H
