/*
 * Checks the JSON number formatters and the two writers built for compact and indented output. The
 * number tests walk tables across the points where the text changes from positional to exponent
 * form, which lie elsewhere for f32 than for f64. The writer tests make a sequence of begin, key,
 * value and end calls and compare the whole output, so commas, line breaks and indentation are the
 * writer's work and not the caller's.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using qn::util::json_double_text;
using qn::util::json_f32_text;
using qn::util::JsonLayout;
using qn::util::JsonPrettyWriter;
using qn::util::JsonTextWriter;

TEST(JsonDoubleText, PositionalAndScientificRanges) {
  // The positional form runs from 1e-5 up to below 1e16. 12345678901234567 is no f64: the nearest
  // even neighbour ends in 68, which is why those digits appear. NaN and infinities become `null`
  // because JSON has no number for them.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"}, {0.5, "0.5"}, {250.0, "250.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.5e300, "1.5e+300"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {2.5e-10, "2.5e-10"}, {-0.0, "-0.0"},
      {0.0, "0.0"}, {0.01, "0.01"}, {-123.456, "-123.456"}, {0.1 + 0.2, "0.30000000000000004"},
      {1234567890123456.0, "1234567890123456.0"}, {12345678901234567.0, "1.2345678901234568e+16"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_double_text(c.value), c.text) << c.text;
}

TEST(JsonF32Text, ExponentWindowEndsAndNonFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  // Digits are the shortest for an f32, so 0.1f is "0.1" and not the longer text of its value
  // widened to double.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {2.0f, "2.0"}, {12.5f, "12.5"}, {0.5f, "0.5"}, {-2.5f, "-2.5"}, {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      // Lower end of the positional window: 10^-6 still positional, 10^-7 not.
      {1e-6f, "0.000001"}, {1.2345e-6f, "0.0000012345"}, {1e-7f, "1e-7"}, {9.5e-7f, "9.5e-7"},
      // Upper end: 10^12 positional, 10^13 not.
      {1e12f, "1000000000000.0"}, {1.5e12f, "1500000000000.0"}, {1e13f, "1e+13"}, {1.5e13f, "1.5e+13"},
      {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {-1e-7f, "-1e-7"},
      {0.0f, "0.0"}, {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {inf, "null"}, {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_f32_text(c.value), c.text) << c.text;
}

TEST(JsonTextWriter, CompactLayoutHasNoWhiteSpace) {
  std::string out = "x";  // the writer appends to what is there
  JsonTextWriter w(out, JsonLayout::Compact);
  w.begin_object();
  w.key("a b");
  w.begin_array();
  w.f32(0.5f);
  w.boolean(true);
  // Empty containers inside an array test that the comma depends on the enclosing level and that
  // it is restored after each end call.
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("s");
  w.string("q\"");
  w.end_object();
  EXPECT_EQ(out, "x{\"a b\":[0.5,true,[],{}],\"s\":\"q\\\"\"}");
}

TEST(JsonPrettyWriter, LayoutEscapesAndWideIntegers) {
  JsonPrettyWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.begin_object();
  w.key("q\"t\tx\x01\xC3\xA9/");
  w.null();
  w.end_object();
  w.end_array();
  w.key("wide");
  // 2^64 is the first value that u64 cannot take.
  w.u128(static_cast<unsigned __int128>(1) << 64);
  w.key("s");
  w.string("line\nbreak\\");
  w.end_object();
  // Empty containers stay on one line at any depth, and no line break follows the final brace.
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"q\\\"t\\tx\\u0001\xC3\xA9/\": null\n"
            "    }\n"
            "  ],\n"
            "  \"wide\": 18446744073709551616,\n"
            "  \"s\": \"line\\nbreak\\\\\"\n"
            "}");
}

}  // namespace
