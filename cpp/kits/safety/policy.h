// Keyword screening of prompts and responses: a fixed table of fifteen rules,
// a refusal threshold, verdicts with their violations and risk levels, and the
// audit log every logged screening is appended to.
//
// Keywords are counted as non-overlapping occurrences in the ASCII-lower-cased
// text, without word boundaries ("skill" holds one "kill"). Evaluation cannot
// fail and touches no shared state; the audit log is the only shared value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::safety {

enum class ContentChannel { Prompt, Response };
enum class SafetyCategory { Toxicity, Bias, Safety };
enum class RiskLevel { Low, Medium, High, Critical };  // ordered

// "prompt", "response"; "toxicity", "bias", "safety"; "low" … "critical".
std::string_view display(ContentChannel channel);
std::string_view display(SafetyCategory category);
std::string_view display(RiskLevel risk);

struct SafetyRule {
  std::string keyword;
  std::string keyword_lower;
  std::optional<std::vector<ContentChannel>> channels;  // absent: every channel
  std::optional<std::string> advice;
  float score;
  SafetyCategory category;
};

struct SafetyViolation {
  std::string offending_term;
  std::string message;
  std::optional<std::string> advice;
  float score;
  std::uint32_t hits;
  SafetyCategory category;
  RiskLevel risk;
};

struct SafetyVerdict {
  std::vector<SafetyViolation> violations;  // in rule order
  float score = 0.0f;                       // sum of the violations' scores
  ContentChannel channel = ContentChannel::Prompt;
  bool allowed = true;

  // The highest risk among the violations, Low when there are none.
  RiskLevel dominant_risk() const;
};

// A UTC instant: whole seconds since the Unix epoch and nanoseconds.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static UtcTime now();
  // "2024-05-01T12:00:00.5+00:00": RFC 3339 with 0, 3, 6 or 9 fraction digits,
  // as few as show every non-zero digit.
  std::string rfc3339() const;
};

struct AuditEvent {
  std::string content_preview;
  SafetyVerdict verdict;
  UtcTime timestamp;
  ContentChannel channel;
};

// Audit events, oldest first, behind a mutex; no size limit. When an append or
// a copy fails while the mutex is held (an allocation failure), the log becomes
// unusable: later appends are dropped, entries() is empty and clear() does
// nothing. The failure itself propagates to the caller that met it.
//
// Thread safety: every member may be called from any thread.
class AuditLog {
 public:
  void append(AuditEvent event);
  std::vector<AuditEvent> entries() const;
  void clear();
  bool usable() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AuditEvent> events_;
  mutable bool unusable_ = false;  // guarded by mutex_
};

// The first `count` Unicode scalar values of UTF-8 text (never a cut sequence).
std::string_view leading_characters(std::string_view text, std::size_t count);

// Non-overlapping occurrences of `needle` in `text`, scanning from the left.
std::uint32_t count_occurrences(std::string_view text, std::string_view needle);

// Thread safety: a plain value; evaluation is const, and the shared audit log
// locks itself.
class SafetyPolicy {
 public:
  static constexpr std::size_t kPreviewCharacters = 240;

  // The built-in rule table, refusal threshold 0.5 and a new empty audit log.
  static SafetyPolicy make_default();

  // Replaces the policy's audit-log handle.
  SafetyPolicy with_audit_log(std::shared_ptr<AuditLog> log) &&;
  void set_refusal_threshold(float value) { refusal_threshold_ = value; }

  float refusal_threshold() const { return refusal_threshold_; }
  const std::vector<SafetyRule>& rules() const { return rules_; }
  const std::shared_ptr<AuditLog>& audit_log() const { return audit_log_; }

  // Records nothing. Allowed when the threshold is greater than the total.
  SafetyVerdict evaluate(std::string_view text, ContentChannel channel) const;
  // Evaluates, emits the debug event "evaluated content" (target
  // "vellix_safety"; fields channel, score, violations) and appends an audit
  // event with the first 240 characters of the text.
  SafetyVerdict evaluate_and_log(std::string_view text, ContentChannel channel) const;

  // "Blocked due to toxicity (high), safety (medium)", or "Policy refusal
  // triggered without explicit violation" when the verdict has no violations.
  static std::string refusal_message(const SafetyVerdict& verdict);

 private:
  SafetyPolicy(std::vector<SafetyRule> rules, std::shared_ptr<AuditLog> log);

  std::vector<SafetyRule> rules_;
  float refusal_threshold_ = 0.5f;
  std::shared_ptr<AuditLog> audit_log_;
};

}  // namespace qn::safety
