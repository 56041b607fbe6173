/*
 * Covers registering operators, running them forward and backward, and the TensorOp events that a
 * forward run produces. A spec is built with its functions, handed to a registry and then executed
 * by name. Successful runs publish on the global plugin registry's bus even when the operator
 * registry is a local one, so the tests listen there through OpEvents and filter by name prefix.
 * Operators whose events matter must therefore have names that start with "op.".
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "plugin/operator_registry.h"
#include "plugin_test_support.h"

namespace qn::plugin {
namespace {

using tensor::Result;
using tensor::Tensor;
using Tensors = std::vector<Tensor>;

// The vector is sized from the same rows and cols as the tensor, so the shape always matches the
// data.
Tensor filled(std::size_t rows, std::size_t cols, float v) {
  return Tensor::from_vec(rows, cols, std::vector<float>(rows * cols, v)).value();
}

OperatorForwardFn forward_fn(std::function<Result<Tensors>(const TensorRefs&)> f) {
  return std::make_shared<const std::function<Result<Tensors>(const TensorRefs&)>>(std::move(f));
}

// Records the TensorOp events of custom operators (those named "op.*").
struct OpEvents {
  // Declared before id because the constructor's subscription already uses rec. The listener
  // points back to rec, so the destructor unsubscribes before the members are destroyed.
  testing::Recorder rec;
  SubscriptionId id;
  OpEvents() : id(PluginRegistry::global().event_bus().subscribe("TensorOp", listener())) {}
  ~OpEvents() { PluginRegistry::global().event_bus().unsubscribe("TensorOp", id); }
  EventListener listener() {
    auto inner = rec.listener();
    return make_listener([inner](const PluginEvent& e) {
      // The bus is shared by the whole process, so events of other operators are left out to keep
      // the expected labels exact.
      if (e.get_if<PluginEvent::TensorOp>()->op_name.starts_with("op.")) (*inner)(e);
    });
  }
};

// Copies the first n input tensors, or fewer when the list is shorter. With n = 1 and no inputs
// the result is empty, which gives "outputs:0" for op.any.
Tensors first_cols(const TensorRefs& in, std::size_t n) {
  Tensors out;
  for (std::size_t i = 0; i < n && i < in.size(); ++i) out.push_back(in[i].get());
  return out;
}

TEST(OperatorRegistry, ExecutionTableAndEvents) {
  OperatorRegistry reg;
  auto echo = forward_fn([](const TensorRefs& in) -> Result<Tensors> { return first_cols(in, 1); });
  auto empty = forward_fn([](const TensorRefs&) -> Result<Tensors> { return Tensors{}; });
  auto broken = forward_fn([](const TensorRefs&) -> Result<Tensors> {
    return tensor::fail(TensorError::generic("forward broke"));
  });
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("op.two", 2, 1).set_forward(echo).build()));
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("op.any", 0, 0).set_forward(echo).build()));
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("op.none", 0, 0).set_forward(empty).build()));
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("op.bad", 0, 0).set_forward(broken).build()));
  const Tensor a = filled(2, 3, 1.0f);
  const Tensor b = filled(4, 5, 1.0f);
  struct Case {
    std::string name;
    TensorRefs inputs;
    std::string result;  // "outputs:N" or the error
    std::string event;   // "" when none
  };
  // A declared input count of 0 accepts a list of any length, while op.two insists on exactly 2.
  // An event shows just the first input and the first output: {b, a, a} is reported as [4, 5] on
  // both sides, and a missing tensor as []. Runs that fail, whether before or inside the forward
  // function, publish nothing.
  const Case cases[] = {
      {"op.two", {a, b}, "outputs:1", "TensorOp: op.two [2, 3]\u2192[2, 3]"},
      {"op.two", {a, b, a}, "Operator 'op.two' expects 2 inputs, got 3", ""},
      {"op.two", {}, "Operator 'op.two' expects 2 inputs, got 0", ""},
      {"op.any", {}, "outputs:0", "TensorOp: op.any []\u2192[]"},
      {"op.any", {b, a, a}, "outputs:1", "TensorOp: op.any [4, 5]\u2192[4, 5]"},
      {"op.none", {a}, "outputs:0", "TensorOp: op.none [2, 3]\u2192[]"},
      {"op.bad", {a}, "forward broke", ""},
      {"op.missing", {a}, "Operator 'op.missing' not found", ""},
  };
  for (const Case& c : cases) {
    // Created anew for each row, so the labels belong to this run alone.
    OpEvents events;
    const auto got = reg.execute(c.name, c.inputs);
    EXPECT_EQ(got ? "outputs:" + std::to_string(got->size()) : got.error().message(), c.result) << c.name;
    const auto labels = events.rec.labels();
    EXPECT_EQ(labels, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event})
        << c.name;
  }
}

TEST(OperatorRegistry, RegistrationAndLookup) {
  OperatorRegistry reg;
  auto one = forward_fn([](const TensorRefs&) -> Result<Tensors> { return Tensors{filled(1, 1, 1.0f)}; });
  auto two = forward_fn([](const TensorRefs&) -> Result<Tensors> { return Tensors{filled(2, 2, 2.0f)}; });
  // A spec without a forward function is rejected by build, before a registry is involved.
  EXPECT_EQ(OperatorSpec::create("x", 0, 0).build().error().message(), "Forward function is required");
  // The empty string is accepted as a name and appears in the list below.
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("", 0, 0).set_forward(one).build()));
  // Repeated backends are kept in order, whereas a repeated attribute key takes the last value.
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("f", 0, 0)
                                         .set_description("d")
                                         .push_backend("cpu")
                                         .push_backend("cpu")
                                         .insert_attribute("k", "1")
                                         .insert_attribute("k", "2")
                                         .set_forward(one)
                                         .build()));
  const auto dup = reg.register_operator(*OperatorSpec::create("f", 0, 0).set_forward(two).build());
  EXPECT_EQ(dup.error().message(), "Operator 'f' is already registered");
  const auto kept = reg.execute("f", {});
  ASSERT_TRUE(kept);
  // The first function returns a 1x1 tensor and the rejected duplicate a 2x2 one, so the row count
  // tells which of them ran.
  EXPECT_EQ((*kept)[0].rows(), 1u);  // the first operator stays in force
  const auto spec = reg.get("f");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->backends, (std::vector<std::string>{"cpu", "cpu"}));
  EXPECT_EQ(spec->attributes.at("k"), "2");
  EXPECT_EQ(spec->description, "d");
  EXPECT_FALSE(spec->differentiable);
  auto names = reg.list();
  // Sorted here so that the test does not depend on the order in which list returns names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "f"}));
  EXPECT_FALSE(reg.unregister("never"));
  EXPECT_TRUE(reg.unregister("f"));
  // The result tells whether something was removed, so the second call for the same name gives
  // false.
  EXPECT_FALSE(reg.unregister("f"));
  EXPECT_EQ(reg.get("f"), nullptr);
  // The handle taken before lives on.
  EXPECT_EQ(spec->name, "f");
}

TEST(OperatorRegistry, Backward) {
  OperatorRegistry reg;
  auto fwd = forward_fn([](const TensorRefs& in) -> Result<Tensors> { return first_cols(in, 1); });
  auto bwd = std::make_shared<const std::function<Result<Tensors>(const TensorRefs&, const TensorRefs&, const TensorRefs&)>>(
      [](const TensorRefs& in, const TensorRefs& out, const TensorRefs& grads) -> Result<Tensors> {
        // Encodes the lengths of the three lists in the shape of the result: rows for the inputs,
        // columns for the outputs plus the gradients.
        return Tensors{filled(in.size(), out.size() + grads.size(), 0.0f)};
      });
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("g", 1, 1).set_forward(fwd).set_backward(bwd).build()));
  auto flagged = OperatorSpec::create("h", 1, 1).set_forward(fwd);
  // Sets the flag without a backward function, to show that the flag alone does not make
  // run_backward work. For "g" the flag is never set by hand; supplying the backward function
  // turns it on.
  flagged.differentiable = true;
  ASSERT_TRUE(reg.register_operator(*std::move(flagged).build()));
  const Tensor a = filled(1, 1, 1.0f);
  const auto g = reg.get("g");
  EXPECT_TRUE(g->differentiable);
  OpEvents events;
  // The operator declares one input and one output but gets lists of 2, 1 and 3 tensors. The
  // function sees them unchanged, hence 2 rows and 1 + 3 = 4 columns.
  const auto grads = g->run_backward({a, a}, {a}, {a, a, a});
  ASSERT_TRUE(grads);
  EXPECT_EQ((*grads)[0].rows(), 2u);  // no list length is checked
  EXPECT_EQ((*grads)[0].cols(), 4u);
  EXPECT_TRUE(events.rec.labels().empty());  // backward publishes nothing
  EXPECT_EQ(reg.get("h")->run_backward({a}, {a}, {a}).error().message(),
            "Operator 'h' does not support gradient computation");
}

TEST(OperatorRegistry, ForwardMayUseTheRegistry) {
  OperatorRegistry& reg = OperatorRegistry::global();
  auto self_removing = forward_fn([&reg](const TensorRefs& in) -> Result<Tensors> {
    // Removes the operator while its own forward function is running. This works only if execute
    // keeps the spec alive by itself and holds no lock that unregister needs; otherwise the call
    // would deadlock or run a destroyed function. It also leaves the global registry without the
    // test operator.
    EXPECT_TRUE(reg.unregister("op.self"));
    return first_cols(in, 1);
  });
  ASSERT_TRUE(reg.register_operator(*OperatorSpec::create("op.self", 1, 1).set_forward(self_removing).build()));
  OpEvents events;
  const Tensor a = filled(3, 2, 1.0f);
  ASSERT_TRUE(reg.execute("op.self", {a}));
  EXPECT_EQ(reg.get("op.self"), nullptr);
  // The event is still published under the operator's name although the registry no longer has the
  // entry.
  EXPECT_EQ(events.rec.labels(), (std::vector<std::string>{"TensorOp: op.self [3, 2]\u2192[3, 2]"}));
}

}  // namespace
}  // namespace qn::plugin
