// A documents-layer file that includes a header of the engine's root, which
// includes a header of the top handle: the include check must follow the
// chain and refuse it.
#include "ambrox/glue.h"

int walkerAnswer() {
  return handleAnswer();
}
