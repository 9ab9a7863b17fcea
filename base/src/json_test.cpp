/*
 * Checks the JSON layer from both sides: the exact text written for a record, what strict parsing
 * accepts and refuses, and how records are read from objects and arrays. Two small records, one
 * with required fields only and one with optional fields only, supply the field tables that the
 * reader tests use. Error texts are compared in full, so rewording a message in the reader means
 * changing it here too.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace base::json {
namespace {

struct Args {
  std::string tarn;
  std::string source;
  std::string pass;
  // Error texts show the name given to the table, "StartArgs", not the C++ type name. The order of
  // the calls is the order in which array elements are matched.
  static const RecordTable<Args>& fields() {
    static const RecordTable<Args> t = RecordTable<Args>("StartArgs")
                                           .required("tarnId", &Args::tarn)
                                           .required("sourceId", &Args::source)
                                           .required("pass", &Args::pass);
    return t;
  }
};

// The defaults differ (true, false, empty), so a test can tell a field left alone from one that
// was read.
struct Opts {
  bool a = true;
  bool b = false;
  std::optional<uint8_t> small;
  static const RecordTable<Opts>& fields() {
    static const RecordTable<Opts> t =
        RecordTable<Opts>("Opts").optional("a", &Opts::a).optional("b", &Opts::b).optional("small", &Opts::small);
    return t;
  }
};

// Keys are added out of alphabetical order, so a writer that sorted them would fail the
// comparison.
TEST(JsonWriter, RecordsKeepKeyOrderAndTheirNumberForms) {
  Ordered o;
  o["z"] = 1250.0;
  o["a"] = number(std::numeric_limits<double>::quiet_NaN());
  o["m"] = number(std::numeric_limits<double>::infinity());
  o["u"] = std::numeric_limits<uint64_t>::max();
  o["n"] = optional(std::optional<int>{});
  o["f"] = number_f32(0.1f);
  o["g"] = optional(std::optional<double>(0.5));
  EXPECT_EQ(compact(o), R"({"z":1250.0,"a":null,"m":null,"u":18446744073709551615,"n":null,"f":0.1,"g":0.5})");
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndNoFinalLineBreak) {
  Ordered o;
  o["closeToTray"] = true;
  o["launchAtLogin"] = false;
  EXPECT_EQ(pretty(o), "{\n  \"closeToTray\": true,\n  \"launchAtLogin\": false\n}");
}

TEST(JsonStrict, AcceptsOneValueWithWhiteSpace) {
  // "b" occurs in two different objects, which must not count as a duplicate.
  auto r = parse_strict(" \r\n{\"a\": [1, {\"b\": 2}], \"c\": {\"b\": 3}}\n\t");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["c"]["b"], 3);
}

TEST(JsonStrict, RefusesWhatIsNotOneCleanValue) {
  const char* bad[] = {
      "",
      "\xEF\xBB\xBF{}",             // byte-order mark
      "{} {}",                      // second value
      "{\"a\":1,}",                 // trailing comma
      "{\"a\":1,\"a\":2}",          // duplicate key
      "{\"x\":{\"k\":1,\"k\":1}}",  // duplicate in a nested object
      "\"\xFF\"",                   // not UTF-8
      "{\"a\":1} x",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_strict(text).ok()) << text;
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict("[{\"k\":1},{\"k\":2}]").ok());
}

TEST(JsonReader, ObjectAndArrayFormsReadAlike) {
  // The keys are in another order than the table and "extra" is unknown; neither matters in object
  // form.
  auto obj = Args::fields().read(Json::parse(R"({"pass":"p","tarnId":"t","sourceId":"s","extra":{}})"));
  auto arr = Args::fields().read(Json::parse(R"(["t","s","p"])"));
  ASSERT_TRUE(obj.ok());
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(obj->tarn, "t");
  EXPECT_EQ(arr->tarn, "t");
  EXPECT_EQ(obj->source, arr->source);
  EXPECT_EQ(obj->pass, arr->pass);
}

// Covers a missing field, wrong types inside both forms, arrays too short and too long, and values
// that are neither object nor array.
TEST(JsonReader, ErrorsNameTheRecord) {
  struct Case {
    const char* json;
    const char* expect;
  } cases[] = {
      {R"({"tarnId":"t","sourceId":"s"})", "missing field `pass` in struct StartArgs"},
      {R"({"tarnId":"t","sourceId":"s","pass":5})",
       "invalid type: integer `5`, expected a string at field `pass` of struct StartArgs"},
      {R"(["t","s"])", "invalid length 2, expected struct StartArgs with 3 elements"},
      {R"(["t","s","p","q"])", "invalid length 4, expected struct StartArgs with 3 elements"},
      {R"("t")", "invalid type: string \"t\", expected struct StartArgs"},
      {"null", "invalid type: null, expected struct StartArgs"},
      {R"(["t",1,"p"])", "invalid type: integer `1`, expected a string at element 1 (`sourceId`) of struct StartArgs"},
  };
  for (const auto& c : cases) {
    auto r = Args::fields().read(Json::parse(c.json));
    // Has to be an ASSERT, since error() may be called only on a failed result.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.expect);
  }
}

TEST(JsonReader, OptionalFieldsKeepDefaultsAndCheckRanges) {
  auto r = Opts::fields().read(Json::parse(R"({"b":true})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->a);
  EXPECT_TRUE(r->b);
  EXPECT_FALSE(r->small);

  // One element for three fields is enough because none is required; `b` keeps its default.
  auto arr = Opts::fields().read(Json::parse(R"([false])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_FALSE(arr->a);
  EXPECT_FALSE(arr->b);

  // `a` is a plain bool, so null is a wrong type for it; `small` is a std::optional, where null
  // reads as nothing.
  EXPECT_FALSE(Opts::fields().read(Json::parse(R"({"a":null})")).ok());
  EXPECT_TRUE(Opts::fields().read(Json::parse(R"({"small":null})")).ok());
  EXPECT_EQ(*Opts::fields().read(Json::parse(R"({"small":255})"))->small, 255);
  // 256 is one above the uint8_t maximum. The number reader words the range error and the table
  // appends the field and record.
  auto over = Opts::fields().read(Json::parse(R"({"small":256})"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "invalid value: integer `256`, expected u8 at field `small` of struct Opts");
  // A negative number is stored as a signed integer and takes the reader's other branch, where it
  // is refused for being below zero.
  EXPECT_FALSE(Opts::fields().read(Json::parse(R"({"small":-1})")).ok());
  // 1.0 is parsed as a floating-point value, so it is refused by type even though it is a whole
  // number.
  EXPECT_FALSE(Opts::fields().read(Json::parse(R"({"small":1.0})")).ok());
}

}  // namespace
}  // namespace base::json
