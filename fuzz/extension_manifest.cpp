// Fuzz harness of the two manifests an extension gives: `extension.json` on disk (the program,
// its arguments and the added environment) and the handshake manifest in its initialize. A
// program given as a relative path with a separator is joined onto the extension directory, every
// other element of `command` is an argument, only text values reach the environment, and a
// handshake manifest has an id with something in it, trimmed.
#include <string>

#include "base/utf8.hpp"
#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "extension_sdk/s5r/manifest.hpp"
#include "extensions/s5r/loader.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  std::string_view text = fuzz::as_text(data, size);
  auto parsed = core::json::parse_free(text);
  if (!parsed) return 0;
  const nlohmann::json& document = *parsed;

  const std::filesystem::path dir = "/extensions/example";
  auto argv = extensions::s5r::command_argv_from_json(document, dir);
  if (argv) {
    const auto& command = document.at("command");
    fuzz::require(argv->second.size() + 1 == command.size(), "arguments other than the elements after the program", text);
    const std::string& program = argv->first;
    const std::string& first = command.at(0).get_ref<const std::string&>();
    if (!first.starts_with("/") && (first.find('/') != std::string::npos || first.find('\\') != std::string::npos)) {
      fuzz::require(program.starts_with(dir.string() + "/"), "a relative program path is not joined onto the extension directory",
                    text, program);
    }
  }
  for (const auto& [name, value] : extensions::s5r::env_from_json(document)) {
    auto it = document.find("env");
    fuzz::require(it != document.end() && it->is_object() && it->contains(name) && (*it)[name].is_string() &&
                      (*it)[name].get_ref<const std::string&>() == value,
                  "an environment entry that is not a text value of `env`", text, name);
  }

  auto manifest = extension_sdk::read_handshake_manifest(document);
  if (!manifest) return 0;
  fuzz::require(!manifest->extension_id.empty(), "a handshake manifest without an id", text);
  fuzz::require(base::trim_white_space(manifest->extension_id) == manifest->extension_id,
                "a handshake manifest id with white space around it", text, manifest->extension_id);
  return 0;
}
