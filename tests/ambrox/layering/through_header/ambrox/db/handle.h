// The top handle's header.
#pragma once
inline int handleAnswer() {
  return 42;
}
