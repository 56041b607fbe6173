/*
 * Checks that state dicts survive being written to and read from files, as JSON and in a binary
 * format, and that failures give exact error kinds and messages. Expected bytes are built apart
 * from the serializer with u64le, f32le and binary_entry, and ser and io add the prefix of an
 * error message. File tests work in their own temporary directory, and several run the same steps
 * for both formats through a binary flag. The later tests bring in operating-system conditions,
 * such as a file-size limit and named pipes, where the order of setup, call and clean-up matters.
 */
#include "nn/state/state_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/linear.h"
#include "nn/module/sequential.h"
#include "nn/state/state_test_support.h"
#include "util/fifo_feed.h"
#include "util/temp_dir.h"

namespace qn::nn {
namespace {

using test::bits;
using test::expect_same_state;
using tensor::Tensor;
using tensor::TensorError;

constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// The stream is a temporary, destroyed at the end of the statement. That flushes and closes the
// file before a test reads it back.
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Copies the bytes as they lie in memory, so the result is little-endian only on a little-endian
// host. The expected binary strings rest on that, and f32le does the same for the values.
std::string u64le(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string f32le(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// One binary entry as the format lays it out.
std::string binary_entry(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                         const std::vector<float>& values) {
  // The value count comes from the vector and not from rows * cols, so a test can build an entry
  // whose shape and count disagree. An entry takes 32 bytes for its four numbers, plus the name,
  // plus 4 bytes per value.
  std::string out = u64le(name.size()) + name + u64le(rows) + u64le(cols) + u64le(values.size());
  for (const float v : values) out += f32le(v);
  return out;
}

// Messages are compared as whole strings, so the tests spell out only what follows the prefix. io
// does the same for failures that are reported as I/O errors.
std::string ser(const std::string& text) { return "serialization error while handling tensor data: " + text; }
std::string io(const std::string& text) { return "i/o error while handling tensor data: " + text; }

// ---- the written forms

TEST(StateFileJson, TheDocumentedLayoutByteForByte) {
  // Whitespace is part of the check: two spaces per level, one value per line and no newline after
  // the last brace. A whole number keeps its fraction, as in -1.0.
  const std::string want =
      "{\n"
      "  \"parameters\": {\n"
      "    \"fc::weight\": {\n"
      "      \"rows\": 1,\n"
      "      \"cols\": 2,\n"
      "      \"data\": [\n"
      "        0.5,\n"
      "        -1.0\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(state_dict_json_text({{"fc::weight", t(1, 2, {0.5f, -1.0f})}}).value(), want);
  // An empty container stays on one line, both the map here and the data list below. A tensor
  // without values still records its shape, 0 by 3 in that case.
  EXPECT_EQ(state_dict_json_text({}).value(), "{\n  \"parameters\": {}\n}");
  EXPECT_EQ(state_dict_json_text({{"e", t(0, 3, {})}}).value(),
            "{\n  \"parameters\": {\n    \"e\": {\n      \"rows\": 0,\n      \"cols\": 3,\n      \"data\": []\n"
            "    }\n  }\n}");
}

TEST(StateFileJson, FloatTexts) {
  // Only as many digits are written as the float needs: 123456789012.0f comes out as
  // 123456790000.0, which reads back to the same float. Plain notation reaches up to 1e12 and down
  // to 0.000001 in these cases, while 1e13 and 1e-7 take an exponent, with a plus sign when it is
  // positive.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},          {0.1f, "0.1"},
      {1e-7f, "1e-7"},        {1e13f, "1e+13"},
      {-0.0f, "-0.0"},        {0.0f, "0.0"},
      {1e12f, "1000000000000.0"}, {123456789012.0f, "123456790000.0"},
      {0.000001f, "0.000001"}, {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-2.5e-9f, "-2.5e-9"},  {16777216.0f, "16777216.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = state_dict_json_text({{"v", t(1, 1, {c.value})}}).value();
    // The newline and indent in front and the newline behind pin the whole value, so 0.0 cannot be
    // found inside -0.0.
    EXPECT_NE(text.find("\n        " + std::string(c.text) + "\n"), std::string::npos) << text;
  }
}

TEST(StateFileJson, NamesAreEscapedAndSortedByBytes) {
  // Names sort by unsigned bytes: 0xc3 comes after q, whereas signed chars would put it first.
  // That two-byte character is written unescaped. Control characters without a short escape, such
  // as 0x01, take the four-digit form.
  const StateDict state{{"b", t(1, 1, {1})},
                        {"a", t(1, 1, {2})},
                        {"ab", t(1, 1, {3})},
                        {"\xc3\xa9/x", t(1, 1, {4})},
                        {"q\"\\\b\t\n\f\r\x01\x1f", t(1, 1, {5})}};
  const std::string text = state_dict_json_text(state).value();
  const std::string keys[] = {"\"a\": {", "\"ab\": {", "\"b\": {", "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\": {",
                              "\"\xc3\xa9/x\": {"};
  // Zero works as the lower bound for the first key too, because the text begins with a brace and
  // no key can be found at position 0.
  std::size_t at = 0;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::size_t found = text.find(key);
    ASSERT_NE(found, std::string::npos) << text;
    EXPECT_GT(found, at);
    at = found;
  }
  // And the file reads back to the same names.
  expect_same_state(std::move(read_module_snapshot_json(text).value()).into_state_dict().value(), state);
}

TEST(StateFileBinary, LayoutAndSize) {
  // An empty state still takes eight bytes, which hold an entry count of zero.
  EXPECT_EQ(state_dict_binary_bytes({}), std::string(8, '\0'));
  const StateDict state{{"w", t(2, 2, {1, 2, 3, 4})}, {"bias", t(1, 2, {-0.5f, kInf})}, {"e", t(0, 0, {})}};
  const std::string want = u64le(3) + binary_entry("bias", 1, 2, {-0.5f, kInf}) + binary_entry("e", 0, 0, {}) +
                           binary_entry("w", 2, 2, {1, 2, 3, 4});
  const std::string got = state_dict_binary_bytes(state);
  EXPECT_EQ(got, want);
  // The entry count is followed by bias, e and w in name order: 8 + 44 + 33 + 49 = 134 bytes.
  EXPECT_EQ(got.size(), 8u + (32 + 4 + 8) + (32 + 1 + 0) + (32 + 1 + 16));
}

// ---- round trips through files

// Values chosen to break a careless decimal or float path.
std::vector<float> finite_values() {
  // The sixteen values fill a 4x4 tensor in the round-trip test, so adding or removing one breaks
  // that shape. 16777217 is one above 2 to the 24th and has no float of its own, so the literal
  // already stands for 16777216.
  return {0.0f, -0.0f, 0.1f, 1.0f / 3.0f, -7.25f, 1e-7f, 1e13f, 123456789012.0f,
          std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
          std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(), 16777217.0f, 3.4e-38f, 9.999999e-7f};
}

TEST(StateFiles, JsonAndBinaryLoadBackBitForBit) {
  testfs::TempDir dir;
  // The names and shapes are edge cases too: an empty name, a tensor with seven columns but no
  // rows, and a name outside ASCII whose bytes have to come back unchanged.
  const StateDict state{{"layer::weight", t(4, 4, finite_values())},
                        {"", t(1, 1, {42.0f})},
                        {"empty", t(0, 7, {})},
                        {"\xe2\x82\xac", t(2, 1, {-1.5f, 2.5f})}};
  ASSERT_TRUE(write_state_dict_json_file(state, dir.file("s.json")));
  expect_same_state(read_state_dict_json_file(dir.file("s.json")).value(), state);

  // Binary keeps non-finite values bit for bit as well.
  StateDict with_nan = state;
  // Both bit patterns are NaNs with payload bits, so a path that replaced them with a standard NaN
  // would be caught. They are added only after the JSON round trip, since the JSON writer refuses
  // non-finite values.
  with_nan.insert_or_assign("odd", t(1, 4, {std::bit_cast<float>(0x7fc01234u), std::bit_cast<float>(0xff800001u),
                                            kInf, -kInf}));
  ASSERT_TRUE(write_state_dict_binary_file(with_nan, dir.file("s.bin")));
  expect_same_state(read_state_dict_binary_file(dir.file("s.bin")).value(), with_nan);

  // The path's extension plays no part.
  ASSERT_TRUE(write_state_dict_json_file(state, dir.file("state.bin")));
  // The first byte tells the formats apart here: the binary form of this state would begin with
  // its entry count, 4.
  EXPECT_EQ(read_file(dir.file("state.bin")).front(), '{');
  ASSERT_TRUE(write_state_dict_binary_file(state, dir.file("state.json")));
  expect_same_state(read_state_dict_binary_file(dir.file("state.json")).value(), state);
  // Equal states give equal files.
  ASSERT_TRUE(write_state_dict_json_file(StateDict(state.begin(), state.end()), dir.file("again.json")));
  // The copied map may iterate in another order, but names are sorted on writing, so the bytes
  // agree.
  EXPECT_EQ(read_file(dir.file("again.json")), read_file(dir.file("s.json")));
}

// Blocks of several MB are read in pieces side by side: every bit lands in
// its place, whatever the header lengths before them.
TEST(StateFileBinary, LargeBlocksLoadBackBitForBit) {
  testfs::TempDir dir;
  // The multiplier is odd, so different values of i below 2 to the 32nd give different bit
  // patterns, and a block read into the wrong place shows up. The arithmetic is unsigned, where
  // wrapping is well defined. Some of the patterns are NaNs, which the binary form can hold.
  const auto pattern = [](std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::bit_cast<float>(static_cast<std::uint32_t>(i) * 2654435761u + seed);
    return v;
  };
  // a has 10,000,000 bytes of values and c::weight has 9,200,012. The values of a start at byte 8
  // + 8 + 1 + 24 = 41, not a multiple of 4, so the reader cannot count on floats being aligned in
  // the file.
  const StateDict state{{"a", t(2500, 1000, pattern(2500000, 1))},
                        {"b::odd", t(1, 3, {1, 2, 3})},
                        {"c::weight", t(2300003, 1, pattern(2300003, 7))}};
  const std::string path = dir.file("big.bin");
  ASSERT_TRUE(write_state_dict_binary_file(state, path));
  // Compares the file with the in-memory form first, so a fault in the writer is not mistaken for
  // one in the reader.
  EXPECT_EQ(read_file(path), state_dict_binary_bytes(state));
  auto got = read_state_dict_binary_file(path);
  ASSERT_TRUE(got) << got.error().message();
  expect_same_state(*got, state);
}

TEST(StateFiles, ModulesSaveAndLoad) {
  testfs::TempDir dir;
  // Parameter names derive from the arguments, so models built with equal names can load each
  // other's state, and other names give the failing case below. The two layers chain through their
  // common size of 5.
  const auto model = [](const char* a, const char* b) {
    auto m = std::make_unique<Sequential>();
    m->push(std::make_unique<Linear>(Linear::create(a, 3, 5).value()));
    m->push(std::make_unique<Linear>(Linear::create(b, 5, 2).value()));
    return m;
  };
  auto source = model("l1", "l2");
  const StateDict saved = source->state_dict().value();
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    const std::string path = dir.file(binary ? "m.bin" : "m.json");
    ASSERT_TRUE(binary ? save_module_binary_file(*source, path) : save_module_json_file(*source, path));
    auto target = model("l1", "l2");
    ASSERT_TRUE(binary ? load_module_binary_file(*target, path) : load_module_json_file(*target, path));
    expect_same_state(target->state_dict().value(), saved);

    // A module whose names the file lacks fails with its own error.
    auto other = model("x1", "x2");
    const StateDict before = other->state_dict().value();
    auto loaded = binary ? load_module_binary_file(*other, path) : load_module_json_file(*other, path);
    ASSERT_FALSE(loaded);
    // The file itself parses, as the load into target has just shown. The failure comes from
    // matching names, so the kind is not SerializationError.
    EXPECT_EQ(loaded.error().kind(), TensorError::Kind::MissingParameter) << loaded.error().message();
  }
}

// ---- failures of the readers

struct Bad {
  const char* what;
  std::string text;
  std::string message;  // after "serialization error while handling tensor data: "
};

TEST(StateFileJson, MalformedFilesFailWithTheirPositions) {
  // The root object is one level itself, so 126 brackets inside it make 127 open levels and pass,
  // while one more makes 128 and fails. deep_bad is never closed: its last bracket has to trigger
  // the error before the end of the text is noticed, so the column equals the length of the text.
  std::string deep_ok = "{\"parameters\": {}, \"x\": ";
  std::string deep_bad = deep_ok;
  for (int i = 0; i < 126; ++i) deep_ok += '[';
  for (int i = 0; i < 126; ++i) deep_ok += ']';
  deep_ok += '}';
  for (int i = 0; i < 127; ++i) deep_bad += '[';
  // Columns count bytes from 1 and give the last byte looked at. For the repeated parameters that
  // is 31, the closing quote of the second key, so its value is not read. A null in data is
  // reported at its last letter, and a text that stops early at its final byte, which makes column
  // 0 for an empty file.
  const Bad cases[] = {
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"a letter", "x", "expected value at line 1 column 1"},
      {"only an empty object", "{}", "missing field `parameters` at line 1 column 2"},
      {"empty positional root", "[]", "invalid length 0, expected struct ModuleSnapshot with 1 element at line 1 column 2"},
      {"second positional member", "[{}, 1]", "trailing characters at line 1 column 6"},
      {"integer root", "5", "invalid type: integer `5`, expected struct ModuleSnapshot at line 1 column 1"},
      {"string root", "\"p\"", "invalid type: string \"p\", expected struct ModuleSnapshot at line 1 column 3"},
      {"repeated parameters", "{\"parameters\": {}, \"parameters\": {}}",
       "duplicate field `parameters` at line 1 column 31"},
      {"parameters not a map", "{\"parameters\": []}", "invalid type: sequence, expected a map at line 1 column 16"},
      {"entry not a record", "{\"parameters\": {\"w\": 3}}",
       "invalid type: integer `3`, expected struct StoredTensor at line 1 column 22"},
      {"entry too short", "{\"parameters\": {\"w\": [1, 2]}}",
       "invalid length 2, expected struct StoredTensor with 3 elements at line 1 column 27"},
      {"entry too long", "{\"parameters\": {\"w\": [1, 2, [], 4]}}", "trailing characters at line 1 column 33"},
      {"missing data", "{\"parameters\": {\"w\": {\"rows\": 1, \"cols\": 1}}}",
       "missing field `data` at line 1 column 43"},
      {"missing rows reported first", "{\"parameters\": {\"w\": {\"data\": []}}}",
       "missing field `rows` at line 1 column 33"},
      {"repeated member", "{\"parameters\": {\"w\": {\"rows\": 1, \"rows\": 1}}}",
       "duplicate field `rows` at line 1 column 39"},
      {"negative rows", "{\"parameters\": {\"w\": {\"rows\": -1}}}",
       "invalid value: integer `-1`, expected usize at line 1 column 32"},
      {"fractional cols", "{\"parameters\": {\"w\": {\"cols\": 2.5}}}",
       "invalid type: floating point `2.5`, expected usize at line 1 column 33"},
      {"data not a sequence", "{\"parameters\": {\"w\": {\"data\": \"x\"}}}",
       "invalid type: string \"x\", expected a sequence at line 1 column 33"},
      {"null value", "{\n  \"parameters\": {\n    \"w\": [1, 2, [0.5, null]]\n  }\n}",
       "invalid type: null, expected f32 at line 3 column 26"},
      {"first faulty member in file order", "{\"parameters\": {\"w\": {\"data\": [null], \"rows\": -1}}}",
       "invalid type: null, expected f32 at line 1 column 35"},
      {"trailing value", "{\"parameters\": {}} {}", "trailing characters at line 1 column 20"},
      {"positional trailing", "[{}] x", "trailing characters at line 1 column 6"},
      {"nesting past the limit in an ignored member", deep_bad,
       "recursion limit exceeded at line 1 column " + std::to_string(deep_bad.size())},
      {"end inside an object", "{\"parameters\": {\"w\": {\"rows\": 1", "EOF while parsing an object at line 1 column 31"},
      {"end inside a list", "{\"parameters\": {\"w\": [1, 2, [0.5", "EOF while parsing a list at line 1 column 32"},
      {"end inside a string", "{\"param", "EOF while parsing a string at line 1 column 7"},
      {"end before a value", "{\"parameters\":", "EOF while parsing a value at line 1 column 14"},
      {"a bad escape", "{\"parameters\": {\"\\q\": []}}", "invalid escape at line 1 column 19"},
      {"a missing comma", "{\"parameters\": {} \"x\": 1}", "expected `,` or `}` at line 1 column 19"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_module_snapshot_json(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TensorError::Kind::SerializationError);
    EXPECT_EQ(got.error().message(), ser(c.message));
  }
  EXPECT_TRUE(read_module_snapshot_json(deep_ok)) << "126 levels inside the root";
}

TEST(StateFileJson, AcceptsWhatTheWriterDoesNotWrite) {
  const struct {
    const char* what;
    std::string text;
    StateDict want;
  } cases[] = {
      {"members in any order, unknown ones skipped",
       "{\"x\": [1, {\"y\": null}], \"parameters\": {\"w\": {\"data\": [0.5, 1], \"extra\": \"?\", \"cols\": 2, "
       "\"rows\": 1}}}",
       {{"w", t(1, 2, {0.5f, 1.0f})}}},
      {"positional records", "[{\"w\": [1, 2, [0.5, 1]]}]", {{"w", t(1, 2, {0.5f, 1.0f})}}},
      {"escaped names, a repeated name keeps the later entry",
       " \t\r\n{\"parameters\":{\"\\u0077\":[1,1,[1]],\"w\":[1,1,[2]],\"\\ud83d\\ude00\":[0,0,[]]}}\n ",
       {{"w", t(1, 1, {2.0f})}, {"\xf0\x9f\x98\x80", t(0, 0, {})}}},
      {"integers and doubles round to the nearest float",
       "[{\"v\": [1, 6, [16777217, -16777219, 18446744073709551615, 1e39, -1e39, 0.1]]}]",
       {{"v", t(1, 6, {16777216.0f, -16777220.0f, 18446744073709551615.0f, kInf, -kInf, 0.1f})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto snapshot = read_module_snapshot_json(c.text);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // The snapshot is given up as an rvalue here, so it must not be used after this call.
    auto state = std::move(*snapshot).into_state_dict();
    ASSERT_TRUE(state) << state.error().message();
    expect_same_state(*state, c.want);
  }
}

TEST(StateFiles, CountNotMatchingTheShapeIsDataLength) {
  testfs::TempDir dir;
  write_file(dir.file("s.json"), "{\"parameters\": {\"w\": {\"rows\": 2, \"cols\": 2, \"data\": [1, 2, 3]}}}");
  // The entry announces three values for a 2x2 shape and holds exactly three, so it is complete as
  // bytes and only the shape check can reject it.
  write_file(dir.file("s.bin"), u64le(1) + binary_entry("w", 2, 2, {1, 2, 3}));
  for (auto got : {read_state_dict_json_file(dir.file("s.json")), read_state_dict_binary_file(dir.file("s.bin"))}) {
    ASSERT_FALSE(got);
    // The first number is what the shape needs, 2 * 2 = 4, and the second is what was found. Both
    // formats have to give the same message.
    EXPECT_EQ(got.error().message(), TensorError::data_length(4, 3).message());
  }
}

TEST(StateFileBinary, MalformedFiles) {
  // The text is 8 + 42 + 37 = 87 bytes long, so the loop tries 87 cuts, from nothing at all to one
  // byte short. The message is the same whichever field the cut falls in.
  const std::string good = u64le(2) + binary_entry("ab", 1, 2, {1, 2}) + binary_entry("c", 1, 1, {3});
  // Cut anywhere, the file ends before a field is complete.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = read_module_snapshot_binary(std::string_view(good).substr(0, n));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), ser("io error: failed to fill whole buffer"));
  }
  // Bytes after the last entry are ignored.
  EXPECT_EQ(read_module_snapshot_binary(good + "junk").value().parameters.size(), 2u);

  // The index in a UTF-8 message is where the faulty sequence starts, and the byte count is how
  // far it went before it broke: 0xe2 0x82 followed by x gives 2 bytes from index 2. A name that
  // merely stops inside a sequence is called incomplete instead. The last three cases announce
  // sizes that the input cannot fill; at 4 bytes a value, UINT64_MAX / 2 values would not even fit
  // a 64-bit byte count.
  const Bad cases[] = {
      {"a stray continuation byte", u64le(1) + binary_entry("\x80", 0, 0, {}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a lead byte without its continuation", u64le(1) + binary_entry("ok\xe2\x82x", 0, 0, {}),
       "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 2"},
      {"a name ending inside a sequence", u64le(1) + binary_entry("abc\xf0\x9f\x98", 0, 0, {}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 3"},
      {"an encoded surrogate", u64le(1) + binary_entry("\xed\xa0\x80", 0, 0, {}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a name length past the end", u64le(1) + u64le(std::uint64_t{1} << 62) + "abc",
       "io error: failed to fill whole buffer"},
      {"a value count past the end", u64le(1) + u64le(1) + "w" + u64le(1) + u64le(1) + u64le(UINT64_MAX / 2),
       "io error: failed to fill whole buffer"},
      {"an entry count past the end", u64le(UINT64_MAX), "io error: failed to fill whole buffer"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_module_snapshot_binary(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TensorError::Kind::SerializationError);
    EXPECT_EQ(got.error().message(), ser(c.message));
  }
  // A repeated name keeps the later entry.
  auto twice = read_module_snapshot_binary(u64le(2) + binary_entry("w", 1, 1, {1}) + binary_entry("w", 1, 1, {2}));
  ASSERT_TRUE(twice);
  // The count of entries read is two, but the map holds one value per name, so the first w is
  // overwritten.
  EXPECT_EQ(twice->parameters.at("w").data[0], 2.0f);
}

// ---- failures of the files

TEST(StateFiles, PathFailures) {
  testfs::TempDir dir;
  const StateDict state{{"w", t(1, 1, {1})}};
  const std::string missing_dir = dir.file("no/such/s.state");
  // A C function would take this path to end at the NUL and would open the file a instead. The
  // name has to be refused before it gets that far.
  const std::string nul = dir.file("a") + std::string(1, '\0') + "b";
  std::filesystem::create_directory(dir.path() / "sub");
  const std::string directory = dir.file("sub");
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    const auto save = [&](const std::string& p) {
      return binary ? write_state_dict_binary_file(state, p) : write_state_dict_json_file(state, p);
    };
    const auto load = [&](const std::string& p) {
      return binary ? read_state_dict_binary_file(p) : read_state_dict_json_file(p);
    };
    // The message texts and numbers are those of Linux: 2 for a path that does not exist and 21
    // for a directory.
    EXPECT_EQ(save(missing_dir).error().message(), io("No such file or directory (os error 2)"));
    EXPECT_EQ(load(missing_dir).error().message(), io("No such file or directory (os error 2)"));
    EXPECT_EQ(save(nul).error().message(), io("file name contained an unexpected NUL byte"));
    EXPECT_EQ(load(nul).error().message(), io("file name contained an unexpected NUL byte"));
    EXPECT_EQ(save(directory).error().message(), io("Is a directory (os error 21)"));
    // Opening a directory for reading works; the first read fails.
    const auto read_dir = load(directory);
    EXPECT_EQ(read_dir.error().kind(), TensorError::Kind::SerializationError);
    EXPECT_EQ(read_dir.error().message(), ser(std::string(binary ? "io error: " : "") + "Is a directory (os error 21)"));
  }
  // Nothing was created: not the missing directory, not the truncated name.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
  // The save aimed at the directory itself must not leave a temporary file inside it either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "sub"));
}

TEST(StateFiles, ARefusedNanLeavesTheOldFile) {
  testfs::TempDir dir;
  const std::string path = dir.file("s.json");
  ASSERT_TRUE(write_state_dict_json_file({{"w", t(1, 1, {1})}}, path));
  const std::string before = read_file(path);
  // Entries are taken in name order, so the NaN in b::w is the one reported, although c holds a
  // non-finite value too. The finite values of a come before it, so the refusal must not depend on
  // the first value being bad.
  const StateDict bad{{"a", t(1, 2, {1, 2})}, {"b::w", t(1, 2, {3, std::nanf("")})}, {"c", t(1, 1, {kInf})}};
  auto saved = write_state_dict_json_file(bad, path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), TensorError::Kind::SerializationError);
  EXPECT_EQ(saved.error().message(), ser("non-finite value NaN in `b::w` cannot be written as JSON"));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.json"});
  // The binary form holds it.
  EXPECT_TRUE(write_state_dict_binary_file(bad, path));
}

// An injected write failure: a file-size limit makes write() fail with EFBIG
// part-way through the new content.
TEST(StateFiles, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testfs::TempDir dir;
  const std::string path = dir.file("s.state");
  const StateDict small{{"w", t(1, 1, {1})}};
  // In binary these values take 400000 bytes, and in JSON more, far above the limit of 4096 bytes
  // set below. The small state fits under it.
  std::vector<float> many(100000, 0.25f);
  const StateDict big{{"w", t(1, many.size(), many)}};
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "json");
    ASSERT_TRUE(binary ? write_state_dict_binary_file(small, path) : write_state_dict_json_file(small, path));
    const std::string before = read_file(path);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write() returns an error that the writer can report.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Only the soft limit is lowered. A process without privileges may raise it again up to the
    // hard limit, so the old value can be put back.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto saved = binary ? write_state_dict_binary_file(big, path) : write_state_dict_json_file(big, path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    // The limit and the signal handler are restored before this line on purpose of order: a fatal
    // assertion leaves the test at once, and a limit still in force would hit later tests in the
    // same process.
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), TensorError::Kind::SerializationError);
    EXPECT_EQ(saved.error().message(), ser(std::string(binary ? "io error: " : "") + "File too large (os error 27)"));
    EXPECT_EQ(read_file(path), before);
    // The temporary holding the partial content has to be gone, and the file under the old name
    // has to remain.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.state"});
  }
}

TEST(StateFiles, AReplacedFileKeepsItsModeBits) {
  testfs::TempDir dir;
  const std::string path = dir.file("s.bin");
  const StateDict state{{"w", t(1, 1, {1})}};
  ASSERT_TRUE(write_state_dict_binary_file(state, path));
  // 0640 differs from the 0644 a new file usually gets under a umask of 022, so a replacement
  // created with default permissions would be noticed.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read);
  // Saves in the other format over the same path. The mode is kept whatever the new content is.
  ASSERT_TRUE(write_state_dict_json_file(state, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, which st_mode holds as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A file read through a pipe has no known length: values arrive in chunks.
TEST(StateFileBinary, ReadsFromAStreamOfUnknownLength) {
  testfs::TempDir dir;
  // The values make 1.2 MB, more than a pipe holds by default on Linux, so the writer can finish
  // only while the reader drains it.
  std::vector<float> many(300000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) * 0.5f;
  const StateDict state{{"big", t(600, 500, many)}, {"s", t(1, 1, {7})}};
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = state_dict_binary_bytes(state);
  // Opening a FIFO blocks until the other end is opened too, so the writer needs a thread of its
  // own. It uses fifo and bytes by reference, and the join below keeps both alive long enough.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
  auto got = read_state_dict_binary_file(fifo);
  // Has to come before the fatal assertion: leaving the test with a thread still joinable would
  // call std::terminate.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  expect_same_state(*got, state);
}

// A stream without an end (a device such as /dev/zero, a pipe fed without
// pause) is read only as far as the JSON reader's error: the writer keeps
// writing until the reader closes the pipe, or gives up after 256 MB.
TEST(StateFileJson, AStreamWithoutAnEndIsReadOnlyToItsFault) {
  struct Case {
    std::string head;
    std::string message;
  };
  // The faulty byte is the last one of each head. In the third text it is byte 19, right after the
  // w of an unfinished name, so the reader must reject it without waiting for the closing quote.
  const Case cases[] = {
      {std::string(1, '\0'), "expected value at line 1 column 1"},
      {"{\"parameters\": {}}\n" + std::string(1, '\x01'), "trailing characters at line 2 column 1"},
      {"{\"parameters\": {\"w\x02", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testfs::TempDir dir;
    const std::string fifo = dir.file("pipe");
    testfs::FifoFeed feed(fifo, c.head);
    auto got = read_state_dict_json_file(fifo);
    const std::size_t written = feed.finish();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TensorError::Kind::SerializationError);
    EXPECT_EQ(got.error().message(), ser(c.message));
    // A count below the cap means the writer was stopped by the reader closing the pipe. A reader
    // that drained the stream before parsing would have let it reach the cap.
    EXPECT_LT(written, testfs::FifoFeed::kCap);
  }
}

// A binary stream without an end whose name length or value count is corrupt
// (/dev/urandom, a pipe fed without pause) fails where the load is certain to
// fail, not after reading the announced bytes: the writer keeps writing zeros
// until the reader closes the pipe, or gives up after 256 MB.
TEST(StateFileBinary, AStreamWithoutAnEndIsReadOnlyToItsFault) {
  struct Case {
    std::string head;
    TensorError error;
  };
  // As a value count this stands for 4 TiB of floats and as a name length for 1 TiB, so a reader
  // that waited for the announced bytes would run into the cap of the feed.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  // The start of a file with one entry, up to and including its name. The cases add rows, cols and
  // the value count.
  const std::string entry = u64le(1) + u64le(1) + "w";
  // Each fault can be seen before the announced data has arrived. The name has a bad byte at index
  // 2, and a 2x2 shape needs 4 values, not 2 to the 40th. In the last case 2 to the 32nd squared
  // is 2 to the 64th, which does not fit in 64 bits, and the bad dimensions are reported ahead of
  // the wrong count.
  const Case cases[] = {
      {u64le(1) + u64le(huge) + "ab\xff",
       TensorError::serialization_error("string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2")},
      {entry + u64le(2) + u64le(2) + u64le(huge), TensorError::data_length(4, huge)},
      {entry + u64le(std::uint64_t{1} << 32) + u64le(std::uint64_t{1} << 32) + u64le(huge),
       TensorError::invalid_dimensions(std::uint64_t{1} << 32, std::uint64_t{1} << 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    testfs::TempDir dir;
    const std::string fifo = dir.file("pipe");
    testfs::FifoFeed feed(fifo, c.head);
    auto got = read_state_dict_binary_file(fifo);
    const std::size_t written = feed.finish();
    ASSERT_FALSE(got);
    // Compares the error values themselves; the message is printed only to explain a failure.
    EXPECT_EQ(got.error(), c.error) << got.error().message();
    EXPECT_LT(written, testfs::FifoFeed::kCap);
  }
}

}  // namespace
}  // namespace qn::nn
