// `extension.json`: scanning the extension roots, reading one manifest (bounded), its
// protocol checks, the program and its arguments, and the environment additions.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/json/nlohmann.hpp"
#include "extensions/s5r/loader.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"

namespace quorvane::extensions::s5r {

namespace fs = std::filesystem;

namespace {

// The value is compared as an exact string, so "1.0.0" or the JSON number 1.0 is refused.
constexpr std::string_view kProtocolVersion = "1.0";

std::string error_text(const std::error_code& error) { return error.message(); }

// The whole file when it is at most `limit` bytes; a FIFO or device standing there is refused
// without waiting on it.
std::expected<std::string, std::string> read_bounded(const fs::path& file, std::uintmax_t limit) {
  auto read = support::read_file(file, static_cast<std::size_t>(limit));
  if (read) return std::move(*read);
  // Only the oversize case gets a text of its own, because it can name the limit; other failures
  // keep the system's message.
  if (read.error() == support::make_error_code(support::FileErrc::too_large)) {
    return std::unexpected(fmt::format("extension.json is larger than {} bytes", limit));
  }
  return std::unexpected(error_text(read.error()));
}

}  // namespace

// The checks go from the outside in, so the text names the first thing that is wrong. Nothing is
// looked up on disk here.
std::expected<std::pair<std::string, std::vector<std::string>>, std::string> command_argv_from_json(
    const nlohmann::json& manifest, const fs::path& extension_dir) {
  if (!manifest.is_object() || !manifest.contains("command")) {
    return std::unexpected("extension.json missing 'command' array for s5r extension");
  }
  const auto& command = manifest.at("command");
  if (!command.is_array()) return std::unexpected("'command' must be a JSON array of strings");
  if (command.empty()) return std::unexpected("'command' must contain at least the executable path");
  if (!command[0].is_string()) return std::unexpected("command[0] must be a string");
  std::string first = command[0].get<std::string>();
  std::string program;
  // A path such as "/opt/x/run" is taken as it stands, "bin/run" or "./run" is joined to the
  // extension directory, and a bare name such as "node" is not tied to that directory. A backslash
  // also selects the join.
  if (first.starts_with("/")) {
    program = first;
  } else if (first.find('/') != std::string::npos || first.find('\\') != std::string::npos) {
    program = (extension_dir / first).string();
  } else {
    program = first;
  }
  std::vector<std::string> args;
  // Element 0 is the program, so ["node", "a.js"] gives the program "node" and one argument. A
  // single element that is not a string refuses the whole command, since dropping it would shift
  // the arguments after it.
  for (std::size_t i = 1; i < command.size(); ++i) {
    if (!command[i].is_string()) return std::unexpected("command elements must be strings");
    args.push_back(command[i].get<std::string>());
  }
  return std::pair{std::move(program), std::move(args)};
}

// More lenient than the command reader: a missing or non-object `env` means no additions, and an
// entry that is not a string is dropped without a text. {"A": "1", "PORT": 80} yields only A=1.
std::vector<std::pair<std::string, std::string>> env_from_json(const nlohmann::json& manifest) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!manifest.is_object()) return out;
  auto env = manifest.find("env");
  if (env == manifest.end() || !env->is_object()) return out;
  for (const auto& [key, value] : env->items()) {  // nlohmann keeps object keys sorted
    if (value.is_string()) out.emplace_back(key, value.get<std::string>());
  }
  return out;
}

// One entry that cannot be read fails the whole scan. A root that does not exist is an error here
// too, not an empty list.
std::expected<std::vector<fs::path>, std::string> collect_extension_dirs(const fs::path& root) {
  std::error_code error;
  fs::directory_iterator it(root, error);
  if (error) return std::unexpected(fmt::format("Cannot read extensions dir {}: {}", root.string(), error_text(error)));
  std::vector<fs::path> dirs;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::unexpected(fmt::format("read dir entry: {}", error_text(error)));
    auto type = it->symlink_status(error);
    if (error) return std::unexpected(fmt::format("read file type: {}", error_text(error)));
    if (!fs::is_directory(type)) continue;  // a link to a directory is not one
    // A probe that fails counts as no manifest: the directory is skipped and the scan goes on.
    std::error_code ignored;
    if (!fs::exists(it->path() / "extension.json", ignored)) continue;
    dirs.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // directory were finished. Without this check a partial list would be returned as the whole one.
  if (error) return std::unexpected(fmt::format("read dir entry: {}", error_text(error)));
  // Directory iteration has no defined order. Names are compared as plain strings, so "ext10"
  // comes before "ext2".
  std::sort(dirs.begin(), dirs.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return dirs;
}

std::expected<LaunchPlan, std::string> read_launch_plan(const fs::path& dir, bool has_host_router) {
  auto text = read_bounded(dir / "extension.json", kMaxManifestBytes);
  if (!text) return std::unexpected(fmt::format("read manifest: {}", text.error()));
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("parse manifest: {}", error.what()));
  }
  // Stays null when the manifest is not an object or `protocol` is missing or not an object; those
  // cases all end in the protocol.s5r refusal below.
  const nlohmann::json* protocol = nullptr;
  if (manifest.is_object()) {
    if (auto it = manifest.find("protocol"); it != manifest.end() && it->is_object()) protocol = &*it;
  }
  // Checked before s5r, so a manifest that names both protocols is refused.
  if (protocol && protocol->contains("native")) {
    return std::unexpected("protocol.native is not implemented yet; use protocol.s5r");
  }
  bool s5r_ok = false;
  if (protocol) {
    auto s5r = protocol->find("s5r");
    s5r_ok = s5r != protocol->end() && s5r->is_string() && s5r->get_ref<const std::string&>() == kProtocolVersion;
  }
  // Getting past this line also proves that the manifest is an object, because `protocol` is set
  // only then.
  if (!s5r_ok) return std::unexpected(fmt::format("extension.json must set protocol.s5r to \"{}\"", kProtocolVersion));
  if (!manifest.contains("command")) return std::unexpected("extension.json missing 'command' array for s5r extension");
  if (!has_host_router) return std::unexpected("ExtensionLoadContext.host_router is required for disk extensions");
  auto argv = command_argv_from_json(manifest, dir);
  if (!argv) return std::unexpected(argv.error());

  LaunchPlan plan;
  plan.dir = dir;
  plan.program = std::move(argv->first);
  plan.args = std::move(argv->second);
  plan.env = env_from_json(manifest);
  auto id = manifest.find("id");
  if (id != manifest.end() && id->is_string()) {
    plan.declared_id = std::string(support::trim_unicode_whitespace(id->get_ref<const std::string&>()));
  }
  // A missing, non-string or blank id falls back to the directory name: "id": "  " in a directory
  // called foo gives "foo".
  if (plan.declared_id.empty()) plan.declared_id = std::string(support::trim_unicode_whitespace(dir.filename().string()));
  return plan;
}

}  // namespace quorvane::extensions::s5r
