// Tests of the event record: envelope keys and omissions, timestamps, the payload kinds'
// departures from the common rules, the reserved-key check, the value form, and the log line
// reader's errors.
#include <gtest/gtest.h>

#include "core/event.hpp"
#include "core/event_line.hpp"
#include "log/log.hpp"

namespace core = quorvane::core;
namespace json = quorvane::core::json;
using core::Event;
using core::Timestamp;

namespace {

// Feeds hand-written event lines to the JSON reader and compares the exact error text, or the
// exact text written back, with literals. The helpers put a payload behind this fixed envelope
// start, so a case needs to hold only the part it is about. Later tests cover whole events whose
// writing is refused, and the log line reader, which adds path, line number and a content preview
// to the errors. The start is 72 characters long and the expected columns build on that: an empty
// payload object ends at column 74. Changing this text shifts those columns.
const std::string kHead = R"({"id":"e","session_id":"s","timestamp":"2026-01-01T00:00:00Z","payload":)";

// Closes the envelope brace that kHead leaves open. The payload goes in unchecked, so a caller can
// pass an array, a bare string or an object with bad fields and still reach the payload reader.
std::string with_payload(const std::string& payload) { return kHead + payload + "}"; }

// The reader's message without its position, or "<ok>".
std::string message_of(const std::string& line) {
  // Callers compare the message alone, so a payload case can grow or shrink without new column
  // numbers. Columns are checked in the test of bad lines instead.
  auto e = json::read<Event>(line);
  if (e) return "<ok>";
  return e.error().message;
}

// The payload written back after reading.
std::string payload_round_trip(const std::string& payload) {
  // Reads a full event but writes only its payload, so the expected text needs no envelope. This
  // route does not apply the reserved-key refusal of Event::write_json, which is why custom data
  // holding a seq key can pass through it. A failed read comes back as text starting with "error:
  // " and so shows up as a mismatch in the caller's comparison.
  auto e = json::read<Event>(with_payload(payload));
  if (!e) return "error: " + e.error().to_string();
  return json::to_compact(e->payload);
}

TEST(EventRecord, EnvelopeKeysAndOmissions) {
  Event e = Event::create("s1", std::nullopt, core::payload::TurnStarted{});
  // The id is a version 4 UUID in text form, 36 characters with its hyphens. Index 14 holds the
  // version digit 4, and index 19 holds the variant digit, one of 8, 9, a or b. The id differs
  // from one call to the next, so only its shape can be checked.
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_EQ(e.id[14], '4');
  EXPECT_NE(std::string("89ab").find(e.id[19]), std::string::npos);
  EXPECT_NE(Event::create("s1", std::nullopt, core::payload::TurnStarted{}).id, e.id);
  EXPECT_EQ(e.timestamp.to_string().back(), 'Z');
  // The id and the timestamp are generated, so both are replaced by fixed values before the line
  // is compared as text.
  e.id = "x";
  e.timestamp = Timestamp{0, 0};
  std::string out;
  ASSERT_TRUE(e.write_json(out));
  EXPECT_EQ(out, R"({"id":"x","session_id":"s1","timestamp":"1970-01-01T00:00:00Z","payload":{"type":"turn_started"}})");
  // Zero and the empty string count as present: both keys are now written, while the unset fields
  // were left out of the line above. A writer that tested for zero or empty instead of unset would
  // fail here.
  e.seq = 0;
  e.turn_id = "";
  // Emptied first, so that the next comparison sees one line only, whether write_json appends to
  // the string or replaces it.
  out.clear();
  ASSERT_TRUE(e.write_json(out));
  EXPECT_EQ(out,
            R"({"seq":0,"id":"x","session_id":"s1","turn_id":"","timestamp":"1970-01-01T00:00:00Z","payload":{"type":"turn_started"}})");
  // Reading the line back has to restore seq 0 and the empty turn_id as set values; if either
  // turned into an unset field, the events would not be equal.
  auto back = json::read<Event>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // The value form sorts the keys of every object.
  auto value = Event::list_to_json_value({e, e});
  // The same event is passed twice and has to give two elements, so the list form does not merge
  // duplicates.
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 2u);
  std::string text;
  json::write_value_compact(text, (*value)[0]);
  EXPECT_EQ(text,
            R"({"id":"x","payload":{"type":"turn_started"},"seq":0,"session_id":"s1","timestamp":"1970-01-01T00:00:00Z","turn_id":""})");
}

TEST(EventRecord, TimestampTextForms) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  const std::int64_t y2026 = 1767225600;  // 2026-01-01T00:00:00Z
  // The fraction is written with 3, 6 or 9 digits, the shortest group that loses nothing:
  // 500000000 ns gives .500, 123456000 gives .123456 and 1 gives .000000001. Zero writes no
  // fraction. Years outside 0 to 9999 get a sign, as in +10000. A leap second is held as the
  // second before it plus 1000000000 ns, so y2026 - 1 with that count prints 23:59:60.
  for (auto [t, text] : {Case{{y2026, 0}, "2026-01-01T00:00:00Z"}, Case{{y2026, 500000000}, "2026-01-01T00:00:00.500Z"},
                         Case{{y2026, 123456000}, "2026-01-01T00:00:00.123456Z"},
                         Case{{y2026, 1}, "2026-01-01T00:00:00.000000001Z"},
                         Case{{253402300800, 0}, "+10000-01-01T00:00:00Z"},
                         Case{{-62198755200, 0}, "-0001-01-01T00:00:00Z"},
                         Case{{y2026 - 1, 1000000000}, "2025-12-31T23:59:60Z"}}) {
    EXPECT_EQ(t.to_string(), text);
    auto parsed = Timestamp::parse(text);
    // Reading back is checked only from 1970 up to the end of year 9999. The +10000 and -0001
    // cases therefore pin the written text and make no claim about parsing. The leap second case
    // lies inside the range and must return with its 1000000000 ns intact.
    if (t.seconds >= 0 && t.seconds < 253402300800) {
      ASSERT_TRUE(parsed) << text;
      EXPECT_EQ(*parsed, t) << text;
    }
  }
  struct Read {
    const char* in;
    const char* out;  // normalised text, or the error
  };
  // Offsets are turned into UTC: 02:00 at +02:00 is 00:00Z, and 01:30 at -01:30 is 03:00Z. A blank
  // or a lower-case t may separate date and time, and z, UTC or utc may end the text. The tenth
  // fraction digit is dropped, so .1234567891 becomes .123456789. A time without any zone is an
  // early end of input, while a well-formed but impossible date such as February 30 is out of
  // range.
  for (auto [in, out] : {Read{"2026-01-01T02:00:00+02:00", "2026-01-01T00:00:00Z"},
                         Read{"2026-01-01t00:00:00.5z", "2026-01-01T00:00:00.500Z"},
                         Read{"2026-01-01 01:30:00-01:30", "2026-01-01T03:00:00Z"},
                         Read{"2026-01-01T00:00:00.1234567891UTC", "2026-01-01T00:00:00.123456789Z"},
                         Read{"2026-01-01T00:00:00utc", "2026-01-01T00:00:00Z"},
                         Read{"2026-02-30T00:00:00Z", "input is out of range"},
                         Read{"2026-01-01T24:00:00Z", "input is out of range"},
                         Read{"2026-01-01X00:00:00Z", "input contains invalid characters"},
                         Read{"2026-01-01T00:00", "premature end of input"},
                         Read{"2026-01-01T00:00:00", "premature end of input"},
                         Read{"2026-01-01T00:00:00Zjunk", "trailing input"}}) {
    auto parsed = Timestamp::parse(in);
    // The parser's error is plain text without a position, so one column of the table can hold
    // either a normalised time or a message.
    EXPECT_EQ(parsed ? parsed->to_string() : parsed.error(), out) << in;
  }
}

TEST(EventRecord, BadLinesGiveTheReaderMessagesWithPositions) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The reader lists the known tags in a fixed order when it meets an unknown one, so this text
  // must match both the names and their order. It holds 37 tags, the number the golden log test
  // also expects; a new payload kind has to be added in both places.
  const std::string tags =
      "`session_started`, `model_id_changed`, `system_prompt_configured`, `session_deleted`, "
      "`agent_session_spawned`, `agent_run_started`, `agent_run_completed`, `agent_session_completed`, "
      "`agent_session_failed`, `agent_session_recycled`, `turn_started`, `turn_completed`, "
      "`turn_aborted_context`, `user_message`, `recap_generated`, `assistant_message_started`, "
      "`assistant_text_delta`, `assistant_message_completed`, `thinking_delta`, `tool_call_started`, "
      "`tool_call_arguments_delta`, `tool_call_requested`, `tool_output_delta`, `tool_approval_requested`, "
      "`tool_approval_resolved`, `tool_call_interaction_pending`, `tool_call_completed`, `compaction_started`, "
      "`compaction_completed`, `compaction_skipped`, `compaction_failed`, `compact_boundary_created`, "
      "`session_continued_from_compaction`, `session_forked`, `error_occurred`, `custom`, `extension_event`";
  // This line is 96 characters long, so in the trailing characters case the x behind the blank
  // stands at column 98.
  const std::string base = with_payload(R"({"type":"turn_started"})");
  // Columns count from 1 and mark where reading stopped. An unknown tag is reported at the end of
  // its string: 72 for the envelope start, 8 up to the colon and 14 for the quoted name give 94. A
  // missing payload field is reported later: that payload ends at column 97, but the error says
  // 98, the envelope's closing brace. In the nesting case 107 characters precede the first
  // bracket, so column 234 is the 127th bracket; with the two objects around it, it opens level
  // 129.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"e","id":"f"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"e","session_id":"s","timestamp":"2026-01-01T00:00:00Z"})", "missing field `payload` at line 1 column 62"},
      {R"({"seq":"x"})", "invalid type: string \"x\", expected u64 at line 1 column 10"},
      {R"({"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"([1,"e","s"])", "invalid length 3, expected struct Event with 6 elements at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
      {base + " x", "trailing characters at line 1 column 98"},
      {with_payload(R"({"type":"Turn_started"})"),
       "unknown variant `Turn_started`, expected one of " + tags + " at line 1 column 94"},
      {with_payload(R"({"type":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 81"},
      {with_payload(R"({})"), "missing field `type` at line 1 column 74"},
      {with_payload(R"({"type":"turn_started","type":"turn_started"})"),
       "duplicate field `type` at line 1 column 101"},
      {with_payload(R"("turn_started")"),
       "invalid type: string \"turn_started\", expected internally tagged enum EventPayload at line 1 column 86"},
      {with_payload(R"({"type":"turn_completed"})"), "missing field `finish_reason` at line 1 column 98"},
      {R"({"id":"e","session_id":"s","timestamp":"2026-13-01T00:00:00Z","payload":{"type":"turn_started"}})",
       "input is out of range at line 1 column 61"},
      {R"({"id":"e","session_id":"s","timestamp":5,"payload":{"type":"turn_started"}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 40"},
      {R"({"id":"e","session_id":"s","timestamp":"2026-01-01T00:00:00Z","payload":{"type":"custom","name":"n","data":)" +
           std::string(128, '[') + std::string(128, ']') + "}}",
       "recursion limit exceeded at line 1 column 234"},
  };
  // Each line is read on its own and compared with its position included, unlike in the payload
  // tests that follow.
  for (const auto& c : cases) {
    auto e = json::read<Event>(c.line);
    EXPECT_EQ(e ? "<ok>" : e.error().to_string(), c.error) << c.line;
  }
  // The type key may stand anywhere; undeclared envelope keys are dropped.
  EXPECT_EQ(message_of(R"({"x":[1,{"y":null}],"payload":{"finish_reason":"stop","type":"turn_completed"},"id":"e","session_id":"s","timestamp":"2026-01-01T00:00:00Z"})"),
            "<ok>");
}

// Payloads may also be arrays: the tag first, then the fields in order. The length in an error
// leaves out the tag and gives the index of the first required element that is absent. So
// agent_session_spawned with three values reports 4, because its fourth field has a default and
// the fifth does not. An array can be stricter than an object: session_started accepts an object
// without parent_session_id, but its array needs at least null in that place.
TEST(EventRecord, PayloadReadingDepartures) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Tags inside tool_policy and strategy may also be given as an index, so mode 2 is out of range
  // for two variants, while -1 is not an index at all and gives a type error. The stream field
  // takes no index. A decision is a string or a map with exactly one key. Number limits are tested
  // one past the end: 2147483648 for i32 and 4294967296 for u32. A null attachments list is
  // refused, although leaving the key out is allowed.
  const Case cases[] = {
      {R"(["session_started","w","m",null])", "<ok>"},
      {R"(["session_started","w","m",null,{"mode":"deny","tools":[]}])", "<ok>"},
      {R"(["session_started","w","m"])", "invalid length 2, expected struct variant EventPayload::SessionStarted with 5 elements"},
      {R"(["session_started","w","m",null,null,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["agent_session_spawned","c","a","t"])",
       "invalid length 4, expected struct variant EventPayload::AgentSessionSpawned with 5 elements"},
      {R"(["system_prompt_configured","t","f"])", "<ok>"},
      {R"({"type":"agent_run_completed"})", "missing field `reason`"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":"Allow","tools":[]}})",
       "unknown variant `Allow`, expected `deny` or `allow`"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":2,"tools":[]}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":-1,"tools":[]}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":"deny"}})",
       "missing field `tools`"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":"deny","tools":"agent"}})",
       "invalid type: string \"agent\", expected a sequence"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":["allow"]})",
       "invalid length 0, expected struct variant ChildToolPolicy::Allow with 1 element"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":["allow",[],[]]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":[]})", "missing field `mode`"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":5})",
       "invalid type: integer `5`, expected internally tagged enum ChildToolPolicy"},
      {R"({"type":"user_message","message_id":"m","text":"t","attachments":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"user_message","message_id":"m","text":"t","attachments":[{"filename":"f","content":"c","media_type":"x"}]})",
       "missing field `mediaType`"},
      {R"(["turn_completed"])", "invalid length 0, expected struct variant EventPayload::TurnCompleted with 1 element"},
      {R"(["assistant_message_completed","m","t"])",
       "invalid length 2, expected struct variant EventPayload::AssistantMessageCompleted with 3 elements"},
      {R"({"type":"tool_approval_resolved","call_id":"c","decision":{"allow_always":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"tool_approval_resolved","call_id":"c","decision":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"tool_approval_resolved","call_id":"c","decision":{"deny_once":null,"deny_always":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"tool_approval_resolved","call_id":"c","decision":"maybe"})",
       "unknown variant `maybe`, expected one of `allow_once`, `deny_once`, `allow_always`, `deny_always`"},
      {R"({"type":"tool_approval_resolved","call_id":"c"})", "missing field `decision`"},
      {R"({"type":"tool_output_delta","call_id":"c","stream":1,"delta":"d"})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"type":"tool_output_delta","call_id":"c","stream":"STDOUT","delta":"d"})",
       "unknown variant `STDOUT`, expected `stdout` or `stderr`"},
      {R"({"type":"tool_approval_requested","call_id":"c","tool_name":"t","prompt":"p","source":"Core","arguments":1})",
       "unknown variant `Core`, expected `extension` or `core`"},
      {R"({"type":"tool_approval_requested","call_id":"c","tool_name":"t","prompt":"p","arguments":1})",
       "missing field `source`"},
      {R"({"type":"tool_call_requested","call_id":"c","tool_name":"t"})", "missing field `arguments`"},
      {R"({"type":"tool_call_completed","call_id":"c","tool_name":"t","result":{"call_id":"c","content":"","is_error":false,"metadata":{}},"arguments":{}})",
       "invalid type: map, expected a string"},
      {R"({"type":"tool_call_interaction_pending","call_id":"c","content":"x"})", "missing field `metadata`"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1})",
       "missing field `strategy`"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":{"type":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":["manual"]})",
       "invalid length 0, expected struct variant CompactStrategy::Manual with 1 element"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":-1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":{"type":"auto"}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1.5,"strategy":{"type":"auto"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"compaction_completed","messages_removed":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"type":"error_occurred","code":2147483648,"message":"m","recoverable":false})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"error_occurred","code":1,"message":"m","recoverable":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"extension_event","extension_id":"x","event_type":"e","schema_version":4294967296,"payload":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["extension_event","x","e"])",
       "invalid length 3, expected struct variant EventPayload::ExtensionEvent with 4 elements"},
      {R"(["extension_event","x","e",1])",
       "invalid length 3, expected struct variant EventPayload::ExtensionEvent with 4 elements"},
      {R"({"type":"session_forked","source_session_id":"s","source_cursor":12,"context_messages":[],"retained_messages":[]})",
       "invalid type: integer `12`, expected a string"},
      {R"({"type":"session_forked","source_session_id":"s","source_cursor":"12","context_messages":[]})",
       "missing field `retained_messages`"},
      {R"({"type":"user_message","message_id":"m","text":"t","message_id":"n"})", "duplicate field `message_id`"},
  };
  // The failure output includes the payload, since many cases differ only in one nested value.
  for (const auto& c : cases) EXPECT_EQ(message_of(with_payload(c.payload)), c.error) << c.payload;
}

// Reading is more lenient than writing: several spellings of a payload must all come out as one
// object with fixed key order. Stored text can therefore change when a log is rewritten, though
// its meaning does not.
TEST(EventRecord, PayloadsAreWrittenBackInTheirCanonicalForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Null handling depends on the kind. An unset tool_policy is written as null in
  // agent_session_spawned but left out of session_started. Absent attachments become an empty
  // list, an absent schema_version becomes 0, and absent arguments of tool_call_completed become
  // an empty string, while a null argument of tool_call_requested stays null. Free-form JSON loses
  // its key order: metadata with b, a and a second b comes out as a, then b with the last value,
  // 3.
  const Case cases[] = {
      {R"({"type":"turn_started","x":1,"y":[2]})", R"({"type":"turn_started"})"},
      {R"({"type":"compaction_started","x":1})", R"({"type":"compaction_started"})"},
      {R"({"finish_reason":"","type":"turn_completed"})", R"({"type":"turn_completed","finish_reason":""})"},
      {R"({"type":"agent_session_spawned","child_session_id":"c","agent_name":"a","task":"t","tool_call_id":"k"})",
       R"({"type":"agent_session_spawned","child_session_id":"c","agent_name":"a","task":"t","tool_policy":null,"tool_call_id":"k"})"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":null,"parent_session_id":null})",
       R"({"type":"session_started","working_dir":"w","model_id":"m"})"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"tools":["a","b"],"extra":1,"mode":1}})",
       R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":"allow","tools":["a","b"]}})"},
      {R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":["allow",["a","b"]]})",
       R"({"type":"session_started","working_dir":"w","model_id":"m","tool_policy":{"mode":"allow","tools":["a","b"]}})"},
      {R"({"type":"system_prompt_configured","text":"t","fingerprint":"f","extra_system_prompt":null})",
       R"({"type":"system_prompt_configured","text":"t","fingerprint":"f"})"},
      {R"({"type":"user_message","message_id":"m","text":"t"})",
       R"({"type":"user_message","message_id":"m","text":"t","attachments":[]})"},
      {R"({"type":"assistant_message_completed","message_id":"m","text":"","reasoning_content":null})",
       R"({"type":"assistant_message_completed","message_id":"m","text":""})"},
      {R"({"type":"tool_approval_resolved","call_id":"c","decision":{"allow_always":{}}})",
       R"({"type":"tool_approval_resolved","call_id":"c","decision":"allow_always"})"},
      {R"(["tool_approval_resolved","c",{"deny_always":null}])",
       R"({"type":"tool_approval_resolved","call_id":"c","decision":"deny_always"})"},
      {R"({"type":"tool_call_interaction_pending","call_id":"c","content":"x","metadata":{"b":1,"a":2,"b":3}})",
       R"({"type":"tool_call_interaction_pending","call_id":"c","content":"x","metadata":{"a":2,"b":3}})"},
      {R"(["tool_call_completed","c","t",{"call_id":"c","content":"","is_error":false,"metadata":{}}])",
       R"({"type":"tool_call_completed","call_id":"c","tool_name":"t","result":{"call_id":"c","content":"","is_error":false,"metadata":{}},"arguments":""})"},
      {R"({"type":"tool_call_requested","call_id":"c","tool_name":"t","arguments":null})",
       R"({"type":"tool_call_requested","call_id":"c","tool_name":"t","arguments":null})"},
      {R"({"type":"tool_approval_requested","call_id":"c","tool_name":"t","prompt":"p","rule_key":null,"source":"extension","arguments":{"z":1,"a":{"d":1,"c":2}}})",
       R"({"type":"tool_approval_requested","call_id":"c","tool_name":"t","prompt":"p","source":"extension","arguments":{"a":{"c":2,"d":1},"z":1}})"},
      {R"({"payload":{"k":1},"type":"extension_event","extension_id":"x","event_type":"e"})",
       R"({"type":"extension_event","extension_id":"x","event_type":"e","schema_version":0,"payload":{"k":1}})"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","transcript_path":null,"continued_session_id":"c","base_event_seq":1,"strategy":{"type":1,"keep_recent_turns":2}})",
       R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":{"type":"manual","keep_recent_turns":2}})"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":{"type":"manual"}})",
       R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":{"type":"manual"}})"},
      {R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":["manual",null]})",
       R"({"type":"compact_boundary_created","trigger":"t","pre_tokens":1,"post_tokens":1,"summary":"s","continued_session_id":"c","base_event_seq":1,"strategy":{"type":"manual"}})"},
      {R"({"type":"custom","name":"n","data":{"seq":1}})", R"({"type":"custom","name":"n","data":{"seq":1}})"},
  };
  // Input that cannot be read fails here too, since the helper then returns the error text instead
  // of a payload.
  for (const auto& c : cases) EXPECT_EQ(payload_round_trip(c.in), c.out) << c.in;
}

TEST(EventRecord, ReservedEnvelopeKeysRefuseTheWholeWrite) {
  // Gives a payload a fresh envelope without a turn id; only the payload decides whether the write
  // is refused.
  auto event_with = [](core::EventPayload p) {
    Event e = Event::create("s", std::nullopt, std::move(p));
    return e;
  };
  struct Refused {
    core::EventPayload payload;
    const char* message;
  };
  // The second case holds two envelope keys, turn_id and id, and the message names id alone. One
  // key is reported per refusal, and it need not be the first in the source text.
  const Refused refused[] = {
      {core::payload::ExtensionEvent{"x", "e", 0, {{"a", 1}, {"seq", 2}}},
       "ExtensionEvent payload contains reserved Event envelope key `seq` at its top level"},
      {core::payload::Custom{"n", nlohmann::json::parse(R"({"turn_id":1,"id":2})")},
       "Custom data contains reserved Event envelope key `id` at its top level"},
  };
  for (const auto& r : refused) {
    Event e = event_with(r.payload);
    // The buffer starts with text so that the test can tell whether a refused write touched it. It
    // must stay as it was, or a caller collecting lines in one string would be left with half an
    // event.
    std::string out = "kept";
    auto written = e.write_json(out);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, r.message);
    EXPECT_EQ(out, "kept");
    // A valid event stands before the refused one. The list call must still fail as a whole, with
    // the same message as the single write, and must not return the part that was fine.
    Event fine = event_with(core::payload::TurnStarted{});
    auto list = Event::list_to_json_value({fine, e});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, r.message);
  }
  // These payloads must be accepted. The check looks only at the top level of an object, so a seq
  // one level down passes, as do arrays, strings and null. It is case-sensitive, so ID and Seq
  // pass, and type is not an envelope key.
  for (const char* data : {R"({"type":1})", R"({"ID":1,"Seq":2})", R"({"x":{"seq":1}})", "{}", R"(["seq"])",
                           R"("payload")", "null"}) {
    Event e = event_with(core::payload::Custom{"n", nlohmann::json::parse(data)});
    std::string out;
    EXPECT_TRUE(e.write_json(out)) << data;
  }
}

TEST(EventLogLine, FailuresAndWarnings) {
  // The path serves as text for the messages; the test passes each line in directly and never
  // creates the file.
  const std::filesystem::path path = "/tmp/qa/s.jsonl";
  // Line number 7 is fixed here and appears as ":7" in the messages. If a line is read without
  // error, a default StorageError is returned, so the test records the failure and goes on without
  // touching an error that does not exist.
  auto failure = [&](std::string_view line) {
    auto e = core::event_log::parse_event_line(line, path, 7);
    EXPECT_FALSE(e) << line;
    return e ? core::StorageError{} : e.error();
  };
  // The blanks include two multi-byte ones, U+00A0 and U+3000. All of them are trimmed before
  // parsing, which is why the preview in the message is empty and the error is the one for empty
  // input, at column 0.
  auto empty = failure(" \t\xc2\xa0\xe3\x80\x80\n");
  EXPECT_EQ(empty.kind, core::StorageError::Kind::Io);
  // Text that cannot be parsed is reported as an IO error of kind invalid_data, not as a
  // serialization error, so callers have to look at io_kind to tell it from a disk failure.
  EXPECT_EQ(empty.io_kind, core::IoErrorKind::invalid_data);
  EXPECT_EQ(empty.to_string(),
            "IO error: failed to parse event at /tmp/qa/s.jsonl:7 (content: ''). The session file may be corrupted. "
            "Original error: EOF while parsing a value at line 1 column 0");
  // Previews: 100 bytes whole, 101 cut to 100 and "...", never inside a character.
  const std::string hundred = "{" + std::string(98, 'a') + "}";
  EXPECT_NE(failure(hundred).detail.find("(content: '" + hundred + "')"), std::string::npos);
  const std::string more = "{" + std::string(99, 'a') + "}";
  EXPECT_NE(failure(more).detail.find("(content: '" + more.substr(0, 100) + "...')"), std::string::npos);
  // The two-byte character takes bytes 100 and 101, after one brace and 98 letters. A cut at 100
  // would split it, so the preview steps back to 99 bytes before the dots are added.
  const std::string wide = "{" + std::string(98, 'a') + "\xc3\xa9}";
  EXPECT_NE(failure(wide).detail.find("(content: '" + wide.substr(0, 99) + "...')"), std::string::npos);
  EXPECT_EQ(core::event_log::content_preview(wide), wide.substr(0, 99) + "...");

  // This line is valid JSON with every required key, so the refusal comes from a check made after
  // parsing. It has its own error kind, InvalidId, and the message gives the place but no content
  // preview.
  auto no_session = failure(R"({"id":"e","session_id":"","timestamp":"2026-01-01T00:00:00Z","payload":{"type":"turn_started"}})");
  EXPECT_EQ(no_session.kind, core::StorageError::Kind::InvalidId);
  EXPECT_EQ(no_session.to_string(), "Invalid session ID: event at /tmp/qa/s.jsonl:7 has empty session_id");

  // Capturing starts only now, so the record count at the end covers just the two lines read
  // below.
  quorvane::log::ScopedCapture capture;
  // The line starts with U+2003, a blank of three bytes, to show that such blanks are also trimmed
  // before a good event. The time is half a second past the epoch and still draws the warning, so
  // the fraction does not matter.
  auto epoch = core::event_log::parse_event_line(
      "\xe2\x80\x83" R"({"id":"e","session_id":"s","timestamp":"1970-01-01T00:00:00.5Z","payload":{"type":"turn_started"}})",
      path, 3);
  // The odd timestamp is only worth a warning: the event is still returned to the caller.
  ASSERT_TRUE(epoch);
  EXPECT_TRUE(capture.sink().contains(quorvane::log::Level::warn,
                                      "Event at /tmp/qa/s.jsonl:3 has epoch-zero timestamp; may indicate corruption",
                                      "quorvane_storage::event_log"));
  // One full second after the epoch is already accepted silently, which sets the limit of the
  // warning at second zero.
  auto later = core::event_log::parse_event_line(
      R"({"id":"e","session_id":"s","timestamp":"1970-01-01T00:00:01Z","payload":{"type":"turn_started"}})", path, 4);
  ASSERT_TRUE(later);
  // The count is still one, left by the line before, so this second read logged nothing.
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

}  // namespace
