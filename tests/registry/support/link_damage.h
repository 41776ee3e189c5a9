// Damage to a closed registry database that no checksum shows: stored node
// links rewritten through the database engine itself, so that each link
// names a node that exists and the back links agree, but together they
// loop. Only a walk that notices where it has been can tell; the test
// program must not have the database open (no engine started on it).
#pragma once

#include <string>
#include <vector>

namespace cvtest {

// The children of the key at keyPath (its root's name first, such as
// {"HKEY_LOCAL_MACHINE", "Software", "Values"}) are linked in a ring: the
// last child's next sibling is the first child, whose previous sibling is
// the last. An empty path rings the registry's documents the same way.
// Empty on success, else what went wrong.
std::string RingRegistryLinks(const std::string &dbPath, const std::vector<std::string> &keyPath);

// The value elements of the value named valueName in the key at keyPath
// (a multi-string's strings) are linked in a ring the same way. Empty on
// success, else what went wrong.
std::string RingValueElements(const std::string &dbPath, const std::vector<std::string> &keyPath,
                              const std::string &valueName);

// The first child of the key at keyPath becomes its parent (first and last
// child both): a walk down the keys comes back up for ever. Empty on
// success, else what went wrong.
std::string LinkKeyBackToParent(const std::string &dbPath, const std::vector<std::string> &keyPath);

} // namespace cvtest
