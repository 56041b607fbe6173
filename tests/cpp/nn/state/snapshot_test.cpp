/*
 * Checks that a ModuleSnapshot carries a state dict's names, shapes and exact float bits into
 * storage of its own and back. The way there, from_state_dict(), copies the tensors; the way back,
 * into_state_dict(), consumes the snapshot, so it is called on a moved value, and returns an error
 * when a stored shape does not fit its values. The tests run this round trip on hand-made tensors,
 * on malformed entries and on the parameters of a small model. Comparisons go through bit patterns
 * where float equality would hide a difference.
 */
#include "nn/state/snapshot.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/linear.h"
#include "nn/module/sequential.h"
#include "nn/state/state_test_support.h"

namespace qn::nn {
namespace {

using tensor::AlignedVec;
using test::bits;
using test::expect_same_state;
using tensor::Tensor;
using tensor::TensorError;

// The value count has to be r * c, since value() is taken without a check.
Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return Tensor::from_vec(r, c, std::move(v)).value(); }

// Values a decimal or arithmetic path would change: signed zeros, NaNs with
// payloads and signs, infinities, subnormals, the extremes.
std::vector<float> awkward_values() {
  return {0.0f,
          -0.0f,
          std::bit_cast<float>(0x7fc00001u),
          std::bit_cast<float>(0xffa5a5a5u),
          std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::max(),
          std::numeric_limits<float>::lowest(),
          0.1f,
          1.0f / 3.0f};
}

TEST(ModuleSnapshot, RoundTripKeepsNamesShapesAndBits) {
  // Covers an empty name, a name with non-ASCII UTF-8 bytes, a tensor without values and a single
  // column. The twelve awkward values fill the 3 x 4 tensor.
  const StateDict state{{"w", t(3, 4, awkward_values())},
                        {"", t(1, 1, {-0.0f})},
                        {"caf\xc3\xa9::bias", t(1, 3, {1, 2, 3})},
                        {"empty", t(0, 5, {})},
                        {"column", t(4, 1, {4, 3, 2, 1})}};
  ModuleSnapshot snapshot = ModuleSnapshot::from_state_dict(state);
  ASSERT_EQ(snapshot.parameters.size(), state.size());
  const StoredTensor& w = snapshot.parameters.at("w");
  EXPECT_EQ(w.rows, 3u);
  EXPECT_EQ(w.cols, 4u);
  // Bits are compared because NaN is unequal to itself and -0.0f equals 0.0f.
  EXPECT_EQ(bits(w.data.span()), bits(awkward_values()));
  EXPECT_EQ(snapshot.parameters.at("empty").rows, 0u);
  // The 0 x 5 shape has no values to infer it from, so the column count must be stored.
  EXPECT_EQ(snapshot.parameters.at("empty").cols, 5u);

  auto back = std::move(snapshot).into_state_dict();
  ASSERT_TRUE(back) << back.error().message();
  expect_same_state(*back, state);
  for (const auto& [name, x] : *back) EXPECT_EQ(x.layout().tag, tensor::LayoutTag::RowMajor) << name;
}

TEST(ModuleSnapshot, EmptyStateDictGivesEmptySnapshotAndBack) {
  ModuleSnapshot snapshot = ModuleSnapshot::from_state_dict({});
  EXPECT_TRUE(snapshot.parameters.empty());
  auto back = std::move(snapshot).into_state_dict();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// The snapshot owns its values: writes to the module's tensors after the
// snapshot was taken, or to the restored tensors, reach neither side.
TEST(ModuleSnapshot, ValuesAreCopiesOfTheState) {
  Tensor source = t(1, 3, {1, 2, 3});
  ModuleSnapshot snapshot = ModuleSnapshot::from_state_dict({{"p", source}});
  source.make_data_mut()[0] = 100.0f;
  EXPECT_EQ(snapshot.parameters.at("p").data[0], 1.0f);

  auto back = std::move(snapshot).into_state_dict();
  ASSERT_TRUE(back);
  // The restored tensor has its own storage, so it does not share memory with the source.
  EXPECT_NE(back->at("p").storage_id(), source.storage_id());
  EXPECT_EQ(back->at("p").data()[0], 1.0f);
}

TEST(ModuleSnapshot, ConversionFailures) {
  struct Case {
    const char* what;
    std::uint64_t rows, cols;
    std::size_t values;
    TensorError error;
  };
  // The product is 2^66, which wraps to 0 in 64 bits and would then match the 0 stored values.
  // Only an overflow check on the product can reject this case.
  const std::uint64_t huge = std::uint64_t{1} << 33;
  const Case cases[] = {
      {"too few values", 2, 3, 5, TensorError::data_length(6, 5)},
      {"too many values", 2, 3, 7, TensorError::data_length(6, 7)},
      {"values for an empty shape", 0, 3, 1, TensorError::data_length(0, 1)},
      {"rows x cols beyond 64 bits", huge, huge, 0, TensorError::invalid_dimensions(huge, huge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleSnapshot snapshot;
    snapshot.parameters.emplace("bad", StoredTensor{c.rows, c.cols, AlignedVec::zeroed(c.values)});
    // A valid entry stands next to the bad one: a single bad tensor fails the whole conversion,
    // and no partial dict is returned.
    snapshot.parameters.emplace("good", StoredTensor{1, 1, AlignedVec::zeroed(1)});
    auto back = std::move(snapshot).into_state_dict();
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), c.error.kind());
    EXPECT_EQ(back.error().message(), c.error.message());
  }
}

TEST(ModuleSnapshot, RestoresAModuleBitForBit) {
  Sequential model;
  model.push(std::make_unique<Linear>(Linear::create("a", 3, 4).value()));
  model.push(std::make_unique<Linear>(Linear::create("b", 4, 2).value()));
  const StateDict kept = model.state_dict().value();
  ModuleSnapshot snapshot = ModuleSnapshot::from_state_dict(kept);

  // Overwrite every parameter, then load the snapshot back.
  StateDict changed = kept;
  for (auto& [name, x] : changed) {
    // Doubling and adding 1 changes any finite value of ordinary size except -1, so the loaded
    // model really differs from the snapshot. The writes go to tensors copied from kept, and kept
    // has to stay unchanged for the last comparison to mean anything.
    for (float& v : x.make_data_mut()) v = v * 2.0f + 1.0f;
  }
  ASSERT_TRUE(model.load_state_dict(changed));
  auto restored = std::move(snapshot).into_state_dict();
  ASSERT_TRUE(restored);
  ASSERT_TRUE(model.load_state_dict(*restored));
  expect_same_state(model.state_dict().value(), kept);
}

TEST(SnapshotErrorToString, CarriesTheSystemText) {
  const TensorError e = snapshot_error_to_string(2);
  EXPECT_EQ(e.kind(), TensorError::Kind::IoError);
  // Code 2 is ENOENT, and the middle of the message is the system's own wording for it, so the
  // expected text depends on the platform.
  EXPECT_EQ(e.message(), "i/o error while handling tensor data: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qn::nn
