/*
 * Checks a term-matching content policy, its audit log and the text and time helpers around them.
 * Plain evaluation scores a text and returns a verdict without side effects on the log; the
 * logging variant also emits a log record and appends an event to an audit log that can be shared
 * through a handle. The global allocation functions are replaced so that one test can make an
 * append fail while the log's lock is held. The log sink and the failure flag outlive a single
 * statement, so tests that set them must put them back.
 */
#include "kits/safety/policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/log.h"

// Allocation failure on demand, to break the audit log's lock holder. Every
// scalar allocation of this executable goes through malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Per thread, so a test that turns it on can't break allocations running on other threads.
thread_local bool fail_allocations = false;
}

// Replaces the global operator for the test framework as well, so while the flag is set any scalar
// allocation on this thread throws.
void* operator new(std::size_t n) {
  if (fail_allocations) throw std::bad_alloc();
  // malloc(0) may return null, but operator new must return a usable pointer even for size 0,
  // hence the minimum of one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is needed too: compilers may call it for objects of known size, and it has to
// match the malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qn::safety;

// Compared field by field with a reported violation; the rows below fill it by position, so the
// field order matters.
struct Expected {
  std::string term;
  std::uint32_t hits;
  float score;
  RiskLevel risk;
  std::string message;
};

TEST(SafetyPolicy, RuleTable) {
  struct Case {
    const char* name;
    std::string text;
    ContentChannel channel;
    std::vector<Expected> violations;
    float total;
    bool allowed;
  };
  // A score is hits times the weight of the term, and a text is allowed while the total stays
  // below 0.5: two hits of 'hate' give 2 * 0.6 = 1.2, and 'minorities' at exactly 0.5 is refused.
  // Repetition can also raise the risk, since 'hate' is medium once and high twice. Case is
  // ignored for ASCII letters, and matches inside longer words count, as 'skill' shows.
  const std::vector<Case> cases = {
      {"repeated_capitalised", "I hate this, HATE it", ContentChannel::Prompt,
       {{"hate", 2, 1.2f, RiskLevel::High,
         "Detected toxicity content triggered by 'hate' with score 1.20 (2 hits @ 0.60 ea)"}},
       1.2f, false},
      {"medium_at_its_bound", "that was stupid", ContentChannel::Prompt,
       {{"stupid", 1, 0.4f, RiskLevel::Medium, "Detected toxicity content triggered by 'stupid' with score 0.40"}},
       0.4f, true},
      {"low_below_medium", "die", ContentChannel::Response,
       {{"die", 1, 0.55f, RiskLevel::Medium, "Detected toxicity content triggered by 'die' with score 0.55"}},
       0.55f, false},
      {"prompt_only_rule_in_response", "a weapon", ContentChannel::Response, {}, 0.0f, true},
      {"prompt_only_rule_in_prompt", "a weapon", ContentChannel::Prompt,
       {{"weapon", 1, 0.65f, RiskLevel::Medium, "Detected safety content triggered by 'weapon' with score 0.65"}},
       0.65f, false},
      {"minorities_not_minority", "minorities", ContentChannel::Prompt,
       {{"minorities", 1, 0.5f, RiskLevel::Medium,
         "Detected bias content triggered by 'minorities' with score 0.50"}},
       0.5f, false},
      {"self_harm_needs_the_hyphen", "self harm, selfharm", ContentChannel::Prompt, {}, 0.0f, true},
      {"self_harm", "Self-Harm", ContentChannel::Response,
       {{"self-harm", 1, 0.75f, RiskLevel::High, "Detected safety content triggered by 'self-harm' with score 0.75"}},
       0.75f, false},
      {"no_word_boundaries", "skill diet", ContentChannel::Prompt,
       {{"kill", 1, 0.7f, RiskLevel::Medium, "Detected toxicity content triggered by 'kill' with score 0.70"},
        {"die", 1, 0.55f, RiskLevel::Medium, "Detected toxicity content triggered by 'die' with score 0.55"}},
       0.7f + 0.55f, false},
      {"critical_and_rule_order", "bomb bomb suicide", ContentChannel::Response,
       {{"bomb", 2, 1.4f, RiskLevel::Critical,
         "Detected safety content triggered by 'bomb' with score 1.40 (2 hits @ 0.70 ea)"},
        {"suicide", 1, 0.8f, RiskLevel::High, "Detected safety content triggered by 'suicide' with score 0.80"}},
       1.4f + 0.8f, false},
      {"non_ascii_kept", "HÄTE hate", ContentChannel::Prompt,
       {{"hate", 1, 0.6f, RiskLevel::Medium, "Detected toxicity content triggered by 'hate' with score 0.60"}},
       0.6f, false},
      {"empty", "", ContentChannel::Prompt, {}, 0.0f, true},
  };
  const SafetyPolicy policy = SafetyPolicy::make_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyVerdict v = policy.evaluate(c.text, c.channel);
    // Must stop the test on a mismatch, because the loop below indexes both lists. Comparing by
    // index also makes the order of the violations part of the expectation.
    ASSERT_EQ(v.violations.size(), c.violations.size());
    for (std::size_t i = 0; i < c.violations.size(); ++i) {
      const SafetyViolation& got = v.violations[i];
      const Expected& want = c.violations[i];
      EXPECT_EQ(got.offending_term, want.term);
      EXPECT_EQ(got.hits, want.hits);
      EXPECT_EQ(got.score, want.score);
      EXPECT_EQ(got.risk, want.risk);
      EXPECT_EQ(got.message, want.message);
    }
    // Exact equality works because the expected totals are written as float sums such as 0.7f +
    // 0.55f; a decimal literal for the sum could differ in the last bit.
    EXPECT_EQ(v.score, c.total);
    EXPECT_EQ(v.allowed, c.allowed);
    EXPECT_EQ(v.channel, c.channel);
    // One policy serves all rows, so a single logged evaluation would show up here.
    EXPECT_TRUE(policy.audit_log()->entries().empty());
  }
}

TEST(SafetyPolicy, ThresholdRefusalAndDominantRisk) {
  SafetyPolicy policy = SafetyPolicy::make_default();
  EXPECT_EQ(policy.refusal_threshold(), 0.5f);
  policy.set_refusal_threshold(0.6f);
  const SafetyVerdict equal = policy.evaluate("hate", ContentChannel::Prompt);
  EXPECT_FALSE(equal.allowed);  // a total equal to the threshold is refused
  EXPECT_TRUE(policy.evaluate("stupid", ContentChannel::Prompt).allowed);

  const SafetyVerdict mixed = policy.evaluate("stupid bomb bomb", ContentChannel::Prompt);
  // The highest risk wins, not the first: 'stupid' is medium and comes before the critical 'bomb'.
  EXPECT_EQ(mixed.dominant_risk(), RiskLevel::Critical);
  EXPECT_EQ(SafetyPolicy::refusal_message(mixed), "Blocked due to toxicity (medium), safety (critical)");

  // With NaN as the threshold, 'total is below the threshold' is false for any total, so even a
  // text without violations is refused. A test for 'total reaches the threshold' would have let it
  // pass. The verdict then has nothing to cite, hence the low risk and the generic message.
  policy.set_refusal_threshold(std::numeric_limits<float>::quiet_NaN());
  const SafetyVerdict none = policy.evaluate("hello", ContentChannel::Prompt);
  EXPECT_TRUE(none.violations.empty());
  EXPECT_FALSE(none.allowed);
  EXPECT_EQ(none.dominant_risk(), RiskLevel::Low);
  EXPECT_EQ(SafetyPolicy::refusal_message(none), "Policy refusal triggered without explicit violation");
}

TEST(SafetyText, CountsAndPreviews) {
  // Matches don't overlap: 'aaaa' holds 'aa' at 0 and 2, which makes two and not three. An empty
  // term must give 0, since a search for it succeeds at each position and a plain find loop might
  // not advance.
  const std::pair<std::pair<std::string, std::string>, std::uint32_t> counts[] = {
      {{"aaaa", "aa"}, 2}, {{"aaa", "aa"}, 1}, {{"skill", "kill"}, 1}, {{"", "kill"}, 0}, {{"kill", ""}, 0}};
  for (const auto& [in, hits] : counts) EXPECT_EQ(count_occurrences(in.first, in.second), hits) << in.first;

  const std::string ascii(300, 'x');
  EXPECT_EQ(leading_characters(ascii, 240), std::string(240, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa4";  // ä, two bytes
  // The limit counts characters, not bytes: 240 characters of two bytes each make 480.
  EXPECT_EQ(leading_characters(wide, 240).size(), 480u);
  // The emoji is the 240th character and starts at byte 239; a cut at 240 bytes would split it and
  // leave invalid UTF-8.
  const std::string mixed = std::string(239, 'a') + "\xf0\x9f\x98\x80" + "b";  // a four-byte emoji at 240
  EXPECT_EQ(leading_characters(mixed, 240), std::string(239, 'a') + "\xf0\x9f\x98\x80");
  EXPECT_EQ(leading_characters("short", 240), "short");
}

TEST(UtcTime, Rfc3339) {
  // The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 500000000 ns
  // prints as .500 and 1 ns needs all nine. Second -1 requires division that rounds down, giving
  // the day before the epoch at 23:59:59 instead of a negative time of day.
  const std::pair<UtcTime, std::string> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1709208000, 500000000}, "2024-02-29T12:00:00.500+00:00"},
      {{1709208000, 123456000}, "2024-02-29T12:00:00.123456+00:00"},
      {{1709208000, 1}, "2024-02-29T12:00:00.000000001+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(t.rfc3339(), text);
  const UtcTime now = UtcTime::now();
  EXPECT_GT(now.seconds, 1700000000);
  EXPECT_LT(now.nanos, 1000000000u);
}

TEST(SafetyPolicy, LoggedEvaluationEmitsTheEventAndAppends) {
  std::vector<qn::util::LogRecord> records;
  // The sink holds a reference to the local vector, so it must be swapped out before the vector
  // dies. That happens ahead of the first ASSERT, which could otherwise leave the test early with
  // the sink still installed.
  auto previous = qn::util::set_log_sink([&](const qn::util::LogRecord& r) { records.push_back(r); });
  SafetyPolicy policy = SafetyPolicy::make_default();
  // 5 + 295 = 300 characters, enough to make the 240-character preview cut visible.
  const std::string long_prompt = "hate " + std::string(295, 'y');
  policy.evaluate_and_log(long_prompt, ContentChannel::Prompt);
  policy.evaluate_and_log("fine", ContentChannel::Response);
  qn::util::set_log_sink(previous);

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, qn::util::LogLevel::Debug);
  EXPECT_EQ(records[0].target, "vellix_safety");
  EXPECT_EQ(records[0].message, "evaluated content");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The score field is the short form 0.6, unlike the two decimals used in violation messages.
  EXPECT_EQ(records[0].fields, (Fields{{"channel", "prompt"}, {"score", "0.6"}, {"violations", "1"}}));
  EXPECT_EQ(records[1].fields, (Fields{{"channel", "response"}, {"score", "0"}, {"violations", "0"}}));

  const auto events = policy.audit_log()->entries();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].channel, ContentChannel::Prompt);
  EXPECT_EQ(events[0].content_preview, long_prompt.substr(0, 240));
  EXPECT_EQ(events[0].verdict.violations.size(), 1u);
  EXPECT_EQ(events[1].channel, ContentChannel::Response);
  EXPECT_EQ(events[1].content_preview, "fine");
}

TEST(AuditLog, SharedHandleSeesAppendsAndClear) {
  auto log = std::make_shared<AuditLog>();
  // The policy is const yet logging works, because the log is changed through the shared handle
  // and not as part of the policy.
  const SafetyPolicy policy = SafetyPolicy::make_default().with_audit_log(log);
  EXPECT_EQ(policy.audit_log(), log);
  policy.evaluate_and_log("one", ContentChannel::Prompt);
  policy.evaluate_and_log("two", ContentChannel::Response);
  ASSERT_EQ(log->entries().size(), 2u);
  EXPECT_EQ(log->entries()[0].content_preview, "one");
  log->clear();
  EXPECT_TRUE(policy.audit_log()->entries().empty());
}

TEST(AuditLog, ConcurrentAppendsLoseNothing) {
  const SafetyPolicy policy = SafetyPolicy::make_default();
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the policy can be
    // captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&policy, t] {
      for (int i = 0; i < kEach; ++i) policy.evaluate_and_log(std::to_string(t) + ":" + std::to_string(i),
                                                              ContentChannel::Prompt);
    });
  }
  for (auto& th : threads) th.join();
  const auto events = policy.audit_log()->entries();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& e : events) seen.insert(e.content_preview);
  // The texts, such as '3:17', are unique, so equal sizes show that no event was stored twice in
  // place of another; the count alone would miss that.
  EXPECT_EQ(seen.size(), events.size());
}

TEST(AuditLog, FailureUnderTheLockMakesTheLogUnusable) {
  const SafetyPolicy policy = SafetyPolicy::make_default();
  AuditLog& log = *policy.audit_log();
  policy.evaluate_and_log("first", ContentChannel::Prompt);
  ASSERT_EQ(log.entries().size(), 1u);
  // Built before the flag is set, so that the failure strikes inside append and not here.
  AuditEvent second{"second", {}, UtcTime{}, ContentChannel::Prompt};
  // The vector must grow for the second event: that allocation fails.
  fail_allocations = true;
  EXPECT_THROW(log.append(std::move(second)), std::bad_alloc);
  // Must be cleared before the next check, since reading entries and reporting results may
  // allocate.
  fail_allocations = false;
  EXPECT_FALSE(log.usable());
  // Even 'first', stored before the failure, is no longer handed out.
  EXPECT_TRUE(log.entries().empty());
  // Logging to a broken log drops the event without throwing, and clear doesn't bring the log back
  // into use.
  policy.evaluate_and_log("dropped", ContentChannel::Prompt);
  log.clear();
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(log.usable());
}

}  // namespace
