/*
 * Learns which arm of each group makes training steps cheap, and tunes a parameter vector and a
 * weight alongside. Choosing scores the arms against a context and stores context and picks; the
 * step that follows turns measured costs into a reward, credits it to those stored picks and
 * updates the running statistics. The same call moves theta along a unit direction when a
 * look-ahead says its roughness would fall, and otherwise explores new directions. One choose
 * should therefore precede each post_step. Promotion is separate: it tests a win count and appends
 * to a file.
 */
#include "runtime/blackcat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <numbers>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/bus_events.h"
#include "tensor/observe.h"
#include "util/file_save.h"
#include "util/log.h"

namespace qn::runtime {

namespace {

constexpr std::string_view kTarget = "qn_core::runtime::blackcat";

double norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  // Only the shared length counts, so vectors of different sizes act as if the shorter one were
  // padded with zeros.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += a[i] * b[i];
  return s;
}

void normalise(std::vector<double>& v) {
  // The floor leaves a zero vector at zero instead of turning it into NaN by dividing by 0.
  const double n = std::max(norm(v), 1e-12);
  for (double& x : v) x /= n;
}

using tensor::MetaValue;

MetaValue picks_json(const std::map<std::string, std::string>& picks) {
  MetaValue o = MetaValue::object();
  for (const auto& [group, arm] : picks) o.put_str(group, arm);
  return o;
}

MetaValue extra_json(const std::map<std::string, double>& extra) {
  MetaValue o = MetaValue::object();
  for (const auto& [name, value] : extra) o.put_f64(name, value);
  return o;
}

MetaValue f64_array(const std::vector<double>& values) {
  MetaValue a = MetaValue::array();
  for (double v : values) a.push(MetaValue::f64(v));
  return a;
}

MetaValue metrics_json(const StepStats& stats) {
  MetaValue m = MetaValue::object();
  m.put_f64("step_time_ms", stats.step_time_ms);
  m.put_f64("mem_peak_mb", stats.mem_peak_mb);
  m.put_f64("retry_rate", stats.retry_rate);
  m.put("extra", extra_json(stats.extra));
  return m;
}

std::string picks_text(const std::map<std::string, std::string>& picks) {
  std::string s;
  for (const auto& [group, arm] : picks) {
    if (!s.empty()) s += ", ";
    s += group + "=" + arm;
  }
  return s;
}

// Appends `line` to the file, creating it; failures are ignored, interrupted
// writes retried. A write that stops part-way (a full disk, a file-size limit)
// takes the part that went in back out, so that the next line does not
// continue a torn one; not when another writer has appended after it. A
// name holding a NUL byte names no file (the system would read the part
// before the NUL as the name).
void append_line(const std::filesystem::path& path, const std::string& line) {
  if (util::holds_nul(path.native())) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* p = line.data();
  std::size_t left = line.size();
  off_t start = -1;  // where this line begins in the file
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that reports 0 bytes ends the loop like an error, since retrying it might never
    // finish.
    if (n <= 0) break;
    // Appending leaves this descriptor's offset just past what it wrote.
    if (start < 0) start = ::lseek(fd, 0, SEEK_CUR) - n;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (left > 0 && start >= 0) {
    struct stat st {};
    const auto written = static_cast<off_t>(line.size() - left);
    if (::fstat(fd, &st) == 0 && st.st_size == start + written) (void)::ftruncate(fd, start);
  }
  ::close(fd);
}

}  // namespace

// The matrix is stored by rows, d * d entries. Starting from the identity puts 1 on the diagonal,
// and updates only add squares there, so the scores can divide by it before anything is learned.
ArmModel ArmModel::identity(std::size_t d) {
  ArmModel m;
  m.d = d;
  m.a.assign(d * d, 0.0);
  for (std::size_t i = 0; i < d; ++i) m.a[i * d + i] = 1.0;
  m.b.assign(d, 0.0);
  return m;
}

void ArmModel::update(const std::vector<double>& x, double reward) {
  // Entries beyond the context count as 0, for A as for b.
  const std::size_t n = std::min(x.size(), d);
  for (std::size_t i = 0; i < n; ++i) {
    // Adds the outer product of the context, and below it the reward times the context. From a
    // fresh model, x = {1, 2} with reward -3 gives a = {2, 2, 2, 5} and b = {-3, -6}.
    for (std::size_t j = 0; j < n; ++j) a[i * d + j] += x[i] * x[j];
    b[i] += reward * x[i];
  }
}

double bandit_score_greedy(const ArmModel& m, const std::vector<double>& x) {
  double s = 0.0;
  for (std::size_t i = 0; i < std::min(x.size(), m.d); ++i) {
    const double aii = m.a[i * m.d + i];
    // Only the diagonal is used, which approximates solving a * theta = b without inverting a
    // matrix. After the update above, theta is {-1.5, -1.2} and the same x scores -1.5 - 2.4 =
    // -3.9. A vanishing diagonal entry counts as 1.
    const double theta = std::fabs(aii) > 1e-12 ? m.b[i] / aii : m.b[i];
    s += theta * x[i];
  }
  return s;
}

// The greedy estimate plus a bonus that shrinks as an arm gathers data. In the same example the
// mean is -3.9 and the spread 1/2 + 4/5 = 1.3, so the score is about -2.76; an untried arm scores
// sqrt(5), about 2.24, and is picked first.
double bandit_score_ucb(const ArmModel& m, const std::vector<double>& x) {
  double mean = 0.0, spread = 0.0;
  for (std::size_t i = 0; i < std::min(x.size(), m.d); ++i) {
    const double aii = m.a[i * m.d + i];
    const double mii = std::fabs(aii) > 1e-12 ? 1.0 / aii : 1.0;
    mean += mii * m.b[i] * x[i];
    spread += x[i] * mii * x[i];
  }
  return mean + 1.0 * std::sqrt(std::max(spread, 0.0));
}

ArmGroup ArmGroup::make(std::vector<std::string> arms, std::size_t d, bool ucb) {
  ArmGroup g;
  // The models are counted before arms is moved from. Index i names the same arm in both vectors,
  // which the picks and updates rely on.
  g.models.assign(arms.size(), ArmModel::identity(d));
  g.arms = std::move(arms);
  g.ucb = ucb;
  return g;
}

std::size_t bandit_argmax(const ArmGroup& group, const std::vector<double>& x) {
  std::size_t best = 0;
  double best_score = std::numeric_limits<double>::lowest();
  for (std::size_t i = 0; i < group.models.size(); ++i) {
    const double s = group.ucb ? bandit_score_ucb(group.models[i], x) : bandit_score_greedy(group.models[i], x);
    // The strict comparison gives ties to the earlier arm and never lets a NaN score win. With no
    // models, or no score that wins, the result is 0, so callers must check for an empty group.
    if (s > best_score) {
      best_score = s;
      best = i;
    }
  }
  return best;
}

void Ema::update(double x) {
  // One non-finite sample would stay in the average for good, so it is dropped. The first accepted
  // sample is taken whole, and a flag marks it, so a true average of 0 is not mistaken for an
  // empty one.
  if (!std::isfinite(x)) return;
  value = initialised ? alpha * x + (1.0 - alpha) * value : x;
  initialised = true;
}

// A seed of 0 is replaced because the xorshift generator would return 0 for ever from that state.
// The weight limits are put in order since std::clamp requires the lower one first.
BlackCatRuntime::BlackCatRuntime(BlackCatConfig c)
    : groups(std::move(c.groups)),
      theta(std::move(c.theta)),
      direction(std::move(c.direction)),
      dim(c.dim),
      step(c.step),
      step_scale(c.step_scale),
      frac_order(c.frac_order),
      frac_weight(c.frac_weight),
      frac_scaled(c.frac_scaled),
      frac_count(c.frac_count),
      steer_gain(c.steer_gain),
      steer_floor(c.steer_floor),
      rng_state(c.seed == 0 ? 0x9E3779B97F4A7C15ull : c.seed),
      weight(c.weight),
      weight_min(std::min(c.weight_min, c.weight_max)),
      weight_max(std::max(c.weight_min, c.weight_max)),
      w_time(c.w_time),
      w_mem(c.w_mem),
      w_retry(c.w_retry),
      ref_time(c.ref_time),
      ref_mem(c.ref_mem),
      ref_retry(c.ref_retry),
      extra_alpha(c.extra_alpha),
      promotion_path(std::move(c.promotion_path)) {
  ema_penalty.alpha = ema_time.alpha = ema_mem.alpha = ema_retry.alpha = c.ema_alpha;
  // The update rules treat the direction as having length 1, so the caller's vector is scaled once
  // here.
  if (!direction.empty()) normalise(direction);
}

void BlackCatRuntime::begin_step() { step_start = std::chrono::steady_clock::now(); }

// Uses the steady clock, so changes of the system time do not matter. Reading does not stop the
// timer; it runs from the latest begin_step.
std::optional<std::chrono::steady_clock::duration> BlackCatRuntime::step_elapsed() const {
  if (!step_start) return std::nullopt;
  return std::chrono::steady_clock::now() - *step_start;
}

double BlackCatRuntime::penalty_of(const std::vector<double>& v) const {
  if (v.size() < 3) return 0.0;
  double s = 0.0;
  // Sums the absolute second differences raised to frac_order + 1, so a straight line costs
  // nothing and a kink does. With frac_order 1, {0, 1, 0} has the difference -2 and contributes 4.
  // Fewer than three values have no second difference.
  for (std::size_t i = 1; i + 1 < v.size(); ++i) s += std::pow(std::fabs(v[i - 1] - 2.0 * v[i] + v[i + 1]), frac_order + 1.0);
  double p = frac_weight * s;
  // A frac_count up to 2 leaves the penalty as it is; 4 gives the factor 1 + 0.15 * (2 - 1) =
  // 1.15.
  if (frac_scaled) p *= 1.0 + 0.15 * (std::max<double>(frac_count, 2) * 0.5 - 1.0);
  return p;
}

double BlackCatRuntime::frac_penalty() const { return penalty_of(theta); }

double BlackCatRuntime::next_normal() {
  auto next = [this] {
    std::uint64_t s = rng_state;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    rng_state = s;
    return static_cast<double>(s) * 0x1p-64;
  };
  // Two uniform draws feed the Box-Muller transform. They are separate statements because their
  // order fixes the sequence a seed produces.
  const double u1 = next();
  const double u2 = next();
  // A draw of 0 would make the logarithm infinite; the floor of 1e-12 bounds the result at about
  // 7.4 in size.
  return std::cos(2.0 * std::numbers::pi * u2) * std::sqrt(-2.0 * std::log(std::max(u1, 1e-12)));
}

std::map<std::string, std::string> BlackCatRuntime::choose(std::vector<double> context) {
  util::log_event(util::LogLevel::Debug, kTarget, "choose",
                  {{"span", "choose"}, {"context_len", std::to_string(context.size())}});
  std::map<std::string, std::string> picks;
  for (auto& [name, group] : groups) {
    // bandit_argmax returns 0 for an empty group too, so such a group is skipped and keeps its old
    // last_pick.
    if (group.arms.empty()) continue;
    group.last_pick = bandit_argmax(group, context);
    if (group.last_pick < group.arms.size()) picks[name] = group.arms[group.last_pick];
  }
  context_len = std::max<std::size_t>(context.size(), 1);
  // Moved only after all groups have been scored. post_step trains on this context and on each
  // group's last_pick, so a second choose before it replaces what the reward is credited to.
  last_context = std::move(context);
  last_picks = picks;
  if (util::log_enabled()) {
    util::log_event(util::LogLevel::Info, kTarget, "blackcat bandit picks",
                    {{"span", "choose"}, {"picks", picks_text(picks)}});
  }
  if (bus_listens("BlackCatChoose")) {
    MetaValue d = MetaValue::object();
    d.put("context", f64_array(last_context));
    d.put("picks", picks_json(picks));
    bus_publish("BlackCatChoose", std::move(d));
  }
  return picks;
}

void BlackCatRuntime::update_direction(const std::vector<double>& c, double gain) {
  // 1. Anchor.
  std::vector<double> delta;
  if (dim > 0) {
    std::vector<double> r(dim, 0.0);
    // Non-finite entries count as 0 and missing ones are padded, so one bad measurement cannot
    // spoil the anchor.
    for (std::size_t i = 0; i < dim && i < c.size(); ++i) r[i] = std::isfinite(c[i]) ? c[i] : 0.0;
    const bool any = std::any_of(r.begin(), r.end(), [](double x) { return std::fabs(x) > 1e-12; });
    const double n = norm(r);
    if (any && n > 1e-9) {
      for (double& x : r) x /= n;
      // The change is measured against the old anchor before that is replaced. An empty anchor
      // gives an empty delta, so no steering takes place until there is something to compare with;
      // an all-zero context keeps the old anchor.
      const std::size_t m = std::min(r.size(), anchor.size());
      delta.resize(m);
      for (std::size_t i = 0; i < m; ++i) delta[i] = r[i] - anchor[i];
      anchor = std::move(r);
    }
  }
  // 2, 3. Move along the direction, or explore.
  if (gain > 0.0) {
    for (std::size_t i = 0; i < std::min(theta.size(), direction.size()); ++i) {
      theta[i] += step * direction[i] * step_scale;
    }
    for (double& d : direction) d = 0.3 * next_normal() + 0.7 * d;
  } else {
    std::vector<double> z(dim);
    for (double& x : z) x = 0.5 * next_normal();
    // The overlap is taken before z changes. Subtracting it leaves the part of the noise at right
    // angles to the direction, so the blend below turns the direction rather than stretching it.
    const double e = dot(z, direction);
    for (std::size_t i = 0; i < std::min(z.size(), direction.size()); ++i) z[i] -= e * direction[i];
    for (std::size_t i = 0; i < std::min(z.size(), direction.size()); ++i) direction[i] = 0.9 * direction[i] + 0.1 * z[i];
  }
  // Both branches change the length, and the projection below is only right for a unit direction.
  normalise(direction);
  // 5. Steering by the change of the context.
  if (delta.empty()) return;
  const double t = std::tanh(gain);
  // A negative gain flips delta, so the direction is steered away from the latest context change;
  // a gain of 0.5 keeps about 46 % of it.
  if (std::fabs(gain) > 1e-9 && std::isfinite(t) && std::fabs(t) > 1e-6 && norm(delta) > 1e-9) {
    for (double& x : delta) x *= t;
  }
  if (direction.empty() || anchor.empty() || dot(anchor, anchor) <= 1e-12) return;
  const std::size_t m = std::min(delta.size(), direction.size());
  const double along = dot(direction, delta);
  std::vector<double> v(m);
  // Removes the part of delta along the direction; what is left can only turn it. Nothing is left
  // when the two are parallel, and the update stops there.
  for (std::size_t i = 0; i < m; ++i) v[i] = delta[i] - along * direction[i];
  const double vn = norm(v);
  if (vn <= 1e-12) return;
  // Longer vectors are cut to length 1, while shorter ones keep their size, so a small change
  // steers gently.
  for (double& x : v) x /= std::max(vn, 1.0);
  const double h = dot(direction, anchor);
  const double k0 = std::max(steer_gain, 0.0);
  if (k0 <= 0.0) return;
  // Maps the cosine between direction and anchor from -1..1 to 0..1. The divisor k is largest at
  // right angles and smallest when they are aligned or opposed: with steer_floor 0.1 it is 0.6
  // against 0.1, a push six times as strong. The floor keeps k above 0.
  const double q = (std::clamp(h, -1.0, 1.0) + 1.0) / 2.0;
  const double k = 2.0 * q * (1.0 - q) + std::max(steer_floor, 1e-6);
  for (std::size_t i = 0; i < m; ++i) direction[i] += v[i] * k0 / k;
  normalise(direction);
}

double BlackCatRuntime::post_step(const StepStats& stats) {
  util::log_event(util::LogLevel::Debug, kTarget, "post_step",
                  {{"span", "post_step"},
                   {"step_time", fmt::format("{}", stats.step_time_ms)},
                   {"retry_rate", fmt::format("{}", stats.retry_rate)}});
  // Taken before update_direction, which may move theta; the reward must describe the step that
  // was just run.
  const double p = frac_penalty();
  // Each cost is measured against its reference, so the reward falls as costs rise: with w_time 1,
  // a step of 20 against a reference of 10 contributes -2. The floors keep a reference of 0 from
  // dividing by zero.
  const double reward = -w_time * stats.step_time_ms / std::max(ref_time, 1e-9) -
                        w_mem * stats.mem_peak_mb / std::max(ref_mem, 1e-9) -
                        w_retry * stats.retry_rate / std::max(ref_retry, 1e-9) - p;
  std::vector<double> ahead = theta;
  for (std::size_t i = 0; i < std::min(ahead.size(), direction.size()); ++i) ahead[i] += step * direction[i];
  // The gain is the present penalty minus the penalty one trial step ahead, so it is positive when
  // that step would make theta smoother.
  update_direction(last_context, p - penalty_of(ahead));

  auto find = [&](const char* name) -> std::optional<double> {
    auto it = stats.extra.find(name);
    return it == stats.extra.end() ? std::nullopt : std::optional<double>(it->second);
  };
  const double g = find("grad_norm").value_or(0.0);
  // "loss_var" wins over "loss_variance"; with neither, 1 stands in and gives the middle value of
  // the term below.
  const double v = find("loss_var") ? *find("loss_var") : find("loss_variance").value_or(1.0);
  // g / (g + 1) squeezes a norm into 0..1. A weight of 1 with grad_norm 1, retry_rate 0.1 and
  // variance 1 becomes 1 - 0.3 * 0.35 + 0.2 * 0.5 = 0.995, then is held within its limits. With no
  // extras and no retries it rises by 0.1 a step.
  weight = std::clamp(weight - 0.3 * (0.5 * std::clamp(g / (g + 1.0), 0.0, 1.0) + stats.retry_rate) +
                          0.2 * std::clamp(1.0 - v / (v + 1.0), 0.0, 1.0),
                      weight_min, weight_max);
  for (auto& [name, group] : groups) {
    // Only the arm picked last learns, and all groups share the one reward. Calling post_step
    // again without a choose trains the same arms a second time.
    if (group.last_pick < group.models.size()) group.models[group.last_pick].update(last_context, reward);
  }
  // Stops at the maximum, since a wrap to 0 would divide by zero in the mean below.
  if (steps < std::numeric_limits<std::uint64_t>::max()) ++steps;
  util::log_event(util::LogLevel::Info, kTarget, "blackcat step complete",
                  {{"span", "post_step"}, {"reward", fmt::format("{}", reward)}, {"frac_penalty", fmt::format("{}", p)}});
  if (steps == 1) {
    reward_mean = reward;
    reward_m2 = 0.0;
  } else {
    const double old_mean = reward_mean;
    // Welford's running mean and sum of squared deviations, which needs both the old and the new
    // mean. Rewards -2 and -4 give mean -3 and reward_m2 (-1) * (-2) = 2.
    reward_mean += (reward - old_mean) / static_cast<double>(steps);
    reward_m2 += (reward - reward_mean) * (reward - old_mean);
  }
  last_reward = reward;
  ema_time.update(stats.step_time_ms);
  ema_mem.update(stats.mem_peak_mb);
  ema_retry.update(stats.retry_rate);
  ema_penalty.update(p);
  for (const auto& [name, value] : stats.extra) {
    auto [it, fresh] = extra_emas.try_emplace(name);
    // The smoothing factor is set only when a name first appears. The clamp keeps an average from
    // freezing at 0 or ignoring its past at 1.
    if (fresh) it->second.alpha = std::clamp(extra_alpha, 0.001, 0.999);
    it->second.update(value);
  }
  telemetry::monitoring_hub_observe(monitoring, stats, reward);
  if (bus_listens("BlackCatPostStep")) {
    MetaValue d = MetaValue::object();
    d.put_f64("reward", reward);
    d.put_f64("frac_penalty", p);
    d.put("picks", picks_json(last_picks));
    d.put("metrics", metrics_json(stats));
    bus_publish("BlackCatPostStep", std::move(d));
  }
  return reward;
}

double wilson_lower_bound(std::uint32_t wins, std::uint32_t trials) {
  if (trials == 0) return 0.0;
  const double n = trials;
  const double p = std::clamp(static_cast<double>(wins) / n, 0.0, 1.0);
  const double z = 1.96, z2 = 3.8416;
  const double centre = p + z2 / (2.0 * n);
  const double spread = z * std::sqrt(std::max((z2 / (4.0 * n) + p * (1.0 - p)) / n, 0.0));
  return std::max((centre - spread) / (1.0 + z2 / n), 0.0);
}

bool BlackCatRuntime::maybe_promote(const std::string& name, std::uint32_t wins, std::uint32_t trials,
                                    double threshold) {
  const double lb = wilson_lower_bound(wins, trials);
  // Written as a negation so that a NaN threshold refuses the promotion. At a threshold of 0.5, 8
  // of 10 fails and 80 of 100 passes.
  if (!(lb > threshold)) return false;
  // Every successful call appends a line, even for a name already listed. The return value tells
  // that the test passed, not that the line reached the file.
  append_line(promotion_path, fmt::format("{}  # blackcat  # {{\"wins\":{:.6f}, \"trials\":{:.6f}}}\n", name,
                                          static_cast<double>(wins), static_cast<double>(trials)));
  return true;
}

}  // namespace qn::runtime
