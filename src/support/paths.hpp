// Path judgements: lexical normalisation and the test whether a path lies inside a root
// directory (used before reading or writing anything a tool or an extension names).
#pragma once

#include <filesystem>

namespace quorvane::support {

/// `path` with "." dropped, ".." applied and repeated or trailing separators gone, without
/// touching the file system; ".." never climbs above the start or the root.
std::filesystem::path normalize_path(const std::filesystem::path& path);

/// Whether `path` lies inside `root` (or is it), compared component by component after
/// resolving symbolic links. A path that does not exist yet is judged by its nearest
/// existing ancestor, and not inside if ".." had to be removed to reach it; a symbolic
/// link, dangling or not, is judged by where it points. When the root cannot be resolved,
/// both are compared lexically. Never fails: file-system errors count as not inside.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quorvane::support
