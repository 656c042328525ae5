/*
 * Checks how records are read from JSON and written back. Size, Preset and Loose name their fields
 * in json_record(), and that one list serves every direction: its order decides which missing
 * field is reported first, what the elements of a positional array mean and how the keys are
 * written. read_text reads text and puts positions into its errors; read_json takes a parsed value
 * and has none to give. The last test covers a choice among fixed names, which needs no record.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace wj = wendelark::json;
using nlohmann::json;

namespace {

// All three fields are required, and their order matters to the tests: width is reported missing
// before height, and height before fit.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string fit;
  // The record is built on the first call and kept as a static, so the returned reference stays
  // valid. The name passed to it appears in errors as struct Size.
  static const wj::Record<Size>& json_record() {
    static const auto r = wj::Record<Size>("Size")
                              .field("width", &Size::width)
                              .field("height", &Size::height)
                              .field("fit", &Size::fit);
    return r;
  }
};

// Shaped like a preset: required fields, an optional record, defaulted texts, omitted flags.
struct Preset {
  std::string id;
  uint32_t dpi = 0;
  // Without kDefaulted an absent key still reads as empty, but a positional array must hold an
  // element for it, if only null.
  std::optional<Size> size;
  std::string mode = "none";
  // kDefaulted allows the field to be absent, even from a positional array; kOmitEmpty drops the
  // key on writing when the optional is empty. An explicit false is not empty and is written.
  std::optional<bool> flag;
  static const wj::Record<Preset>& json_record() {
    static const auto r = wj::Record<Preset>("Preset")
                              .field("id", &Preset::id)
                              .field("dpi", &Preset::dpi)
                              .field("size", &Preset::size)
                              .field("mode", &Preset::mode, wj::kDefaulted)
                              .field("flag", &Preset::flag, wj::kDefaulted | wj::kOmitEmpty);
    return r;
  }
};

// Covers the remaining field types. Only name and needed must be present; the others keep the
// values they are initialized with here.
struct Loose {
  std::string name;
  json extra = 72;
  // A free value accepts anything, so null counts as given and only a missing key is an error.
  json needed;
  uint8_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  static const wj::Record<Loose>& json_record() {
    static const auto r = wj::Record<Loose>("Loose")
                              .field("name", &Loose::name)
                              .field("extra", &Loose::extra, wj::kDefaulted)
                              .field("needed", &Loose::needed)
                              .field("small", &Loose::small, wj::kDefaulted)
                              .field("big", &Loose::big, wj::kDefaulted)
                              .field("ratio", &Loose::ratio, wj::kDefaulted)
                              .field("tags", &Loose::tags, wj::kDefaulted);
    return r;
  }
};

struct Case {
  std::string text;
  std::string error;
};

TEST(RecordText, ErrorsWithPositions) {
  // Fields are checked as they come, and missing ones are looked for at the end, so those errors
  // point at the closing brace: {"height":2} names width at column 12. A value of the wrong kind
  // is reported at its last byte: 4294967296, one more than a u32 holds, fills columns 10 to 19.
  // An array or object is reported one byte before it opens, and a repeated key at the last byte
  // before its colon. 1e2 is refused although it is whole, because an exponent makes it floating
  // point.
  const Case sizes[] = {
      {R"({"width":1,"height":2})", "missing field `fit` at line 1 column 22"},
      {R"({})", "missing field `width` at line 1 column 2"},
      {R"({"height":2})", "missing field `width` at line 1 column 12"},
      {R"({"width":"1","height":2,"fit":"x"})",
       "invalid type: string \"1\", expected u32 at line 1 column 12"},
      {R"({"width":1,"width":2})", "duplicate field `width` at line 1 column 18"},
      {R"({"width":1,"width" :2})", "duplicate field `width` at line 1 column 19"},
      {R"({"width":[1]})", "invalid type: sequence, expected u32 at line 1 column 9"},
      {R"({"width":{}})", "invalid type: map, expected u32 at line 1 column 9"},
      {R"({"width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"width":72.5})",
       "invalid type: floating point `72.5`, expected u32 at line 1 column 13"},
      {R"({"width":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {R"({"width":null})", "invalid type: null, expected u32 at line 1 column 13"},
      {R"({"width":true})", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
      {R"({"width":1,"height":2,"fit":3})",
       "invalid type: integer `3`, expected a string at line 1 column 29"},
      // Document order decides: the type error comes before the missing keys.
      {R"({"fit":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"([1,2])", "invalid length 2, expected struct Size with 3 elements at line 1 column 5"},
      {R"([1,2,"c",4])", "trailing characters at line 1 column 10"},
      {R"(5)", "invalid type: integer `5`, expected struct Size at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Size at line 1 column 3"},
      {"{\n  \"width\": 1,\n  \"height\": 2\n}", "missing field `fit` at line 4 column 1"},
      {R"({"width":1,"height":2,"fit":"x"} x)", "trailing characters at line 1 column 34"},
  };
  for (const auto& c : sizes) EXPECT_EQ(wj::read_text<Size>(c.text).error(), c.error) << c.text;

  // Errors inside nested records keep their own place: height is missed at the inner brace, column
  // 37, not where the list ends. In a positional record a shortage is noticed at the closing
  // bracket, while a surplus is noticed at the first extra element, here the 6 at column 23.
  const Case lists[] = {
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"a","dpi":1,"size":{"width":1}}])", "missing field `height` at line 1 column 37"},
      {R"([{"id":"a","dpi":1,"size":5}])",
       "invalid type: integer `5`, expected struct Size at line 1 column 27"},
      {R"([["a",1,null,"m",true,6]])", "trailing characters at line 1 column 23"},
      {R"([["a",1]])",
       "invalid length 2, expected struct Preset with 5 elements at line 1 column 8"},
      {R"([{"id":"a","dpi":1,"flag":"yes"}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
      {R"([{"dpi":1}])", "missing field `id` at line 1 column 10"},
  };
  for (const auto& c : lists) {
    EXPECT_EQ(wj::read_text<std::vector<Preset>>(c.text).error(), c.error) << c.text;
  }
}

TEST(RecordText, DefaultsOptionalsAndUndeclaredKeys) {
  // Undeclared keys are skipped whatever they hold, and zzz may even appear twice; repeating a
  // declared key is an error.
  auto p = wj::read_text<Preset>(R"({"zzz":{"deep":[1,2]},"dpi":0,"id":"é","zzz":1})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->id, "é");
  EXPECT_EQ(p->dpi, 0u);
  EXPECT_FALSE(p->size.has_value());
  EXPECT_EQ(p->mode, "none");
  EXPECT_FALSE(p->flag.has_value());
  // Written in declared order; the empty optional record as null, the empty flag left out.
  EXPECT_EQ(wj::write_compact(wj::write_json(*p)),
            R"({"id":"é","dpi":0,"size":null,"mode":"none"})");

  // A nested record may also be given as an array. Writing does not keep that form: size comes out
  // as an object below.
  auto q = wj::read_text<Preset>(R"({"id":"a","dpi":1,"size":[3,4,"cover"],"flag":false})");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_EQ(q->size->height, 4u);
  EXPECT_EQ(
      wj::write_compact(wj::write_json(*q)),
      R"({"id":"a","dpi":1,"size":{"width":3,"height":4,"fit":"cover"},"mode":"none","flag":false})");

  // Positional: an optional without a default is still required there; defaults may be left off.
  EXPECT_EQ(wj::read_text<Preset>(R"(["a",1])").error(),
            "invalid length 2, expected struct Preset with 5 elements at line 1 column 7");
  auto r = wj::read_text<Preset>(R"(["a",1,null])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->mode, "none");
}

TEST(RecordText, FreeValuesAndOtherKinds) {
  EXPECT_EQ(wj::read_text<Loose>(R"({"name":"n"})").error(),
            "missing field `needed` at line 1 column 12");
  // 255 and 18446744073709551615 are the largest values of u8 and u64. The whole number 2 is
  // accepted for a double, although the reverse, 72.5 or 1e2 for an integer, is not.
  auto l = wj::read_text<Loose>(
      R"({"name":"n","needed":null,"small":255,"big":18446744073709551615,"ratio":2,"tags":["a"]})");
  ASSERT_TRUE(l.has_value()) << l.error();
  EXPECT_EQ(l->extra, json(72));
  EXPECT_TRUE(l->needed.is_null());
  EXPECT_EQ(l->small, 255);
  EXPECT_EQ(l->big, 18446744073709551615ull);
  EXPECT_EQ(l->ratio, 2.0);
  EXPECT_EQ(l->tags, std::vector<std::string>{"a"});
  // A free value keeps the last of a repeated key and is written with sorted keys.
  auto m = wj::read_text<Loose>(R"({"name":"n","needed":{"b":1,"a":[],"b":2}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  // Defaults are written out like given values, since none of these fields has kOmitEmpty. A
  // double keeps its fraction, so 0 is written as 0.0.
  EXPECT_EQ(
      wj::write_compact(wj::write_json(*m)),
      R"({"name":"n","extra":72,"needed":{"a":[],"b":2},"small":0,"big":0,"ratio":0.0,"tags":[]})");
  // Being out of range is an invalid value, being of another kind an invalid type; 256 for a u8 is
  // the first, the string "1" the second.
  const Case errors[] = {
      {R"({"name":"n","needed":1,"small":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {R"({"name":"n","needed":1,"small":"1"})",
       "invalid type: string \"1\", expected u8 at line 1 column 34"},
      {R"({"name":"n","needed":1,"big":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 31"},
      {R"({"name":"n","needed":1,"ratio":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 34"},
      {R"({"name":"n","needed":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"name":"n","needed":1,"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
  };
  for (const auto& c : errors) EXPECT_EQ(wj::read_text<Loose>(c.text).error(), c.error) << c.text;
}

TEST(RecordJson, IpcValuesHaveNoPositions) {
  // fit is missing as well, but height is declared before it and is the one reported.
  EXPECT_EQ(wj::read_json<Size>(json::parse(R"({"width":1})")).error(), "missing field `height`");
  EXPECT_EQ(wj::read_json<Size>(json::parse(R"({"width":-1})")).error(),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(wj::read_json<Size>(json::parse(R"([1,2])")).error(),
            "invalid length 2, expected struct Size with 3 elements");
  // With the whole array at hand the surplus can be counted, so the message gives the length 4,
  // where read_text reports trailing characters.
  EXPECT_EQ(wj::read_json<Size>(json::parse(R"([1,2,"c",4])")).error(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(wj::read_json<Size>(json("x")).error(),
            "invalid type: string \"x\", expected struct Size");
  // Keys of a parsed object are walked in byte order.
  EXPECT_EQ(wj::read_json<Size>(json::parse(R"({"width":"w","fit":5})")).error(),
            "invalid type: integer `5`, expected a string");
  auto s = wj::read_json<Size>(json::parse(R"({"fit":"contain","height":2,"width":1,"x":[]})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->width, 1u);
}

TEST(UnitVariant, StringOrSingleKeyMap) {
  // The result is an index into this list, so the order of the names is part of what is tested:
  // designs is 1.
  static constexpr std::string_view kTargets[] = {"mockups", "designs", "mockup-images"};
  // Turns the index or the error into text so that both can be compared the same way. The document
  // is used without a check, so the texts passed in must be valid JSON.
  auto read = [](const char* text) {
    auto doc = wj::parse_document(text);
    auto r = wj::read_unit_variant(*doc, kTargets);
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(read(R"("designs")"), "1");
  EXPECT_EQ(read(R"({"mockup-images":null})"), "2");
  // Names are matched with their case, and the error lists the accepted ones in the order of the
  // array.
  EXPECT_EQ(read(R"("Designs")"),
            "unknown variant `Designs`, expected one of `mockups`, `designs`, `mockup-images` at "
            "line 1 column 9");
  // In the map form the key carries the choice, so its value has to be null.
  EXPECT_EQ(read(R"({"designs":1})"),
            "invalid type: integer `1`, expected unit at line 1 column 12");
  // Two keys are refused as a whole even though both names are known, hence the position just
  // before the opening brace.
  EXPECT_EQ(read(R"({"designs":null,"mockups":null})"),
            "invalid value: map, expected map with a single key at line 1 column 0");
  EXPECT_EQ(read("5"), "invalid type: integer `5`, expected string or map at line 1 column 1");
}

}  // namespace
