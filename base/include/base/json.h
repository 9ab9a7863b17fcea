#pragma once
// The JSON layer.
//
// Writing: records for the page are ordered_json objects built in their fixed key
// order. Every key is written; an absent optional is null, a non-finite float is
// null, unsigned 64-bit values stay exact, and floats always carry a decimal point
// (1250.0).
//
// Reading: an argument record is read from a JSON object (keys that are not field
// names are ignored; a missing required field or a value of the wrong type is an
// error) or from a JSON array of the field values in field order (too many
// elements, or too few to reach a required field, is an error). The error's
// explanation names the record ("struct StartArgs").

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace base::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// ---- writing ----

// A double as written for the page: null when not finite.
inline Ordered number(double v) { return std::isfinite(v) ? Ordered(v) : Ordered(nullptr); }
// A float written with its shortest decimal form (0.1f is 0.1, not 0.10000000149011612).
Ordered number_f32(float v);

template <class T>
Ordered optional(const std::optional<T>& v) {
  if (!v) return Ordered(nullptr);
  if constexpr (std::is_floating_point_v<T>) {
    return number(static_cast<double>(*v));
  } else {
    return Ordered(*v);
  }
}

// Compact JSON text.
std::string compact(const Ordered& v);
std::string compact(const Json& v);
// Pretty-printed with two-space indentation and no final line break.
std::string pretty(const Ordered& v);

// ---- parsing ----

// One JSON value, strictly: white space may surround it; anything after it,
// malformed JSON, text that is not UTF-8, a byte-order mark, or a key given twice
// in one object is an error.
Result<Json> parse_strict(std::string_view text);

// A short description of a JSON value for error explanations:
// `string "abc"`, `integer `5``, `boolean `true``, `null`, `map`, `sequence`, `floating point `1.5``.
std::string describe(const Json& v);

// ---- reading records ----

template <class T>
struct Reader;  // Reader<T>::read(const Json&, T&) -> Result<void>; Reader<T>::expected() -> text

namespace detail {
Error invalid_type(const Json& v, std::string_view expected);
}

template <>
struct Reader<std::string> {
  static std::string expected() { return "a string"; }
  static Status read(const Json& v, std::string& out) {
    if (!v.is_string()) return detail::invalid_type(v, expected());
    out = v.get<std::string>();
    return {};
  }
};

template <>
struct Reader<bool> {
  static std::string expected() { return "a boolean"; }
  static Status read(const Json& v, bool& out) {
    if (!v.is_boolean()) return detail::invalid_type(v, expected());
    out = v.get<bool>();
    return {};
  }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static std::string expected() { return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8); }
  static Status read(const Json& v, T& out) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Error("invalid value: integer `" + std::to_string(u) + "`, expected " + expected());
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return Error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected());
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected());
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return Error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected());
      }
      out = static_cast<T>(i);
      return {};
    }
    return detail::invalid_type(v, expected());
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Reader<T> {
  static std::string expected() { return sizeof(T) == 4 ? "f32" : "f64"; }
  static Status read(const Json& v, T& out) {
    if (!v.is_number()) return detail::invalid_type(v, expected());
    out = static_cast<T>(v.get<double>());
    return {};
  }
};

// null reads as nothing; anything else as T.
template <class T>
struct Reader<std::optional<T>> {
  static std::string expected() { return "option"; }
  static Status read(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    BT_TRY_VOID(Reader<T>::read(v, inner));
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static Status read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return detail::invalid_type(v, expected());
    out.clear();
    for (const auto& e : v) {
      T item{};
      BT_TRY_VOID(Reader<T>::read(e, item));
      out.push_back(std::move(item));
    }
    return {};
  }
};

// The field table of one record R. Fields are listed in record order.
//
//   static const RecordTable<StartArgs> table = RecordTable<StartArgs>("StartArgs")
//       .required("tarnId", &StartArgs::tarn_id)
//       .required("sourceId", &StartArgs::source_id)
//       .optional("pass", &StartArgs::pass);
//
// An optional field that is missing keeps the value the default-constructed record
// has (a std::optional member also reads null as nothing).
template <class R>
class RecordTable {
 public:
  explicit RecordTable(std::string name) : name_(std::move(name)) {}

  template <class M>
  RecordTable&& required(std::string key, M R::*member) && {
    add<M>(std::move(key), member, true);
    return std::move(*this);
  }
  template <class M>
  RecordTable&& optional(std::string key, M R::*member) && {
    add<M>(std::move(key), member, false);
    return std::move(*this);
  }
  // A field whose value is read by a custom function.
  RecordTable&& custom(std::string key, bool required, std::function<Status(const Json&, R&)> read) && {
    fields_.push_back(Field{std::move(key), required, std::move(read)});
    return std::move(*this);
  }

  const std::string& name() const { return name_; }
  std::string what() const { return "struct " + name_; }

  Result<R> read(const Json& v) const {
    R out{};
    BT_TRY_VOID(read_into(v, out));
    return out;
  }

  Status read_into(const Json& v, R& out) const {
    if (v.is_object()) {
      for (const auto& f : fields_) {
        auto it = v.find(f.key);
        if (it == v.end()) {
          if (f.required) return Error("missing field `" + f.key + "` in " + what());
          continue;
        }
        if (auto s = f.read(*it, out); !s.ok())
          return Error(s.error().message + " at field `" + f.key + "` of " + what());
      }
      return {};
    }
    if (v.is_array()) {
      if (v.size() > fields_.size())
        return Error("invalid length " + std::to_string(v.size()) + ", expected " + what() + " with " +
                     std::to_string(fields_.size()) + " elements");
      for (size_t i = 0; i < fields_.size(); ++i) {
        const auto& f = fields_[i];
        if (i >= v.size()) {
          if (f.required)
            return Error("invalid length " + std::to_string(v.size()) + ", expected " + what() + " with " +
                         std::to_string(fields_.size()) + " elements");
          continue;
        }
        if (auto s = f.read(v[i], out); !s.ok())
          return Error(s.error().message + " at element " + std::to_string(i) + " (`" + f.key + "`) of " + what());
      }
      return {};
    }
    return detail::invalid_type(v, what());
  }

 private:
  struct Field {
    std::string key;
    bool required;
    std::function<Status(const Json&, R&)> read;
  };

  template <class M>
  void add(std::string key, M R::*member, bool required) {
    fields_.push_back(
        Field{std::move(key), required, [member](const Json& v, R& r) { return Reader<M>::read(v, r.*member); }});
  }

  std::string name_;
  std::vector<Field> fields_;
};

// A record type whose table is reachable as R::fields() reads as a nested record.
template <class R>
requires requires { R::fields(); }
struct Reader<R> {
  static std::string expected() { return R::fields().what(); }
  static Status read(const Json& v, R& out) { return R::fields().read_into(v, out); }
};

}  // namespace base::json
