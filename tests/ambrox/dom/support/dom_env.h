// Shared support of the documents-layer tests: the toolkit started once for
// the whole program (file streams need it), and a scratch directory for
// tests that touch files.
#ifndef TESTS_AMBROX_DOM_SUPPORT_DOM_ENV_H
#define TESTS_AMBROX_DOM_SUPPORT_DOM_ENV_H

#include <string>

namespace dom_test {

// A directory made for one test under /tmp, removed with its contents.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  bool ok() const { return !m_path.empty(); }
  std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

bool writeFileBytes(const std::string &path, const std::string &bytes);

} // namespace dom_test

#endif // TESTS_AMBROX_DOM_SUPPORT_DOM_ENV_H
