// The extraction pipeline's pieces that tests and benchmarks reach: the transcript of a
// session, the request to the small model and the strict reading of its reply.
#pragma once

#include "storage/session_repository.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/llm/message.hpp"
#include "ext/memory/store.hpp"

namespace quorvane::ai {
class LlmProvider;
}

namespace quorvane::ext::memory {

/// The fixed system prompt of the extraction request.
std::string_view extraction_system_prompt();
/// The fixed reply shape quoted in the request.
std::string_view extraction_reply_shape();

/// The transcript of a session's messages (at most 15 lines, head and tail past 2000 bytes).
std::string session_transcript(const std::vector<storage::SequencedLlmMessage>& messages);

/// The user text of the request for the session blocks and the existing memories.
std::string extraction_user_text(const std::string& date, std::string_view existing_memories,
                                 const std::vector<std::string>& blocks);

/// One session of the reply.
struct SessionExtraction {
  std::string session_id;
  std::vector<MemoryEntry> memories;
};
/// Reads the reply text ("parse batch extraction: {}" on failure).
std::expected<std::vector<SessionExtraction>, std::string> parse_extraction_reply(std::string_view reply);

/// A listed session chosen for extraction.
struct ChangedSession {
  storage::SessionSummary entry;
};
/// The memories the reply gave one included session.
struct SessionMemories {
  ChangedSession session;
  std::vector<MemoryEntry> memories;
};

/// Builds the transcripts, asks the small model once and maps the reply onto the sessions.
support::Awaitable<std::expected<std::vector<SessionMemories>, std::string>> extract_memories_with_llm(
    std::shared_ptr<storage::SessionRepository> repository, std::shared_ptr<ai::LlmProvider> small_model,
    std::vector<ChangedSession> changed, std::string existing_memories, std::uint64_t min_conversation_chars);

}  // namespace quorvane::ext::memory
