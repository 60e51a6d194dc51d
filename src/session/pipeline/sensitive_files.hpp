// The files the permission rules treat as sensitive, and how a file is recognised as one of
// them whatever name it is reached by. Three kinds: names that hold secrets wherever they lie
// (`.env` in any letter case, keys, credentials, an `.ssh` directory), the credential stores
// of a home directory (this program's own configuration, run files and extensions, git,
// netrc, npm, pip, docker, kube, the cloud command lines, GnuPG, the GitHub command line, the
// login shell's startup files) and the system's
// password and sudoers files. A regular file with more than one hard link is compared by
// device and inode against the sensitive files that exist, since its name says nothing.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "session/pipeline/glob_set.hpp"

namespace quorvane::session::pipeline {

/// The fixed name glob set, matched against a path's text relative to the working
/// directory (or absolute outside it) and against its last component.
const PermissionGlobSet& sensitive_file_globs();

/// Whether the sensitive names cover `form` (a path's text): the form itself, its last
/// component (a `.env` at any depth, in any letter case), or the form as a directory whose
/// contents they name (such as `.ssh`).
bool names_sensitive(std::string_view form);

/// The home directories whose credential stores are sensitive: this program's home (its one
/// rule, which tests redirect), `HOME` and the user database's entry, each absolute and
/// normalised, as given and with its links resolved, without repeats.
std::vector<std::string> sensitive_homes();

/// Whether the absolute, normalised `path` is (or lies in) a credential store of one of
/// `homes`, or is one of the system's password and sudoers files.
bool is_sensitive_location(std::string_view path, const std::vector<std::string>& homes);

/// A file's identity: its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

/// The sensitive files that exist, by identity: the credential stores of `homes`, the
/// system's secret files, and the files below the working directory whose names are
/// sensitive. `complete` is false when a bound cut a scan short, so a file missing from
/// `ids` may still be one of them.
struct SensitiveFileIds {
  std::set<FileId> ids;
  bool complete = true;
};

/// Scans for the sensitive files (bounded; version-control metadata and package folders of
/// the working directory are not entered).
SensitiveFileIds find_sensitive_file_ids(const std::string& resolved_working_dir, const std::vector<std::string>& homes);

/// Whether a program reading every file below the resolved directory `dir` may read a
/// sensitive one: a file whose path (relative to the resolved working directory where it
/// lies there) the sensitive names cover, one in a credential store of `homes`, a hard link
/// `is_sensitive_id` knows, or a link to such a file or to a directory outside the working
/// directory (links to directories inside it are looked below in turn). Version-control
/// metadata and package folders are not entered; a walk cut short by its bound counts as yes.
bool holds_sensitive_file(const std::string& dir, const std::string& resolved_working_dir,
                          const std::vector<std::string>& homes, const std::function<bool(FileId)>& is_sensitive_id);

/// How many names of the file `id` lie below the resolved working directory (outside its
/// version-control metadata and package folders); none when a bound cut the count short.
std::optional<std::size_t> count_names_below(const std::string& resolved_working_dir, FileId id);

}  // namespace quorvane::session::pipeline
