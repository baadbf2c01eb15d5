/*
 * Checks the JSON code in three layers: the writer's text for numbers and strings, the reader's
 * acceptance, error messages and unescaping, and the codec that moves records to and from text.
 * Most tests are tables of an input and the expected text or value. Results are tested for success
 * before the value or the error is read, since only one of them is present. Records reach the
 * codec through a describe function that lists their fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/json/codec.h"

namespace loadwarden::json {
namespace {

std::string number(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

std::string escapedText(std::string_view s, bool html = true) {
  std::string out;
  appendQuoted(out, s, html);
  return out;
}

// Plain digits are used from 0.000001 up to but not including 1e21, and an exponent outside that
// range, without padding zeros. Negative zero keeps its sign, and the largest double needs all 17
// digits to read back.
TEST(JsonWriter, NumbersTakeTheShortestFormThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {16, "16"},
      {6.5, "6.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {100000, "100000"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-100, "1e-100"},
      {3680.0 * 1.732, "6373.76"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(number(value), want) << value;
}

// This form switches to an exponent much earlier: 100000 and 0.0001 are still plain, 1e6 and
// 0.00001 are not, and the exponent has at least two digits. It also has names for NaN and
// infinity, which the JSON writer refuses.
TEST(JsonWriter, GeneralFormForMessages) {
  const std::pair<double, const char*> cases[] = {
      {16, "16"},       {6.5, "6.5"},         {1e6, "1e+06"},      {100000, "100000"},
      {123456.7, "123456.7"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {std::nan(""), "NaN"}, {-INFINITY, "-Inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(formatGeneral(value), want) << value;
}

TEST(JsonWriter, StringsAreEscaped) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"\xff" "ok\xc3", R"("\ufffdok\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"caf\xc3\xa9 \xf0\x9f\x94\x8c", "\"caf\xc3\xa9 \xf0\x9f\x94\x8c\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(escapedText(text), want) << text;
  EXPECT_EQ(escapedText("a<b", false), R"("a<b")");
}

// Only whitespace outside strings goes. Tokens are copied as written, so 1.0 does not become 1 and
// <x> is not escaped.
TEST(JsonWriter, CompactsRawTextButKeepsStrings) {
  std::string out;
  appendCompact(out, " { \"a b\" : [ 1.0 , 2 ],\n\t\"c\":\"<x>\" } ");
  EXPECT_EQ(out, R"({"a b":[1.0,2],"c":"<x>"})");
}

TEST(JsonWriter, RefusesNaNAndInfinity) {
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    Writer w;
    w.beginArray();
    w.number(1);
    // The writer does not report the error here. It remembers it, accepts the calls that follow,
    // and returns it from finish, which consumes the writer.
    w.number(bad);
    w.endArray();
    auto r = std::move(w).finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonReader, AcceptsValidDocumentsAndKeepsRawText) {
  const std::string text = R"( {"a": [1, -2.5e3, true, null], "b\u0063": "x\"y", "d": {} } )";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  Value root = doc->root();
  ASSERT_EQ(root.kind(), Kind::Object);
  std::vector<std::string> names;
  std::vector<std::string> raws;
  for (auto m : root.members()) {
    names.push_back(m.name());
    raws.emplace_back(m.value().raw());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "bc", "d"}));
  EXPECT_EQ(raws, (std::vector<std::string>{"[1, -2.5e3, true, null]", R"("x\"y")", "{}"}));
  std::vector<std::string> items;
  for (Value item : (*root.members().begin()).value().items()) items.emplace_back(item.raw());
  EXPECT_EQ(items, (std::vector<std::string>{"1", "-2.5e3", "true", "null"}));
}

// Text that stops too early always gets the same message, while a wrong character gets one that
// says where it stood. In 01 the zero is already a whole number, so the 1 counts as trailing text.
TEST(JsonReader, RefusesMalformedDocuments) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a"})", "after object key"},
      {R"({"a":1,})", "looking for beginning of object key string"},
      {R"({'a':1})", "looking for beginning of object key string"},
      {"[1,]", "looking for beginning of value"},
      {"[1 2]", "after array element"},
      {R"({"a":1 "b":2})", "after object key:value pair"},
      {"01", "after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e3", "after decimal point"},
      {"-", "unexpected end of JSON input"},
      {"-x", "in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"+1", "looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"nul1", "in literal null"},
      {R"("a\x")", "in string escape code"},
      {R"("\u12g4")", "hexadecimal character escape"},
      {"\"a\nb\"", "in string literal"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} {}", "after top-level value"},
      {"NaN", "looking for beginning of value"},
  };
  for (const auto& [text, want] : cases) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    // Looks for the expected words anywhere, because the message may name the offending character
    // in front of them.
    EXPECT_NE(doc.error().message().find(want), std::string::npos) << text << " -> " << doc.error().message();
  }
}

TEST(JsonReader, BoundsNesting) {
  // A depth of 3 gives [[[]]], so the two documents below sit exactly on the limit and one level
  // past it.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Document::parse(nested(Document::kMaxDepth)).has_value());
  auto deep = Document::parse(nested(Document::kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");
  // Far deeper than any stack could take if the reader recursed without a bound.
  EXPECT_FALSE(Document::parse(std::string(1'000'000, '[')).has_value());
}

// A surrogate pair joins into one character: d83d and dd0c make U+1F50C, four bytes in UTF-8. Half
// a pair or an invalid byte becomes U+FFFD, the bytes ef bf bd, and the text after it is kept.
TEST(JsonReader, UnescapesStrings) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\udd0c")", "\xf0\x9f\x94\x8c"},
      {R"("\ud83d")", "\xef\xbf\xbd"},          // lone high surrogate
      {R"("\udd0cx")", "\xef\xbf\xbdx"},        // lone low surrogate
      {"\"\xff\"", "\xef\xbf\xbd"},              // invalid UTF-8
  };
  for (const auto& [text, want] : cases) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->root().string(), want) << text;
  }
}

// A record in the shape drivers give their parameters.
struct ModbusParams {
  std::string Host;
  uint16_t Port = 0;
  uint8_t DeviceId = 0;
  // Stays empty when the field is missing or null, which tells that apart from a scale of 0.
  std::optional<double> Scale;
  std::vector<int32_t> Registers;
  // Read as a whole number of nanoseconds, so 2000000000 is two seconds and a text such as 5s is
  // refused.
  Duration Timeout{0};
};

// The codec calls this with its own visitor. The names given here are matched without regard to
// case and appear in error messages; a member not listed is not decoded.
template <class V>
void describe(V& v, ModbusParams& p) {
  v.field("Host", p.Host);
  v.field("Port", p.Port);
  v.field("DeviceId", p.DeviceId);
  v.field("Scale", p.Scale, omitEmpty);
  v.field("Registers", p.Registers);
  v.field("Timeout", p.Timeout);
}

TEST(JsonCodec, DecodesCaseInsensitivelyLastDuplicateWins) {
  auto p = decode<ModbusParams>(
      R"({"host":"10.0.0.1","PORT":502,"deviceid":1,"DeviceId":7,"unknown":{"x":[1]},"scale":null,)"
      R"("registers":[1,-2],"Timeout":2000000000,"Ho\u0073t":"10.0.0.2"})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Host, "10.0.0.2");
  EXPECT_EQ(p->Port, 502);
  EXPECT_EQ(p->DeviceId, 7);
  EXPECT_FALSE(p->Scale.has_value());
  EXPECT_EQ(p->Registers, (std::vector<int32_t>{1, -2}));
  EXPECT_EQ(p->Timeout, std::chrono::seconds(2));
}

TEST(JsonCodec, RefusesWrongTypesWithThePathOfTheField) {
  // Integer fields take only integer notation within range: 300 exceeds uint8, 3000000000 exceeds
  // int32, and 1e3 is refused although it equals 1000. The last timeout is one more than int64 can
  // hold. Array elements are named by the field with [] and no index.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"Host":5})", R"(cannot decode number into "Host" of type string)"},
      {R"({"DeviceId":300})", R"(cannot decode number 300 into "DeviceId" of type uint8)"},
      {R"({"DeviceId":-1})", R"(cannot decode number -1 into "DeviceId" of type uint8)"},
      {R"({"Port":1.5})", R"(cannot decode number 1.5 into "Port" of type uint16)"},
      {R"({"Port":1e3})", R"(cannot decode number 1e3 into "Port" of type uint16)"},
      {R"({"Port":"502"})", R"(cannot decode string into "Port" of type uint16)"},
      {R"({"Scale":"x"})", R"(cannot decode string into "Scale" of type number)"},
      {R"({"Scale":1e999})", R"(cannot decode number 1e999 into "Scale" of type number)"},
      // The exponent is negative, the number still far beyond a double.
      {R"({"Scale":1)" + std::string(400, '0') + R"(e-1})", R"(cannot decode number 1000)"},
      {R"({"Registers":{}})", R"(cannot decode object into "Registers" of type array)"},
      {R"({"Registers":[1,"2"]})", R"(cannot decode string into "Registers[]" of type int32)"},
      {R"({"Registers":[1,3000000000]})", R"(cannot decode number 3000000000 into "Registers[]" of type int32)"},
      {R"({"Timeout":"5s"})", R"(cannot decode string into "Timeout" of type duration in nanoseconds)"},
      {R"({"Timeout":9223372036854775808})", "cannot decode number 9223372036854775808"},
      {R"([])", "cannot decode array into value of type object"},
      {R"("x")", "cannot decode string into value of type object"},
      {R"({"Host":"a",})", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& [text, want] : cases) {
    auto p = decode<ModbusParams>(text);
    ASSERT_FALSE(p.has_value()) << text;
    // The message has to begin with the expected text, not merely contain it, so nothing may be
    // put in front of it.
    EXPECT_EQ(p.error().message().find(want), 0u) << text << " -> " << p.error().message();
  }
}

TEST(JsonCodec, NumbersBeyondADoubleFailAndNumbersBelowItReadAsZero) {
  const std::string zeros(400, '0');
  // Digits and exponent must be judged together. A 1 with 400 zeros and e-300 is 1e100 and fits,
  // but with e-1 it is 1e399 and fails. Likewise 400 zeros after the point followed by 1e300 make
  // 1e-101, not zero.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + zeros + "1", 0.0},
      {"0." + zeros + "1e300", 1e-101},
      {"1" + zeros + "e-1", std::nullopt},
      {"1" + zeros + "e-300", 1e100},
      {"0.001e310", 1e307},
      {"0.0001e-321", 0.0},
      {"1e309", std::nullopt},
      {"-1" + zeros, std::nullopt},
  };
  for (const auto& [number, want] : cases) {
    auto d = decode<double>(number);
    // Wrapped in an array so that the same number also takes the path through Any, which must
    // agree on what is out of range.
    auto any = decode<Any>("[" + number + "]");
    if (!want) {
      EXPECT_FALSE(d.has_value()) << number;
      EXPECT_FALSE(any.has_value()) << number << ": an Any holds no number a double cannot";
      continue;
    }
    ASSERT_TRUE(d.has_value()) << number << ": " << d.error().message();
    EXPECT_EQ(*d, *want) << number;
    // Needed on top of the comparison above, because -0.0 equals 0.0 and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(*d), std::signbit(*want)) << number;
    EXPECT_TRUE(any.has_value()) << number;
  }
}

TEST(JsonCodec, AnyKeepsEveryKindAndWritesMapsSorted) {
  auto v = decode<std::map<std::string, Any>>(R"({"z":[1,"a",null,true],"a":{"y":2.5,"b":{}},"n":-0})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // Keys come out sorted at both levels, whatever their order in the input: a, n, z outside and b,
  // y inside. The array keeps its order and -0 its sign.
  EXPECT_EQ(*encode(*v), R"({"a":{"b":{},"y":2.5},"n":-0,"z":[1,"a",null,true]})");
  Any i = int64_t{5};
  EXPECT_NE(i, Any(5.0));  // a whole number stored by a driver is not the double read back
  // Equality follows the stored double, and NaN is not equal to itself.
  EXPECT_NE(Any(std::nan("")), Any(std::nan("")));
}

}  // namespace
}  // namespace loadwarden::json
