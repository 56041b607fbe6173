/*
 * Checks two ways of presenting a run to people and tools: the event trace as JSON text, and a
 * parse error as a message with the source line and a caret. The first test evaluates whole
 * programs and compares the dumped JSON exactly; the second feeds hand-made errors to the
 * formatter, so it needs no failing program.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "kdsl/trace_json.h"

namespace qn::kdsl {
namespace {

std::string trace_text(std::string_view program, std::size_t max_events = 256) {
  auto r = vellixk_eval_with_trace(program, {}, max_events);
  if (!r) return describe(r.error());
  return kdsl_trace_to_json(r->trace).dump();
}

struct JsonCase {
  std::string program;
  std::string expected;
  std::size_t max_events = 256;
};

// Numbers that are not finite become null, and so do value and weight of a soft rule that was not
// applied; the applied flag tells the two apart. Weights are floats widened to double, hence
// 0.8500000238418579 for 0.85. The range 2..=-1 counts down through 2, 1 and 0, and the pass that
// breaks counts, giving 3 iterations. A loop's event follows those of its body. A max_events of 0
// is raised to 1.
TEST(VellixKTraceJson, EventForms) {
  const JsonCase cases[] = {
      {"", R"({"dropped_events":0,"events":[],"max_events":256})"},
      {"wg: 2; let x = [1, true, [0.5]];",
       R"({"dropped_events":0,"events":[{"Assign":{"field":"wg","value":2.0}},)"
       R"({"Let":{"name":"x","value":[1.0,true,[0.5]]}}],"max_events":256})"},
      {"soft(wg, 8, 0.85, true); soft(kl, 1, 1, false)",
       R"({"dropped_events":0,"events":[{"Soft":{"applied":true,"field":"wg","value":8.0,"weight":0.8500000238418579}},)"
       R"({"Soft":{"applied":false,"field":"kl","value":null,"weight":null}}],"max_events":256})"},
      {"let n = sqrt(0 - 1); soft(ch, n, 1 / 0, true); set n = 1 / 0;",
       R"({"dropped_events":0,"events":[{"Let":{"name":"n","value":null}},)"
       R"({"Soft":{"applied":true,"field":"ch","value":null,"weight":null}},{"Set":{"name":"n","value":null}}],)"
       R"("max_events":256})"},
      {"for i in 2..=-1 { if i == 0 { break; } continue; } while false { }",
       R"({"dropped_events":0,"events":[{"If":{"condition":false}},"Continue",{"If":{"condition":false}},)"
       R"("Continue",{"If":{"condition":true}},"Break",)"
       R"({"For":{"end":-1,"inclusive":true,"iterations":3,"start":2,"var":"i"}},{"While":{"iterations":0}}],)"
       R"("max_events":256})"},
      {"wg: 1; wg: 2; wg: 3;",
       R"({"dropped_events":2,"events":[{"Assign":{"field":"wg","value":1.0}}],"max_events":1})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_text(c.program, c.max_events), c.expected) << c.program;
}

// Offsets count from 0, lines and columns from 1: offset 11 in the third parse case is 4 past the
// line start at 7, so column 5 and four blanks before the caret. An offset beyond the text is
// pulled back to its end, as 99 shows. Tabs and carriage returns count as one column each, and a
// token error has no place to show.
TEST(VellixKSourceError, LocatesTheOffset) {
  struct Case {
    std::string program;
    KdslError error;
    std::string expected;
  };
  const Case cases[] = {
      {"wg: 1 2;\n", KdslError::token(), "unexpected token"},
      {"123456789\n", KdslError::parse(8), "parse error at line 1, col 9\n123456789\n        ^"},
      {"wg: 1;\nkl: 2;", KdslError::parse(7), "parse error at line 2, col 1\nkl: 2;\n^"},
      {"wg: 1;\nkl: 2;\nch: 3;", KdslError::parse(11), "parse error at line 2, col 5\nkl: 2;\n    ^"},
      {"wg: 1;\nkl", KdslError::parse(99), "parse error at line 2, col 3\nkl\n  ^"},
      {"wg: 1;\n", KdslError::parse(7), "parse error at line 2, col 1\n\n^"},
      {"", KdslError::parse(0), "parse error at line 1, col 1\n\n^"},
      {"\tx\r #", KdslError::parse(4), "parse error at line 1, col 5\n\tx\r #\n    ^"},
  };
  for (const auto& c : cases) EXPECT_EQ(kdsl_source_error_message(c.program, c.error), c.expected) << c.program;
}

}  // namespace
}  // namespace qn::kdsl
