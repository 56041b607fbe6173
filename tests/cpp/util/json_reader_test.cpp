#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qn::util::JsonNode;
using qn::util::parse_json_strict;

TEST(JsonReader, KeepsMembersInOrderWithDuplicatesAndWideNumbers) {
  const auto doc = parse_json_strict(R"({"b": 1, "a": [true, null, -3, 1.5], "b": 340282366920938463463374607431768211455})");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const JsonNode& root = doc->root();
  ASSERT_EQ(root.type, JsonNode::Type::Object);
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(doc->child(root, 0).key, "b");
  EXPECT_EQ(doc->child(root, 0).unsigned_, 1u);
  const JsonNode& a = doc->child(root, 1);
  EXPECT_EQ(a.key, "a");
  ASSERT_EQ(a.children.size(), 4u);
  EXPECT_EQ(doc->child(a, 2).type, JsonNode::Type::Integer);
  EXPECT_EQ(doc->child(a, 2).integer, -3);
  const JsonNode& wide = doc->child(root, 2);
  EXPECT_EQ(wide.type, JsonNode::Type::Float);
  EXPECT_EQ(wide.text, "340282366920938463463374607431768211455");
}

TEST(JsonReader, RefusesWhatStrictJsonRefuses) {
  for (const char* text : {"{\"a\": 1,}", "[1, 2", "{} x", "NaN", "// c\n{}", "\"\\ud800\"", "\"a\tb\"", "01",
                           "\"\\q\"", ""}) {
    const auto doc = parse_json_strict(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_NE(doc.error().find(" at line "), std::string::npos) << doc.error();
  }
  // Reading stops at the end of the offending token.
  const auto err = parse_json_strict("{\n  \"a\": 1\n  \"b\": 2\n}");
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().ends_with(" at line 3 column 5")) << err.error();
  EXPECT_TRUE(parse_json_strict(" {}\n\t ").has_value());
}

}  // namespace
