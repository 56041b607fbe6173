// In-place iterative radix-4/radix-2 decimation-in-time FFT over packed single-precision
// complex values of power-of-two length. Forward: X[k] = sum_j x[j] e^(-2 pi i jk/N);
// inverse: the same with +i and a 1/N factor. No shared state: concurrent calls on
// different sequences are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "frac/complex.h"

namespace qn::frac {

enum class FftError : std::uint8_t { Empty, NonPowerOfTwo };

// On failure the data is untouched.
std::expected<void, FftError> fft_in_place(std::span<Complex> data, bool inverse);

// The transforms of data.size() / n consecutive sequences of length n each (a
// trailing partial sequence is left untouched), every one bit-identical to
// fft_in_place of that sequence; the twiddles are computed once for all.
std::expected<void, FftError> fft_in_place_batch(std::span<Complex> data, std::size_t n, bool inverse);

}  // namespace qn::frac
