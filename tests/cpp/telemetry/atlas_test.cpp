/*
 * Follows telemetry from loose AtlasFragment objects into an AtlasFrame: from_fragment builds the
 * frame and merge folds later fragments into it. The cases fix which incoming values are dropped,
 * which replace or add to what the frame holds, and how metrics, notes and concepts are matched
 * with earlier ones. The frame is then read back through name lookups, prefix queries and district
 * summaries. An empty fragment yields no frame, so tests that dereference the result directly must
 * first put something in the fragment.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "telemetry/atlas.h"

namespace qn::telemetry {
namespace {

// NaN compares unequal even to itself, so the tests never look for it in a result. They check
// instead that the earlier value survived or that no entry was made.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A timestamp alone makes the fragment non-empty, even a negative one, so callers can dereference
// the result of from_fragment without checking it.
AtlasFragment with_timestamp(float ts) {
  AtlasFragment f;
  f.timestamp = ts;
  return f;
}

// Order and duplicates are kept, so comparing the result with a list checks the sequence as well
// as the membership.
std::vector<std::string> names(const std::vector<AtlasMetric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

TEST(AtlasFrame, EmptyFragmentMakesNoFrameAndChangesNothing) {
  EXPECT_FALSE(AtlasFrame::from_fragment(AtlasFragment{}).has_value());
  AtlasFrame frame = *AtlasFrame::from_fragment(with_timestamp(5.0f));
  frame.merge(AtlasFragment{});
  EXPECT_EQ(frame.timestamp, 5.0f);
}

TEST(AtlasFrame, NanOnlyMetricStillRaisesZeroTimestamp) {
  AtlasFragment f;
  f.metrics.push_back({"psi.total", std::nullopt, kNaN});  // bypasses push_metric's filter
  // The raw entry counts as content here, although its value is unusable. That is why a frame
  // comes into being with no metrics in it.
  ASSERT_FALSE(f.is_empty());
  std::optional<AtlasFrame> frame = AtlasFrame::from_fragment(f);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(frame->metrics.empty());
  EXPECT_EQ(frame->timestamp, kAtlasMinTimestamp);
}

TEST(AtlasFrame, TimestampNeverFallsAndTakesChronoCandidate) {
  struct Case {
    float start;
    std::optional<float> ts;
    std::optional<float> chrono_latest;
    float expect;
  };
  // The fragment's own timestamp wins over the chrono one even when it is earlier: 6 against 9
  // gives 6. The chrono value is used when no timestamp is set, as in the row that ends at 9. NaN,
  // negative and older candidates leave the frame at 5.
  const Case cases[] = {
      {5.0f, 3.0f, std::nullopt, 5.0f}, {5.0f, 7.0f, std::nullopt, 7.0f},  {5.0f, std::nullopt, 9.0f, 9.0f},
      {5.0f, 6.0f, 9.0f, 6.0f},         {5.0f, kNaN, std::nullopt, 5.0f},  {5.0f, -1.0f, std::nullopt, 5.0f},
  };
  for (const Case& c : cases) {
    AtlasFrame frame = *AtlasFrame::from_fragment(with_timestamp(c.start));
    AtlasFragment f;
    f.timestamp = c.ts;
    if (c.chrono_latest) f.chrono_summary = ChronoSummary{.latest_timestamp = *c.chrono_latest};
    // Gives the fragment content of its own, so merge has something to take in whatever the row
    // leaves out.
    f.z_signal = 1.0f;
    frame.merge(f);
    EXPECT_EQ(frame.timestamp, c.expect) << c.start;
  }
  // A negative first candidate is lifted to the smallest positive timestamp.
  EXPECT_EQ(AtlasFrame::from_fragment(with_timestamp(-3.0f))->timestamp, kAtlasMinTimestamp);
}

TEST(AtlasFrame, ScalarMembersReplaceOrAccumulate) {
  AtlasFrame frame = *AtlasFrame::from_fragment(with_timestamp(1.0f));
  // Support accumulates instead of being replaced: 0.4 + 0.4 = 0.8. The negative and NaN steps
  // must add nothing, otherwise the sum would fall to -1.2 or become NaN.
  for (float support : {0.4f, 0.4f, -2.0f, kNaN}) {
    AtlasFragment f;
    f.loop_support = support;
    frame.merge(f);
  }
  EXPECT_FLOAT_EQ(frame.loop_support, 0.8f);

  AtlasFragment a;
  a.collapse_total = 2.0f;
  a.z_signal = 0.5f;
  a.script_hint = "  hint  ";
  a.maintainer_diagnostic = "diag";
  a.maintainer_status = MaintainerStatus::Clamp;
  a.suggested_pressure = 0.3f;
  frame.merge(a);
  // The second fragment mixes unusable values with one good one. NaN and blank texts must not
  // erase what the first fragment set, while the finite z_signal replaces 0.5 with 0.7. Members it
  // does not set, such as the status and the pressure, stay as they were.
  AtlasFragment b;
  b.collapse_total = kNaN;
  b.z_signal = 0.7f;
  b.script_hint = "   ";
  b.maintainer_diagnostic = "";
  frame.merge(b);
  EXPECT_EQ(frame.collapse_total, 2.0f);
  EXPECT_EQ(frame.z_signal, 0.7f);
  EXPECT_EQ(frame.script_hint, "hint");
  EXPECT_EQ(frame.maintainer_diagnostic, "diag");
  EXPECT_EQ(frame.maintainer_status, MaintainerStatus::Clamp);
  EXPECT_EQ(frame.suggested_pressure, 0.3f);
  EXPECT_FALSE(frame.suggested_max_scale.has_value());
}

TEST(AtlasFrame, MetricsKeyedByTrimmedNameAndDistrict) {
  // Four pushes leave three metrics. The blank name is dropped, and "a" with district X and "a"
  // without a district are separate keys.
  AtlasFragment first;
  first.push_metric("a", 1.0f, "X");
  first.push_metric("a", 2.0f);
  first.push_metric("   ", 5.0f);
  // This district trims to an empty string but still counts as present. The later push of "b" with
  // "" therefore hits the same key and replaces 1 with 9.
  first.push_metric("b", 1.0f, " ");
  AtlasFrame frame = *AtlasFrame::from_fragment(first);
  ASSERT_EQ(frame.metrics.size(), 3u);

  AtlasFragment second;
  second.push_metric("  a  ", 3.0f, "  X ");
  second.push_metric("c", 4.0f);
  second.push_metric("c", 6.0f);  // replaces the one appended just before
  second.push_metric("b", 9.0f, "");
  frame.merge(second);
  // Only "c" is new, so the count goes from 3 to 4. Replaced metrics keep their positions, which
  // is what lets the checks below use fixed indexes.
  ASSERT_EQ(frame.metrics.size(), 4u);
  EXPECT_EQ(frame.metrics[0].name, "a");
  EXPECT_EQ(frame.metrics[0].district, "X");
  EXPECT_EQ(frame.metrics[0].value, 3.0f);
  EXPECT_EQ(frame.metrics[1].value, 2.0f);
  EXPECT_FALSE(frame.metrics[1].district.has_value());
  EXPECT_EQ(frame.metrics[2].district, "");  // an empty district stays present
  EXPECT_EQ(frame.metrics[2].value, 9.0f);
  EXPECT_EQ(frame.metrics[3].name, "c");
  EXPECT_EQ(frame.metrics[3].value, 6.0f);
}

TEST(AtlasFrame, NotesStayDistinctByMostRecentMention) {
  AtlasFragment f;
  f.push_note("n1");
  f.push_note(" n2 ");
  f.push_note("   ");
  AtlasFrame frame = *AtlasFrame::from_fragment(f);
  EXPECT_EQ(frame.notes, (std::vector<std::string>{"n1", "n2"}));
  AtlasFragment again;
  // Direct assignment avoids push_note, so merge itself has to drop the blank entry. Starting from
  // n1, n2, the first mention moves n1 to the end, n3 is appended, and the second mention moves n1
  // behind n3, giving n2, n3, n1.
  again.notes = {"n1", "  ", "n3", "n1"};
  frame.merge(again);
  EXPECT_EQ(frame.notes, (std::vector<std::string>{"n2", "n3", "n1"}));
}

TEST(AtlasFrame, KeepsOnlyMostRecentlyMentionedNotes) {
  AtlasFrame frame = *AtlasFrame::from_fragment(with_timestamp(1.0f));
  // With 300 distinct notes the oldest 44, numbered 0 to 43, fall out. Notes 44 to 299 remain,
  // which is 256 entries.
  for (int i = 0; i < 300; ++i) {
    AtlasFragment f;
    f.push_note("psi.step:" + std::to_string(i));
    frame.merge(f);
  }
  ASSERT_EQ(frame.notes.size(), AtlasFrame::kMaxNotes);
  EXPECT_EQ(frame.notes.front(), "psi.step:44");
  EXPECT_EQ(frame.notes.back(), "psi.step:299");
  AtlasFragment old;
  old.push_note("psi.step:44");  // mentioned again: moves to the end, nothing dropped
  frame.merge(old);
  EXPECT_EQ(frame.notes.front(), "psi.step:45");
  EXPECT_EQ(frame.notes.back(), "psi.step:44");
}

TEST(AtlasFrame, ConceptsMergeByTermAndSense) {
  AtlasFragment f;
  // Term and sense together form the key, so "qualia" gives two concepts here. The term is trimmed
  // before it is compared, and a blank term is discarded.
  f.concepts = {{" qualia ", "first", ConceptSense::MavrelGiven},
                {"qualia", std::nullopt, ConceptSense::GeneralDiscourse},
                {"  ", "dropped", ConceptSense::MavrelGiven}};
  AtlasFrame frame = *AtlasFrame::from_fragment(f);
  ASSERT_EQ(frame.concepts.size(), 2u);
  EXPECT_EQ(frame.concepts[0].term, "qualia");
  AtlasFragment g;
  // A missing rationale must not erase "first", while a given one fills the gap in the second
  // concept after trimming.
  g.concepts = {{"qualia", std::nullopt, ConceptSense::MavrelGiven},
                {"qualia", " second ", ConceptSense::GeneralDiscourse}};
  frame.merge(g);
  ASSERT_EQ(frame.concepts.size(), 2u);
  EXPECT_EQ(frame.concepts[0].rationale, "first");
  EXPECT_EQ(frame.concepts[1].rationale, "second");
}

TEST(AtlasFrame, LookupsAndPrefixOrder) {
  AtlasFragment f;
  f.push_metric("psi.b", 2.0f);
  f.push_metric("loop", 3.0f);
  f.push_metric("psi.a", 1.0f);
  f.push_metric("psi.a", 4.0f, "Other");
  AtlasFrame frame = *AtlasFrame::from_fragment(f);
  // Results are sorted by name and not by push order. Of the two psi.a entries, the one without a
  // district comes first, as the value 1 on the next check shows.
  EXPECT_EQ(names(frame.metrics_with_prefix("psi")), (std::vector<std::string>{"psi.a", "psi.a", "psi.b"}));
  EXPECT_EQ(frame.metrics_with_prefix("psi")[0].value, 1.0f);
  // The empty prefix matches every metric, "loop" included.
  EXPECT_EQ(frame.metrics_with_prefix("").size(), 4u);
  EXPECT_EQ(frame.metric_value("psi.a"), 1.0f);
  // metric_value needs the whole name; "psi" is only a prefix of stored names and finds nothing.
  EXPECT_FALSE(frame.metric_value("psi").has_value());
}

TEST(AtlasFrame, DistrictsGroupSortAndSummarise) {
  AtlasFragment f;
  f.push_metric("psi.total", 1.0f);
  f.push_metric("z.bias", 5.0f);
  f.push_metric("loop.energy", 3.0f);
  f.push_metric("custom", 7.0f, "Concourse");
  f.push_metric("weird", 2.0f);
  AtlasFrame frame = *AtlasFrame::from_fragment(f);
  // An explicit district is used as given, and the others are inferred from the metric name.
  // Concourse collects 1, 3 and 7, so its mean is 11/3 and its span 7 - 1 = 6. Districts come out
  // sorted by name, while the metrics inside keep their push order. A district with one metric has
  // span 0.
  const std::vector<AtlasDistrict> ds = frame.districts();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].name, "Concourse");
  EXPECT_EQ(names(ds[0].metrics), (std::vector<std::string>{"psi.total", "loop.energy", "custom"}));
  EXPECT_FLOAT_EQ(ds[0].mean, 11.0f / 3.0f);
  EXPECT_FLOAT_EQ(ds[0].span, 6.0f);
  EXPECT_EQ(ds[1].name, "Substrate");
  EXPECT_EQ(ds[1].span, 0.0f);
  EXPECT_EQ(ds[2].name, "Unknown");
}

TEST(AtlasFrame, DistrictMeanOfLargeValuesStaysFinite) {
  struct Case {
    std::vector<float> values;
    float mean;
  };
  // Adding two values of 3e38 exceeds the float range, so a plain float sum would give infinity
  // although the mean fits. In the second row only the partial sum overflows, because the last
  // value brings the total back to 3.4e38.
  const std::vector<Case> cases = {
      {{3e38f, 3e38f}, 3e38f},
      {{3.4e38f, 3.4e38f, -3.4e38f}, 3.4e38f / 3.0f},
      {{-3e38f, -2e38f}, -2.5e38f},
  };
  for (const Case& c : cases) {
    AtlasFragment f;
    // Numbered names keep the values from replacing one another, and the shared explicit district
    // puts them all in one group.
    for (std::size_t i = 0; i < c.values.size(); ++i) f.push_metric("m" + std::to_string(i), c.values[i], "Core");
    const std::vector<AtlasDistrict> ds = AtlasFrame::from_fragment(f)->districts();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_FLOAT_EQ(ds[0].mean, c.mean) << c.values.size() << " values from " << c.values[0];
  }
}

TEST(AtlasFrame, InfersDistrictFromRootToken) {
  // Letter case, leading blanks and leading separators do not matter, and any of the five
  // separators . _ - : / ends the root token. The token must match as a whole, so "psix" is not
  // taken for "psi".
  const std::pair<const char*, const char*> cases[] = {
      {"psi.total", "Concourse"}, {"PSI:total", "Concourse"},  {"  psi_total", "Concourse"},
      {"z.bias", "Substrate"},    {"canvas.energy", "Surface"}, {"psychoid", "Surface"},
      {"Trainer/loss", "Concourse"}, {"", "Unknown"},         {"._-:/", "Unknown"},
      {"psix.total", "Unknown"},  {"-/core", "Substrate"},      {"REALGRAD-x", "Substrate"},
  };
  for (const auto& [name, district] : cases) EXPECT_EQ(infer_district(name), district) << name;
  EXPECT_EQ(metric_root_token(" _psi.total"), "psi");
  // The token keeps its letter case, so ignoring case is the job of infer_district and not of this
  // function.
  EXPECT_EQ(metric_root_token("Trainer/loss"), "Trainer");
  EXPECT_EQ(metric_root_token("::"), "");
}

TEST(AtlasFragment, PushRulesAndGlossary) {
  AtlasFragment f;
  // Neither NaN nor infinity gets past push_metric, with or without a district, so the fragment
  // still counts as empty below.
  f.push_metric("a", kNaN);
  f.push_metric("b", std::numeric_limits<float>::infinity(), "X");
  f.push_note("\u00a0 \t");  // Unicode white space only
  EXPECT_TRUE(f.is_empty());
  EXPECT_EQ(normalize_atlas_text(std::nullopt), std::nullopt);
  // Unicode white space is trimmed at both ends, while the space between x and y stays.
  EXPECT_EQ(normalize_atlas_text("\u2003x y\n"), "x y");
  EXPECT_EQ(concept_sense_key(ConceptSense::VastrelIit), "qualia.vastrel_iit");
  EXPECT_EQ(concept_sense_description(ConceptSense::GeneralDiscourse),
            "General discourse: qualia as a loose synonym for feeling or consciousness.");
  EXPECT_EQ(maintainer_status_name(MaintainerStatus::Rewrite), "rewrite");
}

}  // namespace
}  // namespace qn::telemetry
