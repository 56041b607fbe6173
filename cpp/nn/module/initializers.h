// Deterministic starting weights. No layer constructor draws random numbers:
// each layer family fills its weights from one of these initialisers, so the
// same arguments give bit-identical parameters in every run and on every
// machine. All arithmetic is f32 and the results are row-major.
//
// Orbit initialisers walk the caller-held state through step (multiply or add),
// wrap (fmod, then + modulus when negative) and floor, emitting the state
// before each step; afterwards `state` holds the state of the next value (zero
// values leave it unchanged). Closed-form initialisers compute each value from
// its row and column.
#pragma once

#include <cstddef>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::nn {

// Orbits (step k, modulus m, floor) and the seed their layer uses.
// ZConv6DA weight: x1.31, 0.2, 0.001; seed 0.01.
tensor::Result<tensor::Tensor> init_zconv6da_weight(std::size_t rows, std::size_t cols, float& state);
// Sequence-convolution weight of the wave layers: x1.37, 0.1, 0.001; seed 0.01.
tensor::Result<tensor::Tensor> init_wave_rnn_conv_weight(std::size_t rows, std::size_t cols, float& state);
// VellixRnn state kernel: x1.619, 0.04, 0.0001; seed 0.0013.
tensor::Result<tensor::Tensor> init_vellix_rnn_state_kernel(std::size_t rows, std::size_t cols, float& state);
// ZConv weight: x1.57, 0.15, 0.005; seed 0.02.
tensor::Result<tensor::Tensor> init_zconv_weight(std::size_t rows, std::size_t cols, float& state);
// VellixRnn input kernel: x1.873, 0.05, 0.0001; seed 0.0027.
tensor::Result<tensor::Tensor> init_vellix_rnn_input_kernel(std::size_t rows, std::size_t cols, float& state);
// Embedding weight: +0.013, 0.05, 0.0001; seed 0.01.
tensor::Result<tensor::Tensor> init_embedding_weight(std::size_t rows, std::size_t cols, float& state);
// WaveRnn readout: x1.61, 0.2, 0.001; seed 0.005.
tensor::Result<tensor::Tensor> init_wave_rnn_readout(std::size_t rows, std::size_t cols, float& state);

// Closed forms, value at (r, c):
// LoraLinear lora_a: (r + c + 1) * 0.001, the integer sum converted once.
tensor::Result<tensor::Tensor> init_lora_a(std::size_t rows, std::size_t cols);
// WaveGate gate: sin((c + 1) * 0.01) * 0.1; every row alike.
tensor::Result<tensor::Tensor> init_wave_gate_weight(std::size_t rows, std::size_t cols);
// VellixRnn phase kernel: 0.5 on the diagonal, else sin(r - c) * 0.01.
tensor::Result<tensor::Tensor> init_vellix_rnn_phase_kernel(std::size_t rows, std::size_t cols);
// VellixRnn anchor: sin(ln(c + 1)) * 0.05; every row alike.
tensor::Result<tensor::Tensor> init_vellix_rnn_anchor(std::size_t rows, std::size_t cols);

}  // namespace qn::nn
