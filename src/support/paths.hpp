// Path judgements: the one lexical normaliser, the one resolution of symbolic links, and the
// test whether a path lies inside a root directory (used before reading or writing anything
// a tool, the permission rules, storage or an extension names).
//
//   support::lexically_normal("/a/./b/../c/")       // "/a/c", no disk access
//   support::resolve_links("/home/me/link/file")    // every existing link on the way followed
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::support {

/// `path` with ".", empty components and repeated or trailing separators dropped and ".."
/// applied, without touching the file system: ".." never climbs above "/", and a relative
/// path keeps the ".." that climb above its start ("a/../../b" is "../b"). An empty result
/// is ".".
std::string lexically_normal(std::string_view path);

/// `path` (absolute; a relative one is returned as it is) with the symbolic links of its
/// existing components resolved, one component at a time, and ".." applied to what they
/// lead to; components from the first missing one on are kept as they are (a dangling last
/// link is followed to what it names) and normalised lexically. Past 40 links the path is
/// returned as resolved so far plus the rest. Never fails.
std::string resolve_links(std::string_view path);

/// Whether `path` lies inside `root` (or is it), compared component by component after
/// resolving symbolic links. A path that does not exist yet is judged by its nearest
/// existing ancestor, and not inside if ".." had to be removed to reach it; a symbolic
/// link, dangling or not, is judged by where it points. When the root cannot be resolved,
/// both are compared lexically. Never fails: file-system errors count as not inside, and so
/// does a NUL in either path.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quorvane::support
