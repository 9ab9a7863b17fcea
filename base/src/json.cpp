/*
 * Turns JSON values into text and text into JSON values for the record layer. Parsing runs its own
 * checks on the raw bytes, then lets the library parse while a callback watches the keys; failures
 * come back as an Error. describe() supplies the wording that invalid_type() puts into type
 * errors.
 */
#include "base/json.h"

#include <charconv>
#include <set>

#include "base/text.h"

namespace base::json {

Ordered number_f32(float v) {
  if (!std::isfinite(v)) return Ordered(nullptr);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // Reading the shortest float text back as a double makes 0.1f print as 0.1; widening the float
  // directly would keep its rounding error. The std::string adds the terminator that to_chars does
  // not write.
  double d = std::strtod(std::string(buf, r.ptr).c_str(), nullptr);
  return Ordered(d);
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
std::string compact(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string pretty(const Ordered& v) { return v.dump(2, ' ', false, Ordered::error_handler_t::replace); }

namespace {
struct DuplicateKey {
  std::string key;
};
}  // namespace

Result<Json> parse_strict(std::string_view text) {
  // Needs its own check, as a byte-order mark is valid UTF-8 and the library skips it.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    return Error("the text begins with a byte-order mark");
  if (!is_utf8(text)) return Error("the text is not UTF-8");
  // One set of keys per object still open, innermost last, so {"a":{"a":1}} passes while
  // {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys;
  auto cb = [&keys](int, Json::parse_event_t ev, Json& parsed) -> bool {
    switch (ev) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto k = parsed.get<std::string>();
        // The library would accept a repeated key, so throwing from the callback is what stops the
        // parse; the catch below turns it into an Error.
        if (!keys.empty() && !keys.back().insert(k).second) throw DuplicateKey{k};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return Error("duplicate field `" + d.key + "`");
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      // compact() adds the quotes and escapes.
      return "string " + compact(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace detail {
Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}
}  // namespace detail

}  // namespace base::json
