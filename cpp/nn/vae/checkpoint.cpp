#include "nn/vae/checkpoint.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "nn/vae/text_vae.h"
#include "nn/vae/zspace_vae.h"
#include "util/binary_codec.h"
#include "util/file_save.h"
#include "util/fmt_float.h"
#include "util/json_reader.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace qn::nn::vae {

using tensor::Result;
using tensor::Status;
using tensor::TensorError;
using tensor::fail;
using util::JsonDocument;
using util::JsonNode;
using util::JsonResult;

namespace {

constexpr const char* kVaeMembers[] = {"version",        "input_dim", "latent_dim", "encoder_mu",   "encoder_logvar",
                                       "decoder",        "bias_mu",   "bias_logvar", "bias_decoder", "seed"};
constexpr const char* kTextMembers[] = {"version", "window_chars", "curvature", "temperature", "vae"};

std::size_t value_count(const ZSpaceVaeCheckpoint& c) {
  return c.encoder_mu.size() + c.encoder_logvar.size() + c.decoder.size() + c.bias_mu.size() + c.bias_logvar.size() +
         c.bias_decoder.size();
}

Status non_finite_json(const char* field, double value) {
  return fail(TensorError::serialization_error("non-finite value " + util::format_f64_shortest(value) + " in `" +
                                               field + "` cannot be written as JSON"));
}

void write_sequence(util::JsonPrettyWriter& w, const char* key, const std::vector<double>& values) {
  w.key(key);
  w.begin_array();
  for (const double v : values) w.f64(v);
  w.end_array();
}

// ---- JSON reading, one member type at a time.

JsonResult<std::vector<double>> read_sequence(const JsonDocument& doc, const JsonNode& n) {
  if (n.type != JsonNode::Type::Array) return util::json_invalid_type(n, "a sequence");
  std::vector<double> out;
  out.reserve(n.children.size());
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    auto v = util::json_number(doc.child(n, i), "f64");
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

JsonResult<ZSpaceVaeCheckpoint> read_vae_record(const JsonDocument& doc, const JsonNode& n) {
  auto m = util::json_record_members(doc, n, "ZSpaceVaeCheckpoint", kVaeMembers, 10);
  if (!m) return std::unexpected(m.error());
  const auto& f = *m;
  ZSpaceVaeCheckpoint c;
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  if (f[0]) {
    auto v = util::json_unsigned(*f[0], std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return std::unexpected(v.error());
    c.version = static_cast<std::uint32_t>(*v);
  }
  std::uint64_t* sizes[] = {&c.input_dim, &c.latent_dim};
  for (std::size_t k = 0; k < 2; ++k) {
    if (!f[1 + k]) continue;
    auto v = util::json_unsigned(*f[1 + k], kU64, "usize");
    if (!v) return std::unexpected(v.error());
    *sizes[k] = *v;
  }
  const auto seqs = c.sequences();
  for (std::size_t k = 0; k < 6; ++k) {
    if (!f[3 + k]) continue;
    auto v = read_sequence(doc, *f[3 + k]);
    if (!v) return std::unexpected(v.error());
    *seqs[k] = std::move(*v);
  }
  if (f[9]) {
    auto v = util::json_unsigned(*f[9], kU64, "u64");
    if (!v) return std::unexpected(v.error());
    c.seed = *v;
  }
  if (auto ok = util::json_require_members(n, f, kVaeMembers, 10); !ok) return std::unexpected(ok.error());
  return c;
}

JsonResult<ZSpaceTextVaeCheckpoint> read_text_record(const JsonDocument& doc, const JsonNode& n) {
  auto m = util::json_record_members(doc, n, "ZSpaceTextVaeCheckpoint", kTextMembers, 5);
  if (!m) return std::unexpected(m.error());
  const auto& f = *m;
  ZSpaceTextVaeCheckpoint c;
  if (f[0]) {
    auto v = util::json_unsigned(*f[0], std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return std::unexpected(v.error());
    c.version = static_cast<std::uint32_t>(*v);
  }
  if (f[1]) {
    auto v = util::json_unsigned(*f[1], std::numeric_limits<std::uint64_t>::max(), "usize");
    if (!v) return std::unexpected(v.error());
    c.window_chars = *v;
  }
  float* singles[] = {&c.curvature, &c.temperature};
  for (std::size_t k = 0; k < 2; ++k) {
    if (!f[2 + k]) continue;
    auto v = util::json_number(*f[2 + k], "f32");
    if (!v) return std::unexpected(v.error());
    *singles[k] = static_cast<float>(*v);
  }
  if (f[4]) {
    auto v = read_vae_record(doc, *f[4]);
    if (!v) return std::unexpected(v.error());
    c.vae = std::move(*v);
  }
  if (auto ok = util::json_require_members(n, f, kTextMembers, 5); !ok) return std::unexpected(ok.error());
  return c;
}

template <class Record, class Read>
Result<Record> parse_json(std::string_view text, Read read) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return fail(TensorError::serialization_error(doc.error()));
  auto r = read(*doc, doc->root());
  if (!r) return fail(TensorError::serialization_error(util::json_failure_text(text, r.error())));
  return std::move(*r);
}

// ---- binary reading

bool read_vae_binary(util::BinaryReader& r, ZSpaceVaeCheckpoint& c) {
  if (!r.u32(c.version) || !r.u64(c.input_dim) || !r.u64(c.latent_dim)) return false;
  for (std::vector<double>* s : c.sequences()) {
    if (!r.f64_sequence(*s)) return false;
  }
  return r.u64(c.seed);
}

TensorError early_end() { return TensorError::serialization_error("io error: unexpected end of file"); }

// ---- files

// A NUL byte would end the name the system sees: the file read or written
// would be another one than the caller named.
Result<std::string> read_whole_file(const std::string& path) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  auto text = util::read_file_whole(path);
  if (!text) return fail(TensorError::io_error(util::os_error_text(text.error().err)));
  return std::move(*text);
}

Status write_whole_file(const std::string& path, const std::string& bytes) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  const std::filesystem::path target(path);
  if (const std::error_code ec = util::create_parent_directories(target))
    return fail(TensorError::io_error(util::os_error_text(ec.value())));
  auto saved = util::save_file_whole(target, bytes, "tmp");
  if (!saved) return fail(TensorError::io_error(util::os_error_text(saved.error().err)));
  return {};
}

}  // namespace

std::size_t ZSpaceVaeCheckpoint::binary_size() const { return 76 + 8 * value_count(*this); }

void ZSpaceVaeCheckpoint::write_binary(util::BinaryWriter& w) const {
  w.u32(version);
  w.u64(input_dim);
  w.u64(latent_dim);
  for (const std::vector<double>* s : sequences()) w.f64_sequence(*s);
  w.u64(seed);
}

std::string ZSpaceVaeCheckpoint::to_binary() const {
  util::BinaryWriter w(binary_size());
  write_binary(w);
  return w.take();
}

void ZSpaceVaeCheckpoint::write_json(util::JsonPrettyWriter& w) const {
  w.key("version");
  w.u64(version);
  w.key("input_dim");
  w.u64(input_dim);
  w.key("latent_dim");
  w.u64(latent_dim);
  const auto seqs = sequences();
  for (std::size_t k = 0; k < 6; ++k) write_sequence(w, kVaeMembers[3 + k], *seqs[k]);
  w.key("seed");
  w.u64(seed);
}

Status ZSpaceVaeCheckpoint::check_json_storable() const {
  const auto seqs = sequences();
  for (std::size_t k = 0; k < 6; ++k) {
    for (const double v : *seqs[k]) {
      if (!std::isfinite(v)) return non_finite_json(kVaeMembers[3 + k], v);
    }
  }
  return {};
}

std::size_t ZSpaceTextVaeCheckpoint::binary_size() const { return 96 + 8 * value_count(vae); }

void ZSpaceTextVaeCheckpoint::write_binary(util::BinaryWriter& w) const {
  w.u32(version);
  w.u64(window_chars);
  w.f32(curvature);
  w.f32(temperature);
  vae.write_binary(w);
}

std::string ZSpaceTextVaeCheckpoint::to_binary() const {
  util::BinaryWriter w(binary_size());
  write_binary(w);
  return w.take();
}

void ZSpaceTextVaeCheckpoint::write_json(util::JsonPrettyWriter& w) const {
  w.key("version");
  w.u64(version);
  w.key("window_chars");
  w.u64(window_chars);
  w.key("curvature");
  w.f32(curvature);
  w.key("temperature");
  w.f32(temperature);
  w.key("vae");
  w.begin_object();
  vae.write_json(w);
  w.end_object();
}

Status ZSpaceTextVaeCheckpoint::check_json_storable() const {
  if (!std::isfinite(curvature)) return non_finite_json("curvature", curvature);
  if (!std::isfinite(temperature)) return non_finite_json("temperature", temperature);
  return vae.check_json_storable();
}

std::string vae_checkpoint_json(const ZSpaceVaeCheckpoint& c) {
  util::JsonPrettyWriter w;
  w.begin_object();
  c.write_json(w);
  w.end_object();
  return w.take();
}

std::string text_vae_checkpoint_json(const ZSpaceTextVaeCheckpoint& c) {
  util::JsonPrettyWriter w;
  w.begin_object();
  c.write_json(w);
  w.end_object();
  return w.take();
}

Result<ZSpaceVaeCheckpoint> parse_vae_checkpoint_json(std::string_view text) {
  return parse_json<ZSpaceVaeCheckpoint>(text, read_vae_record);
}

Result<ZSpaceTextVaeCheckpoint> parse_text_vae_checkpoint_json(std::string_view text) {
  return parse_json<ZSpaceTextVaeCheckpoint>(text, read_text_record);
}

Result<ZSpaceVaeCheckpoint> parse_vae_checkpoint_binary(std::string_view bytes) {
  util::BinaryReader r(bytes);
  ZSpaceVaeCheckpoint c;
  if (!read_vae_binary(r, c)) return fail(early_end());
  return c;
}

Result<ZSpaceTextVaeCheckpoint> parse_text_vae_checkpoint_binary(std::string_view bytes) {
  util::BinaryReader r(bytes);
  ZSpaceTextVaeCheckpoint c;
  if (!r.u32(c.version) || !r.u64(c.window_chars) || !r.f32(c.curvature) || !r.f32(c.temperature) ||
      !read_vae_binary(r, c.vae)) {
    return fail(early_end());
  }
  return c;
}

bool path_is_json(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return false;
  static constexpr char kJson[] = "json";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

Status save_vae_checkpoint_file(const ZSpaceVae& vae, const std::string& path) {
  if (vae.input_dim() == 0 || vae.latent_dim() == 0) {
    return fail(TensorError::invalid_value("zspace_vae_checkpoint_dims"));
  }
  const ZSpaceVaeCheckpoint c = vae.to_checkpoint();
  const bool json = path_is_json(path);
  if (json) {
    if (auto ok = c.check_json_storable(); !ok) return ok;
  }
  return write_whole_file(path, json ? vae_checkpoint_json(c) : c.to_binary());
}

Result<ZSpaceVae> load_vae_checkpoint_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  auto record = path_is_json(path) ? parse_vae_checkpoint_json(*bytes) : parse_vae_checkpoint_binary(*bytes);
  if (!record) return fail(record.error());
  return ZSpaceVae::from_checkpoint(std::move(*record));
}

Status save_text_vae_checkpoint_file(const ZSpaceTextVae& vae, const std::string& path) {
  const ZSpaceTextVaeCheckpoint c = vae.to_checkpoint();
  const bool json = path_is_json(path);
  if (json) {
    if (auto ok = c.check_json_storable(); !ok) return ok;
  }
  return write_whole_file(path, json ? text_vae_checkpoint_json(c) : c.to_binary());
}

Result<ZSpaceTextVae> load_text_vae_checkpoint_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(bytes.error());
  auto record =
      path_is_json(path) ? parse_text_vae_checkpoint_json(*bytes) : parse_text_vae_checkpoint_binary(*bytes);
  if (!record) return fail(record.error());
  return ZSpaceTextVae::from_checkpoint(std::move(*record));
}

}  // namespace qn::nn::vae
