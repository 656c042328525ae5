/*
 * Pins the words that describe a JSON value in an error, and the checked conversions to u8, u32
 * and u64 whose errors embed those words. A conversion yields either the number or a sentence. An
 * integer outside the range is an invalid value, while a value of another kind is an invalid type.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace wj = wendelark::json;
using nlohmann::json;

namespace {

TEST(DescribeFound, WordsForEveryKind) {
  struct Case {
    json value;
    const char* words;
  } cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {-1, "integer `-1`"},
      {5u, "integer `5`"},
      {18446744073709551615ull, "integer `18446744073709551615`"},
      {72.5, "floating point `72.5`"},
      {100.0, "floating point `100.0`"},
      {-0.0, "floating point `-0.0`"},
      {1e21, "floating point `1000000000000000000000.0`"},
      {1e-7, "floating point `0.0000001`"},
      {"72", "string \"72\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  // Floating point values are spelled without an exponent here, so 1e21 shows all 22 digits plus
  // .0, whereas the writer prints 1e21. The dump names the failing row.
  for (const auto& c : cases) EXPECT_EQ(wj::describe_found(c.value), c.words) << c.value.dump();
}

TEST(Unsigned, RangeAndTypeMessages) {
  EXPECT_EQ(wj::to_u32(json(0)).value(), 0u);
  EXPECT_EQ(wj::to_u32(json(4294967295ull)).value(), 4294967295u);
  // 4294967296 is 2^32, one past the largest u32.
  EXPECT_EQ(wj::to_u32(json(4294967296ull)).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(wj::to_u32(json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(wj::to_u32(json(72.5)).error(), "invalid type: floating point `72.5`, expected u32");
  EXPECT_EQ(wj::to_u32(json("72")).error(), "invalid type: string \"72\", expected u32");
  EXPECT_EQ(wj::to_u32(json(nullptr)).error(), "invalid type: null, expected u32");
  EXPECT_EQ(wj::to_u8(json(255)).value(), 255);
  EXPECT_EQ(wj::to_u8(json(256)).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(wj::to_u8(json("a")).error(), "invalid type: string \"a\", expected u8");
  EXPECT_EQ(wj::to_u64(json(18446744073709551615ull)).value(), 18446744073709551615ull);
  EXPECT_EQ(wj::to_u64(json(-5)).error(), "invalid value: integer `-5`, expected u64");
}

}  // namespace
