// The text operations every memory match uses: Unicode lower-casing, trimming, the
// normalised form of a memory, its token set and the similarity of two memories, and the
// one-line form of an entry.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvane::ext::memory {

/// `text` lower-cased character by character (Unicode simple lower-case mapping).
std::string lower(std::string_view text);
/// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);
/// Whether `text` holds nothing but Unicode white space.
bool is_blank(std::string_view text);
/// The pieces of `text` between runs of Unicode white space (no empty piece).
std::vector<std::string_view> split_white_space(std::string_view text);

/// Trimmed, one leading "- " dropped, lower-cased, inner white space runs made one space.
std::string normalize_memory_text(std::string_view text);
/// The set of white-space separated pieces of at least 3 bytes.
std::unordered_set<std::string> memory_text_tokens(std::string_view text);
/// The Jaccard index of the two token sets; 0 when either is empty.
double memory_text_similarity(std::string_view a, std::string_view b);
/// Line feeds become spaces, carriage returns go, and the result is trimmed.
std::string to_single_line(std::string_view text);

/// The number of non-overlapping occurrences of `needle` (not empty) in `haystack`.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);
/// Whether `text` contains `needle`.
inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace quorvane::ext::memory
