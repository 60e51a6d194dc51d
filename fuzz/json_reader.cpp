// Fuzz harness of the strict JSON reader and the writers: any text the reader accepts, as a
// free value or as a record with every kind of field, is written in a form that reads back
// and writes again to exactly the same text (compact and pretty alike).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/json/nlohmann.hpp"
#include "fuzz_check.hpp"

namespace quorvane::fuzz {

enum class Colour { red, green, blue };

struct Leaf {
  std::string name;
  std::optional<std::int32_t> small;
  std::uint8_t byte = 0;
  std::int64_t wide = 0;
  double real = 0;
  // Single precision as the configuration holds it: a magnitude past its range reads as
  // infinite and is written as null, which reads back as none.
  std::optional<float> single;
  bool flag = false;
  Colour colour = Colour::red;
  std::vector<std::uint64_t> counts;
  std::map<std::string, nlohmann::json> extra;
  std::optional<std::string> note;
};

struct Nothing {};
struct Circle {
  std::uint64_t radius = 0;
};
struct Label {
  std::string text;
  std::optional<Leaf> leaf;
};
using Shape = std::variant<Nothing, Circle, Label>;

struct Top {
  std::vector<Shape> shapes;
  std::optional<Leaf> leaf;
  nlohmann::json free;
  std::map<std::string, std::vector<Shape>> groups;
};

}  // namespace quorvane::fuzz

namespace quorvane::core::json {
template <>
struct EnumNames<fuzz::Colour> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct Record<fuzz::Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::make_tuple(
      field("name", &fuzz::Leaf::name), field("small", &fuzz::Leaf::small, null_when_none),
      field("byte", &fuzz::Leaf::byte, defaulted), field("wide", &fuzz::Leaf::wide, defaulted),
      field("real", &fuzz::Leaf::real, defaulted), field("single", &fuzz::Leaf::single, null_when_none),
      field("flag", &fuzz::Leaf::flag, defaulted), field("colour", &fuzz::Leaf::colour, defaulted),
      field("counts", &fuzz::Leaf::counts, defaulted), field("extra", &fuzz::Leaf::extra, defaulted),
      field("note", &fuzz::Leaf::note));
};
template <>
struct Record<fuzz::Nothing> {
  static constexpr std::string_view name = "Nothing";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct Record<fuzz::Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::make_tuple(field("radius", &fuzz::Circle::radius));
};
template <>
struct Record<fuzz::Label> {
  static constexpr std::string_view name = "Label";
  static constexpr auto fields =
      std::make_tuple(field("text", &fuzz::Label::text), field("leaf", &fuzz::Label::leaf));
};
template <>
struct Union<fuzz::Shape> {
  static constexpr std::string_view name = "Shape", tag_key = "kind";
  static constexpr std::array<std::string_view, 3> tags{"nothing", "circle", "label"};
};
template <>
struct Record<fuzz::Top> {
  static constexpr std::string_view name = "Top";
  static constexpr auto fields = std::make_tuple(
      field("shapes", &fuzz::Top::shapes, defaulted), field("leaf", &fuzz::Top::leaf),
      field("free", &fuzz::Top::free, defaulted), field("groups", &fuzz::Top::groups, defaulted));
};
}  // namespace quorvane::core::json

namespace quorvane::fuzz {
namespace {

namespace json = core::json;

// What was written reads back and writes again to the same text, compact and pretty.
template <class T>
void check_round_trip(const T& value) {
  std::string compact;
  auto written = json::write_checked(compact, value);
  if (!written) return;  // refused before writing (too deep): nothing to read back
  auto again = json::read<T>(compact);
  require(again.has_value(), "compact text does not read back", compact, again ? "" : again.error().to_string());
  std::string compact2 = json::to_compact(*again);
  require(compact2 == compact, "compact text changes when read and written again", compact, compact2);

  std::string pretty;
  json::write_pretty(pretty, value);
  auto from_pretty = json::read<T>(pretty);
  require(from_pretty.has_value(), "pretty text does not read back", pretty,
          from_pretty ? "" : from_pretty.error().to_string());
  require(json::to_compact(*from_pretty) == compact, "pretty text reads back as something else", pretty,
          json::to_compact(*from_pretty));
}

}  // namespace
}  // namespace quorvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane::fuzz;
  namespace json = quorvane::core::json;
  std::string_view text = as_text(data, size);

  auto free = json::read<nlohmann::json>(text);
  if (free) check_round_trip(*free);
  // The bounded free-value parser obeys the same syntax: within its depth it agrees.
  auto bounded = json::parse_free(text, 128);
  if (bounded && free) {
    require(json::value_to_compact(*bounded) == json::to_compact(*free), "bounded parser reads another value",
            json::value_to_compact(*bounded), json::to_compact(*free));
  }
  if (bounded) {
    std::string once = json::value_to_compact(*bounded);
    auto back = json::parse_free(once, 128);
    require(back.has_value() && json::value_to_compact(*back) == once, "free value text does not read back", once);
  }

  auto top = json::read<Top>(text);
  if (top) check_round_trip(*top);
  auto error = top ? std::string() : top.error().to_string();
  (void)error;
  return 0;
}
