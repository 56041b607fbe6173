#include "nn/data/dataset.h"

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/rng.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;

// A rows x cols tensor filled with `value`, so a batch's rows show which
// samples went into it and in what order.
Tensor filled(std::size_t rows, std::size_t cols, float value) {
  return *Tensor::from_vec(rows, cols, std::vector<float>(rows * cols, value));
}

// Sample i: input rows[i] x cols[i] of value i, target 1 x 1 of value 100 + i.
std::vector<Sample> samples_with_rows(const std::vector<std::size_t>& rows,
                                      std::vector<std::size_t> cols = {}) {
  cols.resize(rows.size(), 2);
  std::vector<Sample> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.emplace_back(filled(rows[i], cols[i], static_cast<float>(i)), filled(1, 1, 100.0f + i));
  }
  return out;
}

std::vector<Sample> samples_n(std::size_t n) { return samples_with_rows(std::vector<std::size_t>(n, 1)); }

// The sample indices of each batch, read back from the target values; a
// failing batch is recorded as {-1}.
std::vector<std::size_t> order_of(const DataLoader& loader) {
  return {loader.order().begin(), loader.order().end()};
}

std::vector<std::vector<int>> batch_indices(const DataLoader& loader) {
  std::vector<std::vector<int>> out;
  BatchIter it = loader.iter();
  while (auto next = it.next()) {
    if (!*next) {
      out.push_back({-1});
      continue;
    }
    std::vector<int> ids;
    for (float v : (**next).second.data()) ids.push_back(static_cast<int>(v) - 100);
    out.push_back(ids);
  }
  return out;
}

// The permutation for n items worked out from the generator alone: Fisher-Yates
// from the end, each bound k drawn from whole 32-bit words by multiply and
// reject (zone = (k << clz32(k)) - 1).
std::vector<std::size_t> reference_order(std::size_t n, std::uint64_t seed) {
  util::ChaCha12Rng g = util::ChaCha12Rng::from_u64(seed);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t k = n; k >= 2; --k) {
    const auto bound = static_cast<std::uint32_t>(k);
    const std::uint32_t zone = (bound << __builtin_clz(bound)) - 1u;
    std::uint64_t product = 0;
    do {
      product = std::uint64_t{g.next_u32()} * bound;
    } while (static_cast<std::uint32_t>(product) > zone);
    std::swap(order[k - 1], order[product >> 32]);
  }
  return order;
}

TEST(LoaderShuffle, MatchesReferencePermutations) {
  // Worked out by an independent implementation of PCG32 key expansion, the
  // ChaCha12 block function and the draw above.
  struct Known {
    std::size_t n;
    std::uint64_t seed;
    std::vector<std::size_t> order;
  };
  const Known known[] = {
      {10, 42, {7, 3, 9, 5, 0, 8, 6, 4, 2, 1}},
      {10, 7, {5, 7, 9, 6, 3, 8, 2, 1, 0, 4}},
      {2, 0, {0, 1}},
      {1, 3, {0}},
      {0, 3, {}},
  };
  for (const Known& k : known) {
    SCOPED_TRACE(std::to_string(k.n) + " items, seed " + std::to_string(k.seed));
    EXPECT_EQ(shuffled_order(k.n, k.seed), k.order);
    const DataLoader loader = DataLoader::from_samples(samples_n(k.n)).shuffle(k.seed);
    EXPECT_EQ(order_of(loader), k.order);
  }
  // Longer orders draw past several generator refills; the extreme seeds too.
  for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{123456789}, std::numeric_limits<std::uint64_t>::max()}) {
    for (std::size_t n : {std::size_t{70}, std::size_t{1000}}) {
      EXPECT_EQ(shuffled_order(n, seed), reference_order(n, seed)) << n << " items, seed " << seed;
    }
  }
}

TEST(LoaderShuffle, DependsOnSeedAloneAndKeepsBatchingAndSamples) {
  const DataLoader base = DataLoader::from_samples(samples_n(9)).batched(4).prefetch(2);
  const DataLoader once = base.shuffle(42);
  const DataLoader twice = base.shuffle(5).shuffle(42);  // the earlier order is not used
  EXPECT_EQ(order_of(once), order_of(twice));
  EXPECT_NE(order_of(once), order_of(base.shuffle(43)));
  EXPECT_EQ(once.batching(), base.batching());
  EXPECT_EQ(once.prefetch_depth(), 2u);
  EXPECT_EQ(once.samples().data(), base.samples().data());  // one shared sample list

  // Re-batching a shuffled loader keeps its order; batches follow it.
  const std::vector<std::size_t> order = shuffled_order(9, 42);
  const auto batches = batch_indices(once.batched(2));
  ASSERT_EQ(batches.size(), 5u);
  std::vector<int> flat;
  for (const auto& b : batches) flat.insert(flat.end(), b.begin(), b.end());
  EXPECT_EQ(flat, std::vector<int>(order.begin(), order.end()));
}

TEST(LoaderBatching, FixedAndRowsGroupSamples) {
  struct Case {
    const char* name;
    std::vector<std::size_t> rows;  // input rows of each sample
    Batching batching;
    std::vector<std::vector<int>> batches;
  };
  using K = Batching::Kind;
  const Case cases[] = {
      {"empty", {}, {K::Fixed, 3}, {}},
      {"10 by 4", std::vector<std::size_t>(10, 1), {K::Fixed, 4}, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}},
      {"7 by 3", std::vector<std::size_t>(7, 1), {K::Fixed, 3}, {{0, 1, 2}, {3, 4, 5}, {6}}},
      {"fixed larger than the set", {3, 1}, {K::Fixed, std::numeric_limits<std::uint64_t>::max()}, {{0, 1}}},
      {"rows 5 over 2,2,2", {2, 2, 2}, {K::Rows, 5}, {{0, 1}, {2}}},
      {"oversized first sample alone", {7, 2, 2}, {K::Rows, 5}, {{0}, {1, 2}}},
      {"rows 5 mixed with empty inputs", {2, 3, 1, 4, 7, 0, 0}, {K::Rows, 5}, {{0, 1}, {2, 3}, {4}, {5, 6}}},
      {"empty inputs count as one row", {0, 0, 0}, {K::Rows, 2}, {{0, 1}, {2}}},
      {"a sample that would pass the limit waits", {1, 5, 1}, {K::Rows, 5}, {{0}, {1}, {2}}},
      {"no overflow near the largest limit", {3, 4, 5}, {K::Rows, std::numeric_limits<std::uint64_t>::max()}, {{0, 1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataLoader loader = DataLoader::from_samples(samples_with_rows(c.rows));
    loader = c.batching.kind == K::Fixed ? loader.batched(c.batching.limit)
                                         : loader.dynamic_batch_by_rows(c.batching.limit);
    EXPECT_EQ(loader.batch_size(), c.batching.limit);
    EXPECT_EQ(loader.len(), c.rows.size());
    EXPECT_EQ(batch_indices(loader), c.batches);
  }
}

TEST(LoaderBatching, ZeroCountsActAsOne) {
  const DataLoader loader = DataLoader::from_samples(samples_with_rows({2, 1, 3}));
  const std::vector<std::vector<int>> singles = {{0}, {1}, {2}};
  EXPECT_EQ(loader.batched(0).batch_size(), 1u);
  EXPECT_EQ(batch_indices(loader.batched(0)), singles);
  EXPECT_EQ(loader.dynamic_batch_by_rows(0).batch_size(), 1u);
  EXPECT_EQ(batch_indices(loader.dynamic_batch_by_rows(0)), singles);
  EXPECT_EQ(batch_indices(loader), singles);  // the default is Fixed(1)
}

TEST(LoaderBatching, BatchStacksInputsAndTargetsRowWise) {
  std::vector<Sample> samples;
  samples.emplace_back(*Tensor::from_vec(2, 2, {1, 2, 3, 4}), *Tensor::from_vec(1, 1, {10}));
  samples.emplace_back(*Tensor::from_vec(1, 2, {5, 6}), *Tensor::from_vec(1, 1, {20}));
  BatchIter it = DataLoader::from_samples(samples).batched(2).iter();
  auto batch = it.next();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  const auto& [inputs, targets] = **batch;
  EXPECT_EQ(inputs.rows(), 3u);
  EXPECT_EQ(inputs.cols(), 2u);
  EXPECT_EQ(std::vector<float>(inputs.data().begin(), inputs.data().end()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::vector<float>(targets.data().begin(), targets.data().end()), (std::vector<float>{10, 20}));
  // The batch is a copy: the samples keep their own storage.
  EXPECT_NE(inputs.storage_token(), samples[0].first.storage_token());
}

TEST(LoaderIteration, ConcatenationFailureIsOneErrorAndIterationGoesOn) {
  // Inputs of batch 1 differ in columns; targets of batch 3 differ in columns.
  std::vector<Sample> samples = samples_with_rows({1, 1, 1, 1, 1, 1}, {2, 3, 2, 2, 2, 2});
  samples[5].second = filled(1, 4, 105.0f);
  BatchIter it = DataLoader::from_samples(samples).batched(2).iter();

  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind(), TensorError::Kind::ShapeMismatch);

  auto second = it.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(std::vector<float>((**second).first.data().begin(), (**second).first.data().end()),
            (std::vector<float>{2, 2, 3, 3}));

  auto third = it.next();
  ASSERT_TRUE(third.has_value());
  ASSERT_FALSE(third->has_value());
  EXPECT_EQ(third->error().kind(), TensorError::Kind::ShapeMismatch);

  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());  // stays exhausted
}

TEST(LoaderLifecycle, LoadersAndIteratorsKeepTheirOwnView) {
  Dataset ds;
  EXPECT_TRUE(ds.is_empty());
  for (const Sample& s : samples_n(3)) ds.push(s.first, s.second);
  const DataLoader loader = ds.loader();
  ds.push(filled(1, 2, 3.0f), filled(1, 1, 103.0f));
  EXPECT_EQ(ds.len(), 4u);
  EXPECT_EQ(loader.len(), 3u);  // the later push does not reach it
  EXPECT_EQ(batch_indices(loader), (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  EXPECT_TRUE(DataLoader::from_samples({}).is_empty());
  EXPECT_FALSE(DataLoader::from_samples({}).iter().next().has_value());

  // An iterator started before re-batching or shuffling keeps its copy.
  BatchIter it = loader.batched(2).iter();
  const DataLoader reshuffled = loader.shuffle(42).batched(3);
  EXPECT_EQ(reshuffled.batch_size(), 3u);
  auto batch = it.next();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ((**batch).second.rows(), 2u);

  // Two passes over one loader give the same batches.
  const DataLoader shuffled = DataLoader::from_samples(samples_n(8)).shuffle(11).batched(3);
  EXPECT_EQ(batch_indices(shuffled), batch_indices(shuffled));

  const DataLoader prefetched = shuffled.prefetch(3);
  EXPECT_EQ(prefetched.prefetch_depth(), 3u);
  EXPECT_EQ(shuffled.prefetch_depth(), 0u);
  EXPECT_EQ(prefetched.batching(), shuffled.batching());
  EXPECT_EQ(prefetched.order().data(), shuffled.order().data());
  EXPECT_EQ(batch_indices(prefetched), batch_indices(shuffled));
}

}  // namespace
}  // namespace qn::nn
