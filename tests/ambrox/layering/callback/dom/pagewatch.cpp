// The documents layer's implementation of the new callback.
#include "pagenotify.h"

class F_PageWatch : public IF_PageNotify {
public:
  void pageWritten(unsigned uiBlkAddr) override { m_uiLast = uiBlkAddr; }

private:
  unsigned m_uiLast = 0;
};
