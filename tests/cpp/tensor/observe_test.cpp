/*
 * Checks the two process-side observer slots, one for op events and one for metadata events, and
 * the MetaValue tree that metadata builders return. The slot tests install callbacks that capture
 * locals by reference, emit by hand or through tensor operations such as add and scale, then
 * compare what was recorded. The MetaValue tests put members in scrambled order and read them back
 * through several readers, with the JSON library as the reference for text. The last group checks
 * the helpers that write shape, fallback and statistics members into an object. Tests that install
 * observers use the fixture, because the slots outlive a single test.
 */
#include "tensor/observe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "op_capture.h"
#include "tensor/elementwise.h"
#include "tensor/meta_json.h"
#include "tensor/tensor.h"
#include "util/panic.h"

namespace {

using namespace qn::tensor;
using qn::tensor::optest::make;
using qn::tensor::optest::OpCapture;

// Clears both slots for one test and puts back what was installed before.
class ObserverSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installing a null observer empties the slot and hands back the previous one, so a single
    // call both saves and clears.
    saved_op_ = install_op_observer(nullptr);
    saved_meta_ = install_op_metadata_observer(nullptr);
  }
  // Callbacks installed by a test body refer to its locals, which are already destroyed here.
  // Putting the saved observers back keeps later emissions from reaching those dangling
  // references.
  void TearDown() override {
    install_op_observer(saved_op_);
    install_op_metadata_observer(saved_meta_);
  }
  OpObserver saved_op_;
  OpMetadataObserver saved_meta_;
};

TEST_F(ObserverSlots, InstallReturnsThePreviousObserverAndNoneClears) {
  int a_calls = 0, b_calls = 0;
  OpObserver a = make_op_observer([&](const OpEvent&) { ++a_calls; });
  OpObserver b = make_op_observer([&](const OpEvent&) { ++b_calls; });
  // The slot is already empty because SetUp cleared it, so both this call and the next one return
  // null.
  EXPECT_EQ(install_op_observer(nullptr), nullptr);
  EXPECT_EQ(install_op_observer(a), nullptr);
  emit_op_event("first", {1}, {1});
  // Replacing returns the very handle that was installed, compared here by identity. Event "first"
  // went to a, and "second" goes to b alone.
  EXPECT_EQ(install_op_observer(b), a);
  emit_op_event("second", {1}, {1});
  EXPECT_EQ(install_op_observer(nullptr), b);
  // With the slot empty this event reaches nobody, so both counters stay at 1.
  emit_op_event("third", {1}, {1});
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 1);

  int m_calls = 0;
  OpMetadataObserver m = make_op_metadata_observer([&](const OpMetadataEvent&) { ++m_calls; });
  EXPECT_EQ(install_op_metadata_observer(m), nullptr);
  EXPECT_EQ(install_op_metadata_observer(nullptr), m);
  // The observer was taken out one line earlier, so m_calls must still be 0 after this emission.
  emit_op_metadata("none", [] { return MetaValue::object(); });
  EXPECT_EQ(m_calls, 0);
}

TEST_F(ObserverSlots, OpEventCarriesCopiesOfBothShapes) {
  std::vector<OpEvent> seen;
  std::string name;
  install_op_observer(make_op_observer([&](const OpEvent& e) {
    name = std::string(e.op_name);
    // The name is copied into its own string and left blank in the stored event, so nothing kept
    // after the callback depends on the storage behind op_name.
    seen.push_back(OpEvent{{}, e.input_shape, e.output_shape});
  }));
  std::vector<std::size_t> in{2, 3, 2, 3};
  std::vector<std::size_t> out{2, 3};
  emit_op_event("add", in, out);
  // Changing the caller's vector after the emission must not alter the recorded event: seen[0]
  // still has to read 2, 3, 2, 3.
  in[0] = 99;
  emit_op_event("empty", std::span<const std::size_t>{}, std::span<const std::size_t>{});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].input_shape, (std::vector<std::size_t>{2, 3, 2, 3}));
  EXPECT_EQ(seen[0].output_shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(seen[1].input_shape.empty());
  EXPECT_EQ(name, "empty");
}

TEST_F(ObserverSlots, BuilderRunsOnlyWhenAnEventWillBeDelivered) {
  int builds = 0;
  // The counter shows whether the builder ran at all, which matters because building metadata
  // costs work that is wasted when nobody listens.
  auto builder = [&] {
    ++builds;
    return MetaValue::object();
  };
  emit_op_metadata("x", builder);  // no observer
  EXPECT_EQ(builds, 0);

  int delivered = 0;
  install_op_metadata_observer(make_op_metadata_observer([&](const OpMetadataEvent& e) {
    ++delivered;
    // Inside the metadata observer a nested emission is dropped unbuilt.
    emit_op_metadata("nested", builder);
  }));
  emit_op_metadata("outer", builder);
  // The outer emission builds once. The nested one shares the same builder, so a count of 2 would
  // mean it had been built before being dropped.
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(delivered, 1);
}

TEST_F(ObserverSlots, NestedEventsOfTheSameSlotAreDroppedButTheOtherSlotDelivers) {
  std::vector<std::string> ops, metas;
  install_op_observer(make_op_observer([&](const OpEvent& e) {
    ops.emplace_back(e.op_name);
    // A tensor operation inside the op observer: its op event is dropped, its
    // metadata event is delivered.
    auto t = make(1, 2, {1, 2});
    // scale emits both kinds of event. Its op event would call this same callback again, so
    // without the drop the recursion would not end.
    auto r = scale(t, 2.0f);
    EXPECT_TRUE(r.has_value());
  }));
  install_op_metadata_observer(make_op_metadata_observer([&](const OpMetadataEvent& e) {
    metas.emplace_back(e.op_name);
    // This runs while the metadata event of scale is being delivered, so "inner_meta" must not
    // show up in metas.
    emit_op_metadata("inner_meta", [] { return MetaValue::object(); });
  }));
  // Path: "outer" enters the op observer, which runs scale. The op event of scale is dropped, its
  // metadata event reaches the other observer, and "inner_meta" is dropped there. That leaves one
  // entry in each list.
  emit_op_event("outer", {1}, {1});
  EXPECT_EQ(ops, (std::vector<std::string>{"outer"}));
  EXPECT_EQ(metas, (std::vector<std::string>{"scale"}));

  // A metadata builder that emits: the nested metadata is dropped, op events pass.
  ops.clear();
  metas.clear();
  install_op_observer(make_op_observer([&](const OpEvent& e) { ops.emplace_back(e.op_name); }));
  // The guard for metadata already holds while the builder runs, not just while the observer does,
  // so "from_builder" is dropped. The op slot has its own guard and still delivers.
  emit_op_metadata("builder_emits", [] {
    emit_op_metadata("from_builder", [] { return MetaValue::object(); });
    emit_op_event("op_from_builder", {1}, {1});
    return MetaValue::object();
  });
  EXPECT_EQ(metas, (std::vector<std::string>{"builder_emits"}));
  EXPECT_EQ(ops, (std::vector<std::string>{"op_from_builder"}));
}

TEST_F(ObserverSlots, ThrowingObserverOrBuilderNeverReachesTheOperation) {
  int calls = 0;
  install_op_observer(make_op_observer([&](const OpEvent&) {
    ++calls;
    throw std::runtime_error("observer failure");
  }));
  install_op_metadata_observer(make_op_metadata_observer([&](const OpMetadataEvent&) {
    ++calls;
    // An int is not derived from std::exception, so this passes only if the emission swallows
    // every thrown type.
    throw 42;
  }));
  // add emits one event into each slot, and both observers throw. The result must still arrive
  // with the right sums, 4 and 6.
  auto r = add(make(1, 2, {1, 2}), make(1, 2, {3, 4}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(optest::values(*r), (std::vector<float>{4, 6}));
  // The guards were cleared: the next emissions are delivered again.
  emit_op_event("again", {1}, {1});
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void.
  EXPECT_NO_THROW(emit_op_metadata("again", []() -> MetaValue { throw std::logic_error("builder"); }));
  emit_op_metadata("again", [] { return MetaValue::object(); });
  // Two calls come from add, one from the op event "again" and one from the last metadata event,
  // which makes 4.
  EXPECT_EQ(calls, 4);  // the throwing builder delivers nothing
}

TEST_F(ObserverSlots, ReplacementDuringDeliveryAppliesToTheNextEvent) {
  std::vector<std::string> log;
  auto alive = std::make_shared<int>(0);
  // The only strong reference moves into the first observer's capture, so watch expires exactly
  // when the last copy of that callback is destroyed.
  std::weak_ptr<int> watch = alive;
  OpObserver second = make_op_observer([&](const OpEvent& e) { log.push_back("second:" + std::string(e.op_name)); });
  install_op_observer(make_op_observer([&log, second, keep = std::move(alive)](const OpEvent& e) {
    log.push_back("first:" + std::string(e.op_name));
    install_op_observer(second);  // drops the slot's handle to this observer
    // Writing to the log after the replacement uses the callback's own captures. That works only
    // because the running emission holds a handle of its own; otherwise the callback would be
    // destroyed in mid-call.
    log.push_back("first-still-running");
  }));
  emit_op_event("a", {1}, {1});
  EXPECT_TRUE(watch.expired());  // destroyed once the emission released the last handle
  // Only now does the replacement take effect: "a" was handled entirely by the first observer, and
  // "b" goes to the second.
  emit_op_event("b", {1}, {1});
  EXPECT_EQ(log, (std::vector<std::string>{"first:a", "first-still-running", "second:b"}));
}

TEST(MetaValue, ObjectMembersStayInByteOrderAndReplaceOnReinsert) {
  MetaValue v = MetaValue::object();
  // Order follows byte values: 'B' is 0x42, '_' is 0x5f and 'a' is 0x61, so "a_b" sorts before
  // "ab". The accented letter starts with a UTF-8 byte above ASCII and comes last.
  for (const char* k : {"b", "ab", "a_b", "_", "B", "a", "é"}) v.put_uint(k, 1);
  // A second put under "a" replaces the value, even with a different kind, and the size stays at
  // 7.
  v.put_str("a", "replaced");
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"B", "_", "a", "a_b", "ab", "b", "é"}));
  EXPECT_EQ(v.size(), 7u);
  EXPECT_EQ(v.find("a")->as_string(), "replaced");
  EXPECT_EQ(v.find("missing"), nullptr);
}

// Members put out of key order are read in key order by every reader
// (key_at/value_at, find, keys/items, dump, ==), also after later puts into a
// value whose key lists were already handed out, and through copies.
TEST(MetaValue, MembersPutOutOfOrderReadInKeyOrder) {
  const std::vector<std::string> order = {"gradient_l2", "backend", "zeta", "gradient_l1_long_key_name", "alpha",
                                          "mid", "backend_x", "a"};
  MetaValue v = MetaValue::object();
  // Each value is the position at which its key was put, so a reader that sorts keys without
  // moving the values along is caught. For example "mid" must always give 5.
  for (std::size_t i = 0; i < order.size(); ++i) v.put_uint(order[i], i);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(v.keys(), sorted);
  ASSERT_EQ(v.size(), sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(v.key_at(i), sorted[i]);
    const auto put_at = static_cast<std::uint64_t>(std::find(order.begin(), order.end(), sorted[i]) - order.begin());
    EXPECT_EQ(v.value_at(i).as_uint(), put_at) << sorted[i];
    EXPECT_EQ(v.items()[i].as_uint(), put_at);
    EXPECT_EQ(v.find(sorted[i])->as_uint(), put_at);
  }
  // An index equal to the size is one past the last member and must throw instead of reading
  // beyond the list.
  EXPECT_THROW(v.key_at(sorted.size()), std::out_of_range);
  EXPECT_THROW(v.value_at(sorted.size()), std::out_of_range);
  EXPECT_EQ(v.find("b"), nullptr);

  // The lists were handed out; a copy shares them, a put on the original
  // (a replacement, a key in the middle, one at the end) makes its own.
  const MetaValue before = v;
  v.put_str("mid", "replaced");
  v.put_bool("b", true);
  v.put_null("zz");
  EXPECT_EQ(before.keys(), sorted);
  EXPECT_EQ(before.find("mid")->as_uint(), 5u);
  // The expected list is updated the same way: "b" lands between "alpha" and "backend", and "zz"
  // goes after "zeta".
  sorted.insert(std::lower_bound(sorted.begin(), sorted.end(), "b"), "b");
  sorted.push_back("zz");
  EXPECT_EQ(v.keys(), sorted);
  EXPECT_EQ(v.find("mid")->as_string(), "replaced");
  EXPECT_EQ(v.dump(),
            R"({"a":7,"alpha":4,"b":true,"backend":1,"backend_x":6,"gradient_l1_long_key_name":3,"gradient_l2":0,)"
            R"("mid":"replaced","zeta":2,"zz":null})");
  // Same members put in ascending order this time. Equality and text must depend on the content,
  // not on the history of puts.
  MetaValue in_order = MetaValue::object();
  for (const std::string& k : sorted) in_order.put(k, *v.find(k));
  EXPECT_TRUE(in_order == v);
  EXPECT_EQ(in_order.dump(), v.dump());
}

// Copies of one value read from several threads at once: the first reader
// builds the key lists, the others wait for them.
TEST(MetaValue, CopiesReadTheirKeyListsFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    MetaValue v = MetaValue::object();
    // Since 41 is prime, i * 7 % 41 gives 40 distinct keys in scrambled order, starting with k34
    // and k27, so the members do not arrive sorted.
    for (int i = 40; i > 0; --i) v.put_int("k" + std::to_string(i * 7 % 41), i);
    const std::string want = v.dump();
    std::vector<std::string> keys_seen(8), dumps(8);
    std::vector<std::thread> threads;
    // Each thread captures its own copy of v and writes only to its own element t. The result
    // vectors have their full size beforehand, so the threads need no lock for them.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t, copy = v] {
        std::string joined;
        for (const std::string& k : copy.keys()) joined += k + ",";
        keys_seen[t] = joined + std::to_string(copy.items().size());
        dumps[t] = copy.dump();
      });
    // All threads must be joined before the results are compared, since the join is what makes
    // their writes visible here.
    for (std::thread& th : threads) th.join();
    for (int t = 1; t < 8; ++t) EXPECT_EQ(keys_seen[t], keys_seen[0]);
    for (const std::string& d : dumps) EXPECT_EQ(d, want);
  }
}

// Storage of released values is used again for new ones: a new object or
// array holds only what was put into it, whatever was built and dropped
// before (out-of-order members, nested values, read key lists, more values
// than are kept, values dropped on another thread).
TEST(MetaValue, ValuesBuiltAfterOthersWereDroppedHoldOnlyTheirOwnContent) {
  for (int round = 0; round < 12; ++round) {
    {
      std::vector<MetaValue> dropped;
      for (int k = 0; k < 20 + round; ++k) {
        MetaValue a = MetaValue::object();
        for (const char* key : {"m", "c", "x", "a", "q"}) a.put_uint(std::string(key) + std::to_string(k), k);
        MetaValue items = MetaValue::array();
        items.push(MetaValue::string("old"));
        // The array takes a copy of a as it is now, with five members. Putting that array into a
        // afterwards therefore creates nesting, not a cycle.
        items.push(a);
        a.put("zz", items);
        // Five short keys plus "zz" make 6. Reading the keys on every third value means that some
        // are dropped with their key lists built and others without.
        if (k % 3 == 0) EXPECT_EQ(a.keys().size(), 6u);
        dropped.push_back(std::move(a));
      }
      // Odd rounds destroy the values on another thread, and even rounds destroy them here at the
      // end of the block. The join makes sure they are gone before new ones are built.
      if (round % 2) std::thread([gone = std::move(dropped)]() mutable { gone.clear(); }).join();
    }
    std::vector<MetaValue> fresh;
    // All 24 objects stay alive together, so two of them sharing storage by mistake would show up
    // as wrong content in the checks below.
    for (int k = 0; k < 24; ++k) {
      MetaValue b = MetaValue::object();
      b.put_str("k", "v");
      b.put_uint("b", static_cast<std::uint64_t>(k));
      b.put_null("a");
      fresh.push_back(std::move(b));
    }
    for (int k = 0; k < 24; ++k) {
      const MetaValue& b = fresh[k];
      EXPECT_EQ(b.dump(), R"({"a":null,"b":)" + std::to_string(k) + R"(,"k":"v"})");
      EXPECT_EQ(b.keys(), (std::vector<std::string>{"a", "b", "k"}));
      // "m0" was a key in the dropped values, so finding it here would mean old members had leaked
      // into a new object.
      EXPECT_EQ(b.find("m0"), nullptr);
      EXPECT_EQ(b.key_at(1), "b");
    }
    MetaValue empty_object = MetaValue::object(), empty_array = MetaValue::array();
    EXPECT_EQ(empty_object.size(), 0u);
    EXPECT_TRUE(empty_object.keys().empty());
    EXPECT_EQ(empty_object.dump(), "{}");
    EXPECT_TRUE(empty_array.items().empty());
    EXPECT_EQ(empty_array.dump(), "[]");
  }
}

TEST(MetaValue, NumberKindsSurviveAndNonFiniteFloatsBecomeNull) {
  struct Case {
    MetaValue value;
    const char* json;
    MetaValue::Kind kind;
  };
  const Case cases[] = {
      {MetaValue::uint(64), "64", MetaValue::Kind::UInt},
      {MetaValue::f64(64.0), "64.0", MetaValue::Kind::Float},
      {MetaValue::integer(-3), "-3", MetaValue::Kind::Int},
      {MetaValue::f32(0.1f), "0.10000000149011612", MetaValue::Kind::Float},
      {MetaValue::f32(std::numeric_limits<float>::quiet_NaN()), "null", MetaValue::Kind::Null},
      {MetaValue::f32(std::numeric_limits<float>::infinity()), "null", MetaValue::Kind::Null},
      {MetaValue::f64(-std::numeric_limits<double>::infinity()), "null", MetaValue::Kind::Null},
      {MetaValue::uint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
       MetaValue::Kind::UInt},
      {MetaValue::boolean(true), "true", MetaValue::Kind::Bool},
      {MetaValue::string("a\"b"), "\"a\\\"b\"", MetaValue::Kind::String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The kind is checked as well as the text: NaN and infinity turn into Null when the value is
    // made, not merely when it is printed. The 0.1f case shows the float widened to double before
    // printing.
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.dump(), c.json);
  }
  // Equality takes the kind into account, so an unsigned 64 and a float 64.0 differ although the
  // numbers are equal.
  EXPECT_FALSE(MetaValue::uint(64) == MetaValue::f64(64.0));

  MetaValue nested = MetaValue::object();
  MetaValue arr = MetaValue::array();
  arr.push(MetaValue::uint(1));
  arr.push(MetaValue::null());
  nested.put("z", std::move(arr));
  nested.put("a", MetaValue::object());
  EXPECT_EQ(nested.dump(), R"({"a":{},"z":[1,null]})");
}

// dump() writes the text itself; it must give the JSON library's bytes for
// every kind, number form, escape and member order, and fail where it fails.
TEST(MetaValue, DumpGivesTheJsonLibraryText) {
  const double doubles[] = {0.0, -0.0, 1.0, 64.0, 0.1, -2.5e-8, 1e15, 1e16, 123456789012345678.0, 1e300,
                            5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 3.0f / 7.0f, 1e-5, 1e-4};
  const std::string texts[] = {"", "plain text", "a\"b", "back\\slash", "tab\tnew\nline\r", std::string("nul\0x", 5),
                               "\x01\x1f", "del\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "/slash"};
  std::vector<MetaValue> values = {MetaValue::null(), MetaValue::boolean(false), MetaValue::boolean(true),
                                   MetaValue::uint(0), MetaValue::uint(std::numeric_limits<std::uint64_t>::max()),
                                   MetaValue::integer(-1), MetaValue::integer(std::numeric_limits<std::int64_t>::min()),
                                   MetaValue::array(), MetaValue::object()};
  // The negated twin adds the opposite sign of every number, including both zeros. The comma keeps
  // both pushes inside the loop body.
  for (double d : doubles) values.push_back(MetaValue::f64(d)), values.push_back(MetaValue::f64(-d));
  for (const std::string& s : texts) values.push_back(MetaValue::string(s));
  MetaValue nested = MetaValue::object();
  const char* keys[] = {"z", "a", "ab", "a\"", "A", "\t", "\xc3\xa9", "aa", "b"};
  // The nine keys pick up the first nine values, from null to the empty object, so nested covers
  // those kinds under keys that need escaping and sorting.
  for (std::size_t i = 0; i < std::size(keys); ++i) nested.put(keys[i], values[i % values.size()]);
  MetaValue list = MetaValue::array();
  for (const MetaValue& v : values) list.push(v);
  list.push(nested);
  // list already contains a copy of nested without this member, so the tree gets deeper but stays
  // finite.
  nested.put("list", list);
  // The explicit length of 7 keeps the bytes after the embedded NUL, which a plain C string would
  // cut off.
  nested.put(std::string_view("nul\0key", 7), MetaValue::f32(0.1f));
  values.push_back(list);
  values.push_back(nested);
  for (const MetaValue& v : values) {
    const std::string want = meta_value_to_json(v).dump();
    SCOPED_TRACE(want);
    EXPECT_EQ(v.dump(), want);
  }
  // A byte that can never start a UTF-8 sequence, a two-byte sequence cut short, and a three-byte
  // sequence cut short, the last used as a key so that member names are checked too.
  const MetaValue bad_utf8[] = {MetaValue::string("\xff"), MetaValue::string("ok \xc3"),
                                MetaValue::object().put_uint("\xe2\x82", 1)};
  for (const MetaValue& v : bad_utf8) {
    EXPECT_THROW((void)meta_value_to_json(v).dump(), nlohmann::json::type_error);
    EXPECT_THROW((void)v.dump(), nlohmann::json::type_error);
  }
}

TEST(MetaValue, CopiesAreIndependentValues) {
  MetaValue inner = MetaValue::array();
  inner.push(MetaValue::uint(1));
  MetaValue original = MetaValue::object();
  original.put("list", inner);
  original.put_str("name", "a fairly long text that does not fit inline");
  MetaValue copy = original;
  copy.put_uint("extra", 2);
  copy.put_str("name", "b");
  // Dereferencing makes a separate value, so the push below does not touch copy until nested is
  // put back under "list".
  MetaValue nested = *copy.find("list");
  nested.push(MetaValue::uint(2));
  copy.put("list", nested);
  inner.push(MetaValue::uint(3));  // the array put into `original` is a copy too
  EXPECT_EQ(original.dump(), "{\"list\":[1],\"name\":\"a fairly long text that does not fit inline\"}");
  EXPECT_EQ(copy.dump(), "{\"extra\":2,\"list\":[1,2],\"name\":\"b\"}");
  EXPECT_FALSE(original == copy);
  MetaValue again = original;
  EXPECT_TRUE(again == original);
  MetaValue moved = std::move(again);
  EXPECT_TRUE(again.is_null());  // NOLINT: a moved-from value is null
  EXPECT_TRUE(moved == original);
  // Assigning over a value that already holds members must replace them all, not merge the two
  // objects.
  moved = copy;
  EXPECT_TRUE(moved == copy);
}

TEST(MetaValue, WrongKindAccessIsAPanic) {
  EXPECT_THROW(MetaValue::uint(1).as_string(), qn::Panic);
  MetaValue s = MetaValue::string("x");
  // Putting a member into a string panics; the value is not silently turned into an object.
  EXPECT_THROW(s.put_uint("k", 1), qn::Panic);
}

TEST(MetaAttributes, SaturatingProduct) {
  EXPECT_EQ(saturating_product(3, 4), 12u);
  // Zero times the maximum is exactly 0, so a zero factor must not be mistaken for overflow.
  EXPECT_EQ(saturating_product(0, std::numeric_limits<std::uint64_t>::max()), 0u);
  // The true product is 2^64, one more than the largest 64-bit value, so the result stays at the
  // maximum instead of wrapping to 0.
  EXPECT_EQ(saturating_product(1ull << 32, 1ull << 32), std::numeric_limits<std::uint64_t>::max());
  MetaValue d = MetaValue::object();
  // The first pair multiplies into "values" and saturates, while the second gives 1 * 0 = 0 for
  // "output_values". "empty" is true even though the first product is huge.
  put_shape_facts(d, 1ull << 32, 1ull << 32, 1, 0);
  EXPECT_EQ(d.find("values")->as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d.find("output_values")->as_uint(), 0u);
  EXPECT_TRUE(d.find("empty")->as_bool());
}

TEST(MetaAttributes, FallbackAttributeMembers) {
  // Without a message argument the "message" member is left out entirely, not written as null.
  EXPECT_EQ(op_fallback_attribute("cpu", "runtime_unavailable").dump(),
            R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})");
  EXPECT_EQ(op_fallback_attribute("naive", "runtime_unavailable", "no adapter").dump(),
            R"({"from":"wgpu","message":"no adapter","reason":"runtime_unavailable","to":"naive"})");
}

TEST(MetaAttributes, AddedFallbackSteps) {
  const std::string with_msg = R"({"from":"wgpu","message":"E","reason":"runtime_unavailable","to":"cpu"})";
  const std::string no_msg = R"({"from":"wgpu","reason":"runtime_unavailable","to":"cpu"})";
  struct Case {
    std::optional<std::string> error;
    const char* label;
    FallbackSteps steps;
    const char* expected;  // nullptr: no member
  };
  // With Both, an error gives a member with its message whatever the label, and without an error
  // the label "wgpu" alone gives one without a message. LabelOnly ignores the error text, and
  // ErrorOnly ignores the label.
  const Case cases[] = {
      {"E", "wgpu", FallbackSteps::Both, with_msg.c_str()},
      {std::nullopt, "wgpu", FallbackSteps::Both, no_msg.c_str()},
      {std::nullopt, "auto", FallbackSteps::Both, nullptr},
      {"E", "cpu", FallbackSteps::Both, with_msg.c_str()},
      {"E", "wgpu", FallbackSteps::LabelOnly, no_msg.c_str()},
      {std::nullopt, "wgpu", FallbackSteps::ErrorOnly, nullptr},
      {"E", "wgpu", FallbackSteps::ErrorOnly, with_msg.c_str()},
  };
  for (const auto& c : cases) {
    MetaValue d = MetaValue::object();
    put_fallback_added(d, c.error, c.label, c.steps);
    const MetaValue* f = d.find("fallback");
    SCOPED_TRACE(std::string(c.label) + (c.error ? " with error" : " without error"));
    if (!c.expected) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->dump(), c.expected);
    }
  }
}

TEST(MetaAttributes, ValueStatistics) {
  MetaValue d = MetaValue::object();
  // With 4 finite values, the mean is 6 / 4 = 1.5 and the rms is 4 / sqrt(4) = 2.
  insert_value_stats_attributes(d, "gradient", ValueStatsFacts{4, 1, 6.0f, 4.0f, 3.0f});
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"gradient_finite_values", "gradient_l1", "gradient_l2",
                                                "gradient_linf", "gradient_mean_abs",
                                                "gradient_near_zero_values", "gradient_rms"}));
  EXPECT_EQ(d.find("gradient_finite_values")->as_uint(), 4u);
  EXPECT_EQ(d.find("gradient_rms")->as_float(), 2.0);
  EXPECT_EQ(d.find("gradient_mean_abs")->as_float(), 1.5);
  EXPECT_EQ(d.find("gradient_near_zero_values")->as_uint(), 1u);

  MetaValue none = MetaValue::object();
  // With no finite values the mean and rms must be 0, not the result of a division by zero, even
  // though the l2 input is infinite. The infinite l2 itself is stored as null.
  insert_value_stats_attributes(none, "gradient",
                                ValueStatsFacts{0, 0, 0.0f, std::numeric_limits<float>::infinity(), 0.0f});
  EXPECT_EQ(none.find("gradient_rms")->as_float(), 0.0);
  EXPECT_EQ(none.find("gradient_mean_abs")->as_float(), 0.0);
  EXPECT_TRUE(none.find("gradient_l2")->is_null());
}

}  // namespace
