/*
 * Pins the exact text of the JSON writer, in compact form and in pretty form with two-space
 * indents, for containers, strings and numbers. Doubles go through format_double as well as
 * write_compact, and both must agree. The number and round-trip tests also read written text back
 * with parse_value to show that the value survives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace wj = wendelark::json;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

TEST(Writer, CompactAndPrettyGolden) {
  ordered_json v =
      ordered_json::parse(R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"t","e":-3,"f":true})");
  // ordered_json keeps insertion order, so b stays before a and the output equals the input text.
  EXPECT_EQ(wj::write_compact(v), R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"t","e":-3,"f":true})");
  EXPECT_EQ(wj::write_pretty(v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": \"t\",\n"
            "  \"e\": -3,\n"
            "  \"f\": true\n"
            "}");
  // The sorted value type writes keys in byte order.
  json sorted = json::parse(R"({"b":1,"B":2,"a":3})");
  EXPECT_EQ(wj::write_compact(sorted), R"({"B":2,"a":3,"b":1})");
  EXPECT_EQ(wj::write_pretty(json::array()), "[]");
  EXPECT_EQ(wj::write_pretty(json::object()), "{}");
  EXPECT_EQ(wj::write_pretty(json("x")), "\"x\"");
}

TEST(Writer, StringEscapes) {
  std::string s = "\"\\\b\f\n\r\t";
  // Appended as a char because a NUL inside the literal would end the C string early.
  s += '\0';
  // Byte 0x7F, the slash and valid UTF-8 pass through unescaped, unlike the control codes below
  // 0x20.
  s += "\x01\x1f\x7f/\xC3\xA9 C:\\Users";
  EXPECT_EQ(wj::write_compact(json(s)),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f/\xC3\xA9 C:\\\\Users\"");
  // Invalid UTF-8 cannot reach a file: it becomes U+FFFD.
  EXPECT_EQ(wj::write_compact(json(std::string("a\xFF") + "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Writer, Numbers) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {72.5, "72.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {1e21, "1e21"},
      {123456789012345.6, "123456789012345.6"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  // In these rows 0.00001 and 1e15 are still plain decimals, while 0.000001 and 1e16 switch to an
  // exponent. Only the text comparison proves the sign of zero, since -0.0 == 0.0.
  for (const auto& c : cases) {
    EXPECT_EQ(wj::format_double(c.d), c.text);
    EXPECT_EQ(wj::write_compact(json(c.d)), c.text);
    // Every form reads back to the same double.
    EXPECT_EQ(wj::parse_value(c.text)->get<double>(), c.d) << c.text;
  }
  EXPECT_EQ(wj::write_compact(json(std::nan(""))), "null");
  EXPECT_EQ(wj::write_compact(json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(wj::write_compact(json(INT64_MIN)), "-9223372036854775808");
}

TEST(Writer, RoundTripThroughReader) {
  const char* text = R"({"a":[1,-2,3.5,"x\ny",true,null,{"k":{}}],"b":"é"})";
  auto v = wj::parse_value(text);
  ASSERT_TRUE(v.has_value());
  // The input has no spaces and its keys are already in byte order, so exact equality can hold.
  EXPECT_EQ(wj::write_compact(*v), text);
  EXPECT_EQ(*wj::parse_value(wj::write_pretty(*v)), *v);
}

}  // namespace
