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

// Damage to the links of one key's children that each leaves a node link
// leading nowhere a sound database has, every checksum sound.
enum class BrokenLink {
  ChildToMissing,       // the key's first-child link names a node id no node has
  SiblingToOtherParent, // its first child's next sibling is a child of `other`
  ParentDisagrees,      // its second child's parent link names `other`
  MissingValueNode,     // the text node of value `valueName` is taken out
  WrongKind,            // the value element of value `valueName` is stored as a
                        // document node
};

// Applies one BrokenLink to the key at keyPath; other is the key that the
// sibling and parent cases point at, valueName the value of the missing
// node. Empty on success, else what went wrong.
std::string BreakRegistryLink(const std::string &dbPath, BrokenLink kind,
                              const std::vector<std::string> &keyPath,
                              const std::vector<std::string> &other, const std::string &valueName);

} // namespace cvtest
