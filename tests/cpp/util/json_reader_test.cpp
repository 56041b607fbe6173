/*
 * Checks the strict JSON parser and the helpers that read records and float arrays from its
 * result. A parse gives either a document, whose nodes are reached from root() through child(), or
 * an error text ending in a line and column. The record tests parse first and then pass nodes to
 * the json_* helpers, whose failures hold a cause that json_failure_text joins with a position in
 * the source text. Further tests cover the nesting limit, numbers at the edges of their types, and
 * packed arrays, which are compared with a plain parse of the same text.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/test_locales.h"
#include "util/json_record.h"

namespace {

using qn::util::JsonNode;
using qn::util::parse_json_strict;

// Duplicate keys are kept as separate children in source order, so the object has three children
// for its two distinct keys; refusing duplicates is left to the record helper.
TEST(JsonReader, KeepsMembersInOrderWithDuplicatesAndWideNumbers) {
  const auto doc = parse_json_strict(R"({"b": 1, "a": [true, null, -3, 1.5, "\u00e9\ud83d\ude00\n"], "b": 340282366920938463463374607431768211455})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const JsonNode& root = doc->root();
  ASSERT_EQ(root.type, JsonNode::Type::Object);
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(doc->child(root, 0).key, "b");
  EXPECT_EQ(doc->child(root, 0).unsigned_, 1u);
  const JsonNode& a = doc->child(root, 1);
  EXPECT_EQ(a.key, "a");
  ASSERT_EQ(a.children.size(), 5u);
  // The node type tells which field holds the number: a negative integer is in `integer`, a
  // non-negative one in `unsigned_`, and a fraction in `number`.
  EXPECT_EQ(doc->child(a, 2).type, JsonNode::Type::Integer);
  EXPECT_EQ(doc->child(a, 2).integer, -3);
  EXPECT_EQ(doc->child(a, 3).number, 1.5);
  // The two surrogate escapes join into one code point of four UTF-8 bytes; encoding them
  // separately would give invalid UTF-8.
  EXPECT_EQ(doc->child(a, 4).text, "\xC3\xA9\xF0\x9F\x98\x80\n");
  const JsonNode& wide = doc->child(root, 2);
  // This is 2^128 - 1, too wide for the 64-bit fields, so the node is a Float, but its source
  // digits stay in `text` and no precision is lost to a caller who needs them.
  EXPECT_EQ(wide.type, JsonNode::Type::Float);
  EXPECT_EQ(wide.text, "340282366920938463463374607431768211455");
  // Where values and keys begin and end.
  EXPECT_EQ(a.begin, 14u);
  // Offsets count bytes from 0 and the ends are exclusive: in `{"b": 1` the key's closing quote is
  // at 3, so key_end is 4, and the digit is at 6, so end is 7.
  EXPECT_EQ(doc->child(root, 0).key_end, 4u);
  EXPECT_EQ(doc->child(root, 0).end, 7u);
}

TEST(JsonReader, IntegersExactTo64Bits) {
  const auto doc = parse_json_strict("[18446744073709551615, -9223372036854775808, -0, 18446744073709551616, 1e400]");
  ASSERT_FALSE(doc.has_value());
  // Overflow to infinity fails the whole parse. Column 76 is the last character of `1e400`,
  // counted from 1.
  EXPECT_EQ(doc.error(), "number out of range at line 1 column 76");
  const auto ok = parse_json_strict("[18446744073709551615, -9223372036854775808, -0, 18446744073709551616, 1e-400]");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const JsonNode& r = ok->root();
  EXPECT_EQ(ok->child(r, 0).unsigned_, UINT64_MAX);
  EXPECT_EQ(ok->child(r, 1).integer, INT64_MIN);
  // "-0" counts as Unsigned in spite of its minus sign, so Integer is not simply what a leading
  // minus gives.
  EXPECT_EQ(ok->child(r, 2).type, JsonNode::Type::Unsigned);
  // One past UINT64_MAX falls back to a Float instead of wrapping or failing; 2^64 happens to be
  // exact as a double.
  EXPECT_EQ(ok->child(r, 3).type, JsonNode::Type::Float);
  EXPECT_EQ(ok->child(r, 3).number, 18446744073709551616.0);
  // Underflow is accepted as zero, unlike the overflow above.
  EXPECT_EQ(ok->child(r, 4).number, 0.0);
}

// Numbers below the f64 range are read whole under a locale with a decimal
// comma too: "1.5e-400" is zero, not the 1 before its point.
TEST(JsonReader, UnderflowingNumbersIgnoreTheProcessLocale) {
  qn::testlocale::ScopedCommaLocale comma;
  if (!comma.available()) GTEST_SKIP() << qn::testlocale::kNoCommaLocale;
  struct Case {
    const char* text;
    double value;
    bool negative;
  };
  // The smallest subnormal is about 4.94e-324. 2.5e-324 lies just above half of it and rounds up
  // to it, and 0.5e-323 is another spelling of 5e-324, so neither may be flushed to zero.
  const Case cases[] = {
      {"1.5e-400", 0.0, false}, {"-2.75e-400", 0.0, true}, {"0.5e-323", 4.9406564584124654e-324, false},
      {"2.5e-324", 4.9406564584124654e-324, false}, {"1.25", 1.25, false},
  };
  for (const auto& c : cases) {
    const auto doc = parse_json_strict(std::string("[") + c.text + "]");
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error();
    const JsonNode& n = doc->child(doc->root(), 0);
    EXPECT_EQ(n.type, JsonNode::Type::Float) << c.text;
    EXPECT_EQ(n.number, c.value) << c.text;
    // -0.0 equals 0.0, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(n.number), c.negative) << c.text;
  }
}

TEST(JsonReader, RefusesWhatStrictJsonRefusesWithPositions) {
  // Columns count bytes from 1 within the line. At the end of input the position is that of the
  // last byte read, so "[1, 2" fails at column 5 and empty text at column 0. Otherwise it is the
  // byte that settles the failure: in `{"a": 1,}` the brace at column 9, not the comma at 8, and
  // in a bad surrogate escape the last hex digit.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected `,` or `}` at line 3 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"NaN", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto doc = parse_json_strict(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
  // White space on both sides of the value is not trailing content.
  EXPECT_TRUE(parse_json_strict(" {}\n\t ").has_value());
}

TEST(JsonReader, NestingStopsAtTheLimitAlsoInsideAnyMember) {
  // Builds one object around levels - 1 nested arrays, so the object itself counts as the first
  // level.
  const auto nested = [](int levels) {
    return "{\"skipped\": " + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  EXPECT_TRUE(parse_json_strict(nested(qn::util::kJsonMaxDepth)).has_value());
  const auto deep = parse_json_strict(nested(qn::util::kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  // The text before the first bracket takes 12 columns, so column 139 is the 127th `[`, which is
  // level 128 with the object counted.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 139");
  // Without a limit, nesting far beyond any call stack still parses.
  const auto free = parse_json_strict(nested(200000), 0);
  ASSERT_TRUE(free.has_value());
  // One object and 199999 arrays: a key is stored in its value's node and adds none of its own.
  EXPECT_EQ(free->nodes.size(), 200000u);
}

TEST(JsonRecord, ObjectOrPositionalArrayWithTheirFailures) {
  // This order gives both the positions in the array form and the indices of the members that
  // json_record_members returns.
  static constexpr const char* kMembers[] = {"version", "seed"};
  // Bad values are reported at their last byte: `4294967296`, one more than a u32 holds, spans
  // columns 13 to 22. A duplicate is reported at the end of the second key and a missing field at
  // the closing brace. An unknown member such as `extra` is passed over whatever it contains.
  const struct {
    const char* text;
    const char* error;  // empty: reads as version 1, seed 7
  } cases[] = {
      {R"({"seed": 7, "extra": [[{}]], "version": 1})", ""},
      {"[1, 7]", ""},
      {"[1]", "invalid length 1, expected struct R with 2 elements at line 1 column 3"},
      {"[1, 7, 8]", "trailing characters at line 1 column 8"},
      {"\"x\"", "invalid type: string \"x\", expected struct R at line 1 column 3"},
      {"[[1], 7]", "invalid type: sequence, expected u32 at line 1 column 2"},
      {R"({"version": 1})", "missing field `seed` at line 1 column 14"},
      {R"({"version": 1, "version": 1, "seed": 7})", "duplicate field `version` at line 1 column 24"},
      {R"({"version": -1, "seed": 7})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"version": 4294967296, "seed": 7})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"version": 1e0, "seed": 7})", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
      {R"({"version": null, "seed": 7})", "invalid type: null, expected u32 at line 1 column 16"},
      {R"({"version": 1, "seed": true})", "invalid type: boolean `true`, expected u64 at line 1 column 27"},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    const auto doc = parse_json_strict(text);
    // Every text in the table is valid JSON, so the failures expected below come from the record
    // helpers.
    ASSERT_TRUE(doc.has_value()) << doc.error();
    const auto read = [&]() -> qn::util::JsonResult<std::pair<std::uint64_t, std::uint64_t>> {
      auto m = qn::util::json_record_members(*doc, doc->root(), "R", kMembers, 2);
      if (!m) return std::unexpected(m.error());
      std::uint64_t v = 0, s = 0;
      // An absent member leaves its slot empty, so it must be tested before it is dereferenced.
      // Slots follow kMembers, not the source order: the first row has `seed` first and still
      // finds `version` in slot 0.
      if ((*m)[0]) {
        auto r = qn::util::json_unsigned(*(*m)[0], UINT32_MAX, "u32");
        if (!r) return std::unexpected(r.error());
        v = *r;
      }
      if ((*m)[1]) {
        auto r = qn::util::json_unsigned(*(*m)[1], UINT64_MAX, "u64");
        if (!r) return std::unexpected(r.error());
        s = *r;
      }
      // Missing members are looked for last, so a bad value in a member that is present is
      // reported first.
      if (auto ok = qn::util::json_require_members(doc->root(), *m, kMembers, 2); !ok) {
        return std::unexpected(ok.error());
      }
      return std::pair{v, s};
    };
    const auto r = read();
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().cause;
      EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{1, 7}));
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(qn::util::json_failure_text(text, r.error()), c.error) << text;
    }
  }
}

}  // namespace

namespace {

// Packed numbers are a storage form only: read back, every element is what a
// plain parse gives, and an array that turns out to hold something else gets
// the very nodes a plain parse makes (same kinds, values and positions).
TEST(JsonReader, PackedNumbersReadAsThePlainTree) {
  // Mixes all three number kinds: 0, 1.25, 2, -3.25, 4, 5.25, -6 and so on, 40 elements in all.
  std::string longest = "[";
  for (int i = 0; i < 40; ++i) longest += (i ? ", " : "") + std::to_string(i % 3 == 0 ? -i : i) + (i % 2 ? ".25" : "");
  longest += "]";
  // Replaces the closing bracket with a string and one more number, so the array stops being
  // purely numeric only near its end.
  std::string mixed = longest.substr(0, longest.size() - 1) + ", \"x\", 7]";
  for (const std::string& text : {longest, mixed, std::string("[1, 2]"), "{\"a\": " + longest + "}"}) {
    SCOPED_TRACE(text);
    const auto plain = parse_json_strict(text);
    const auto packed = parse_json_strict(text, qn::util::kJsonMaxDepth, true);
    ASSERT_TRUE(plain && packed);
    // The last text wraps the array in an object; both trees are unwrapped to the array itself.
    const JsonNode& array = plain->root().type == JsonNode::Type::Object ? plain->child(plain->root(), 0) : plain->root();
    const JsonNode& parray =
        packed->root().type == JsonNode::Type::Object ? packed->child(packed->root(), 0) : packed->root();
    const std::size_t n = array.children.size();
    // Once elements are packed, children.size() no longer gives the length; json_array_size does
    // for both forms.
    ASSERT_EQ(qn::util::json_array_size(parray), n);
    const bool is_mixed = text == mixed;
    // Packing starts only beyond kJsonPackAfter elements, and packed_count leaves those first ones
    // out. Short and mixed arrays have nothing packed.
    EXPECT_EQ(parray.packed_count, !is_mixed && n > qn::util::kJsonPackAfter ? n - qn::util::kJsonPackAfter : 0);
    if (is_mixed) {
      ASSERT_EQ(parray.children.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const JsonNode& a = plain->child(array, i);
        const JsonNode& b = packed->child(parray, i);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.begin, b.begin);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.integer, b.integer);
        EXPECT_EQ(a.unsigned_, b.unsigned_);
        EXPECT_EQ(a.text, b.text);
      }
      // The helper gets no buffer size, so the caller must provide room for the full element
      // count.
      std::vector<float> out(n);
      const auto f = qn::util::json_f32_elements(*packed, parray, out.data(), "f32");
      ASSERT_FALSE(f);
      // The text ends in `"x", 7]`, which puts the string's closing quote four columns before the
      // last one.
      EXPECT_EQ(qn::util::json_failure_text(text, f.error()),
                "invalid type: string \"x\", expected f32 at line 1 column " + std::to_string(text.size() - 4));
      continue;
    }
    std::vector<float> want(n), got(n);
    ASSERT_TRUE(qn::util::json_f32_elements(*plain, array, want.data(), "f32"));
    ASSERT_TRUE(qn::util::json_f32_elements(*packed, parray, got.data(), "f32"));
    EXPECT_EQ(got, want);
  }
}

// With a single member the count is followed by "element", not "elements". `cause` is compared
// directly, so no position appears in the expected text.
TEST(JsonRecord, OneMemberRecordsSayElement) {
  const auto doc = parse_json_strict("[]");
  constexpr const char* kOne[] = {"only"};
  const auto got = qn::util::json_record_members(*doc, doc->root(), "R", kOne, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause, "invalid length 0, expected struct R with 1 element");
}

}  // namespace
