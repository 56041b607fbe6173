// The container module: children applied one after the other, owned through
// the Module interface, so a whole network is driven exactly like one layer.
//
// forward keeps its input (and a copy of its values when it lies in an
// imported buffer) and every child's output until the next backward: a
// backward given that same input (same storage and shape, and for an imported
// buffer the same values) runs each child's backward on the kept outputs and
// drops them, so each child sees one backward per forward (a dropout mask or
// running statistics are those of the forward that produced the loss); a
// gradient that the last child refuses leaves the kept pass in place (a last
// child whose failed backward dropped its own cache runs its forward again).
// Any other input recomputes the children's forwards first, and so does an
// imported input whose producer rewrote its buffer meanwhile, which
// copy-on-write does not see. The band-wise backward sums the non-zero bands
// and runs one backward. Anything that may change the children's forward (a
// mutable parameter visit that changes a value, set_training, infuse_text,
// load_state_dict) drops the kept pass.
//
// Thread safety: one thread at a time; the kept pass is an unsynchronised cell.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "nn/module/module.h"

namespace qn::nn {

class Sequential final : public Module {
 public:
  Sequential() = default;

  // Appends the layer as the last child (no shape or kind check).
  void push(std::unique_ptr<Module> layer);
  // Makes room for one more child: the next push then allocates nothing, so a
  // caller that moves a layer out of somewhere can make the room first.
  void reserve_one() {
    if (children_.size() == children_.capacity()) children_.reserve(children_.empty() ? 4 : 2 * children_.size());
  }
  std::size_t len() const { return children_.size(); }
  bool is_empty() const { return children_.empty(); }
  Module& child(std::size_t i) { return *children_.at(i); }
  const Module& child(std::size_t i) const { return *children_.at(i); }

  // Each child in order; no children: a copy of the input.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& input) const override;
  // The children's backwards in reverse order; no children: a copy of grad_output.
  tensor::Result<tensor::Tensor> backward(const tensor::Tensor& input, const tensor::Tensor& grad_output) override;
  // All bands zero: zeros of the input's shape and no child runs; otherwise
  // one backward with the sum of the three bands.
  tensor::Result<tensor::Tensor> backward_bands(const tensor::Tensor& input, const GradientBands& bands) override;
  tensor::Status visit_parameters(const ParameterVisitor& visit) const override;
  tensor::Status visit_parameters_mut(const ParameterVisitorMut& visit) override;
  tensor::Status infuse_text(std::string_view text) override;
  // Records the mode, then switches each child in order (a failing child
  // leaves the children before it in the new mode).
  tensor::Status set_training(bool training) override;
  // The mode last set (training at construction), also when the trainer
  // switched it.
  bool training() const { return training_; }
  // Every child's entries; a key yielded by two children fails with
  // SerializationError "duplicate state key '<key>' in container".
  tensor::Result<StateDict> state_dict() const override;
  // The whole map to each child in order.
  tensor::Status load_state_dict(const StateDict& state) override;

 private:
  struct KeptPass {
    tensor::Tensor input;
    // An imported input's values as the children read them (its producer may
    // rewrite them); none for the library's own storage.
    std::optional<tensor::AlignedVec> values;
    std::vector<tensor::Tensor> outputs;  // one per child
    bool refused = false;                 // put back after the last child refused a gradient
  };
  // Empties the kept pass; returns it when it was made for this input.
  std::optional<KeptPass> take_kept(const tensor::Tensor& input);
  tensor::Result<std::vector<tensor::Tensor>> run_children(const tensor::Tensor& input) const;

  std::vector<std::unique_ptr<Module>> children_;
  mutable std::optional<KeptPass> kept_;
  bool training_ = true;
};

}  // namespace qn::nn
