/*
 * Moves large message texts from the heap into unnamed, mapped files. For each large text part,
 * `spill_large_texts` has `spill_text` write the bytes out and map them, then puts the resulting
 * `SharedText` in the model. That text owns its `MappedText`, so the mapping lasts until the last
 * copy goes. The mapping's registration lets a later pass recognise texts already moved.
 */
#include "storage/text_spill.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "support/heap.hpp"

namespace quorvane::storage {
namespace {

// A read-only mapping of a whole unnamed file; the file goes when the mapping does.
class MappedText {
 public:
  MappedText(void* base, std::size_t size) : base_(base), size_(size) { support::register_file_mapping(base_, size_); }
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() {
    // Unregistered before unmapping, as the system may give the same addresses to another mapping
    // at once.
    support::unregister_file_mapping(base_);
    ::munmap(base_, size_);
  }
  std::string_view view() const { return {static_cast<const char*>(base_), size_}; }

 private:
  void* base_;
  std::size_t size_;
};

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<core::SharedText> spill_text(const std::filesystem::path& dir, std::string_view text) {
  if (text.empty()) return std::nullopt;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  void* base = MAP_FAILED;
  if (write_whole(fd, text)) base = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return std::nullopt;
  auto mapped = std::make_shared<const MappedText>(base, text.size());
  // Taken before `mapped` is moved from, which leaves it null.
  auto bytes = mapped->view();
  return core::SharedText(std::move(mapped), bytes);
}

std::vector<MovedText> spill_large_texts(SessionReadModel& model, const std::filesystem::path& dir,
                                         std::optional<std::uint64_t> seq) {
  std::vector<MovedText> moved;
  bool failed = false;
  auto visit = [&](std::vector<SequencedLlmMessage>& messages) {
    // The messages an event touches are the last ones: for one event only they are looked at.
    auto first = messages.begin();
    // The walk back stops at the first other number: for `seq` 7, messages updated by 5, 7, 7 give
    // the last two, while 7, 8 give none.
    if (seq) {
      first = messages.end();
      while (first != messages.begin() && std::prev(first)->updated_seq == *seq) --first;
    }
    for (auto it = first; it != messages.end(); ++it) {
      for (auto& part : it->message.content) {
        auto* text = std::get_if<core::llm::LlmContent::Text>(&part.value);
        // A text already in a file (moved by an earlier event) stays where it is.
        if (!text || text->text.size() < kSpillTextBytes || support::in_file_mapping(text->text.data())) continue;
        auto same = std::find_if(moved.begin(), moved.end(), [&](const MovedText& m) { return m.from == text->text; });
        if (same != moved.end()) {
          text->text = same->to;
          continue;
        }
        // After a failure the loop still goes on, so that later equals of a text already moved can
        // share its file.
        if (failed) continue;
        auto spilled = spill_text(dir, text->text.view());
        if (!spilled) {
          failed = true;  // the next text would fail alike
          continue;
        }
        moved.push_back({text->text, *spilled});
        text->text = std::move(*spilled);
      }
    }
  };
  // Both calls search the same `moved` list, which lets a context message reuse a file made for
  // `messages`.
  visit(model.messages);
  visit(model.context_messages);
  return moved;
}

}  // namespace quorvane::storage
