// Evaluating VellixK programs into hint sets, with an optional trace.
//
// Thread safety: every call parses, runs and releases its own program; calls
// may run concurrently on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kdsl/error.h"
#include "kdsl/program.h"
#include "kdsl/value.h"

namespace qn::kdsl {

// Bounds of a run beyond the language's own loop limit: nested calls deeper
// than kMaxEvalDepth and runs doing more than kMaxEvalSteps steps (expression
// nodes, statements and list elements visited) end with an evaluation fault.
inline constexpr std::uint32_t kMaxEvalDepth = 4096;
inline constexpr std::uint64_t kMaxEvalSteps = 10'000'000;
// Iterations after which a while or for loop stops (the run continues).
inline constexpr std::uint64_t kMaxLoopIterations = 65'536;
// List nodes that the kept events of one trace may hold in total. A list is
// shared between the events that record it, but each becomes a full copy when
// the trace is converted (to JSON, to Python), so without this bound a short
// program recording a maximal list in every event would make that conversion
// cost max_events times the list size. A traced run that keeps more ends with
// an evaluation fault; scalar values do not count.
inline constexpr std::uint64_t kMaxTraceListNodes = std::uint64_t{1} << 22;

struct VellixKContext {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::uint32_t k = 0;
  bool subgroup = false;
  std::uint32_t subgroup_capacity = 0;
  std::uint32_t kernel_capacity = 0;
  std::uint32_t tile_cols = 0;
  std::uint32_t radix = 0;
  std::uint32_t segments = 0;
};

struct SoftHint {
  HintTarget target = HintTarget::U2;
  // Converted value: 0/1 for u2, 0..255 for algo/midk/bottomk, else u32.
  std::uint32_t value = 0;
  float weight = 0.0f;
};

struct HintSet {
  std::optional<bool> use_2ce;
  std::optional<std::uint32_t> workgroup;
  std::optional<std::uint32_t> lanes;
  std::optional<std::uint32_t> channel_stride;
  std::optional<std::uint8_t> algo;
  std::optional<std::uint8_t> midk_mode;
  std::optional<std::uint8_t> bottomk_mode;
  std::optional<std::uint32_t> compaction_tile;
  std::optional<std::uint32_t> tile_cols;
  std::optional<std::uint32_t> radix;
  std::optional<std::uint32_t> segments;
  std::vector<SoftHint> soft;

  // The hard value of a target widened to u32 (bool as 0/1), if set.
  std::optional<std::uint32_t> hard(HintTarget t) const;
};

// Field name of a target in hint dicts ("use_2ce", "workgroup", ...).
std::string_view hint_field_name(HintTarget t);

struct TraceAssign {
  std::string field;
  KdslValue value;
};
struct TraceSoft {
  std::string field;
  bool applied = false;
  std::optional<KdslValue> value;
  std::optional<float> weight;
};
struct TraceLet {
  std::string name;
  KdslValue value;
};
struct TraceSet {
  std::string name;
  KdslValue value;
};
struct TraceIf {
  bool condition = false;
};
struct TraceWhile {
  std::uint64_t iterations = 0;
};
struct TraceFor {
  std::string var;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool inclusive = false;
  std::uint64_t iterations = 0;
};
struct TraceBreak {};
struct TraceContinue {};

using KdslTraceEvent =
    std::variant<TraceAssign, TraceSoft, TraceLet, TraceSet, TraceIf, TraceWhile, TraceFor, TraceBreak, TraceContinue>;

struct KdslTrace {
  std::vector<KdslTraceEvent> events;
  std::size_t max_events = 1;
  std::uint64_t dropped_events = 0;
};

// Runs a parsed program against a context. With `trace` non-null, events are
// recorded into it up to its max_events (which must be at least 1).
std::expected<HintSet, EvalFault> run_program(const VellixKProgram& program, const VellixKContext& ctx,
                                              KdslTrace* trace = nullptr);

VellixKResult<HintSet> vellixk_eval(std::string_view program, const VellixKContext& ctx);

struct TracedHints {
  HintSet hints;
  KdslTrace trace;
};
// max_events 0 is raised to 1.
VellixKResult<TracedHints> vellixk_eval_with_trace(std::string_view program, const VellixKContext& ctx,
                                                   std::size_t max_events);

}  // namespace qn::kdsl
