// Embedding: token ids (f32 values, one row per sequence, one column per
// step) to learned vectors laid side by side, batch x (steps * embed_dim).
// Ids are sanitised, never rejected: rounded (halves away from zero), clamped
// into the vocabulary (non-finite ids read row 0) and counted; the counts go
// out with the pass's events. Backward scatter-adds the output gradient into a
// vocab_size x embed_dim weight gradient scaled by 1 / batch; the gradient
// with respect to the ids is zero.
//
// Thread safety: one thread at a time; forward() only reads.
#pragma once

#include <cstdint>
#include <string>

#include "nn/module/module.h"
#include "nn/events/nn_events.h"
#include "nn/module/parameter.h"

namespace qn::nn {

// Maps every id value of `ids` (row-major order) into [0, vocab_size) and
// counts what it did; `out` receives the ids as integers (an f32 cannot hold
// every id past 2^24, and a rounded one could name a row past the weight).
// vocab_size >= 1.
EmbeddingTokenCounts sanitize_token_ids(const tensor::Tensor& ids, std::uint64_t vocab_size,
                                        std::vector<std::uint64_t>& out);

class Embedding final : public Module {
 public:
  // InvalidDimensions (max(vocab_size, 1), max(embed_dim, 1)) when either is
  // 0. Weight "{name}::weight" from init_embedding_weight seeded at 0.01.
  static tensor::Result<Embedding> create(std::string name, std::uint64_t vocab_size, std::uint64_t embed_dim);

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& ids) const override;
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& ids, const tensor::Tensor& grad_output) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override { return visit(weight_); }
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override { return visit(weight_); }

  const Parameter& weight() const { return weight_; }
  std::uint64_t vocab_size() const { return vocab_size_; }
  std::uint64_t embed_dim() const { return embed_dim_; }

 private:
  Embedding(Parameter weight, std::uint64_t vocab_size, std::uint64_t embed_dim)
      : weight_(std::move(weight)), vocab_size_(vocab_size), embed_dim_(embed_dim) {}

  Parameter weight_;
  std::uint64_t vocab_size_;
  std::uint64_t embed_dim_;
};

}  // namespace qn::nn
