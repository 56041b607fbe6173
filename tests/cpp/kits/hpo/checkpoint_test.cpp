#include "kits/hpo/checkpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qn::hpo;

// The document layout, with one-entry parameter maps so that the member order
// of a map cannot vary.
TEST(Checkpoint, WriterLayout) {
  SearchLoopState s;
  s.strategy = RandomState{7, 2};
  s.completed.push_back(TrialRecord{0, {{"lr", 0.01}}, 0.5});
  s.pending.push_back(TrialRecord{1, {{"depth", std::int64_t{2}}}, std::nullopt});
  s.scheduler = SchedulerState{1, static_cast<u128>(1700000000123ull)};
  s.next_trial_id = 2;
  s.draws_per_suggestion = 2;
  s.resource = ResourceConfig{4, std::nullopt};
  s.objective = Objective::Maximize;
  EXPECT_EQ(serialize_checkpoint(s),
            "{\n"
            "  \"strategy\": {\n"
            "    \"Random\": {\n"
            "      \"seed\": 7,\n"
            "      \"suggestion_count\": 2\n"
            "    }\n"
            "  },\n"
            "  \"completed\": [\n"
            "    {\n"
            "      \"id\": 0,\n"
            "      \"suggestion\": {\n"
            "        \"lr\": {\n"
            "          \"type\": \"Float\",\n"
            "          \"value\": 0.01\n"
            "        }\n"
            "      },\n"
            "      \"metric\": 0.5\n"
            "    }\n"
            "  ],\n"
            "  \"pending\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"suggestion\": {\n"
            "        \"depth\": {\n"
            "          \"type\": \"Int\",\n"
            "          \"value\": 2\n"
            "        }\n"
            "      },\n"
            "      \"metric\": null\n"
            "    }\n"
            "  ],\n"
            "  \"scheduler\": {\n"
            "    \"active_slots\": 1,\n"
            "    \"last_scheduled_ms\": 1700000000123\n"
            "  },\n"
            "  \"next_trial_id\": 2,\n"
            "  \"draws_per_suggestion\": 2,\n"
            "  \"resource\": {\n"
            "    \"max_concurrent\": 4,\n"
            "    \"min_interval\": null\n"
            "  },\n"
            "  \"objective\": \"maximize\"\n"
            "}");
}

TEST(Checkpoint, FreshLoopHasEmptyListsAndNulls) {
  auto loop = SearchLoop::create({FloatSpec{"x", 0, 1}}, BayesianState{}, {}, Objective::Minimize, nullptr);
  ASSERT_TRUE(loop.has_value());
  const std::string text = serialize_checkpoint(loop->state());
  for (const char* line : {"  \"completed\": [],\n", "  \"pending\": [],\n", "\"last_scheduled_ms\": null",
                           "\"observations\": [],", "  \"next_trial_id\": 0,\n", "\"objective\": \"minimize\"\n}"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
