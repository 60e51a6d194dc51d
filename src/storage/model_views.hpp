// Texts a front end derives from a session's read model at its latest cursor (a serialised
// reply, the state a stream starts from), kept beside the model and stored beside the log so
// that asking again costs what the texts' bytes cost, not a rebuild from the whole
// conversation. The log stays the truth: texts kept in memory are dropped by the append that
// changes the model, and stored ones are used only while the log is byte for byte the one
// they were derived from (same length, same last sequence number).
//
//   auto views = repo.open_model_views(id, [](const SessionReadModel& m) { return derive(m); });
//   if (views && *views) reply((*views)->text("reply"));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/read_model.hpp"
#include "storage/storage_error.hpp"

namespace quorvane::storage {

/// Named texts derived from one read model at one cursor.
struct ModelViews {
  /// The model's `latest_seq` the texts were derived at.
  std::optional<std::uint64_t> cursor;
  /// The texts by name.
  std::map<std::string, std::string, std::less<>> texts;

  /// The text of `name`, null when there is none.
  const std::string* text(std::string_view name) const;
  bool operator==(const ModelViews&) const = default;
};

/// Views shared by every reader; never changed once made.
using SharedModelViews = std::shared_ptr<const ModelViews>;

/// Derives the views of a model; null when the model gives none (then nothing is kept).
/// Runs under the model's read lock: it must not wait for anything.
using ModelViewsBuilder = std::function<SharedModelViews(const SessionReadModel&)>;

/// The file in a session directory that holds its stored views.
inline constexpr std::string_view kModelViewsFileName = "model-views.bin";

/// A stored views file far beyond any real one is not read.
inline constexpr std::uint64_t kMaxModelViewsBytes = std::uint64_t{1} << 30;

/// The bytes of a views file for `views`, derived from a log of `log_bytes` bytes.
std::string encode_model_views(const ModelViews& views, std::uint64_t log_bytes);

/// The views a views file holds and the log length they were derived from.
struct DecodedModelViews {
  ModelViews views;
  std::uint64_t log_bytes = 0;
};

/// Reads `size` bytes at `offset` of a views file; fewer when the file ends first.
using ViewsFileReader = std::function<std::string(std::uint64_t offset, std::uint64_t size)>;

/// Decodes a views file of `file_bytes` bytes through `read`, keeping only the text named
/// `only` when given (the others are skipped unread); none when the file is not a whole,
/// well-formed views file.
std::optional<DecodedModelViews> decode_model_views(std::uint64_t file_bytes, const ViewsFileReader& read,
                                                    std::optional<std::string_view> only = std::nullopt);
/// The same over the whole file's bytes.
std::optional<DecodedModelViews> decode_model_views(std::string_view bytes,
                                                    std::optional<std::string_view> only = std::nullopt);

}  // namespace quorvane::storage
