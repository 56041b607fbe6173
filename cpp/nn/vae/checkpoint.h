// The stored forms of ZSpaceVae and ZSpaceTextVae: two records, each as pretty
// JSON or compact little-endian binary (the path's extension picks the form),
// and whole-file saving and loading. A save writes a temporary file beside the
// target and renames it, so an existing checkpoint is replaced whole or kept.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"

namespace qn::util {
class BinaryReader;
class BinaryWriter;
class JsonPrettyWriter;
}  // namespace qn::util

namespace qn::nn::vae {

class ZSpaceVae;
class ZSpaceTextVae;

struct ZSpaceVaeCheckpoint {
  std::uint32_t version = 1;
  std::uint64_t input_dim = 0;
  std::uint64_t latent_dim = 0;
  std::vector<double> encoder_mu, encoder_logvar, decoder, bias_mu, bias_logvar, bias_decoder;
  std::uint64_t seed = 0;

  // The six sequences in record order.
  std::array<std::vector<double>*, 6> sequences() {
    return {&encoder_mu, &encoder_logvar, &decoder, &bias_mu, &bias_logvar, &bias_decoder};
  }
  std::array<const std::vector<double>*, 6> sequences() const {
    return {&encoder_mu, &encoder_logvar, &decoder, &bias_mu, &bias_logvar, &bias_decoder};
  }

  // 76 bytes plus 8 per value.
  std::size_t binary_size() const;
  void write_binary(util::BinaryWriter& w) const;
  std::string to_binary() const;
  // The members of one record object (the caller opens and closes it).
  void write_json(util::JsonPrettyWriter& w) const;
  // SerializationError naming the first non-finite value (JSON cannot hold it).
  tensor::Status check_json_storable() const;
  // The checks a load makes before the sequences' lengths (version, sizes,
  // D x L within 64 bits), as ZSpaceVae::from_checkpoint reports them.
  tensor::Status check_header() const;
  // The value count of sequence k (record order) in a record that passes
  // check_header.
  std::uint64_t expected_count(std::size_t k) const;
};

struct ZSpaceTextVaeCheckpoint {
  std::uint32_t version = 1;
  std::uint64_t window_chars = 0;
  float curvature = -1.0f;
  float temperature = 1.0f;
  ZSpaceVaeCheckpoint vae;

  // 96 bytes plus 8 per value of the inner record.
  std::size_t binary_size() const;
  void write_binary(util::BinaryWriter& w) const;
  std::string to_binary() const;
  void write_json(util::JsonPrettyWriter& w) const;
  tensor::Status check_json_storable() const;
  // The checks a load makes before those of the inner record (version,
  // window, curvature, temperature), as ZSpaceTextVae::from_checkpoint
  // reports them.
  tensor::Status check_header() const;
};

// Pretty JSON documents of the records.
std::string vae_checkpoint_json(const ZSpaceVaeCheckpoint& c);
std::string text_vae_checkpoint_json(const ZSpaceTextVaeCheckpoint& c);

// Decoding, failures as SerializationError with the decoder's message (JSON:
// "<cause> at line L column C"; binary: "io error: unexpected end of file").
tensor::Result<ZSpaceVaeCheckpoint> parse_vae_checkpoint_json(std::string_view text);
tensor::Result<ZSpaceTextVaeCheckpoint> parse_text_vae_checkpoint_json(std::string_view text);
tensor::Result<ZSpaceVaeCheckpoint> parse_vae_checkpoint_binary(std::string_view bytes);
tensor::Result<ZSpaceTextVaeCheckpoint> parse_text_vae_checkpoint_binary(std::string_view bytes);

// True when the last named path component's extension (after its last '.',
// not a leading one) is "json" in any ASCII case.
bool path_is_json(std::string_view path);

// Whole-file saving and loading; the form follows path_is_json. Saving creates
// missing parent directories, refuses a model a load would refuse (a size of 0:
// InvalidValue "zspace_vae_checkpoint_dims"; JSON and a non-finite value:
// SerializationError) before touching any file, and leaves an existing file
// untouched when it fails. I/o failures are IoError with the system's text.
tensor::Status save_vae_checkpoint_file(const ZSpaceVae& vae, const std::string& path);
tensor::Result<ZSpaceVae> load_vae_checkpoint_file(const std::string& path);
tensor::Status save_text_vae_checkpoint_file(const ZSpaceTextVae& vae, const std::string& path);
// The same saves of a model's record (to_checkpoint), which needs no access
// to the model while the file is written.
tensor::Status save_vae_checkpoint_file(const ZSpaceVaeCheckpoint& record, const std::string& path);
tensor::Status save_text_vae_checkpoint_file(const ZSpaceTextVaeCheckpoint& record, const std::string& path);
tensor::Result<ZSpaceTextVae> load_text_vae_checkpoint_file(const std::string& path);

}  // namespace qn::nn::vae
