// The system resolver as a test controls it: never the machine's own.
//
// In a forked test child (InFreshChild, InNetNamespace), before the child's
// first name lookup and before it starts any thread:
//
//   resolvertest::ResolverFixture resolver;
//   ASSERT_TRUE(resolver.EnterHosts("198.51.100.10 myhost\n"));   // hosts: files
//   // or resolver.EnterDns("192.0.2.1");                          // hosts: dns
//   if (resolver.skipped()) GTEST_SKIP() << resolver.why();
//
// Entering unshares a mount namespace of its own (nested inside whatever the
// program entered before, so a registry daemon's socket stays reachable) and
// a UTS namespace with the host name "quillon-test" (no domain, so the
// resolver adds no search suffix), makes every mount private, and binds test
// files from a temporary directory over "/etc/hosts", "/etc/nsswitch.conf"
// and "/etc/resolv.conf". Nothing of the machine changes; the mounts vanish
// with the child.
//
// The bound files are bind mounts: RewriteHosts truncates and writes the
// bound file in place. Never rename over it, or the mount keeps showing the
// old file.
#pragma once

#include <string>

namespace resolvertest {

class ResolverFixture {
public:
  ResolverFixture() = default;
  ~ResolverFixture(); // removes the temporary files (the mounts go with the child)
  ResolverFixture(const ResolverFixture &) = delete;
  ResolverFixture &operator=(const ResolverFixture &) = delete;

  // "hosts: files" with `hosts` as the hosts file. False (with a gtest
  // failure) when a step fails; a refused namespace is not a failure: it
  // returns false with skipped() true.
  bool EnterHosts(const std::string &hosts);
  // "hosts: dns" with a resolv.conf naming `server` (192.0.2.0/24 or
  // 198.51.100.0/24 only) and "options timeout:1 attempts:1"; the hosts file
  // is empty.
  bool EnterDns(const std::string &server);

  // Rewrites the bound hosts file in place.
  bool RewriteHosts(const std::string &hosts);

  bool skipped() const { return skipped_; }
  const std::string &why() const { return why_; }
  // The temporary directory of this fixture (also for peers' files).
  const std::string &dir() const { return dir_; }

private:
  bool Enter(const std::string &nsswitch, const std::string &hosts, const std::string &resolv);
  bool Bind(const std::string &file, const std::string &target);
  std::string dir_;
  bool skipped_ = false;
  std::string why_;
};

// Writes `content` into `path` in place (open with O_TRUNC, write, close):
// the way to change a file that is bound somewhere.
bool RewriteInPlace(const std::string &path, const std::string &content);

} // namespace resolvertest
