/*
 * Pins down what the JSON reader returns, to the exact wording and position of its errors.
 * parse_document gives a tree that keeps key order, repeated keys and positions; parse_value gives
 * a plain nlohmann value, in which the last repeated key wins, as it does in the tree's to_json().
 * parse_ipc_body takes raw bytes, reports bad UTF-8 without a position and hands back its errors
 * as strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"

namespace wj = wendelark::json;
using nlohmann::json;

namespace {

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseDocument, SyntaxMessagesAndPositions) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"{\r\n\"a\": tru }", "expected ident at line 2 column 9"},
  };
  for (const auto& c : cases) {
    auto r = wj::parse_document(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
    // The free-form parse reports the same.
    EXPECT_EQ(wj::parse_value(c.text).error().text(), c.error) << c.text;
  }
}

TEST(ParseDocument, NestingIsCapped) {
  // kMaxDepth itself is already too deep: one level fewer parses, exactly that many does not.
  std::string ok = std::string(wj::kMaxDepth - 1, '[') + std::string(wj::kMaxDepth - 1, ']');
  EXPECT_TRUE(wj::parse_document(ok).has_value());
  std::string deep = std::string(wj::kMaxDepth, '[') + std::string(wj::kMaxDepth, ']');
  EXPECT_EQ(wj::parse_document(deep).error().text(),
            "recursion limit exceeded at line 1 column 129");
  std::string hostile(1 << 20, '{');
  EXPECT_FALSE(wj::parse_value(hostile).has_value());
}

TEST(ParseDocument, KeepsDocumentOrderRepeatedKeysAndPositions) {
  auto doc = wj::parse_document("{\"b\":1,\n \"a\" : [true, null],\n\"b\":\"x\"}  \r\n\t");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].key, "b");
  EXPECT_EQ(doc->members[1].key, "a");
  EXPECT_EQ(doc->members[2].key, "b");
  // A key's position is the last byte before its colon. Here the quote closes at column 4 and the
  // blank after it is column 5.
  EXPECT_EQ(doc->members[1].key_at, (wj::Position{2, 5}));
  const wj::Node& arr = doc->members[1].value;
  EXPECT_EQ(arr.at(), (wj::Position{2, 7}));            // just before '['
  EXPECT_EQ(arr.items[0].at(), (wj::Position{2, 12}));  // last byte of true
  // A string, like true above, is placed at its last byte, here the closing quote. Arrays and
  // objects are placed one byte before their opening bracket.
  EXPECT_EQ(doc->members[2].value.at(), (wj::Position{3, 7}));
  // The end is the closing brace; the white space after it is accepted but not counted.
  EXPECT_EQ(doc->end, (wj::Position{3, 8}));
  // As a free-form value the last repeated key wins.
  EXPECT_EQ(doc->to_json(), json::parse(R"({"a":[true,null],"b":"x"})"));
}

// A whole number without a sign is unsigned up to 2^64 - 1, a negative one is signed down to
// -2^63, and what lies beyond turns into a double. -0 is a double as well, since no integer can
// hold its sign. An exponent too small for a double gives 0.0, whereas 1e400 is an error.
TEST(ParseDocument, Numbers) {
  struct Case {
    const char* text;
    json value;
  } cases[] = {
      {"0", 0u},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", -9223372036854775809.0},
      {"-1", -1},
      {"-0", -0.0},
      {"72.5", 72.5},
      {"1e2", 100.0},
      {"1E-2", 0.01},
      {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    auto v = wj::parse_value(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // nlohmann compares numbers by value across their types, so 1 equals 1.0 and the type needs a
    // check of its own.
    EXPECT_EQ(v->type(), c.value.type()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // -0.0 equals 0.0, so the comparison in the loop cannot see a lost sign.
  EXPECT_TRUE(std::signbit(wj::parse_value("-0")->get<double>()));
}

TEST(ParseDocument, StringEscapes) {
  // The pair d83d de00 joins to U+1F600, four bytes in UTF-8. The é at the end is not escaped and
  // must pass through unchanged.
  auto v = wj::parse_value(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->get<std::string>(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
}

TEST(CheckUtf8, AcceptsValidRejectsInvalid) {
  EXPECT_TRUE(wj::check_utf8("plain ascii text, long enough for the fast path").has_value());
  EXPECT_TRUE(wj::check_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80").has_value());
  // In order: a byte that is never valid, a character cut short, an overlong form, a surrogate, a
  // value above U+10FFFF, and a stray continuation byte behind ten ASCII bytes, where a check that
  // skips ASCII in blocks must still look.
  for (std::string bad :
       {"\xFF", "abc\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "0123456789\x80"}) {
    auto r = wj::check_utf8(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  }
}

TEST(ParseIpcBody, AnyValueLastDuplicateAndErrors) {
  EXPECT_EQ(*wj::parse_ipc_body(R"({"a":1,"a":2})"), json::parse(R"({"a":2})"));
  EXPECT_EQ(*wj::parse_ipc_body(" [1, \"x\"] "), json::parse(R"([1,"x"])"));
  EXPECT_EQ(wj::parse_ipc_body("\xFF").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(wj::parse_ipc_body("{").error(), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(wj::parse_ipc_body("").error(), "EOF while parsing a value at line 1 column 0");
}

TEST(ParseIpcBody, LargeStringAndLongArray) {
  std::string big = "{\"s\":\"" + std::string(64u << 20, 'x') + "\"}";
  auto v = wj::parse_ipc_body(big);
  ASSERT_TRUE(v.has_value());
  // get_ref reads the 64 MiB string in place, where get would copy it.
  EXPECT_EQ((*v)["s"].get_ref<const std::string&>().size(), 64u << 20);
  std::string arr = "[";
  for (int i = 0; i < 1'000'000; ++i) arr += i ? ",255" : "255";
  arr += "]";
  auto a = wj::parse_ipc_body(arr);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 1'000'000u);
}

}  // namespace
