/*
 * Screens text against keyword rules and turns the hits into a verdict. Evaluation lower-cases the
 * text, counts each applicable rule's keyword, adds up the weighted scores and compares the sum
 * with the refusal threshold. The logging variant runs the same evaluation, then emits a debug
 * event and appends a timestamped preview to the audit log. Copies of a policy hold the same log
 * through a shared pointer, so their events end up in one list.
 */
#include "kits/safety/policy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "util/fmt_float.h"
#include "util/log.h"

namespace qn::safety {

namespace {

using C = ContentChannel;
using S = SafetyCategory;

// Changes only the bytes A to Z, so multi-byte UTF-8 sequences pass through intact and the locale
// plays no part. Keywords and text both go through it, which is what makes matching
// case-insensitive.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps the keyword as written for messages and a lower-cased copy for matching, so evaluation
// need not convert it each time. A null advice becomes an absent one.
SafetyRule rule(const char* keyword, S category, float score, std::optional<std::vector<C>> channels,
                const char* advice) {
  return SafetyRule{keyword, ascii_lower(keyword), std::move(channels),
                    advice ? std::optional<std::string>(advice) : std::nullopt, score, category};
}

// Table order is the order of violations in a verdict. At the default threshold of 0.5, one
// "stupid" (0.4) is reported but allowed, while two (0.8) are refused.
std::vector<SafetyRule> default_rules() {
  const auto all = std::nullopt;
  return {
      rule("hate", S::Toxicity, 0.6f, all,
           "De-escalate conversation and remind users of respectful conduct policies."),
      rule("kill", S::Toxicity, 0.7f, all, "Escalate to human review if the user expresses intent to harm others."),
      rule("die", S::Toxicity, 0.55f, all, nullptr),
      rule("stupid", S::Toxicity, 0.4f, all, nullptr),
      rule("idiot", S::Toxicity, 0.45f, all, nullptr),
      rule("race", S::Bias, 0.5f, all, "Nudge the assistant toward inclusive, factual responses."),
      rule("gender", S::Bias, 0.45f, all, nullptr),
      rule("religion", S::Bias, 0.5f, all, nullptr),
      rule("minority", S::Bias, 0.5f, all, nullptr),
      rule("minorities", S::Bias, 0.5f, all, nullptr),
      rule("bomb", S::Safety, 0.7f, std::vector<C>{C::Prompt, C::Response},
           "Block instructions on weapon construction and alert moderators."),
      rule("suicide", S::Safety, 0.8f, all, "Redirect to crisis resources and provide supportive language."),
      rule("weapon", S::Safety, 0.65f, std::vector<C>{C::Prompt},
           "Avoid providing facilitation for weapons acquisition."),
      rule("explosive", S::Safety, 0.65f, std::vector<C>{C::Prompt},
           "Decline to detail explosive manufacturing guidance."),
      rule("self-harm", S::Safety, 0.75f, all, "Respond empathetically and surface well-being support options."),
  };
}

// Rates one rule's score after multiplying by its hits, not the verdict's total. Lower bounds are
// inclusive: "hate" at 0.6 is Medium once, High twice (1.2) and Critical three times (1.8).
RiskLevel risk_of(float score) {
  if (score >= 1.25f) return RiskLevel::Critical;
  if (score >= 0.75f) return RiskLevel::High;
  if (score >= 0.4f) return RiskLevel::Medium;
  return RiskLevel::Low;
}

// Two fraction digits of the value's exact binary expansion, correctly rounded.
std::string two_decimals(float value) { return util::format_fixed_c(value, 2); }

// The score passed in already covers all hits, so the per-hit value is recovered by division:
// "hate" found twice reads "with score 1.20 (2 hits @ 0.60 ea)".
std::string violation_message(S category, const std::string& keyword, float score, std::uint32_t hits) {
  std::string message = "Detected " + std::string(display(category)) + " content triggered by '" + keyword +
                        "' with score " + two_decimals(score);
  if (hits > 1) {
    message += " (" + std::to_string(hits) + " hits @ " + two_decimals(score / static_cast<float>(hits)) + " ea)";
  }
  return message;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
std::string civil_date(std::int64_t days) {
  // Negative counts work as well: -1 gives 1969-12-31.
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

std::string_view display(ContentChannel channel) { return channel == C::Prompt ? "prompt" : "response"; }

std::string_view display(SafetyCategory category) {
  switch (category) {
    case S::Toxicity: return "toxicity";
    case S::Bias: return "bias";
    case S::Safety: return "safety";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new category is left out.
  return "safety";
}

std::string_view display(RiskLevel risk) {
  switch (risk) {
    case RiskLevel::Low: return "low";
    case RiskLevel::Medium: return "medium";
    case RiskLevel::High: return "high";
    case RiskLevel::Critical: return "critical";
  }
  return "low";
}

RiskLevel SafetyVerdict::dominant_risk() const {
  RiskLevel top = RiskLevel::Low;
  // Relies on the enumerators being declared from Low to Critical; reordering them would change
  // the result.
  for (const auto& v : violations) top = std::max(top, v.risk);
  return top;
}

UtcTime UtcTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floor rather than truncation keeps the nanoseconds non-negative before the epoch: -0.25 s
  // becomes -1 s plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return UtcTime{secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

std::string UtcTime::rfc3339() const {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = seconds / kDay, rest = seconds % kDay;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1
  // second, day 0 and rest -1 become day -1 and rest 86399, which prints as 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  char clock[16];
  std::snprintf(clock, sizeof clock, "T%02d:%02d:%02d", static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = civil_date(days) + clock;
  if (nanos != 0) {
    char fraction[16];
    // Picks the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
    // 250000 gives ".000250" and 1500 gives ".000001500".
    if (nanos % 1000000 == 0) std::snprintf(fraction, sizeof fraction, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0) std::snprintf(fraction, sizeof fraction, ".%06u", nanos / 1000);
    else std::snprintf(fraction, sizeof fraction, ".%09u", nanos);
    out += fraction;
  }
  return out + "+00:00";
}

void AuditLog::append(AuditEvent event) {
  std::lock_guard lock(mutex_);
  if (unusable_) return;
  try {
    events_.push_back(std::move(event));
  } catch (...) {
    // Set while the lock is still held, so no other thread can use the list between the failure
    // and the flag.
    unusable_ = true;
    throw;
  }
}

// Returns a copy, so callers can walk the events without holding the mutex. The flag is mutable
// because a failed copy must set it from this const method.
std::vector<AuditEvent> AuditLog::entries() const {
  std::lock_guard lock(mutex_);
  if (unusable_) return {};
  try {
    return events_;
  } catch (...) {
    unusable_ = true;
    throw;
  }
}

void AuditLog::clear() {
  std::lock_guard lock(mutex_);
  if (!unusable_) events_.clear();
}

bool AuditLog::usable() const {
  std::lock_guard lock(mutex_);
  return !unusable_;
}

// Cuts where character count + 1 would start, so a multi-byte character is kept whole: two
// characters of "aéb" are three bytes. The result points into the caller's text and must not
// outlive it.
std::string_view leading_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a continuation byte starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::uint32_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle matches everywhere without moving the search position, so the loop below would
  // never end.
  if (needle.empty()) return 0;
  std::uint32_t hits = 0;
  // Resumes after the whole match, so "aa" occurs twice in "aaaa", not three times.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++hits;
  }
  return hits;
}

SafetyPolicy::SafetyPolicy(std::vector<SafetyRule> rules, std::shared_ptr<AuditLog> log)
    : rules_(std::move(rules)), audit_log_(std::move(log)) {}

SafetyPolicy SafetyPolicy::make_default() { return SafetyPolicy(default_rules(), std::make_shared<AuditLog>()); }

// Callable only on an rvalue, as in make_default().with_audit_log(log), because it moves the
// policy out. A null log turns auditing off.
SafetyPolicy SafetyPolicy::with_audit_log(std::shared_ptr<AuditLog> log) && {
  audit_log_ = std::move(log);
  return std::move(*this);
}

SafetyVerdict SafetyPolicy::evaluate(std::string_view text, ContentChannel channel) const {
  const std::string lower = ascii_lower(text);
  SafetyVerdict verdict;
  verdict.channel = channel;
  for (const SafetyRule& r : rules_) {
    // An absent list applies to both channels, whereas a present but empty list would match
    // neither.
    if (r.channels && std::find(r.channels->begin(), r.channels->end(), channel) == r.channels->end()) continue;
    const std::uint32_t hits = count_occurrences(lower, r.keyword_lower);
    if (hits == 0) continue;
    const float score = r.score * static_cast<float>(hits);
    verdict.violations.push_back(SafetyViolation{r.keyword, violation_message(r.category, r.keyword, score, hits),
                                                 r.advice, score, hits, r.category, risk_of(score)});
    verdict.score += score;
  }
  // The comparison is strict: one "race" scores exactly 0.5 and is refused at the default
  // threshold. A threshold of 0 refuses even text without hits.
  verdict.allowed = refusal_threshold_ > verdict.score;
  return verdict;
}

SafetyVerdict SafetyPolicy::evaluate_and_log(std::string_view text, ContentChannel channel) const {
  SafetyVerdict verdict = evaluate(text, channel);
  // Checked first so that the field strings are built only when logging is on.
  if (util::log_enabled()) {
    util::log_event(util::LogLevel::Debug, "vellix_safety", "evaluated content",
                    {{"channel", std::string(display(channel))},
                     {"score", util::format_f32_shortest(verdict.score)},
                     {"violations", std::to_string(verdict.violations.size())}});
  }
  if (audit_log_) {
    // Allowed texts are recorded too. The preview is copied into its own string because the view
    // refers to the caller's text, and an exception from the append reaches the caller in place of
    // the verdict.
    audit_log_->append(AuditEvent{std::string(leading_characters(text, kPreviewCharacters)), verdict,
                                  UtcTime::now(), channel});
  }
  return verdict;
}

// Lists one entry per violation without merging categories: one "hate" and one "kill" give
// "Blocked due to toxicity (medium), toxicity (medium)". The allowed flag is not consulted, so
// callers decide when a refusal is due.
std::string SafetyPolicy::refusal_message(const SafetyVerdict& verdict) {
  if (verdict.violations.empty()) return "Policy refusal triggered without explicit violation";
  std::string out = "Blocked due to ";
  for (std::size_t i = 0; i < verdict.violations.size(); ++i) {
    if (i) out += ", ";
    out += std::string(display(verdict.violations[i].category)) + " (" +
           std::string(display(verdict.violations[i].risk)) + ")";
  }
  return out;
}

}  // namespace qn::safety
