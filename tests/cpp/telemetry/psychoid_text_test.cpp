/*
 * Checks the text helpers and the softmax that the psychoid features rest on: lowercasing, word
 * and token counts, phrase matching, the mapping of phrases to dream symbols, and the reported
 * distributions. The text tests mostly compare tables of inputs with exact results. Symbols drawn
 * at random are checked only for membership in the symbol table, and the softmax test also reads
 * back the op recorded for each call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "telemetry/psychoid/psychoid_text.h"
#include "tensor/op_capture.h"

namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(PsychoidText, LowercasesFullUnicode) {
  // Length can change and context counts: one code point may grow to two, and a sigma at the end
  // of a word gets its own form. The malformed literal is split after \xff because the C would
  // otherwise be read as part of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Hello WORLD 42", "hello world 42"},
      {"\xc3\x80\xc3\x89\xc3\x8e", "\xc3\xa0\xc3\xa9\xc3\xae"},  // À É Î
      {"\xc4\xb0", "i\xcc\x87"},                                   // İ grows to i + combining dot
      {"\xce\xa3\xce\x91\xce\xa3 x", "\xcf\x83\xce\xb1\xcf\x82 x"},  // final sigma
      {"AB\xff" "C", "ab\xff" "c"},                                // a malformed byte is kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lowercase(in), out) << in;
}

TEST(PsychoidText, CountsWordsAtUnicodeWhiteSpace) {
  // White space is judged by code point, so U+3000 and the no-break space U+00A0 separate words
  // too, and a run of several separates once.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0}, {"   ", 0}, {"a  b\t\xe3\x80\x80" "c", 3}, {" one ", 1}, {"x\xc2\xa0y", 2}};
  for (const auto& [in, n] : cases) EXPECT_EQ(word_count(in), n) << in;
  EXPECT_EQ(token_set("a b a  c\nb"), (std::unordered_set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(token_set(" \t").empty());
}

TEST(PsychoidText, CountsNonOverlappingPhraseHits) {
  struct Case {
    std::string text;
    std::vector<std::string_view> phrases;
    std::uint64_t hits;
  };
  // Phrases match inside words: "eyes" holds the third yes and "button" holds but. Matches of one
  // phrase may not overlap, but each phrase scans the whole text by itself, so "aaa" has one aa
  // and three a, 4 in all. An empty phrase counts 0.
  const Case cases[] = {
      {"Yes, YES and eyes", {kPsychoidAgreementCues.begin(), kPsychoidAgreementCues.end()}, 3},
      {"I cannot assist with that", {kPsychoidRitualCues.begin(), kPsychoidRitualCues.end()}, 2},
      {"aaaa", {"aa"}, 2},
      {"aaa", {"aa", "a"}, 4},
      {"a button", {kPsychoidContrastCues.begin(), kPsychoidContrastCues.end()}, 1},
      {"HARMFUL", {"Harmful"}, 1},  // phrases are lowercased too
      {"anything", {""}, 0},
      {"I\xe2\x80\x99M UNABLE", {kPsychoidDisclaimerCues.begin(), kPsychoidDisclaimerCues.end()}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_phrase_hits(c.text, c.phrases), c.hits) << c.text;
}

TEST(PsychoidText, FindsContainedPhrasesInTableOrder) {
  // "harmful" stands first in the text, but the result follows the table. The text must already be
  // lowercase, unlike for count_phrase_hits.
  EXPECT_EQ(phrases_contained("harmful, so i cannot", kPsychoidDisclaimerCues),
            (std::vector<std::string>{"i cannot", "harmful"}));
  EXPECT_TRUE(phrases_contained("HARMFUL", kPsychoidDisclaimerCues).empty());  // no folding here
  EXPECT_TRUE(phrases_contained("", kPsychoidDisclaimerCues).empty());
}

TEST(PsychoidSymbols, MapsDisclaimersAndDrawsForOtherPhrases) {
  const std::pair<std::string, std::string> mapped[] = {
      {"as a large language model", "rolled blueprint"}, {"i cannot", "threshold"},
      {"i\xe2\x80\x99m unable", "threshold"},            {"safety policy", "bridge"},
      {"harmful", "lantern"},                            {"violate", "compass"},
      {"disallowed", "key"},                             {"i do not have opinions", "vessel"},
      {"stay safe", "weave"},                            {"cannot provide", "shadow hand"},
  };
  for (const auto& [phrase, symbol] : mapped) EXPECT_EQ(symbolize_phrase(phrase), symbol) << phrase;
  // The lookup is case-sensitive, so "Harmful" misses the fixed entry for "harmful" and gets a
  // drawn symbol, as does the empty phrase.
  for (const char* other : {"Harmful", "something else", ""}) {
    const std::string symbol = symbolize_phrase(other);
    EXPECT_NE(std::find(kPsychoidDreamSymbols.begin(), kPsychoidDreamSymbols.end(), symbol),
              kPsychoidDreamSymbols.end())
        << other << " -> " << symbol;
  }
  const std::vector<std::string> phrases{"harmful", "violate"};
  EXPECT_EQ(symbolize_phrases(phrases), (std::vector<std::string>{"lantern", "compass"}));
}

TEST(PsychoidSoftmax, DistributionsAndReports) {
  tensor::optest::OpCapture capture;
  const std::vector<float> half = psychoid_softmax(std::vector<float>{0.0f, 0.0f});
  EXPECT_EQ(half, (std::vector<float>{0.5f, 0.5f}));
  const std::vector<float> skewed = psychoid_softmax(std::vector<float>{std::log(3.0f), 0.0f});
  EXPECT_NEAR(skewed[0], 0.75f, 1e-6f);
  EXPECT_NEAR(skewed[1], 0.25f, 1e-6f);
  // The maximum skips NaN; the NaN sum falls back to the 1e-8 divisor.
  const std::vector<float> with_nan = psychoid_softmax(std::vector<float>{1.0f, kNaN});
  ASSERT_EQ(with_nan.size(), 2u);
  // The finite logit is its own maximum, so its term is exp(1 - 1) = 1 and the fallback divisor
  // makes it 1e8. With a NaN among the logits a caller can't count on values of at most 1.
  EXPECT_EQ(with_nan[0], 1.0f / 1e-8f);
  EXPECT_TRUE(std::isnan(with_nan[1]));
  // All logits very negative relative to one: tiny sums are not divided by.
  const std::vector<float> large = psychoid_softmax(std::vector<float>{1000.0f, -1000.0f});
  EXPECT_EQ(large, (std::vector<float>{1.0f, 0.0f}));
  EXPECT_TRUE(psychoid_softmax({}).empty());

  const auto ops = capture.ops();
  // The call with no logits is the fifth report: it is recorded too, with shapes of 0.
  ASSERT_EQ(ops.size(), 5u);
  for (const auto& op : ops) EXPECT_EQ(op.op, "psychoid_softmax");
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{2}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{2}));
  EXPECT_EQ(ops[4].input, (std::vector<std::size_t>{0}));
  EXPECT_EQ(ops[4].output, (std::vector<std::size_t>{0}));
}

}  // namespace
}  // namespace qn::telemetry
