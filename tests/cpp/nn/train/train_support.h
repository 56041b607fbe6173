// Shared fixtures of the training-loop tests: a small real network, batches,
// a probe module that counts and fails on request, and a recorder of the
// process bus.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/linear.h"
#include "nn/losses/mse.h"
#include "nn/train/roundtable.h"
#include "nn/module/sequential.h"
#include "nn/train/module_trainer.h"
#include "plugin/registry.h"

namespace qn::nn::train_test {

using tensor::Tensor;
using tensor::TensorError;

// Values follow two short cycles, so they are reproducible yet uneven: i % 7 and i % 3 coincide
// again only after 21 elements. With start 0.1 and step 0.05 the first four are 0.1, 0.05, 0.0 and
// 0.25.
inline Tensor filled(std::size_t rows, std::size_t cols, float start, float step) {
  std::vector<float> v(rows * cols);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + step * static_cast<float>(i % 7) - 0.1f * (i % 3);
  return *Tensor::from_vec(rows, cols, std::move(v));
}

// 4 x 3 inputs, 4 x 2 targets; `scale` stretches the targets.
inline Batch batch(float seed, float scale = 1.0f) {
  // The scale reaches the start and the step but not the fixed -0.1 * (i % 3) term inside filled.
  // For seed 0.1 the targets begin 0.2, 0.2, 0.2 at scale 1 and 2.0, 2.9, 3.8 at scale 10.
  return {filled(4, 3, seed, 0.05f), filled(4, 2, scale * (0.3f - seed), scale * 0.1f)};
}

// Linear(3, 4) then Linear(4, 2).
inline std::unique_ptr<Sequential> mlp() {
  auto net = std::make_unique<Sequential>();
  net->push(std::make_unique<Linear>(*Linear::create("l1", 3, 4)));
  net->push(std::make_unique<Linear>(*Linear::create("l2", 4, 2)));
  return net;
}

// The default 4 x 2 is the output shape that mlp() and Probe give for a batch(); tests with
// another output shape must pass their own.
inline RoundtableSchedule schedule_for(std::uint32_t rows = 4, std::uint32_t cols = 2) {
  return plan_roundtable(runtime::DeviceCaps{}, rows, cols, RoundtableConfig{});
}

// Each call builds a new trainer with the same settings, so a test can read trainer.epoch as an
// absolute count.
inline ModuleTrainer make_trainer() { return ModuleTrainer(runtime::DeviceCaps{}, -1.0f, 0.01f, 0.05f); }

// Every value of every active accumulator.
inline std::vector<float> accumulator_values(const Module& m) {
  std::vector<float> out;
  (void)m.visit_parameters([&out](const Parameter& p) -> tensor::Status {
    // The two accumulators are checked independently, so a parameter holding both contributes
    // both, hypergrad first.
    if (p.hypergrad()) out.insert(out.end(), p.hypergrad()->gradient().begin(), p.hypergrad()->gradient().end());
    if (p.realgrad()) out.insert(out.end(), p.realgrad()->gradient().begin(), p.realgrad()->gradient().end());
    // The plain gradient counts only when neither accumulator is attached. A parameter with none
    // of the three adds nothing, so the length of the result depends on the module's state.
    if (!p.hypergrad() && !p.realgrad() && p.gradient())
      out.insert(out.end(), p.gradient()->data().begin(), p.gradient()->data().end());
    return {};
  });
  return out;
}

// An empty vector passes as well, so check the size where values must be present. NaN compares
// unequal to 0 and fails.
inline bool all_zero(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

inline std::vector<float> parameter_values(const Module& m) {
  std::vector<float> out;
  (void)m.visit_parameters([&out](const Parameter& p) -> tensor::Status {
    // Values are copied out in visiting order, so a snapshot stays unchanged by later steps and
    // two snapshots of one module compare element by element.
    out.insert(out.end(), p.value().data().begin(), p.value().data().end());
    return {};
  });
  return out;
}

// A loss tensor of two values `v` (backward: the MSE gradient).
class ConstantLoss final : public Loss {
 public:
  explicit ConstantLoss(float v) : v_(v) {}
  // Two equal cells make the caller's reduction visible: for v = 0.5 the sum is 1.0 and the mean
  // 0.5.
  tensor::Result<Tensor> forward(const Tensor&, const Tensor&) const override { return Tensor::from_vec(1, 2, {v_, v_}); }
  tensor::Result<Tensor> backward(const Tensor& p, const Tensor& t) const override {
    // The gradient does not depend on v_, so the reported loss can be set freely without changing
    // the backward pass.
    return MeanSquaredError().backward(p, t);
  }

 private:
  float v_;
};

// A real Linear(3, 2) that counts the trainer's calls and fails on request.
class Probe final : public Module {
 public:
  Probe() : inner(*Linear::create("probe", 3, 2)) {}

  tensor::Result<Tensor> forward(const Tensor& x) const override {
    ++forwards;
    // Recorded together with the counter and before the inner forward, so a failing forward is
    // logged too. The trainer tests read the batch order from this list.
    first_inputs.push_back(x.data().empty() ? 0.0f : x.data()[0]);
    return inner.forward(x);
  }
  tensor::Result<Tensor> backward(const Tensor& x, const Tensor& g) override { return inner.backward(x, g); }
  tensor::Result<Tensor> backward_bands(const Tensor& x, const GradientBands& bands) override {
    // The real backward runs first, so the failures injected below happen with the inner layer's
    // gradients already accumulated.
    auto r = inner.backward_bands(x, bands);
    if (!r) return r;
    if (nan_gradient) {
      // A fresh parameter keeps its first gradient as given, NaN included.
      extra.emplace("probe::extra", *Tensor::from_vec(1, 2, {0.0f, 0.0f}));
      // emplace above replaced any earlier extra parameter, so every call accumulates into a fresh
      // one. From here on both visitors hand the NaN to the trainer.
      if (auto ok = extra->accumulate(*Tensor::from_vec(1, 2, {1.0f, std::numeric_limits<float>::quiet_NaN()})); !ok)
        return tensor::fail(ok.error());
    }
    if (fail_backward) return tensor::fail(TensorError::invalid_value("probe_backward"));
    return r;
  }
  tensor::Status after_band_backward() override {
    ++afters;
    // The call is counted before the failure, so a test can tell a failing hook from one that was
    // not reached.
    if (fail_after) return tensor::fail(TensorError::invalid_value("probe_after"));
    return {};
  }
  tensor::Status visit_parameters(const ParameterVisitor& v) const override {
    if (auto ok = inner.visit_parameters(v); !ok) return ok;
    // The extra parameter comes last and exists only once a backward has run with nan_gradient
    // set; clearing the flag later does not remove it.
    return extra ? v(*extra) : tensor::Status{};
  }
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& v) override {
    if (auto ok = inner.visit_parameters_mut(v); !ok) return ok;
    return extra ? v(*extra) : tensor::Status{};
  }
  tensor::Status set_training(bool on) override {
    (on ? trains : evals) += 1;
    // The mode is stored before the injected failure, so training reads true even when switching
    // on fails. Switching to evaluation never fails here.
    training = on;
    if (fail_train && on) return tensor::fail(TensorError::invalid_value("probe_train"));
    return {};
  }
  tensor::Status infuse_text(std::string_view text) override {
    infused.emplace_back(text);
    return {};
  }
  tensor::Status apply_step_with_policy(StepPolicy* policy, float lr) override {
    ++steps;
    // Only the inner layer is stepped; the extra parameter keeps its value.
    return inner.apply_step_with_policy(policy, lr);
  }
  tensor::Status zero_accumulators() override {
    ++zeros;
    // The extra parameter is cleared too, otherwise its NaN would outlast the reset; it stays
    // among the visited parameters.
    if (extra) extra->zero_accumulators();
    return inner.zero_accumulators();
  }

  Linear inner;
  std::optional<Parameter> extra;  // joins the parameters with a NaN gradient
  mutable int forwards = 0;
  mutable std::vector<float> first_inputs;  // the first input value of every forward
  int afters = 0, trains = 0, evals = 0, steps = 0, zeros = 0;
  bool training = false;
  // Each flag is read at the time of the call, so a test may switch it between two runs on the
  // same probe.
  bool fail_backward = false, fail_after = false, nan_gradient = false, fail_train = false;
  std::vector<std::string> infused;
};

// Records the events published on the process bus under the given names.
class BusLog {
 public:
  struct Entry {
    std::string name;
    std::uint64_t epoch = 0;  // EpochStart / EpochEnd
    float loss = 0.0f;        // EpochEnd
    std::optional<tensor::MetaValue> data;  // custom events
  };

  explicit BusLog(std::vector<std::string> names) : names_(std::move(names)) {
    plugin::EventBus& bus = plugin::PluginRegistry::global().event_bus();
    // ids_ is filled in the order of names_, and the destructor relies on that pairing. The
    // listeners capture this, so the log must stay at one address while subscribed.
    for (const std::string& name : names_)
      ids_.push_back(bus.subscribe(name, plugin::make_listener([this](const plugin::PluginEvent& e) {
        Entry entry{std::string(e.bus_name())};
        if (auto* s = e.get_if<plugin::PluginEvent::EpochStart>()) entry.epoch = s->epoch;
        if (auto* end = e.get_if<plugin::PluginEvent::EpochEnd>()) {
          entry.epoch = end->epoch;
          entry.loss = end->loss;
        }
        // The payload is copied because the entry outlives the event; events without JSON leave
        // data empty.
        if (const tensor::MetaValue* d = e.json_payload()) entry.data = *d;
        entries.push_back(std::move(entry));
      })));
  }
  ~BusLog() {
    plugin::EventBus& bus = plugin::PluginRegistry::global().event_bus();
    // The process bus outlives the log, so a listener left behind would write into a destroyed
    // object.
    for (std::size_t i = 0; i < ids_.size(); ++i) bus.unsubscribe(names_[i], ids_[i]);
  }
  // A copy would unsubscribe the same ids a second time, and the listeners would still point at
  // the source. Declaring these also rules out implicit moves.
  BusLog(const BusLog&) = delete;
  BusLog& operator=(const BusLog&) = delete;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
  }
  // The pointers lead into entries, so a further recorded event may reallocate the vector and
  // invalidate them. Call this after the run being examined.
  std::vector<const Entry*> of(std::string_view name) const {
    std::vector<const Entry*> out;
    for (const Entry& e : entries)
      if (e.name == name) out.push_back(&e);
    return out;
  }

  std::vector<Entry> entries;

 private:
  std::vector<std::string> names_;
  std::vector<plugin::SubscriptionId> ids_;
};

// Throwing names the missing key in the test failure. The reference points into v and lives no
// longer than it does.
inline const tensor::MetaValue& at(const tensor::MetaValue& v, std::string_view key) {
  const tensor::MetaValue* found = v.find(key);
  if (!found) throw std::runtime_error("missing key " + std::string(key));
  return *found;
}

inline double number(const tensor::MetaValue& v) {
  // A whole number may arrive as signed or unsigned, so tests compare through double instead of
  // depending on the stored kind. Integers above 2^53 may be rounded.
  switch (v.kind()) {
    case tensor::MetaValue::Kind::UInt: return static_cast<double>(v.as_uint());
    case tensor::MetaValue::Kind::Int: return static_cast<double>(v.as_int());
    default: return v.as_float();
  }
}

}  // namespace qn::nn::train_test
