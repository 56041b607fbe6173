/*
 * Puts the wave encoder in front of the inner ZSpaceVae. The text entry points first turn their
 * input into vectors through encode_text or its Mellin variant, return any error from that step,
 * and then call the matching method of vae_; the encoded entry points start from ready vectors
 * instead. Saving gathers the window size, the encoder settings and the inner record, and loading
 * applies the same limits as create before it joins the parts again.
 */
#include "nn/vae/text_vae.h"

#include "nn/vae/checkpoint.h"

namespace qn::nn::vae {

using tensor::Result;
using tensor::Status;
using tensor::TensorError;
using tensor::fail;

namespace {

// The input width is 2 * window_chars in 64 bits. A window of 2^63 would double to 2^64 and wrap
// to 0, while 2^63 - 1 still gives 2^64 - 2, so both users of this limit test it before doubling.
constexpr std::uint64_t kWindowLimit = std::uint64_t{1} << 63;

Status check_encoder_settings(float curvature, float temperature) {
  // The comparisons are negated so that NaN fails too: NaN < 0 is false, whereas a plain curvature
  // >= 0 test would let it through. Zero is refused for both settings.
  if (!(curvature < 0.0f)) return fail(TensorError::non_hyperbolic_curvature(curvature));
  if (!(temperature > 0.0f)) return fail(TensorError::non_positive_temperature(temperature));
  return {};
}

}  // namespace

Result<ZSpaceTextVae> ZSpaceTextVae::create(std::uint64_t window_chars, std::uint64_t latent_dim, std::uint64_t seed,
                                            float curvature, float temperature) {
  if (window_chars == 0) return fail(TensorError::invalid_value("zspace_text_vae_window_chars"));
  if (latent_dim == 0) return fail(TensorError::invalid_value("zspace_text_vae_latent_dim"));
  if (auto ok = check_encoder_settings(curvature, temperature); !ok) return fail(ok.error());
  // Must stay ahead of the doubling passed to ZSpaceVae::create below.
  if (window_chars >= kWindowLimit) return fail(TensorError::invalid_value("zspace_text_vae_input_dim_overflow"));
  auto encoder = pure::LanguageWaveEncoder::create(curvature, temperature);
  if (!encoder) return fail(encoder.error());
  auto vae = ZSpaceVae::create(2 * window_chars, latent_dim, seed);
  if (!vae) return fail(vae.error());
  return ZSpaceTextVae(window_chars, *encoder, std::move(*vae));
}

Result<std::vector<double>> ZSpaceTextVae::encode_text(std::string_view text) const {
  // The first window_chars characters, padded with spaces.
  std::u32string window = pure::decode_utf8_lossy(text);
  // Counts code points, not bytes, because the text is already decoded to UTF-32. With a window of
  // 4, "hi" gains two spaces and "héllo" becomes "héll"; an empty text becomes four spaces.
  window.resize(static_cast<std::size_t>(window_chars_), U' ');
  auto z = encoder_.encode_z_space(window);
  if (!z) return fail(z.error());
  // Tests the shape and not just the number of values: a result of 2 rows by window_chars columns
  // would hold as many values but is refused.
  if (z->rows() != 1 || z->cols() != input_dim()) return fail(TensorError::invalid_dimensions(z->rows(), z->cols()));
  const auto values = z->data();
  // Copies the values out, since z ends with this call.
  return std::vector<double>(values.begin(), values.end());
}

Result<std::vector<double>> ZSpaceTextVae::encode_text_with_mellin(std::string_view text,
                                                                   const MellinBasis& basis) const {
  auto encoded = encode_text(text);
  if (!encoded) return encoded;
  // Needed because project accepts any length, leaving surplus positions at power 1 and ignoring
  // surplus exponents, so a wrong basis would otherwise pass unnoticed. It runs after the
  // encoding, so an encoder error is reported first.
  if (basis.dimension() != input_dim()) return fail(TensorError::invalid_dimensions(basis.dimension(), input_dim()));
  return basis.project(*encoded);
}

Status ZSpaceTextVae::check_encoded(std::span<const double> encoded) const {
  if (encoded.size() != input_dim()) return fail(TensorError::invalid_dimensions(encoded.size(), input_dim()));
  return {};
}

// Encodes the texts in order, through the Mellin projection when basis is not null. The first
// failure ends the whole batch and drops the vectors already made; an empty span gives an empty
// list, which the callers pass on to the inner model.
Result<std::vector<std::vector<double>>> ZSpaceTextVae::encode_all(std::span<const std::string> texts,
                                                                   const MellinBasis* basis) const {
  std::vector<std::vector<double>> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto e = basis ? encode_text_with_mellin(t, *basis) : encode_text(t);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Not const, unlike forward_mean_text, so a const model offers only the mean path.
Result<ZSpaceVaeState> ZSpaceTextVae::forward_text(std::string_view text) {
  auto e = encode_text(text);
  if (!e) return fail(e.error());
  return vae_.forward(*e);
}

Result<ZSpaceVaeState> ZSpaceTextVae::forward_mean_text(std::string_view text) const {
  auto e = encode_text(text);
  if (!e) return fail(e.error());
  return vae_.forward_mean(*e);
}

Result<ZSpaceVaeState> ZSpaceTextVae::train_text(std::string_view text, double learning_rate, double kl_weight) {
  auto e = encode_text(text);
  if (!e) return fail(e.error());
  return vae_.train_step(*e, learning_rate, kl_weight);
}

Result<ZSpaceVaeBatchStats> ZSpaceTextVae::train_text_batch(std::span<const std::string> texts, double learning_rate,
                                                            double kl_weight) {
  // The whole batch is encoded before training starts: if the third of three texts fails, the
  // first two have not touched the weights either.
  auto e = encode_all(texts, nullptr);
  if (!e) return fail(e.error());
  return vae_.train_batch(*e, learning_rate, kl_weight);
}

Result<ZSpaceVaeBatchStats> ZSpaceTextVae::evaluate_text_batch(std::span<const std::string> texts,
                                                               double kl_weight) const {
  auto e = encode_all(texts, nullptr);
  if (!e) return fail(e.error());
  return vae_.evaluate_batch(*e, kl_weight);
}

Result<ZSpaceVaeState> ZSpaceTextVae::forward_encoded(std::span<const double> encoded) {
  if (auto ok = check_encoded(encoded); !ok) return fail(ok.error());
  return vae_.forward(encoded);
}

Result<ZSpaceVaeState> ZSpaceTextVae::forward_mean_encoded(std::span<const double> encoded) const {
  if (auto ok = check_encoded(encoded); !ok) return fail(ok.error());
  return vae_.forward_mean(encoded);
}

Result<ZSpaceVaeState> ZSpaceTextVae::train_encoded(std::span<const double> encoded, double learning_rate,
                                                    double kl_weight) {
  if (auto ok = check_encoded(encoded); !ok) return fail(ok.error());
  return vae_.train_step(encoded, learning_rate, kl_weight);
}

Result<ZSpaceVaeBatchStats> ZSpaceTextVae::train_encoded_batch(std::span<const std::vector<double>> encoded,
                                                               double learning_rate, double kl_weight) {
  // Passes the vectors on as given; check_encoded covers the single-vector calls, and batch
  // lengths are left to the inner model.
  return vae_.train_batch(encoded, learning_rate, kl_weight);
}

Result<ZSpaceVaeBatchStats> ZSpaceTextVae::evaluate_encoded_batch(std::span<const std::vector<double>> encoded,
                                                                  double kl_weight) const {
  return vae_.evaluate_batch(encoded, kl_weight);
}

Result<ZSpaceVaeState> ZSpaceTextVae::forward_text_with_mellin(std::string_view text, const MellinBasis& basis) {
  auto e = encode_text_with_mellin(text, basis);
  if (!e) return fail(e.error());
  return vae_.forward(*e);
}

Result<ZSpaceVaeState> ZSpaceTextVae::forward_mean_text_with_mellin(std::string_view text,
                                                                    const MellinBasis& basis) const {
  auto e = encode_text_with_mellin(text, basis);
  if (!e) return fail(e.error());
  return vae_.forward_mean(*e);
}

Result<ZSpaceVaeState> ZSpaceTextVae::train_text_with_mellin(std::string_view text, const MellinBasis& basis,
                                                             double learning_rate, double kl_weight) {
  auto e = encode_text_with_mellin(text, basis);
  if (!e) return fail(e.error());
  return vae_.train_step(*e, learning_rate, kl_weight);
}

Result<ZSpaceVaeBatchStats> ZSpaceTextVae::train_text_batch_with_mellin(std::span<const std::string> texts,
                                                                        const MellinBasis& basis,
                                                                        double learning_rate, double kl_weight) {
  // The basis is borrowed by pointer for this call only; a null pointer would select the plain
  // encoding.
  auto e = encode_all(texts, &basis);
  if (!e) return fail(e.error());
  return vae_.train_batch(*e, learning_rate, kl_weight);
}

Result<ZSpaceVaeBatchStats> ZSpaceTextVae::evaluate_text_batch_with_mellin(std::span<const std::string> texts,
                                                                           const MellinBasis& basis,
                                                                           double kl_weight) const {
  auto e = encode_all(texts, &basis);
  if (!e) return fail(e.error());
  return vae_.evaluate_batch(*e, kl_weight);
}

ZSpaceTextVaeCheckpoint ZSpaceTextVae::to_checkpoint() const {
  ZSpaceTextVaeCheckpoint c;
  // Must match the version that check_header accepts, or saved records could not be loaded again.
  c.version = 1;
  c.window_chars = window_chars_;
  c.curvature = curvature();
  c.temperature = temperature();
  c.vae = vae_.to_checkpoint();
  return c;
}

// Defined here to share kWindowLimit and check_encoder_settings with create. The window errors
// carry their own checkpoint names, so a caller can tell a bad record from bad arguments to
// create.
Status ZSpaceTextVaeCheckpoint::check_header() const {
  if (version != 1) {
    return fail(TensorError::serialization_error("unsupported ZSpaceTextVae checkpoint version " +
                                                 std::to_string(version)));
  }
  if (window_chars == 0) return fail(TensorError::invalid_value("zspace_text_vae_checkpoint_window_chars"));
  if (window_chars >= kWindowLimit) {
    return fail(TensorError::invalid_value("zspace_text_vae_checkpoint_input_dim_overflow"));
  }
  return check_encoder_settings(curvature, temperature);
}

Result<ZSpaceTextVae> ZSpaceTextVae::from_checkpoint(ZSpaceTextVaeCheckpoint r) {
  if (auto ok = r.check_header(); !ok) return fail(ok.error());
  // Moves only the inner record out of r; its window and encoder settings are still read below.
  auto vae = ZSpaceVae::from_checkpoint(std::move(r.vae));
  if (!vae) return fail(vae.error());
  // A window of 16 needs an inner width of 32. The encoder's output follows the window while
  // input_dim() follows the inner model, so a mismatched pair would fail in encode_text on every
  // text. The doubling cannot wrap after check_header.
  if (vae->input_dim() != 2 * r.window_chars) {
    return fail(TensorError::invalid_dimensions(vae->input_dim(), 2 * r.window_chars));
  }
  auto encoder = pure::LanguageWaveEncoder::create(r.curvature, r.temperature);
  if (!encoder) return fail(encoder.error());
  return ZSpaceTextVae(r.window_chars, *encoder, std::move(*vae));
}

}  // namespace qn::nn::vae
