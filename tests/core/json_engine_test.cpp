// Tests of the JSON engine: the reader's messages and positions, the record descriptions
// driving reader and writer, unit enumerations, tagged unions, and the two writers.
#include <gtest/gtest.h>

#include "core/json/json.hpp"

namespace json = quorvane::core::json;

namespace {

// The order matters: the names in EnumNames<Color> are listed in the order of these enumerators.
enum class Color { red, light_blue };

// Mixes the field kinds the engine tells apart: x is required, label and note are optional but
// written differently when empty, and the rest may be absent.
struct Dot {
  std::uint32_t x = 0;
  std::optional<std::string> label;
  std::optional<std::string> note;
  std::vector<std::uint8_t> tags;
  Color color = Color::red;
  nlohmann::json extra;
  double weight = 0;
};

struct Empty {};
struct Circle {
  std::uint64_t radius = 0;
  std::optional<Color> color;
};
using Shape = std::variant<Empty, Circle>;

// Puts a union after another field, so the tests can see where an error inside the union is
// reported relative to the enclosing record.
struct Holder {
  std::string name;
  Shape shape;
};

// A strict record that starts from its own defaults.
struct Settings {
  std::string mode;
  float ratio = 0;
  std::vector<Circle> circles;
};

}  // namespace

template <>
struct json::EnumNames<Color> {
  static constexpr std::array<std::string_view, 2> names{"red", "light_blue"};
};
template <>
struct json::Record<Dot> {
  // Appears in error texts, as in "expected struct Dot with 7 elements", so renaming it changes
  // the expected messages.
  static constexpr std::string_view name = "Dot";
  // The tuple order is both the order of the written keys and the order of elements when a record
  // is read from an array. An empty label is left out of the output, while null_when_none makes an
  // empty note appear as null. A defaulted field may be missing from the input.
  static constexpr auto fields = std::make_tuple(
      field("x", &Dot::x), field("label", &Dot::label), field("note", &Dot::note, null_when_none),
      field("tags", &Dot::tags, defaulted), field("color", &Dot::color, defaulted),
      field("extra", &Dot::extra, defaulted), field("weight", &Dot::weight, defaulted));
};
template <>
struct json::Record<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct json::Record<Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::make_tuple(field("radius", &Circle::radius), field("color", &Circle::color));
};
template <>
struct json::Union<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag_key = "kind";
  // Listed in the order of the variant's alternatives: position 0 is Empty and position 1 is
  // Circle.
  static constexpr std::array<std::string_view, 2> tags{"empty", "circle"};
};
template <>
struct json::Record<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(field("name", &Holder::name), field("shape", &Holder::shape));
};

template <>
struct json::Record<Settings> {
  static constexpr std::string_view name = "Settings";
  // Turns an unknown key into an error. Dot does not set this, so its reader skips unknown keys
  // together with their nested values.
  static constexpr bool deny_unknown_fields = true;
  // Supplies the values that absent defaulted fields keep, so reading {} gives "auto" and 0.5
  // rather than the member initializers' empty string and 0.
  static Settings initial() { return Settings{"auto", 0.5f, {}}; }
  static constexpr auto fields = std::make_tuple(field("mode", &Settings::mode, defaulted),
                                                 field("ratio", &Settings::ratio, defaulted),
                                                 field("circles", &Settings::circles, defaulted));
};

namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto r = json::read<T>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

TEST(JsonEngine, RecordRoundTripKeepsDeclarationOrderAndOmissions) {
  // The keys come in a different order from the fields, and extra has b before a. The output
  // follows the field order, and extra comes out sorted because nlohmann::json keeps object keys
  // sorted. The integer 80 is accepted for a double and written as 80.0.
  auto dot = json::read<Dot>(R"({"weight":80,"extra":{"b":1,"a":[true,null]},"x":7,"label":"a\"b\n\u00e9/"})");
  ASSERT_TRUE(dot) << dot.error().to_string();
  EXPECT_EQ(dot->x, 7u);
  EXPECT_EQ(*dot->label, "a\"b\n\xc3\xa9/");
  EXPECT_FALSE(dot->note);
  EXPECT_EQ(json::to_compact(*dot),
            R"({"x":7,"label":"a\"b\n)" "\xc3\xa9" R"(/","note":null,"tags":[],"color":"red","extra":{"a":[true,null],"b":1},"weight":80.0})");
  // The first output contains "note":null, which must read back as an empty optional for the
  // second output to match.
  auto again = json::read<Dot>(json::to_compact(*dot));
  ASSERT_TRUE(again);
  EXPECT_EQ(json::to_compact(*again), json::to_compact(*dot));
}

TEST(JsonEngine, PrettyWriterMatchesTheConfigurationFileForm) {
  Dot dot;
  dot.x = 1;
  // A default nlohmann::json is null, so extra is made an object here to show that an empty one
  // stays on one line as {}.
  dot.extra = nlohmann::json::object();
  std::string out;
  json::write_pretty(out, dot);
  EXPECT_EQ(out,
            "{\n  \"x\": 1,\n  \"note\": null,\n  \"tags\": [],\n  \"color\": \"red\",\n  \"extra\": {},\n"
            "  \"weight\": 0.0\n}");
  // Containers with content put each element on its own line, two spaces deeper per level; the
  // empty ones above did not break.
  dot.tags = {1, 2};
  dot.extra = {{"k", {{"z", 1}}}};
  out.clear();
  json::write_pretty(out, dot);
  EXPECT_NE(out.find("  \"tags\": [\n    1,\n    2\n  ],\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  \"extra\": {\n    \"k\": {\n      \"z\": 1\n    }\n  },\n"), std::string::npos) << out;
}

TEST(JsonEngine, StringEscapingAndNumbers) {
  std::string out;
  json::write_value_compact(out, std::string("\x01\b\t\n\f\r\x1f\x7f\"\\/"));
  EXPECT_EQ(out, R"("\u0001\b\t\n\f\r\u001f)" "\x7f" R"(\"\\/")");
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep a ".0" so they still look like floating point, and exponents carry no plus
  // sign. 0.001 stays in decimal form while 1.5e-7 does not.
  for (auto [value, text] : {Case{80.0, "80.0"}, Case{0.1, "0.1"}, Case{1e21, "1e21"}, Case{1.5e-7, "1.5e-7"},
                             Case{-2.5, "-2.5"}, Case{123456789012345680.0, "1.2345678901234568e17"},
                             Case{0.001, "0.001"}}) {
    std::string s;
    json::detail::format_double(s, value);
    EXPECT_EQ(s, text);
  }
}

TEST(JsonEngine, ReaderMessagesWithPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count the characters consumed on the current line. A bad scalar is reported at its
  // last character: "1" in the third case ends at column 8. A container of the wrong type is
  // reported before its bracket is consumed, hence column 5 for [1]. A missing field shows up only
  // at the closing brace. In array form, [1] is too short although label may be absent from an
  // object, while [1,null,null] passes because the remaining four fields are defaulted.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"x":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 8)"},
      {R"({"x":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"x":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"x":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"x":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
      {R"({"label":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
      {R"({"label":"a"})", "missing field `x` at line 1 column 13"},
      {"{\n\"label\":\"a\"\n}", "missing field `x` at line 3 column 1"},
      {R"({"x":1,"tags":[1,300]})", "invalid value: integer `300`, expected u8 at line 1 column 20"},
      {R"({"x":1,"color":"blue"})", "unknown variant `blue`, expected `red` or `light_blue` at line 1 column 21"},
      {R"({"x":1,"color":{"red":null}})", "<ok>"},
      {R"({"x":1,"color":{"red":{}}})", "invalid type: map, expected unit at line 1 column 22"},
      {R"({"x":1,"color":5})", "expected value at line 1 column 16"},
      {R"({"x":1} x)", "trailing characters at line 1 column 9"},
      {R"({"x":1,})", "trailing comma at line 1 column 8"},
      {R"({"x" 1})", "expected `:` at line 1 column 6"},
      {R"({"x":1 "y")", "expected `,` or `}` at line 1 column 8"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {"{\"label\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1]", "invalid length 1, expected struct Dot with 7 elements at line 1 column 3"},
      {R"([1,null,null])", "<ok>"},
      {R"([1,null,null,[],"red",{},1.0,9])", "trailing characters at line 1 column 30"},
      {"true", "invalid type: boolean `true`, expected struct Dot at line 1 column 4"},
      {R"({"x":1,"skip":{"deep":[1,{"a":"b"}]}})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Dot>(c.text), c.error) << c.text;
}

TEST(JsonEngine, NestingIsLimitedTo128) {
  auto nested = [](int depth) {
    // The enclosing object counts as one level, so depth - 1 arrays make up the rest. At 129 the
    // limit is hit on the last opening bracket: 15 characters of prefix plus 128 brackets give
    // column 143.
    return R"({"x":1,"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(error_of<Dot>(nested(128)), "<ok>");
  EXPECT_EQ(error_of<Dot>(nested(129)), "recursion limit exceeded at line 1 column 143");
}

TEST(JsonEngine, TaggedUnionTagAnywhereArrayFormAndContentErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The tag may follow the fields, so they are buffered until the kind is known. A content error
  // is then placed where the reader stands afterwards, not at the bad value: a missing radius is
  // reported at column 38, the outer brace, when shape comes last, but at column 26, the inner
  // brace, when name follows. Tag errors are reported at once. In array form the first element is
  // the tag and is left out of the lengths, so ["circle"] has length 0.
  const Case cases[] = {
      {R"({"name":"n","shape":{"radius":2,"kind":"circle"}})", "<ok>"},
      {R"({"name":"n","shape":["circle",2,null]})", "<ok>"},
      {R"({"name":"n","shape":{"kind":"empty","radius":"x"}})", "<ok>"},
      {R"({"name":"n","shape":{"kind":"Circle"}})",
       "unknown variant `Circle`, expected `empty` or `circle` at line 1 column 36"},
      {R"({"name":"n","shape":{"kind":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 29"},
      {R"({"name":"n","shape":{"kind":"empty","kind":"empty"}})", "duplicate field `kind` at line 1 column 42"},
      {R"({"name":"n","shape":{"radius":1}})", "missing field `kind` at line 1 column 32"},
      {R"({"name":"n","shape":{"kind":"circle"}})", "missing field `radius` at line 1 column 38"},
      {R"({"shape":{"kind":"circle"},"name":"n"})", "missing field `radius` at line 1 column 26"},
      {R"({"name":"n","shape":{"kind":"circle","radius":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 50"},
      {R"({"name":"n","shape":{"kind":"circle","radius":1,"color":{}}})",
       "invalid value: map, expected map with a single key at line 1 column 60"},
      {R"({"name":"n","shape":{"kind":"circle","radius":1,"color":{"red":{}}}})", "<ok>"},
      {R"({"name":"n","shape":{"kind":"circle","radius":1,"color":3}})",
       "invalid type: integer `3`, expected string or map at line 1 column 59"},
      {R"({"name":"n","shape":["circle"]})",
       "invalid length 0, expected struct variant Shape::Circle with 2 elements at line 1 column 31"},
      {R"({"name":"n","shape":["circle",1,null,4]})", "invalid length 3, expected 2 elements in sequence at line 1 column 40"},
      {R"({"name":"n","shape":["empty",4]})", "invalid length 1, expected 0 elements in sequence at line 1 column 32"},
      {R"({"name":"n","shape":[]})", "missing field `kind` at line 1 column 22"},
      {R"({"name":"n","shape":"circle"})",
       "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Holder>(c.text), c.error) << c.text;
  // Inside buffered content a tag may also be the index of its kind.
  auto holder = json::from_value<Holder>(nlohmann::json::parse(R"({"name":"n","shape":{"kind":1,"radius":3}})"));
  ASSERT_TRUE(holder) << holder.error().to_string();
  // Index 1 selects circle, and the writers give the name, not the index. The same number is
  // refused above when the tag is read straight from text.
  EXPECT_EQ(json::to_compact(*holder), R"({"name":"n","shape":{"kind":"circle","radius":3}})");
  EXPECT_EQ(json::to_value(*holder).dump(), R"({"name":"n","shape":{"kind":"circle","radius":3}})");
}

TEST(JsonEngine, StrictRecordsInitialValuesFloatsAndErrorPaths) {
  auto defaults = json::read<Settings>("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->mode, "auto");
  EXPECT_EQ(defaults->ratio, 0.5f);
  struct Case {
    const char* text;
    const char* error;
    // The path is kept apart from the message: dots join field names and brackets hold element
    // indexes. For a missing field it stops at the containing record, as in circles[0].
    const char* path;
  };
  // A number written with a fraction or an exponent is refused for an integer field even when its
  // value is whole, and the message shows the parsed value, so 1e2 appears as 100.0.
  const Case cases[] = {
      {R"({"mode":"m","extra":1})",
       "unknown field `extra`, expected one of `mode`, `ratio`, `circles` at line 1 column 19", "extra"},
      {R"({"circles":[{"radius":1},{"radius":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38", "circles[1].radius"},
      {R"({"circles":[{"radius":1},{"radius":3.0}]})",
       "invalid type: floating point `3.0`, expected u64 at line 1 column 38", "circles[1].radius"},
      {R"({"circles":[{"radius":1e2}]})", "invalid type: floating point `100.0`, expected u64 at line 1 column 25",
       "circles[0].radius"},
      {R"({"circles":[{}]})", "missing field `radius` at line 1 column 14", "circles[0]"},
      {R"({"ratio":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 12", "ratio"},
  };
  for (const auto& c : cases) {
    auto r = json::read<Settings>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
  // Values in memory carry the path too.
  auto from = json::from_value<Settings>(nlohmann::json::parse(R"({"circles":[{"radius":-1}]})"));
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().path, "circles[0].radius");
  // There is no line or column here, since a value in memory has no text position.
  EXPECT_EQ(from.error().to_string(), "invalid value: integer `-1`, expected u64");
  // Floats: any number, rounded once from its text, written in the shortest form.
  struct FloatCase {
    const char* text;
    const char* written;
  };
  // 1e39 is beyond the range of a float, yet it is read without an error; the result is written as
  // null because JSON has no infinity.
  const FloatCase floats[] = {{"80", "80.0"}, {"83.5", "83.5"}, {"0.1", "0.1"}, {"1e39", "null"}, {"-2", "-2.0"}};
  for (const auto& f : floats) {
    auto r = json::read<Settings>(std::string(R"({"ratio":)") + f.text + "}");
    ASSERT_TRUE(r) << f.text;
    // Passes the float itself: widened to double first, 0.1 would be written with the extra digits
    // of its rounding error.
    EXPECT_EQ(json::to_compact(r->ratio), f.written) << f.text;
  }
}

}  // namespace
