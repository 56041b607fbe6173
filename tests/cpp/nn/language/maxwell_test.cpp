// Narrative hints and the Maxwell desire bridge's channel registry.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/language/maxwell.h"

namespace qn::nn {
namespace {

// Checks two related pieces: how a narrative hint collapses to one tag, weighs its state and
// prints itself, and how the bridge validates and stores channels. Hint tests set state either
// through with_state, which clamps and picks the collapsed tag, or by writing the fields directly,
// so that the reading methods meet raw values. Bridge tests go from tag clean-up, through the
// order of the registration checks, to replacing and querying stored channels. Failures come back
// as values with a message, whose exact text is compared.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Numeric fields keep their defaults, which later expectations show to be zero for phase,
// coherence and decoherence.
NarrativeHint hint(std::vector<std::string> tags) {
  NarrativeHint h;
  h.channel = "alpha";
  h.tags = std::move(tags);
  return h;
}

// Zero amplitude or coherence, full decoherence and a NaN amplitude all expect the first tag, so a
// later tag must not win unless it is really stronger. With no tags the collapse is absent rather
// than a blank string.
TEST(NarrativeHint, CollapseChoosesTheStrongestTag) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    float amplitude, phase, coherence, decoherence;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"golden step favours the second", {"x", "y"}, 1, 0, 1, 0, "y"},
      {"zero amplitude: first", {"x", "y"}, 0, 0, 1, 0, "x"},
      {"zero coherence: first", {"x", "y"}, 1, 0, 0, 0, "x"},
      {"full decoherence: first", {"x", "y"}, 1, 0, 1, 1, "x"},
      {"NaN scores: first", {"x", "y"}, kNaN, 0, 1, 0, "x"},
      {"negative amplitude counts by magnitude", {"x", "y"}, -1, 0, 1, 0, "y"},
      {"no tags", {}, 1, 0, 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    NarrativeHint h = hint(c.tags);
    h.with_state(c.amplitude, c.phase, c.coherence, c.decoherence);
    EXPECT_EQ(h.collapsed_tag, c.want) << c.name;
  }
}

TEST(NarrativeHint, StateEmphasisAndDescription) {
  NarrativeHint h = hint({"calm"});
  // Out-of-range figures are clamped to 0..1: 1.7 becomes 1 and -0.2 becomes 0.
  h.with_state(0.5f, 0.0f, 1.7f, -0.2f);
  EXPECT_EQ(h.coherence, 1.0f);
  EXPECT_EQ(h.decoherence, 0.0f);
  // NaN must survive the clamp instead of turning into a plausible bound.
  h.with_state(0.5f, 0.0f, kNaN, 0.25f);
  EXPECT_TRUE(std::isnan(h.coherence));

  struct Case {
    float amplitude, coherence, decoherence, want;
  };
  // The wanted figure is |amplitude| x coherence x (1 - decoherence), with the last two clamped:
  // (-2, 0.5, 0.5) gives 2 x 0.5 x 0.5 = 0.5, and (1, 2, -1) gives 1 x 1 x 1 = 1. A NaN amplitude
  // counts as zero.
  const Case cases[] = {{-2, 0.5f, 0.5f, 0.5f}, {0.5f, 0.8f, 0.25f, 0.3f}, {1e-8f, 1, 0, 0}, {kNaN, 1, 0, 0},
                        {1, 2, -1, 1}};
  for (const Case& c : cases) {
    NarrativeHint e = hint({});
    // Written straight to the fields, since with_state would clamp 2 and -1 before
    // quantum_emphasis saw them.
    e.amplitude = c.amplitude, e.coherence = c.coherence, e.decoherence = c.decoherence;
    EXPECT_NEAR(e.quantum_emphasis(), c.want, 1e-6f) << c.amplitude;
  }

  NarrativeHint d = hint({"calm", "storm"});
  d.collapsed_tag = "calm";
  d.amplitude = 0.5f, d.coherence = 0.8f, d.decoherence = 0.25f;
  EXPECT_EQ(d.describe(), "[alpha] tag `calm` emphasis 0.300 (amp 0.500, coh 0.80, deco 0.25)");
  const NarrativeSummary s = d.summary();
  EXPECT_EQ(s.dominant_tag, "calm");
  EXPECT_NEAR(s.emphasis, 0.3f, 1e-6f);
  d.collapsed_tag.reset();
  EXPECT_EQ(d.dominant_tag(), "calm");  // the first tag without a collapse

  NarrativeHint none = hint({});
  none.amplitude = 1.0f;
  EXPECT_FALSE(none.summary().dominant_tag.has_value());
  EXPECT_EQ(none.describe(), "[alpha] neutral emphasis 0.000 (amp 1.000, coh 0.00, deco 0.00)");

  // Negative, NaN and infinite figures print as they are stored (unclamped).
  NarrativeHint storm = hint({"calm", "storm"});
  storm.collapsed_tag = "storm";
  storm.amplitude = -2.0f, storm.coherence = 0.5f, storm.decoherence = 0.25f;
  EXPECT_EQ(storm.describe(), "[alpha] tag `storm` emphasis 0.750 (amp -2.000, coh 0.50, deco 0.25)");
  storm.amplitude = -kInf, storm.coherence = kNaN, storm.decoherence = 1.5f;
  // A NaN coherence makes the emphasis NaN, unlike a NaN amplitude, which gave 0 above.
  EXPECT_EQ(storm.describe(), "[alpha] tag `storm` emphasis NaN (amp -inf, coh NaN, deco 1.50)");
  none.amplitude = kInf, none.coherence = 1.0f, none.decoherence = -0.0f;
  EXPECT_EQ(none.describe(), "[alpha] neutral emphasis inf (amp inf, coh 1.00, deco -0.00)");
}

TEST(NarrativeHint, SerializeKeepsTheFieldOrder) {
  NarrativeHint h = hint({"a", "b"});
  h.intensity = 0.5f;
  h.amplitude = kInf;
  // JSON has no infinity, so the amplitude becomes null. Comparing the whole string also pins the
  // key order.
  EXPECT_EQ(h.serialize(),
            R"({"channel":"alpha","tags":["a","b"],"intensity":0.5,"amplitude":null,"phase":0.0,)"
            R"("coherence":0.0,"decoherence":0.0,"collapsed_tag":null})");
  h.collapsed_tag = "b";
  EXPECT_NE(h.serialize().find(R"("collapsed_tag":"b")"), std::string::npos);
}

TEST(MaxwellDesireBridge, TagNormalisation) {
  // Trimming has to come before removing duplicates, or " b" and "b " would count as two tags.
  EXPECT_EQ(*MaxwellDesireBridge::set_narrative_tags({" b", "a", "b "}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(MaxwellDesireBridge::set_narrative_tags({})->empty());
  const auto blank = MaxwellDesireBridge::set_narrative_tags({"a", "   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid value: narrative tag cannot be empty");
}

TEST(MaxwellDesireBridge, RegistrationChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<TokenWeight> window;
    std::vector<std::string> tags;
    const char* text;
  };
  // Some rows are wrong in two ways to pin the order: a blank name is reported before an empty
  // window, and an empty window before a blank tag.
  const Case cases[] = {
      {"  ", {}, {}, "channel name cannot be empty"},
      {"a", {}, {""}, "Maxwell concept window cannot be empty"},
      {"a", {{3, 0.5f}, {7, -1.0f}}, {}, "window weight must be non-negative"},
      {"a", {{3, kInf}}, {}, "window weight must be finite"},
      {"a", {{3, kNaN}, {4, -1.0f}}, {}, "window weight must be finite"},
      {"a", {{3, 1.0f}}, {"x", " "}, "narrative tag cannot be empty"},
  };
  MaxwellDesireBridge bridge;
  for (const Case& c : cases) {
    const auto r = bridge.register_channel(c.name, c.window, c.tags, 1.0f);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.text);
  }
  // A rejected registration must leave nothing behind.
  EXPECT_TRUE(bridge.is_empty());
}

TEST(MaxwellDesireBridge, RegistryReplacesAndReports) {
  MaxwellDesireBridge bridge;
  EXPECT_EQ(bridge.smoothing(), 1e-4f);
  EXPECT_EQ(bridge.magnitude_floor(), 0.0f);
  ASSERT_TRUE(bridge.register_channel(" ch ", {{1, 0.5f}}, {"b", "a"}, 2.0f));
  // The same name again replaces window, tags and gain together; the negative gain is stored as 0.
  ASSERT_TRUE(bridge.register_channel(" ch ", {{2, 1.0f}}, {"c"}, -1.0f));
  // A zero weight is accepted, and a NaN gain is stored as 0 rather than refused.
  ASSERT_TRUE(bridge.register_channel("other", {{0, 0.0f}}, {}, kNaN));
  EXPECT_EQ(bridge.len(), 2u);
  EXPECT_TRUE(bridge.contains(" ch "));
  EXPECT_FALSE(bridge.contains("ch"));  // stored untrimmed
  const MaxwellChannel* c = bridge.find(" ch ");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->window, (std::vector<TokenWeight>{{2, 1.0f}}));
  EXPECT_EQ(*bridge.narrative_tags(" ch "), (std::vector<std::string>{"c"}));
  EXPECT_EQ(*bridge.narrative_gain(" ch "), 0.0f);
  EXPECT_EQ(*bridge.narrative_gain("other"), 0.0f);
  ASSERT_TRUE(bridge.set_narrative_gain("other", 0.75f));
  EXPECT_EQ(*bridge.narrative_gain("other"), 0.75f);
  EXPECT_EQ(bridge.set_narrative_gain("missing", 1.0f).error().message(), "invalid value: channel is not registered");
  EXPECT_FALSE(bridge.narrative_tags("missing"));
  auto names = bridge.channel_names();
  // Sorted so that the test does not depend on the order in which the registry lists its names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{" ch ", "other"}));
}

}  // namespace
}  // namespace qn::nn
