// Waiting for something another thread or process brings about, without
// timing the wait in an assertion: the limit only keeps a broken build from
// hanging.
#pragma once

#include <chrono>
#include <thread>

namespace plugintest {

// Polls `done` every millisecond until it answers true (then true) or
// `limit` has passed (then false).
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace plugintest
