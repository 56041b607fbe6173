/*
 * Holds fixed how VAE and text VAE models are written to JSON or binary checkpoints and restored
 * from them. A model becomes a plain record through to_checkpoint, the record becomes text or
 * bytes, and a parser followed by from_checkpoint leads back to a model. The first tests take
 * these steps in memory; the later ones use CheckpointFiles to run the save and load functions,
 * which choose the form from the path, on real files and on pipes. Errors are compared by kind,
 * text or whole value, so their wording and the order of the checks are part of the contract.
 */
#include "nn/vae/checkpoint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nn/vae/text_vae.h"
#include "util/fifo_feed.h"
#include "util/temp_dir.h"
#include "vae_test_support.h"

namespace {

using namespace vae_test;
using qn::nn::vae::ZSpaceTextVae;
using qn::nn::vae::ZSpaceTextVaeCheckpoint;
using qn::nn::vae::ZSpaceVaeCheckpoint;
namespace vae = qn::nn::vae;
namespace fs = std::filesystem;
using Kind = TensorError::Kind;

// Copies with memcpy because fields of the packed record sit at unaligned offsets, such as the
// 64-bit value at byte 4. Nothing here checks bounds, so the caller must first establish that
// offset + sizeof(T) fits in bytes.
template <class T>
T read_at(const std::string& bytes, std::size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// A missing file and an empty one both come back as an empty string, so only a comparison with
// non-empty text shows that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream's destructor flushes and closes it, so the bytes can be
// read back as soon as this returns.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// getline drops each newline and adds no empty entry for one at the very end, so the result cannot
// show whether the text ended in a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// A text model's inner input_dim is twice its window, which the sizes checked below rely on: a
// window of 4 gives 8. Curvature and temperature are values that a float holds exactly, so tests
// can compare them with ==.
ZSpaceTextVae make_text(std::uint64_t window, std::uint64_t latent) {
  auto t = ZSpaceTextVae::create(window, latent, 42, -0.75f, 1.25f);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// googletest builds a new fixture object for each test, so every test works through a TempDir of
// its own.
class CheckpointFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return temp_.file(name); }
  // Must stay declared above dir_, which is initialised from it: members are initialised in
  // declaration order.
  qn::testfs::TempDir temp_{"qn-vae-ckpt-"};
  const fs::path& dir_ = temp_.path();
};

TEST(VaeCheckpoint, BinaryLayoutToTheByte) {
  const ZSpaceVae v = make_vae(3, 2, 42);
  const std::string b = v.to_checkpoint().to_binary();
  // Version and two dimensions take 4 + 8 + 8 = 20 bytes, three matrices 3 * (8 + 6 * 8) = 168,
  // two latent biases 2 * (8 + 2 * 8) = 48, bias_decoder 8 + 3 * 8 = 32 and the seed 8: 276 in
  // total. The assert is fatal because the reads below are unchecked.
  ASSERT_EQ(b.size(), 276u);
  EXPECT_EQ(read_at<std::uint32_t>(b, 0), 1u);
  EXPECT_EQ(read_at<std::uint64_t>(b, 4), 3u);
  EXPECT_EQ(read_at<std::uint64_t>(b, 12), 2u);
  EXPECT_EQ(read_at<std::uint64_t>(b, 20), 6u);
  // Row by row this is 1 0 / 0 1 / 0 0: one row per input and one column per latent value, with
  // ones on the diagonal.
  const double mu[] = {1, 0, 0, 1, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(read_at<double>(b, 28 + 8 * i), mu[i]);
  EXPECT_EQ(read_at<std::uint64_t>(b, 76), 6u);                     // encoder_logvar count
  // Each matrix takes 8 + 48 = 56 bytes including its count, so the third one starts at 20 + 2 *
  // 56 = 132 and bias_mu at 188.
  EXPECT_EQ(read_at<std::uint64_t>(b, 2 * 56 + 20), 6u);            // decoder count
  EXPECT_EQ(read_at<double>(b, 3 * 56 + 28), -3.0 + 3.0);           // bias_mu[0] is 0 ...
  EXPECT_EQ(read_at<std::uint64_t>(b, 3 * 56 + 20), 2u);            // ... after its count 2
  // bias_mu takes 8 + 2 * 8 = 24 bytes from 188, so the count of bias_logvar is at 212 and its
  // first value at 220.
  EXPECT_EQ(read_at<double>(b, 3 * 56 + 20 + 24 + 8), -3.0);        // bias_logvar[0]
  // bias_logvar ends at 236 and bias_decoder adds 32 bytes, which leaves the seed as the last
  // eight, from 268.
  EXPECT_EQ(read_at<std::uint64_t>(b, 268), 42u);
  const ZSpaceTextVae t = make_text(4, 2);
  const std::string tb = t.to_checkpoint().to_binary();
  // The text header is 4 + 8 + 4 + 4 = 20 bytes. The inner record has input_dim 8 and latent_dim
  // 2, so it takes 20 + 3 * 136 + 48 + 72 + 8 = 556.
  ASSERT_EQ(tb.size(), 576u);
  EXPECT_EQ(read_at<std::uint32_t>(tb, 0), 1u);
  EXPECT_EQ(read_at<std::uint64_t>(tb, 4), 4u);
  EXPECT_EQ(read_at<float>(tb, 12), -0.75f);
  EXPECT_EQ(read_at<float>(tb, 16), 1.25f);
  // The inner record follows the header directly, with no length or marker between them, and is
  // identical to what the inner model writes alone.
  EXPECT_EQ(tb.substr(20), t.vae().to_checkpoint().to_binary());
  EXPECT_EQ(make_vae(4, 2).to_checkpoint().to_binary().size(), 332u);
  // A window of 2 gives input_dim 4, so this is the 332 bytes of the line above plus the 20-byte
  // header.
  EXPECT_EQ(make_text(2, 2).to_checkpoint().to_binary().size(), 352u);
}

TEST(VaeCheckpoint, JsonLinesAndIndentation) {
  ZSpaceVaeCheckpoint c = make_vae(2, 1).to_checkpoint();
  c.encoder_mu = {0.5, -0.25};
  // Going through a model and back shows that the edited weights survive the restore before they
  // are printed.
  const auto v = ZSpaceVae::from_checkpoint(c);
  ASSERT_TRUE(v.has_value());
  const std::string text = vae::vae_checkpoint_json(v->to_checkpoint());
  const auto lines = lines_of(text);
  const std::vector<std::string> head = {"{",          "  \"version\": 1,", "  \"input_dim\": 2,",
                                         "  \"latent_dim\": 1,", "  \"encoder_mu\": [", "    0.5,",
                                         "    -0.25",  "  ],"};
  ASSERT_GT(lines.size(), head.size());
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
  EXPECT_EQ(lines[lines.size() - 2], "  \"seed\": 42");
  EXPECT_EQ(lines.back(), "}");
  // lines_of hides a final newline, so this separate check is what proves that the text ends at
  // the brace.
  EXPECT_EQ(text.back(), '}');
  // Whole numbers keep their ".0", which marks them as floating point; the integer fields are
  // printed without it.
  EXPECT_NE(text.find("  \"bias_logvar\": [\n    -3.0\n  ],\n"), std::string::npos);
  const std::string tt = vae::text_vae_checkpoint_json(make_text(1, 1).to_checkpoint());
  EXPECT_TRUE(tt.starts_with(
            "{\n  \"version\": 1,\n  \"window_chars\": 1,\n  \"curvature\": -0.75,\n  \"temperature\": 1.25,\n  \"vae\": {\n"));
  EXPECT_NE(tt.find("\n    \"encoder_mu\": [\n      1.0,\n      0.0\n    ],\n"), std::string::npos);
  EXPECT_TRUE(tt.ends_with("\n    \"seed\": 42\n  }\n}"));
}

TEST(VaeCheckpoint, BothFormsRoundTripExactly) {
  // Values that a careless printer or reader would change: a sum that needs 17 digits, the
  // smallest subnormal, negative zero, the largest double, and magnitudes around which printers
  // tend to switch to exponents.
  const double awkward[] = {0.1 + 0.2, 5e-324, -0.0, 1e300, 1.7976931348623157e308, -2.5e-7, 1e15, 1e16, 123.456};
  // The largest 64-bit seed would be rounded if it passed through a double on the way.
  ZSpaceVaeCheckpoint c = make_vae(3, 3, ~std::uint64_t{0}).to_checkpoint();
  std::size_t k = 0;
  for (std::vector<double>* s : {&c.encoder_mu, &c.encoder_logvar, &c.decoder, &c.bias_mu, &c.bias_logvar,
                                 &c.bias_decoder}) {
    for (double& x : *s) {
      // The 36 slots are filled by four passes over the nine values. Since nine is a multiple of
      // three, the same entries change sign in each pass: the first, 1e300 and 1e15. Negative zero
      // is at index 2 and so keeps its sign.
      x = awkward[k % std::size(awkward)] * (k % 3 == 0 ? -1 : 1);
      ++k;
    }
  }
  const auto same = [](const ZSpaceVaeCheckpoint& a, const ZSpaceVaeCheckpoint& b) {
    // Compares bit patterns, because == treats -0.0 and 0.0 as equal and never finds a NaN equal
    // to itself, which would hide a lost sign and fail the NaN case below.
    const auto bits = [](const std::vector<double>& v) {
      std::vector<std::uint64_t> out;
      for (const double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
      return out;
    };
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.input_dim, b.input_dim);
    EXPECT_EQ(a.latent_dim, b.latent_dim);
    EXPECT_EQ(a.seed, b.seed);
    EXPECT_EQ(bits(a.encoder_mu), bits(b.encoder_mu));
    EXPECT_EQ(bits(a.encoder_logvar), bits(b.encoder_logvar));
    EXPECT_EQ(bits(a.decoder), bits(b.decoder));
    EXPECT_EQ(bits(a.bias_mu), bits(b.bias_mu));
    EXPECT_EQ(bits(a.bias_logvar), bits(b.bias_logvar));
    EXPECT_EQ(bits(a.bias_decoder), bits(b.bias_decoder));
  };
  same(*vae::parse_vae_checkpoint_json(vae::vae_checkpoint_json(c)), c);
  same(*vae::parse_vae_checkpoint_binary(c.to_binary()), c);
  // Binary keeps non-finite values bit for bit.
  c.decoder[1] = std::numeric_limits<double>::quiet_NaN();
  c.bias_mu[0] = -std::numeric_limits<double>::infinity();
  same(*vae::parse_vae_checkpoint_binary(c.to_binary()), c);
  ZSpaceTextVaeCheckpoint t = make_text(2, 1).to_checkpoint();
  // A tiny and a near-maximal float check that single-precision fields come back exactly from
  // decimal text too.
  t.curvature = -1e-7f;
  t.temperature = 3.4028235e38f;
  const auto back = vae::parse_text_vae_checkpoint_json(vae::text_vae_checkpoint_json(t));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->curvature, t.curvature);
  EXPECT_EQ(back->temperature, t.temperature);
  same(back->vae, t.vae);
  const auto bin = vae::parse_text_vae_checkpoint_binary(t.to_binary());
  EXPECT_EQ(bin->window_chars, 2u);
  EXPECT_EQ(bin->curvature, t.curvature);
  same(bin->vae, t.vae);
}

TEST(VaeCheckpoint, JsonReadingRules) {
  const std::string good = vae::vae_checkpoint_json(make_vae(1, 1, 5).to_checkpoint());
  // Builds a variant of the good text by changing the first match only. A pattern that is not
  // found fails the expectation, and string::replace then throws on npos, so a stale pattern
  // cannot pass unnoticed.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // With the record as the first level, 126 more fit.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  // Keys may come in any order, unknown keys are skipped, and a plain array in field order is
  // accepted too. Integers are taken for floating point fields, but 1.0 is refused for an integer
  // one. Columns count from 1: in the nine-element array the closing bracket is character 40, and
  // in the eleven-element one the extra 6 is character 45. The last two cases nest 1 + 126 = 127
  // levels, which loads, and 128, which does not.
  const struct {
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {R"({"seed": 5, "bias_decoder": [0], "bias_logvar": [-3], "bias_mu": [0], "decoder": [1], "encoder_logvar": [0],
          "encoder_mu": [1], "latent_dim": 1, "input_dim": 1, "version": 1, "extra": {"x": [1, 2]}})", ""},
      {"[1, 1, 1, [1], [0], [1], [0], [-3], [0], 5]", ""},
      {"[1, 1, 1, [1], [0], [1], [0], [-3], [0]]",
       "invalid length 9, expected struct ZSpaceVaeCheckpoint with 10 elements at line 1 column 40"},
      {"[1, 1, 1, [1], [0], [1], [0], [-3], [0], 5, 6]", "trailing characters at line 1 column 45"},
      {"7", "invalid type: integer `7`, expected struct ZSpaceVaeCheckpoint at line 1 column 1"},
      {replace(",\n  \"seed\": 5", ""), "missing field `seed` at line "},
      {replace("\"seed\": 5", "\"seed\": 5, \"seed\": 5"), "duplicate field `seed` at line "},
      {good + " x", "trailing characters at line "},
      {"", "EOF while parsing a value at line 1 column 0"},
      {replace("\"version\": 1", "\"version\": -1"), "invalid value: integer `-1`, expected u32 at line 2 column 15"},
      {replace("\"version\": 1", "\"version\": 4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {replace("\"version\": 1", "\"version\": 1.0"), "invalid type: floating point `1.0`, expected u32"},
      {replace("\"input_dim\": 1", "\"input_dim\": \"1\""), "invalid type: string \"1\", expected usize"},
      {replace("\"seed\": 5", "\"seed\": 18446744073709551616"), "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {replace("\"encoder_mu\": [\n    1.0\n  ]", "\"encoder_mu\": 1.0"), "invalid type: floating point `1.0`, expected a sequence"},
      {replace("    -3.0", "    null"), "invalid type: null, expected f64 at line "},
      {replace("\"seed\": 5", "\"seed\": 5, \"skip\": " + deep), ""},
      {replace("\"seed\": 5", "\"seed\": 5, \"skip\": [" + deep + "]"), "recursion limit exceeded at line "},
  };
  for (const auto& c : cases) {
    const auto r = vae::parse_vae_checkpoint_json(c.text);
    // Every loading case must describe the same record, so one pair of checks serves them all.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << "\n" << r.error().message();
      EXPECT_EQ(r->seed, 5u);
      EXPECT_EQ(r->bias_logvar, std::vector<double>{-3.0});
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    expect_error(r.error(), Kind::SerializationError);
    // Expected texts are prefixes, so cases whose exact position doesn't matter can stop before
    // it; the next check still demands that some position is given.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text() << "\n  wanted " << c.error;
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos);
  }
  // Text records: same rules, the inner record in either form.
  const std::string text_json = vae::text_vae_checkpoint_json(make_text(1, 1).to_checkpoint());
  EXPECT_TRUE(vae::parse_text_vae_checkpoint_json(text_json).has_value());
  const auto pos = vae::parse_text_vae_checkpoint_json("[1, 1, -1.0, 1.0, [1, 2, 1, [1, 0], [0, 0], [1, 0], [0], [-3], [0, 0], 9]]");
  ASSERT_TRUE(pos.has_value()) << pos.error().message();
  EXPECT_EQ(pos->vae.seed, 9u);
  // Four elements leave out the inner record, so the count in the message is the number actually
  // read.
  const auto short_text = vae::parse_text_vae_checkpoint_json("[1, 1, -1.0, 1.0]");
  EXPECT_TRUE(short_text.error().text().starts_with(
      "invalid length 4, expected struct ZSpaceTextVaeCheckpoint with 5 elements"));
  // The null is reported rather than the empty inner array, because elements are decoded in order
  // and the first bad one ends the parse.
  const auto null_curv = vae::parse_text_vae_checkpoint_json("[1, 1, null, 1.0, []]");
  EXPECT_TRUE(null_curv.error().text().starts_with("invalid type: null, expected f32")) << null_curv.error().text();
}

TEST(VaeCheckpoint, BinaryReadingRules) {
  const std::string full = make_vae(3, 2).to_checkpoint().to_binary();
  // Tries every proper prefix, so a cut inside a field and a cut exactly between two fields must
  // give the same error.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    const auto r = vae::parse_vae_checkpoint_binary(full.substr(0, cut));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().message(), "serialization error while handling tensor data: io error: unexpected end of file");
  }
  // Binary reading stops after the seed and ignores what follows, unlike JSON, where trailing
  // characters are an error.
  EXPECT_TRUE(vae::parse_vae_checkpoint_binary(full + "trailing bytes").has_value());
  const std::string text = make_text(2, 1).to_checkpoint().to_binary();
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(vae::parse_text_vae_checkpoint_binary(text.substr(0, cut)).has_value()) << cut;
  }
  // A count far beyond the bytes fails at their end instead of allocating it.
  std::string huge = full.substr(0, 20);
  // 2^60 doubles would need 2^63 bytes, while only 1000 doubles follow. Parsing bytes reports the
  // end of the data here; loading from a file reports the impossible count itself, as the stream
  // test below expects.
  const std::uint64_t count = std::uint64_t{1} << 60;
  huge.append(reinterpret_cast<const char*>(&count), 8);
  huge.append(std::string(8 * 1000, '\0'));
  EXPECT_EQ(vae::parse_vae_checkpoint_binary(huge).error().text(), "io error: unexpected end of file");
}

TEST(VaeCheckpoint, RestoreChecksInOrder) {
  const auto base = make_vae(3, 2).to_checkpoint();
  // Each case edits its own copy of the valid record, so no edit leaks into the next one.
  const auto edit = [&](auto f) {
    ZSpaceVaeCheckpoint c = base;
    f(c);
    return c;
  };
  // Several cases break two things at once, and the expected error tells which check runs first:
  // version, then zero dimensions, then an overflowing product (2^32 * 2^32 = 2^64), then the
  // lengths, with decoder ahead of bias_mu and bias_logvar ahead of bias_decoder. data_length
  // takes the expected length first, then the one found.
  const struct {
    ZSpaceVaeCheckpoint c;
    TensorError error;
  } cases[] = {
      {edit([](auto& c) { c.version = 2; c.input_dim = 0; }),
       TensorError::serialization_error("unsupported ZSpaceVae checkpoint version 2")},
      {edit([](auto& c) { c.latent_dim = 0; }), TensorError::invalid_value("zspace_vae_checkpoint_dims")},
      {edit([](auto& c) { c.input_dim = std::uint64_t{1} << 32; c.latent_dim = std::uint64_t{1} << 32; }),
       TensorError::invalid_value("zspace_vae_checkpoint_overflow")},
      {edit([](auto& c) { c.bias_decoder.pop_back(); }), TensorError::data_length(3, 2)},
      {edit([](auto& c) { c.decoder.push_back(1); c.bias_mu.clear(); }), TensorError::data_length(6, 7)},
      {edit([](auto& c) { c.bias_logvar.clear(); c.bias_decoder.clear(); }), TensorError::data_length(2, 0)},
  };
  for (const auto& c : cases) {
    const auto v = ZSpaceVae::from_checkpoint(c.c);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.error) << v.error().message();
  }
  const auto text = make_text(4, 2).to_checkpoint();
  const auto tedit = [&](auto f) {
    ZSpaceTextVaeCheckpoint c = text;
    f(c);
    return c;
  };
  // The order is the outer version, a zero window, overflow of twice the window (2 * 2^63 = 2^64),
  // curvature, temperature, then the inner record's own checks, and last the match of its
  // input_dim with the window. A window of 3 wants 6 where the record has 8.
  const struct {
    ZSpaceTextVaeCheckpoint c;
    TensorError error;
  } text_cases[] = {
      {tedit([](auto& c) { c.version = 0; c.window_chars = 0; }),
       TensorError::serialization_error("unsupported ZSpaceTextVae checkpoint version 0")},
      {tedit([](auto& c) { c.window_chars = 0; c.curvature = 1; }),
       TensorError::invalid_value("zspace_text_vae_checkpoint_window_chars")},
      {tedit([](auto& c) { c.window_chars = std::uint64_t{1} << 63; c.curvature = 1; }),
       TensorError::invalid_value("zspace_text_vae_checkpoint_input_dim_overflow")},
      {tedit([](auto& c) { c.curvature = 0; c.temperature = 0; }), TensorError::non_hyperbolic_curvature(0)},
      {tedit([](auto& c) { c.temperature = -1; c.vae.version = 3; }), TensorError::non_positive_temperature(-1)},
      {tedit([](auto& c) { c.vae.version = 3; c.window_chars = 5; }),
       TensorError::serialization_error("unsupported ZSpaceVae checkpoint version 3")},
      {tedit([](auto& c) { c.window_chars = 3; }), TensorError::invalid_dimensions(8, 6)},
  };
  for (const auto& c : text_cases) {
    const auto v = ZSpaceTextVae::from_checkpoint(c.c);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.error) << v.error().message();
  }
  // An inner record of input_dim 6 under a window of 4.
  auto inner6 = text;
  inner6.vae = make_vae(6, 2).to_checkpoint();
  EXPECT_EQ(ZSpaceTextVae::from_checkpoint(inner6).error(), TensorError::invalid_dimensions(6, 8));
}

TEST(VaeCheckpoint, PathIsJson) {
  // Only the extension of the last path component counts, in any letter case and with a trailing
  // slash ignored. A name that is just ".json" is a hidden file without an extension, while
  // "..json" has one.
  const struct {
    const char* path;
    bool json;
  } cases[] = {
      {"model.json", true},      {"MODEL.JSON", true},    {"dir/v.Json", true},   {"a/b.json/", true},
      {"..json", true},          {"model.json.bin", false}, {"model", false},     {".json", false},
      {"dir/.json", false},      {"ckpt.jsn", false},     {"ckpt.jsonl", false},  {"ckpt.json/x", false},
      {"ckpt.json.bak", false},  {"", false},             {"dir.json/model", false}, {"m.js\xC3\xB6n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vae::path_is_json(c.path), c.json) << c.path;
}

TEST_F(CheckpointFiles, SaveAndLoadInBothForms) {
  // One name per situation: JSON in directories that don't exist yet, binary with another
  // extension, and binary with none.
  for (const char* name : {"runs/a/b/vae.json", "vae.bin", "plain"}) {
    ZSpaceVae v = with_parameters(make_vae(4, 3, 77), patterned(make_vae(4, 3, 77)));
    // Adam and one training step give the model optimizer state that a checkpoint does not carry,
    // so the load must visibly reset it to sgd at step 0.
    ASSERT_TRUE(v.configure_optimizer("adam", {}).has_value());
    ASSERT_TRUE(v.train_step(std::vector<double>{1, 2, 3, 4}, 0.01, 0.1).has_value());
    ASSERT_TRUE(vae::save_vae_checkpoint_file(v, path(name)).has_value()) << name;
    const std::string bytes = slurp(path(name));
    // The first byte tells the forms apart: JSON opens with a brace, while binary opens with a
    // byte of the version number 1.
    EXPECT_EQ(bytes.front() == '{', vae::path_is_json(name)) << name;
    auto back = vae::load_vae_checkpoint_file(path(name));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_STREQ(back->optimizer(), "sgd");
    EXPECT_EQ(back->optimizer_step(), 0u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(*back->parameters().tensors()[k], *v.parameters().tensors()[k]);
    // The noise stream starts again from the seed.
    ZSpaceVae fresh = with_parameters(make_vae(4, 3, 77), v.parameters());
    const std::vector<double> x = {0.1, 0.2, 0.3, 0.4};
    // v has already taken a training step, so a newly built model with the same seed and
    // parameters serves as the reference.
    EXPECT_EQ(back->forward(x)->latent, fresh.forward(x)->latent);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "runs/a/b"));
  // No temporary file stays beside the targets.
  std::size_t files = 0;
  // Adds one for each regular file and nothing for directories. The text checkpoints are saved
  // after this count, so three names must give three files.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  const ZSpaceTextVae t = make_text(3, 2);
  for (const char* name : {"text.JSON", "text.ckpt"}) {
    ASSERT_TRUE(vae::save_text_vae_checkpoint_file(t, path(name)).has_value());
    const auto back = vae::load_text_vae_checkpoint_file(path(name));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->window_chars(), 3u);
    EXPECT_EQ(back->curvature(), -0.75f);
    EXPECT_EQ(back->temperature(), 1.25f);
    EXPECT_EQ(back->forward_mean_text("abc")->reconstruction, t.forward_mean_text("abc")->reconstruction);
  }
}

TEST_F(CheckpointFiles, FailuresLeaveFilesAsTheyWere) {
  // JSON cannot hold a non-finite value: refused before the file is touched.
  ZSpaceVaeCheckpoint c = make_vae(2, 2).to_checkpoint();
  // from_checkpoint checks version, dimensions and lengths but accepts a NaN weight, which is how
  // a model that JSON cannot hold is made.
  c.decoder[3] = std::numeric_limits<double>::quiet_NaN();
  const ZSpaceVae nan_model = *ZSpaceVae::from_checkpoint(c);
  spit(path("old.json"), "previous");
  const auto r = vae::save_vae_checkpoint_file(nan_model, path("old.json"));
  ASSERT_FALSE(r.has_value());
  expect_error(r.error(), Kind::SerializationError);
  EXPECT_NE(r.error().text().find("`decoder`"), std::string::npos) << r.error().text();
  EXPECT_EQ(slurp(path("old.json")), "previous");
  // The refusal must come before any parent directory is created, or "new" would be left behind.
  EXPECT_FALSE(vae::save_vae_checkpoint_file(nan_model, path("new/dir/m.json")).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  // Binary keeps it.
  ASSERT_TRUE(vae::save_vae_checkpoint_file(nan_model, path("nan.bin")).has_value());
  EXPECT_TRUE(std::isnan(vae::load_vae_checkpoint_file(path("nan.bin"))->parameters().decoder[3]));
  // A model that could not be loaded back is not saved.
  const auto empty = vae::save_vae_checkpoint_file(make_vae(0, 0), path("old.json"));
  // This is the error from_checkpoint gives for zero dimensions, so saving applies the same rule
  // as loading.
  EXPECT_EQ(empty.error(), TensorError::invalid_value("zspace_vae_checkpoint_dims"));
  EXPECT_EQ(slurp(path("old.json")), "previous");
  // A target that is a directory: the save fails and the directory stays.
  fs::create_directories(dir_ / "taken.bin");
  const auto dir_target = vae::save_vae_checkpoint_file(make_vae(2, 2), path("taken.bin"));
  ASSERT_FALSE(dir_target.has_value());
  expect_error(dir_target.error(), Kind::IoError);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.bin"));
  // A file in the way of the parent directories.
  spit(path("file"), "x");
  const auto blocked = vae::save_vae_checkpoint_file(make_vae(2, 2), path("file/sub/m.bin"));
  ASSERT_FALSE(blocked.has_value());
  expect_error(blocked.error(), Kind::IoError);
  // Only the shape of the system message is fixed here, since the number depends on which call
  // meets the blocking file.
  EXPECT_TRUE(blocked.error().text().ends_with(")")) << blocked.error().text();
  EXPECT_NE(blocked.error().text().find(" (os error "), std::string::npos);
}

TEST_F(CheckpointFiles, LoadFailures) {
  const auto missing = vae::load_vae_checkpoint_file(path("missing.bin"));
  // The text and the number are those Linux gives for ENOENT; the directory case below expects its
  // EISDIR, 21.
  EXPECT_EQ(missing.error().message(),
            "i/o error while handling tensor data: No such file or directory (os error 2)");
  EXPECT_EQ(vae::load_vae_checkpoint_file(dir_.string()).error().message(),
            "i/o error while handling tensor data: Is a directory (os error 21)");
  spit(path("empty.json"), "");
  spit(path("empty.bin"), "");
  // An empty file fails in the words of whichever reader the extension selects.
  EXPECT_EQ(vae::load_vae_checkpoint_file(path("empty.json")).error().text(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(vae::load_text_vae_checkpoint_file(path("empty.bin")).error().text(), "io error: unexpected end of file");
  // A record that decodes and then fails its checks.
  ZSpaceVaeCheckpoint c = make_vae(2, 2).to_checkpoint();
  c.version = 2;
  spit(path("v2.json"), vae::vae_checkpoint_json(c));
  EXPECT_EQ(vae::load_vae_checkpoint_file(path("v2.json")).error(),
            TensorError::serialization_error("unsupported ZSpaceVae checkpoint version 2"));
  // The version is put back because it is checked before the lengths and would hide the short
  // bias_decoder: input_dim 2 against one value.
  c.version = 1;
  c.bias_decoder = {0.0};
  spit(path("short.json"), vae::vae_checkpoint_json(c));
  EXPECT_EQ(vae::load_vae_checkpoint_file(path("short.json")).error(), TensorError::data_length(2, 1));
  // A NaN stored as null by another writer fails to load.
  spit(path("null.json"), "[1, 1, 1, [null], [0], [1], [0], [-3], [0], 5]");
  // Column 15 is the last character of null: ten characters come before the inner bracket, which
  // is the eleventh.
  EXPECT_TRUE(vae::load_vae_checkpoint_file(path("null.json"))
                  .error()
                  .text()
                  .starts_with("invalid type: null, expected f64 at line 1 column 15"));
}

// A checkpoint read from a stream without a known end (a FIFO, a device such
// as /dev/zero or /dev/urandom) is read only as far as the record goes: JSON
// up to the first byte JSON never holds, binary up to a count the record
// cannot hold, which fails with the error the whole record would give. The
// writer keeps writing zeros after the head until the reader closes the pipe,
// or gives up after 256 MB; a head written alone is a whole stream.
TEST_F(CheckpointFiles, AStreamIsReadOnlyAsFarAsTheRecordGoes) {
  // Takes the value's bytes in host order, so the heads match the stored form only on a host that
  // shares the file's byte order.
  const auto le = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // 2^40 doubles are 8 TiB, so a loader that trusted this count would run into the writer's cap.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const std::string good = make_vae(2, 2).to_checkpoint().to_binary();
  // Input_dim 4 and latent_dim 2 make every matrix length 8, and they fit the window of 2 in
  // text_head below.
  const std::string inner = le(std::uint32_t{1}) + le(std::uint64_t{4}) + le(std::uint64_t{2});
  const std::string text_head = le(std::uint32_t{1}) + le(std::uint64_t{2}) + le(-1.0f);
  struct Case {
    const char* name;
    std::string head;
    bool endless;
    std::optional<TensorError> error;  // none: the record loads
  };
  // With an empty head the endless zeros themselves are read as version 0. Where a huge count
  // stops the reading, the error is still the first one in the order of the restore checks: a
  // second array of 3 instead of 8, version 7, or temperature 0 is reported ahead of the huge
  // count that follows it.
  const Case cases[] = {
      {"pipe.json", std::string(1, '\0'), true,
       TensorError::serialization_error("expected value at line 1 column 1")},
      {"pipe", good, false, std::nullopt},
      {"pipe", std::string(), true, TensorError::serialization_error("unsupported ZSpaceVae checkpoint version 0")},
      {"pipe", le(std::uint32_t{1}) + le(std::uint64_t{2}) + le(std::uint64_t{2}) + le(huge), true,
       TensorError::data_length(4, huge)},
      {"pipe", inner + le(std::uint64_t{8}) + std::string(64, '\0') + le(std::uint64_t{3}) + std::string(24, '\0') +
                   le(huge), true,
       TensorError::data_length(8, 3)},
      {"pipe", le(std::uint32_t{7}) + le(huge) + le(huge) + le(huge), true,
       TensorError::serialization_error("unsupported ZSpaceVae checkpoint version 7")},
      {"text", text_head + le(1.0f) + inner + le(huge), true, TensorError::data_length(8, huge)},
      {"text", text_head + le(0.0f) + inner + le(huge), true, TensorError::non_positive_temperature(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error->message() : std::string("loads"));
    const std::string fifo = path(c.name);
    // Names repeat between cases, so the previous pipe has to go first; remove does not fail when
    // there is none.
    fs::remove(fifo);
    // The feed has to exist before the load, because opening a pipe for reading normally blocks
    // until a writer opens it.
    qn::testfs::FifoFeed feed(fifo, c.head, c.endless);
    // The two loaders return different types, so this reduces both to an optional error in which
    // none means the record loaded. The name selects the loader, and its extension the form.
    const auto error = [&]() -> std::optional<TensorError> {
      if (std::string(c.name) == "text") {
        auto got = vae::load_text_vae_checkpoint_file(fifo);
        if (got) return std::nullopt;
        return got.error();
      }
      auto got = vae::load_vae_checkpoint_file(fifo);
      if (got) return std::nullopt;
      return got.error();
    }();
    const std::size_t written = feed.finish();
    EXPECT_EQ(error, c.error) << (error ? error->message() : std::string("loaded"));
    // Staying below the cap shows that the loader closed the pipe early instead of draining it
    // until the writer gave up.
    EXPECT_LT(written, qn::testfs::FifoFeed::kCap);
  }
}

}  // namespace
