// The source of external extensions: the extension directories `<home>/.quorvane/extensions`
// and the working directory's `.quorvane/extensions`, one sub-directory per extension with
// its `extension.json` manifest. This build starts no extension processes: every manifest
// found is reported as a load problem (a broken one with what is wrong with it), so start-up
// logs it and goes on.
#pragma once

#include <filesystem>
#include <vector>

#include "extensions/runner.hpp"

namespace quorvane::server {

/// The external extension source over the given directories (searched in order).
class ExternalExtensionSource final : public extensions::ExtensionSource {
 public:
  explicit ExternalExtensionSource(std::vector<std::filesystem::path> directories);
  support::Awaitable<extensions::LoadedExtensions> load(extensions::LoadContext context) override;

 private:
  std::vector<std::filesystem::path> directories_;
};

}  // namespace quorvane::server
