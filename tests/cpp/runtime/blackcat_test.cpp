#include "runtime/blackcat.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>

#include "plugin/bus.h"
#include "plugin/event.h"
#include "plugin/registry.h"
#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::TempDir;
using qn::tensor::MetaValue;

BlackCatConfig config(std::size_t d = 2) {
  BlackCatConfig c;
  c.groups["tile"] = ArmGroup::make({"small", "large"}, d, false);
  c.theta = {0.0, 1.0, 0.0, 2.0};
  c.direction = {1.0, 0.0, 0.0, 0.0};
  c.dim = d;
  c.frac_order = 1.0;
  c.frac_weight = 0.5;
  c.w_time = 1.0;
  c.ref_time = 100.0;
  c.w_mem = 0.1;
  c.ref_mem = 1024.0;
  c.w_retry = 1.0;
  c.ref_retry = 1.0;
  c.weight = 1.0;
  c.weight_min = 0.1;
  c.weight_max = 2.0;
  return c;
}

// Records the custom events of the process-wide bus under one name.
class BusRecorder {
 public:
  explicit BusRecorder(std::string type) : type_(std::move(type)) {
    id_ = bus().subscribe(type_, qn::plugin::make_listener([this](const qn::plugin::PluginEvent& e) {
      const auto* custom = std::get_if<qn::plugin::PluginEvent::Custom>(&e.value);
      const MetaValue* data = e.json_payload();
      std::lock_guard lock(mutex_);
      if (custom && data) events_.push_back({custom->event_type, *data});
    }));
  }
  ~BusRecorder() { bus().unsubscribe(type_, id_); }
  std::vector<std::pair<std::string, MetaValue>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  static qn::plugin::EventBus& bus() { return qn::plugin::PluginRegistry::global().event_bus(); }

 private:
  std::string type_;
  qn::plugin::SubscriptionId id_{};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, MetaValue>> events_;
};

TEST(BlackCat, ArmScores) {
  ArmModel m = ArmModel::identity(2);
  EXPECT_EQ(bandit_score_greedy(m, {3.0, 4.0}), 0.0);
  EXPECT_DOUBLE_EQ(bandit_score_ucb(m, {3.0, 4.0}), 5.0);
  m.update({1.0, 2.0}, 0.5);  // A = [[2, 2], [2, 5]], b = [0.5, 1]
  EXPECT_DOUBLE_EQ(bandit_score_greedy(m, {1.0, 1.0}), 0.25 + 0.2);
  EXPECT_DOUBLE_EQ(bandit_score_ucb(m, {1.0, 1.0}), 0.45 + std::sqrt(0.5 + 0.2));
  // A context shorter than the model touches only its own entries.
  ArmModel wide = ArmModel::identity(3);
  wide.update({2.0}, 1.0);
  EXPECT_EQ(wide.a, (std::vector<double>{5, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(wide.b, (std::vector<double>{2, 0, 0}));
}

TEST(BlackCat, FirstMaximumWinsAndNanNeverDoes) {
  ArmGroup g = ArmGroup::make({"a", "b", "c"}, 1, false);
  EXPECT_EQ(bandit_argmax(g, {1.0}), 0u);
  g.models[2].b[0] = 1.0;
  EXPECT_EQ(bandit_argmax(g, {1.0}), 2u);
  g.models[1].b[0] = NAN;
  EXPECT_EQ(bandit_argmax(g, {1.0}), 2u);
}

TEST(BlackCat, PenaltyOfTheta) {
  BlackCatRuntime rt(config());
  // |0 - 2 + 0|^2 + |1 - 0 + 2|^2 = 4 + 9, times 0.5.
  EXPECT_DOUBLE_EQ(rt.frac_penalty(), 6.5);
  rt.frac_scaled = true;
  rt.frac_count = 4;
  EXPECT_DOUBLE_EQ(rt.frac_penalty(), 6.5 * 1.15);
  rt.frac_count = 0;
  EXPECT_DOUBLE_EQ(rt.frac_penalty(), 6.5);
  rt.theta = {1.0, 5.0};
  EXPECT_EQ(rt.frac_penalty(), 0.0);
}

TEST(BlackCat, RewardLearningAndStatistics) {
  BlackCatConfig c = config();
  c.theta = {};
  BlackCatRuntime rt(std::move(c));
  EXPECT_EQ(rt.choose({1.0, 0.0}), (std::map<std::string, std::string>{{"tile", "small"}}));
  EXPECT_EQ(rt.context_len, 2u);
  const double r = rt.post_step({50.0, 512.0, 0.1, {}});
  EXPECT_DOUBLE_EQ(r, -0.5 - 0.05 - 0.1);
  // g = 0 and v = 1 without extra metrics.
  EXPECT_DOUBLE_EQ(rt.weight, 1.0 - 0.3 * 0.1 + 0.2 * 0.5);
  // The picked arm learned a negative reward, so the other one now wins.
  EXPECT_EQ(rt.choose({1.0, 0.0}).at("tile"), "large");
  const double r2 = rt.post_step({10.0, 0.0, 0.0, {{"grad_norm", 1.0}, {"loss_var", 3.0}}});
  EXPECT_EQ(rt.steps, 2u);
  EXPECT_DOUBLE_EQ(rt.last_reward, r2);
  EXPECT_DOUBLE_EQ(rt.reward_mean, (r + r2) / 2);
  EXPECT_NEAR(rt.reward_m2, (r - r2) * (r - r2) / 2, 1e-12);
  EXPECT_DOUBLE_EQ(rt.ema_time.value, 0.2 * 10.0 + 0.8 * 50.0);
  EXPECT_TRUE(rt.extra_emas.at("grad_norm").initialised);
  EXPECT_EQ(rt.extra_emas.at("loss_var").value, 3.0);
  // post_step learns from the last recorded context even without a new choice.
  const auto before = rt.groups.at("tile").models[1].a[0];
  rt.post_step({0.0, 0.0, 0.0, {}});
  EXPECT_EQ(rt.groups.at("tile").models[1].a[0], before + 1.0);
}

TEST(BlackCat, SearchMovesThetaOnlyWhenThePenaltyDrops) {
  BlackCatConfig c = config();
  c.theta = {0.0, 1.0, 0.0};
  c.direction = {0.0, -1.0, 0.0};  // lowers the middle bump: the look-ahead penalty is smaller
  c.step = 0.5;
  BlackCatRuntime rt(std::move(c));
  rt.choose({1.0, 0.0});
  rt.post_step({});
  EXPECT_DOUBLE_EQ(rt.theta[1], 0.5);
  EXPECT_NEAR(std::sqrt(rt.direction[0] * rt.direction[0] + rt.direction[1] * rt.direction[1] +
                        rt.direction[2] * rt.direction[2]),
              1.0, 1e-12);
  // A direction that roughens theta leaves it where it is.
  BlackCatConfig d = config();
  d.theta = {0.0, 0.0, 0.0};
  d.direction = {0.0, 1.0, 0.0};
  BlackCatRuntime flat(std::move(d));
  flat.post_step({});
  EXPECT_EQ(flat.theta, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(BlackCat, AnchorFollowsUsableContextsOnly) {
  BlackCatRuntime rt(config());
  rt.choose({0.0, NAN});
  rt.post_step({});
  EXPECT_TRUE(rt.anchor.empty());
  rt.choose({3.0, 4.0});
  rt.post_step({});
  ASSERT_EQ(rt.anchor.size(), 2u);
  EXPECT_DOUBLE_EQ(rt.anchor[0], 0.6);
  EXPECT_DOUBLE_EQ(rt.anchor[1], 0.8);
  rt.choose({0.0, 0.0});
  rt.post_step({});
  EXPECT_DOUBLE_EQ(rt.anchor[0], 0.6);
}

TEST(BlackCat, SeededRunsRepeat) {
  auto run = [] {
    BlackCatRuntime rt(config());
    std::vector<double> trace;
    for (int i = 0; i < 5; ++i) {
      rt.choose({1.0 + i, 0.5 * i});
      trace.push_back(rt.post_step({10.0 * i, 1.0, 0.0, {}}));
      trace.insert(trace.end(), rt.direction.begin(), rt.direction.end());
    }
    return trace;
  };
  EXPECT_EQ(run(), run());
}

TEST(BlackCat, WilsonBoundAndPromotionLines) {
  EXPECT_NEAR(wilson_lower_bound(1, 1), 0.2065, 1e-4);
  EXPECT_NEAR(wilson_lower_bound(5, 5), 0.5655, 1e-4);
  EXPECT_EQ(wilson_lower_bound(3, 0), 0.0);
  TempDir dir;
  BlackCatConfig c = config();
  c.promotion_path = dir.path() / "promotions.txt";
  BlackCatRuntime rt(std::move(c));
  EXPECT_FALSE(rt.maybe_promote("plan a", 1, 1, 0.5));
  EXPECT_FALSE(std::filesystem::exists(rt.promotion_path));
  EXPECT_TRUE(rt.maybe_promote("plan a", 5, 5, 0.5));
  EXPECT_TRUE(rt.maybe_promote("plan b", 0, 0, -1.0));
  EXPECT_FALSE(rt.maybe_promote("plan c", 0, 0, 0.0));
  EXPECT_FALSE(rt.maybe_promote("plan d", 5, 5, NAN));
  std::ifstream in(rt.promotion_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "plan a  # blackcat  # {\"wins\":5.000000, \"trials\":5.000000}\n"
                        "plan b  # blackcat  # {\"wins\":0.000000, \"trials\":0.000000}\n");
  // A promotion file in a missing directory: nothing is written, nothing breaks.
  rt.promotion_path = dir.path() / "missing" / "promotions.txt";
  rt.maybe_promote("plan e", 5, 5, 0.5);
  EXPECT_FALSE(std::filesystem::exists(rt.promotion_path));
  // A name holding a NUL byte names no file; not the file named by its part
  // before the NUL either.
  rt.promotion_path = dir.path() / std::string("cut\0off.txt", 11);
  EXPECT_TRUE(rt.maybe_promote("plan f", 5, 5, 0.5));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"promotions.txt"});
}

// A file-size limit a few bytes past the first line makes the second line's
// write stop part-way (then fail with EFBIG): the part that went in is taken
// back out, so the line written once the limit is lifted starts a line of its
// own instead of continuing the torn one.
TEST(BlackCat, APromotionLineCutShortIsTakenBackOut) {
  TempDir dir;
  BlackCatConfig c = config();
  c.promotion_path = dir.path() / "promotions.txt";
  BlackCatRuntime rt(std::move(c));
  const std::string first = "plan a  # blackcat  # {\"wins\":5.000000, \"trials\":5.000000}\n";
  ASSERT_TRUE(rt.maybe_promote("plan a", 5, 5, 0.5));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = first.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool cut = rt.maybe_promote("plan b", 6, 6, 0.5);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(cut);  // file errors are not the caller's
  EXPECT_TRUE(rt.maybe_promote("plan c", 7, 7, 0.5));
  std::ifstream in(rt.promotion_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), first + "plan c  # blackcat  # {\"wins\":7.000000, \"trials\":7.000000}\n");
}

TEST(BlackCat, EventsOnlyForListeners) {
  BusRecorder post("BlackCatPostStep");
  BlackCatRuntime rt(config());
  rt.choose({1.0, 2.0});
  rt.post_step({5.0, 6.0, 0.25, {{"grad_norm", 2.0}}});
  const auto events = post.events();
  ASSERT_EQ(events.size(), 1u);  // no BlackCatChoose: nobody listens to it
  EXPECT_EQ(events[0].first, "BlackCatPostStep");
  const MetaValue& d = events[0].second;
  EXPECT_EQ(d.find("picks")->dump(), R"({"tile":"small"})");
  EXPECT_DOUBLE_EQ(d.find("reward")->as_float(), rt.last_reward);
  EXPECT_DOUBLE_EQ(d.find("frac_penalty")->as_float(), 6.5);
  EXPECT_EQ(d.find("metrics")->dump(),
            R"({"extra":{"grad_norm":2.0},"mem_peak_mb":6.0,"retry_rate":0.25,"step_time_ms":5.0})");
  BusRecorder choose("*");
  rt.choose({1.0, 2.0});
  const auto all = choose.events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "BlackCatChoose");
  // The first pick learned a negative reward.
  EXPECT_EQ(all[0].second.dump(), R"({"context":[1.0,2.0],"picks":{"tile":"large"}})");
}

}  // namespace
