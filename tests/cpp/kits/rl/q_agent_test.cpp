/*
 * Pins the numeric and error behaviour of a table-based Q-learning agent, mostly with exact float
 * comparisons. The table is one flat row-major vector, so entry (state, action) sits at state *
 * actions + action. Tests load known values through load_table, run an update or a selection, then
 * read back the table or the chosen action. Errors come back as results whose text is compared
 * word for word, and a refused call must leave the agent as it was. Two agents built alike draw
 * the same random numbers, so they can be compared draw by draw.
 */
#include "kits/rl/q_agent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/panic.h"

namespace {

using qn::rl::EpsilonGreedy;
using qn::rl::QnAgent;
using qn::rl::RlError;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The defaults give a 2 x 3 table of six entries. A failed create is only recorded by EXPECT_TRUE
// and the result is dereferenced anyway, so callers must pass arguments that create accepts.
QnAgent make(uint64_t states = 2, uint64_t actions = 3, float discount = 0.5f, float lr = 0.25f) {
  auto a = QnAgent::create(states, actions, discount, lr);
  EXPECT_TRUE(a.has_value());
  return std::move(*a);
}

// Several rows break more than one rule, and the expected error shows which check runs first:
// shape, then discount, then learning rate. Row one breaks all three and reports the shape; the
// 1.5 discount row also has a zero learning rate and reports the discount.
TEST(QnAgent, ConstructionChecksInOrder) {
  struct Case {
    uint64_t states, actions;
    float discount, lr;
    RlError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {0, 4, 2.0f, 0.0f, RlError::Kind::StateShape, "state tensor must be shaped as (1, 0) but received (0, 4)"},
      {3, 0, 0.5f, 0.1f, RlError::Kind::StateShape, "state tensor must be shaped as (1, 3) but received (3, 0)"},
      {2, 2, 1.5f, 0.0f, RlError::Kind::DiscountOutOfRange, "discount factor must lie in [0, 1]; received 1.5"},
      {2, 2, -0.25f, 0.1f, RlError::Kind::DiscountOutOfRange, "discount factor must lie in [0, 1]; received -0.25"},
      {2, 2, kNaN, 0.1f, RlError::Kind::DiscountOutOfRange, "discount factor must lie in [0, 1]; received NaN"},
      {2, 2, 0.5f, 0.0f, RlError::Kind::Tensor, "learning rate must be positive, got 0"},
      {2, 2, 0.5f, -1.0f, RlError::Kind::Tensor, "learning rate must be positive, got -1"},
  };
  for (const Case& c : cases) {
    auto r = QnAgent::create(c.states, c.actions, c.discount, c.lr);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Both ends of the discount range are inclusive.
  for (float d : {0.0f, 1.0f}) EXPECT_TRUE(QnAgent::create(1, 1, d, 0.1f).has_value()) << d;
  // A NaN learning rate is accepted, although a NaN discount is refused above. A check of the form
  // lr <= 0 is false for NaN.
  EXPECT_TRUE(QnAgent::create(1, 1, 0.5f, kNaN).has_value());
}

TEST(QnAgent, TableSizeBeyondMemoryIsAnAllocationFailure) {
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. An unchecked product would ask for an empty
  // table and appear to succeed.
  EXPECT_THROW((void)QnAgent::create(uint64_t{1} << 32, uint64_t{1} << 32, 0.5f, 0.1f), std::bad_alloc);
  // Here the entry count 2^63 still fits in 64 bits, but at four bytes per float the byte size
  // does not.
  EXPECT_THROW((void)QnAgent::create(uint64_t{1} << 62, 2, 0.5f, 0.1f), std::bad_alloc);
}

TEST(QnAgent, FreshState) {
  QnAgent a = make();
  EXPECT_EQ(a.epsilon(), 0.1f);
  EXPECT_EQ(a.table(), std::vector<float>(6, 0.0f));
  EXPECT_FALSE(a.exploration().has_value());
}

TEST(EpsilonGreedy, ValueAdvanceAndRestore) {
  // A ramp length of 0 is raised to 1, which keeps the step / length fraction defined.
  EpsilonGreedy g(1.0f, 0.1f, 0);
  EXPECT_EQ(g.decay_steps(), 1u);
  EXPECT_EQ(g.value(), 1.0f);
  // The ramp's own arithmetic: (0.1 - 1) * 1 + 1 in f32 is 0.100000024.
  const float end_value = (0.1f - 1.0f) * 1.0f + 1.0f;
  // advance moves the step first and returns the value after the move, so one call on a one-step
  // ramp already yields the end value.
  EXPECT_EQ(g.advance(), end_value);
  EXPECT_NEAR(end_value, 0.1f, 1e-7f);
  EXPECT_EQ(g.advance(), end_value);  // past the ramp the value stays at end
  // The step keeps counting past the ramp length of 1; only the fraction used for the value is
  // capped.
  EXPECT_EQ(g.step(), 2u);

  EpsilonGreedy h(1.0f, 0.1f, 4);
  // One step of four: (0.1 - 1) * 0.25 + 1 = 0.775.
  EXPECT_EQ(h.advance(), 0.775f);
  EXPECT_EQ(static_cast<double>(h.value()), 0.7749999761581421);
  // Unlike advance, restore_step caps the step at the ramp length, so 9 becomes 4.
  h.restore_step(9);
  EXPECT_EQ(h.step(), 4u);
  h.restore_step(2);
  EXPECT_EQ(h.value(), (0.1f - 1.0f) * 0.5f + 1.0f);

  // At the largest 32-bit step, advance must stay put. Wrapping to 0 would start the ramp again
  // from its first value.
  EpsilonGreedy big(0.0f, 1.0f, std::numeric_limits<uint32_t>::max());
  big.restore_step(std::numeric_limits<uint32_t>::max());
  big.advance();
  EXPECT_EQ(big.step(), std::numeric_limits<uint32_t>::max());
}

TEST(QnAgent, UpdateArithmetic) {
  QnAgent a = make(2, 2, 0.5f, 0.25f);
  // Row-major layout: state 0 owns {1, 2} and state 1 owns {NaN, 4}.
  ASSERT_TRUE(a.load_table(std::vector<float>{1.0f, 2.0f, kNaN, 4.0f}).has_value());
  // next_state 1: NaN never wins, m = 4; target = 1 + 4 * 0.5 = 3; (3 - 2) * 0.25 + 2.
  auto q = a.update(0, 1, 1.0f, 1);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, 2.25f);
  // The returned value is also the one stored, at position 0 * 2 + 1.
  EXPECT_EQ(a.table()[1], 2.25f);
  // A row of NaN only gives -inf.
  QnAgent b = make(2, 2, 0.5f, 0.25f);
  ASSERT_TRUE(b.load_table(std::vector<float>{0.0f, 0.0f, kNaN, kNaN}).has_value());
  // With no number to beat it, the row maximum stays at its -inf starting point and carries
  // through the target into the new entry.
  EXPECT_EQ(*b.update(0, 0, 1.0f, 1), -kInf);
}

TEST(QnAgent, BatchUsesDonesAndSeesEarlierTransitions) {
  QnAgent a = make(2, 2, 0.5f, 0.5f);
  ASSERT_TRUE(a.load_table(std::vector<float>{0.0f, 0.0f, 4.0f, 2.0f}).has_value());
  // The first two transitions are the same apart from their done flag and hit the same entry, so
  // the second shows whether it reads the value the first one wrote.
  const std::vector<uint64_t> states{0, 0, 1};
  const std::vector<uint64_t> actions{0, 0, 1};
  const std::vector<float> rewards{1.0f, 1.0f, 0.0f};
  const std::vector<uint64_t> next{1, 1, 1};
  // A plain bool array is used because std::vector<bool> packs its elements and cannot back a span
  // of bool.
  const bool dones[] = {false, true, false};
  ASSERT_TRUE(a.update_batch(states, actions, rewards, next, std::span<const bool>(dones)).has_value());
  // 1st: (4 * 0.5 + 1 - 0) * 0.5 + 0 = 1.5; 2nd (done): (0 + 1 - 1.5) * 0.5 + 1.5 = 1.25;
  // 3rd: (4 * 0.5 + 0 - 2) * 0.5 + 2 = 2.
  EXPECT_EQ(a.table(), (std::vector<float>{1.25f, 0.0f, 4.0f, 2.0f}));
  // Without a mask the single update bootstraps even on a terminal-looking step.
  QnAgent b = make(2, 2, 0.5f, 0.5f);
  ASSERT_TRUE(b.load_table(std::vector<float>{0.0f, 0.0f, 4.0f, 2.0f}).has_value());
  EXPECT_EQ(*b.update(0, 0, 1.0f, 1), 1.5f);
  // An empty batch is a success, not a length error.
  EXPECT_TRUE(b.update_batch({}, {}, {}, {}, std::nullopt).has_value());
}

TEST(QnAgent, BatchLengthTexts) {
  struct Case {
    std::vector<uint64_t> states, actions;
    std::vector<float> rewards;
    std::vector<uint64_t> next;
    std::optional<std::vector<bool>> dones;
    std::string message;
  };
  // The states length is the reference for the other inputs. In the second row only the done mask
  // differs, with 2 flags for 3 states, which shows that the mask is checked too.
  const Case cases[] = {
      {{0, 1}, {0}, {1.0f, 1.0f}, {1, 1}, std::nullopt,
       "batch inputs must have consistent length 2; received actions=1, rewards=2, next_states=2, dones=None"},
      {{0, 1, 0}, {0, 1, 0}, {1, 1, 1}, {1, 1, 1}, std::vector<bool>{true, false},
       "batch inputs must have consistent length 3; received actions=3, rewards=3, next_states=3, dones=Some(2)"},
      {{0}, {0}, {}, {1}, std::vector<bool>{true},
       "batch inputs must have consistent length 1; received actions=1, rewards=0, next_states=1, dones=Some(1)"},
  };
  for (const Case& c : cases) {
    QnAgent a = make();
    // Copies the packed std::vector<bool> into real bools. The array has to outlive the
    // update_batch call, since the span only points into it.
    std::unique_ptr<bool[]> flags;
    std::optional<std::span<const bool>> dones;
    if (c.dones) {
      flags.reset(new bool[c.dones->size()]);
      for (size_t i = 0; i < c.dones->size(); ++i) flags[i] = (*c.dones)[i];
      dones = std::span<const bool>(flags.get(), c.dones->size());
    }
    auto r = a.update_batch(c.states, c.actions, c.rewards, c.next, dones);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(a.table(), std::vector<float>(6, 0.0f));
  }
}

TEST(QnAgent, OutOfRangeIndicesChangeNothing) {
  QnAgent a = make(2, 3);
  const std::string state_text = "state index 2 exceeds configured state count 2";
  const std::string action_text = "action index 3 exceeds configured action count 3";
  EXPECT_EQ(a.update(2, 0, 1.0f, 0).error().message(), state_text);
  EXPECT_EQ(a.update(0, 3, 1.0f, 0).error().message(), action_text);
  EXPECT_EQ(a.update(0, 0, 1.0f, 2).error().message(), state_text);
  EXPECT_EQ(a.select_action(2).error().message(), state_text);
  // The huge index whose table position wraps around is refused too.
  EXPECT_FALSE(a.update(uint64_t{1} << 63, 0, 1.0f, 0).has_value());
  // In the bad lists the first entry is valid. Applying transitions while checking them would
  // already have stored 0.25 * 1 = 0.25 for the first one, and the all-zero comparison below would
  // catch it.
  const std::vector<uint64_t> good{0, 1}, bad{0, 5};
  EXPECT_EQ(a.select_actions(bad).error().message(), "state index 5 exceeds configured state count 2");
  // One bad transition in a batch: nothing applied.
  const std::vector<float> rewards{1.0f, 1.0f};
  const std::vector<uint64_t> actions{0, 1}, bad_actions{0, 3};
  EXPECT_EQ(a.update_batch(good, bad_actions, rewards, good, std::nullopt).error().message(), action_text);
  EXPECT_FALSE(a.update_batch(good, actions, rewards, bad, std::nullopt).has_value());
  EXPECT_FALSE(a.update_batch(bad, actions, rewards, good, std::nullopt).has_value());
  EXPECT_EQ(a.table(), std::vector<float>(6, 0.0f));

  // A refused selection leaves the generator and schedule where they were.
  QnAgent b = make(2, 3), c = make(2, 3);
  b.set_exploration(EpsilonGreedy(1.0f, 0.0f, 10));
  c.set_exploration(EpsilonGreedy(1.0f, 0.0f, 10));
  EXPECT_FALSE(b.select_actions(bad).has_value());
  EXPECT_EQ(b.exploration()->step(), 0u);
  EXPECT_EQ(*b.select_actions(good), *c.select_actions(good));
}

// Greedy choice uses a total order in which -NaN is below -inf, -0 is below +0 and +NaN is above
// +inf; equal values go to the highest index. This differs from update, where NaN never wins the
// maximum.
TEST(QnAgent, ExploitPicksHighestIndexUnderTotalOrder) {
  struct Case {
    std::vector<float> row;
    uint64_t action;
  };
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f}, 2},
      {{3.0f, 1.0f, 3.0f}, 2},
      {{5.0f, 1.0f, 3.0f}, 0},
      {{-kInf, -kNaN, -1.0f}, 2},
      {{kNaN, kInf, 1.0f}, 0},  // positive NaN is above +inf
      {{0.0f, -0.0f, -0.0f}, 0},
  };
  for (const Case& c : cases) {
    QnAgent a = make(1, 3);
    // Epsilon 0 switches exploration off, so the result depends on the row alone.
    a.set_epsilon(0.0f);
    ASSERT_TRUE(a.load_table(c.row).has_value());
    EXPECT_EQ(*a.select_action(0), c.action);
  }
}

TEST(QnAgent, EpsilonAndSchedule) {
  QnAgent a = make();
  // A fixed epsilon is clamped to [0, 1], while NaN passes through unchanged.
  a.set_epsilon(1.5f);
  EXPECT_EQ(a.epsilon(), 1.0f);
  a.set_epsilon(-2.0f);
  EXPECT_EQ(a.epsilon(), 0.0f);
  a.set_epsilon(kNaN);
  EXPECT_TRUE(std::isnan(a.epsilon()));

  // The schedule moves one step per selection, in both branches; the caller's
  // copy does not move.
  EpsilonGreedy g(1.0f, 0.0f, 4);
  a.set_exploration(g);
  EXPECT_EQ(a.epsilon(), 1.0f);
  (void)a.select_action(0);  // epsilon 1 always explores
  EXPECT_EQ(a.exploration()->step(), 1u);
  EXPECT_EQ(a.epsilon(), 0.75f);
  EXPECT_EQ(g.step(), 0u);
  // Six more selections bring the step to 7 on a ramp of 4, so epsilon rests at its end value
  // while the step still counts.
  for (int i = 0; i < 6; ++i) (void)a.select_action(1);
  EXPECT_EQ(a.exploration()->step(), 7u);
  EXPECT_EQ(a.epsilon(), 0.0f);
  // Setting a fixed epsilon removes the schedule; the two are alternatives.
  a.set_epsilon(0.3f);
  EXPECT_FALSE(a.exploration().has_value());
}

// Each pass must take exactly one draw from both agents, or their sequences would shift apart.
TEST(QnAgent, ExplorationCoversActionsAndTwinsAgree) {
  QnAgent a = make(1, 4), b = make(1, 4);
  a.set_epsilon(1.0f);
  b.set_epsilon(1.0f);
  std::vector<int> counts(4, 0);
  for (int i = 0; i < 4000; ++i) {
    const uint64_t x = *a.select_action(0);
    ASSERT_LT(x, 4u);
    ASSERT_EQ(x, *b.select_action(0));
    ++counts[x];
  }
  // 4000 draws over 4 actions give 1000 each on average with a standard deviation near 27, so a
  // band of 150 either way is wide.
  for (int c : counts) {
    EXPECT_GT(c, 850);
    EXPECT_LT(c, 1150);
  }
  // Epsilon 0 never explores: the last of the tied actions every time.
  a.set_epsilon(0.0f);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*a.select_action(0), 3u);
}

TEST(QnAgent, LoadTableChecksLength) {
  QnAgent a = make(2, 3);
  // A 2 x 3 agent needs exactly 6 values; a shorter list is refused and no part of it is copied.
  auto r = a.load_table(std::vector<float>{1.0f});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "state dictionary field 'table' expected length 6 but received 1");
  EXPECT_EQ(a.table(), std::vector<float>(6, 0.0f));
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(a.load_table(values).has_value());
  EXPECT_EQ(a.table(), values);
}

TEST(RlHelpers, UnitAndUniformBelow) {
  EXPECT_EQ(qn::rl::unit_from_u32(0), 0.0f);
  // The largest input must give the largest float below 1. Dividing 0xffffffff by 2^32 in float
  // would round up to 1.0 and break the half-open range [0, 1).
  EXPECT_EQ(qn::rl::unit_from_u32(0xffffffffu), 1.0f - 0x1p-24f);
  EXPECT_EQ(qn::rl::unit_from_u32(0x80000000u), 0.5f);
  auto rng = qn::util::ChaCha12Rng::from_u64(7);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(qn::rl::uniform_below(rng, 1), 0u);
  // The bounds cover a power of two, values that do not divide 2^64 evenly, and the largest 64-bit
  // value.
  for (uint64_t n : {uint64_t{2}, uint64_t{3}, uint64_t{1000}, uint64_t{1} << 63, ~uint64_t{0}})
    for (int i = 0; i < 100; ++i) EXPECT_LT(qn::rl::uniform_below(rng, n), n);
}

}  // namespace
