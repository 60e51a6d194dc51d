// Finding external extension manifests and reporting them.
#include "server/external_source.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/async/blocking.hpp"

namespace quorvane::server {

namespace {

// One problem text per manifest under `root`, in directory-name order.
void scan(const std::filesystem::path& root, std::vector<std::string>& problems) {
  std::error_code ec;
  // The error_code overload does not throw, and a directory that does not exist gives no problem
  // text.
  if (!std::filesystem::is_directory(root, ec)) return;
  std::vector<std::filesystem::path> dirs;
  // An error while stepping ends the walk without an exception; the directories found so far are
  // still examined.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // The file system lists entries in no fixed order, so sorting keeps the reports the same from
  // run to run.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    auto manifest = dir / "extension.json";
    if (!std::filesystem::exists(manifest, ec)) continue;
    std::ifstream in(manifest);
    std::stringstream text;
    text << in.rdbuf();
    // The last argument turns exceptions off: a syntax error yields a discarded value instead.
    // Valid JSON such as [1] parses but is then rejected for not being an object.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      problems.push_back("invalid extension manifest " + manifest.string() + ": not a JSON object");
      continue;
    }
    auto id = parsed.value("id", std::string());
    // An absent id takes the empty default and is reported like an id that is present but empty.
    if (id.empty()) {
      problems.push_back("invalid extension manifest " + manifest.string() + ": missing id");
      continue;
    }
    problems.push_back("extension " + id + " (" + manifest.string() +
                       "): external extension processes are not supported by this build");
  }
}

}  // namespace

ExternalExtensionSource::ExternalExtensionSource(std::vector<std::filesystem::path> directories)
    : directories_(std::move(directories)) {}

support::Awaitable<extensions::LoadedExtensions> ExternalExtensionSource::load(extensions::LoadContext) {
  // The job gets its own copy, so it does not depend on this object while it runs.
  auto directories = directories_;
  auto scanning = support::run_blocking([directories] {
    std::vector<std::string> problems;
    for (const auto& dir : directories) scan(dir, problems);
    return problems;
  });
  auto scanned = co_await std::move(scanning);
  extensions::LoadedExtensions loaded;
  if (scanned) loaded.failures = std::move(*scanned);
  co_return loaded;
}

}  // namespace quorvane::server
