// The results of the trainer's loops: one training or evaluation pass
// (EpochStats), one entry of a multi-epoch run (EpochRecord) and the run as a
// whole (TrainingRunReport), with the batch list and the run options.
//
// Plain values: copies of a batch list share tensor storage.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "nn/data/dataset.h"
#include "nn/train/metrics/op_meta_capture.h"
#include "tensor/tensor.h"

namespace qn::nn {

// v + 1, staying at the largest value: the trainer's epoch and patience counters.
inline std::uint64_t saturating_increment(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// (input, target) pairs in order (Batch is the data loader's).
using BatchList = std::vector<Batch>;

struct EpochStats {
  std::uint64_t batches = 0;     // batches that completed
  float total_loss = 0.0f;       // weighted losses in training, raw step losses in evaluation
  float average_loss = 0.0f;     // total_loss / batches; 0 without batches
  TensorBackendTotals tensor_backend;  // all zero for an evaluation pass
  friend bool operator==(const EpochStats&, const EpochStats&) = default;
};

struct EpochRecord {
  std::uint64_t epoch = 0;  // 1-based within the run
  EpochStats train;
  std::optional<EpochStats> validation;  // absent without validation batches
  float score = 0.0f;                    // what early stopping compares
  bool improved = false;                 // this epoch became the best so far
  friend bool operator==(const EpochRecord&, const EpochRecord&) = default;
};

struct TrainingRunReport {
  std::vector<EpochRecord> history;             // one per epoch run
  std::optional<std::uint64_t> best_epoch_index;  // 0-based index into history
  bool stopped_early = false;
  bool restored_best = false;
};

struct TrainEpochsOptions {
  std::uint64_t epochs = 1;
  std::optional<BatchList> validation_batches;
  std::optional<std::uint64_t> patience;
  float min_delta = 0.0f;  // callers pass a finite value
  std::optional<std::uint64_t> shuffle_seed;
  bool restore_best = false;
};

}  // namespace qn::nn
