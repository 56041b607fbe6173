/*
 * Checks that tensor operations reach the process-wide plugin bus as "TensorOp" and "TensorOpMeta"
 * events. The first PluginRegistry::global() call installs the bridge's observers in the tensor
 * library, and from then on an operation such as tensor::add publishes on the global bus from the
 * thread that runs it. Tests in one process share that bus, so they subscribe through the
 * Subscription guard, and listeners that must see only their own operations compare thread ids.
 * The start-up behaviour can be seen just once per process and is therefore tested in a child
 * process.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/bridge.h"
#include "plugin/registry.h"
#include "plugin_test_support.h"
#include "tensor/elementwise.h"
#include "tensor/matmul.h"
#include "tensor/tensor.h"

namespace qn::plugin {
namespace {

using tensor::Tensor;

// The vector is sized to the shape, 6 values for 2 by 3, and value() unwraps the result without a
// separate check.
Tensor filled(std::size_t rows, std::size_t cols, float v) {
  return Tensor::from_vec(rows, cols, std::vector<float>(rows * cols, v)).value();
}

// Subscribes for the test's duration on the global bus.
class Subscription {
 public:
  Subscription(std::string name, EventListener l)
      : name_(std::move(name)), id_(PluginRegistry::global().event_bus().subscribe(name_, std::move(l))) {}
  // Unsubscribing needs the name used to subscribe. Listeners capture test locals by reference, so
  // declare the guard after those locals to have it destroyed first.
  ~Subscription() { PluginRegistry::global().event_bus().unsubscribe(name_, id_); }

 private:
  // Must stay declared before id_: members are initialised in declaration order, and the
  // initialiser of id_ reads name_ because the parameter has already been moved from.
  std::string name_;
  SubscriptionId id_;
};

// A failed gtest assertion in a death-test child does not fail the parent, so the child reports
// through its exit code, which EXPECT_EXIT compares with 0.
[[noreturn]] void child_fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Runs in a fresh process so that this is the first global() call there.
void first_global_call_replaces_earlier_observers() {
  std::atomic<int> earlier{0};
  std::atomic<int> earlier_meta{0};
  tensor::install_op_observer(tensor::make_op_observer([&](const tensor::OpEvent&) { ++earlier; }));
  tensor::install_op_metadata_observer(
      tensor::make_op_metadata_observer([&](const tensor::OpMetadataEvent&) { ++earlier_meta; }));
  const Tensor a = filled(2, 2, 1.0f);
  // No global() call has been made yet, so this add is counted once by each of the two observers
  // above.
  if (!tensor::add(a, a) || earlier != 1 || earlier_meta != 1) child_fail("earlier observers not installed");
  testing::Recorder rec;
  {
    // The guard's constructor makes the first global() call, which puts the bridge in place of
    // both observers; their counts stay at 1.
    Subscription sub("TensorOp", rec.listener());
    if (!tensor::add(a, a)) child_fail("add failed");
  }
  if (earlier != 1 || earlier_meta != 1) child_fail("earlier observer still called");
  // The shapes of both operands are joined into one input list, hence four numbers for two 2 by 2
  // matrices.
  if (rec.labels() != std::vector<std::string>{"TensorOp: add [2, 2, 2, 2]\u2192[2, 2]"})
    child_fail("bridge did not publish one TensorOp");
  // Other code replaces the op observer; a later global() does not reinstall the bridge.
  std::atomic<int> later{0};
  tensor::install_op_observer(tensor::make_op_observer([&](const tensor::OpEvent&) { ++later; }));
  PluginRegistry::global();
  {
    Subscription sub("TensorOp", rec.listener());
    if (!tensor::add(a, a)) child_fail("add failed");
  }
  // The one label left is from the first block: this add went to the replacement observer and not
  // to the bus.
  if (later != 1 || rec.labels().size() != 1) child_fail("bridge was reinstalled");
  std::exit(0);
}

TEST(TensorOpBridge, FirstGlobalCallReplacesEarlierObserversOnce) {
  // The threadsafe style re-executes the test binary, so the child does not inherit a registry
  // that earlier tests already created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_global_call_replaces_earlier_observers(), ::testing::ExitedWithCode(0), "");
}

struct Seen {
  std::string bus_name;
  std::string kind;
  std::string payload;
};

TEST(TensorOpBridge, MatmulGivesTensorOpThenTensorOpMeta) {
  std::vector<Seen> seen;
  const auto me = std::this_thread::get_id();
  Subscription sub("*", make_listener([&](const PluginEvent& e) {
    // Other threads' operations would also arrive here; dropping them keeps seen free of foreign
    // events and of data races.
    if (std::this_thread::get_id() != me) return;
    const MetaValue* json = e.json_payload();
    seen.push_back({std::string(e.bus_name()), std::string(PluginEventSnapshot::from_event(e).kind_name()),
                    json ? json->dump() : ""});
  }));
  const Tensor a = filled(2, 3, 1.0f);
  const Tensor b = filled(3, 4, 2.0f);
  ASSERT_TRUE(tensor::matmul(a, b));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bus_name, "TensorOp");
  EXPECT_EQ(seen[0].kind, "TensorOp");
  EXPECT_EQ(seen[1].bus_name, "TensorOpMeta");
  EXPECT_EQ(seen[1].kind, "Custom");
  // Exactly the members "data" and "op_name", in key order.
  const std::string& p = seen[1].payload;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(p.rfind("{\"data\":{", 0), 0u) << p;
  EXPECT_NE(p.find("},\"op_name\":\"matmul\"}"), std::string::npos) << p;
}

TEST(TensorOpBridge, MetaPayloadMembers) {
  EventBus bus;
  MetaValue payload;
  bus.subscribe("TensorOpMeta", make_listener([&](const PluginEvent& e) { payload = *e.json_payload(); }));
  MetaValue data = MetaValue::object();
  data.put_uint("rows", 2);
  publish_tensor_op_meta_event(bus, tensor::OpMetadataEvent{"my_op", data});
  ASSERT_TRUE(payload.is_object());
  EXPECT_EQ(payload.keys(), (std::vector<std::string>{"data", "op_name"}));
  EXPECT_EQ(payload.dump(), "{\"data\":{\"rows\":2},\"op_name\":\"my_op\"}");
  std::vector<std::size_t> in_shape;
  bus.subscribe("TensorOp", make_listener([&](const PluginEvent& e) {
    in_shape = e.get_if<PluginEvent::TensorOp>()->input_shape;
  }));
  publish_tensor_op_event(bus, tensor::OpEvent{"x", {4, 5}, {4}});
  EXPECT_EQ(in_shape, (std::vector<std::size_t>{4, 5}));
}

TEST(TensorOpBridge, OperationInsideATensorOpListenerAddsNoTensorOp) {
  const auto me = std::this_thread::get_id();
  int tensor_ops = 0;
  const Tensor a = filled(2, 2, 1.0f);
  Subscription sub("TensorOp", make_listener([&](const PluginEvent&) {
    if (std::this_thread::get_id() != me) return;
    ++tensor_ops;
    // If this nested add published a TensorOp, the listener would call itself without end; the
    // count must stay at 1.
    EXPECT_TRUE(tensor::add(a, a));
  }));
  ASSERT_TRUE(tensor::add(a, a));
  EXPECT_EQ(tensor_ops, 1);
}

TEST(TensorOpBridge, MetadataBuilderRunsOnlyWhenSomebodyListens) {
  // The "" case creates no Subscription, so this call makes sure the bridge is installed before it
  // runs.
  PluginRegistry::global();
  struct Case {
    const char* name;  // subscription name, or "" for none
    int builds;
  };
  const Case cases[] = {{"", 0}, {"Unrelated", 0}, {"TensorOp", 0}, {"TensorOpMeta", 1}, {"*", 1}};
  for (const Case& c : cases) {
    // An empty optional stands for no subscription, and leaving the loop body unsubscribes before
    // the next case.
    std::optional<Subscription> sub;
    if (*c.name) sub.emplace(c.name, make_listener([](const PluginEvent&) {}));
    int builds = 0;
    tensor::emit_op_metadata("probe", [&] {
      ++builds;
      return MetaValue::object();
    });
    EXPECT_EQ(builds, c.builds) << c.name;
  }
}

TEST(TensorOpBridge, ThrowingListenerLeavesTheOperationIntact) {
  // EventBus::publish lets a listener's exception through to its caller, so it has to be stopped
  // on the way back to the caller of add.
  Subscription sub("*", make_listener([](const PluginEvent&) { throw std::runtime_error("listener"); }));
  const Tensor a = filled(2, 2, 1.5f);
  const auto sum = tensor::add(a, a);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->data()[0], 3.0f);
}

TEST(TensorOpBridge, OperationsOnManyThreadsWhileListenersComeAndGo) {
  PluginRegistry& reg = PluginRegistry::global();
  std::atomic<int> steady_ops{0};
  std::atomic<int> churn_ops{0};
  std::atomic<bool> stop{false};
  {
    Subscription steady("TensorOp", make_listener([&](const PluginEvent&) { ++steady_ops; }));
    std::thread churn([&] {
      // stop is set only after the workers are joined, so listeners come and go during their whole
      // run. churn_ops depends on timing and is not checked.
      while (!stop) {
        const auto id = reg.event_bus().subscribe("*", make_listener([&](const PluginEvent&) { ++churn_ops; }));
        std::this_thread::yield();
        reg.event_bus().unsubscribe("*", id);
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
      workers.emplace_back([] {
        const Tensor a = filled(4, 4, 1.0f);
        // 3 threads with 300 additions each give the 900 events expected below.
        for (int i = 0; i < 300; ++i) EXPECT_TRUE(tensor::add(a, a));
      });
    for (auto& w : workers) w.join();
    stop = true;
    churn.join();
  }
  // Every operation reached the steady listener exactly once.
  EXPECT_EQ(steady_ops.load(), 900);
}

}  // namespace
}  // namespace qn::plugin
