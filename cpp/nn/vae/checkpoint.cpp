/*
 * Converts two model records to and from JSON and binary, and saves and loads them as files. A
 * save encodes the record completely in memory before write_whole_file gets the bytes; a load
 * decodes a record first and leaves building the model to from_checkpoint. The text record
 * contains the vae record, so its size, writers, readers and checks wrap the inner ones. The
 * binary form carries no field names, so writer and reader must keep the same field order, while
 * the JSON readers find members by their position in the tables below.
 */
#include "nn/vae/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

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

// Positions matter: read_vae_record takes 0 as the version, 1 and 2 as the sizes, 3 to 8 as the
// sequences in the order of sequences(), and 9 as the seed. The JSON writer and
// check_json_storable also take the sequence names from 3 + k.
constexpr const char* kVaeMembers[] = {"version",        "input_dim", "latent_dim", "encoder_mu",   "encoder_logvar",
                                       "decoder",        "bias_mu",   "bias_logvar", "bias_decoder", "seed"};
// read_text_record indexes this table too: 2 and 3 are the two floats it reads in a loop, 4 is the
// nested record.
constexpr const char* kTextMembers[] = {"version", "window_chars", "curvature", "temperature", "vae"};
constexpr std::size_t kReadBuffer = 65536;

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
  // The element count is known from the parsed node, so the vector is reserved once; the first
  // element that is not a number ends the read with its error.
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

// Members are taken in table order, whatever their order in the text, and an absent one is a null
// entry that is skipped until the check at the end. A bad value in a present member is therefore
// reported before a missing member.
JsonResult<ZSpaceVaeCheckpoint> read_vae_record(const JsonDocument& doc, const JsonNode& n) {
  auto m = util::json_record_members(doc, n, "ZSpaceVaeCheckpoint", kVaeMembers, 10);
  if (!m) return std::unexpected(m.error());
  const auto& f = *m;
  ZSpaceVaeCheckpoint c;
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  if (f[0]) {
    // The limit passed here is what makes the narrowing cast below lossless.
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
  // These point into `c`, so storing through them fills the record. The order is the same as that
  // of table entries 3 to 8.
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
  // Skipped members still hold their defaults at this point; without this check a record lacking,
  // say, `seed` would pass as one with seed 0.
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
    // The number arrives as a double and is narrowed to float only when stored.
    auto v = util::json_number(*f[2 + k], "f32");
    if (!v) return std::unexpected(v.error());
    *singles[k] = static_cast<float>(*v);
  }
  if (f[4]) {
    // The nested object goes through the same reader as a standalone vae record, so both accept
    // the same members.
    auto v = read_vae_record(doc, *f[4]);
    if (!v) return std::unexpected(v.error());
    c.vae = std::move(*v);
  }
  if (auto ok = util::json_require_members(n, f, kTextMembers, 5); !ok) return std::unexpected(ok.error());
  return c;
}

// Runs in two stages with different error texts: a syntax error carries the parser's own message,
// while a failure in `read` is turned into text with the help of the source, which is why `text`
// is still needed after parsing.
template <class Record, class Read>
Result<Record> parse_json(std::string_view text, Read read) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return fail(TensorError::serialization_error(doc.error()));
  auto r = read(*doc, doc->root());
  if (!r) return fail(TensorError::serialization_error(util::json_failure_text(text, r.error())));
  return std::move(*r);
}

// ---- binary reading

// The error a load of a record gives when sequence k holds `count` values:
// none when the record may still load.
std::optional<TensorError> refused_count(const ZSpaceVaeCheckpoint& c, std::size_t k, std::uint64_t count) {
  // The header goes first because expected_count only holds for a record that passes it.
  if (auto ok = c.check_header(); !ok) return std::move(ok.error());
  const auto seqs = c.sequences();
  // Earlier sequences are already read, so their real sizes are compared. For k = 2, sequences 0
  // and 1 are checked by size and then `count` against expected_count(2), which makes the first
  // mismatch in record order the one reported.
  for (std::size_t j = 0; j < k; ++j) {
    if (seqs[j]->size() != c.expected_count(j)) return TensorError::data_length(c.expected_count(j), seqs[j]->size());
  }
  if (count != c.expected_count(k)) return TensorError::data_length(c.expected_count(k), count);
  return std::nullopt;
}

// False when the input ends or fails first. With `refused` (a stream of
// unknown length: a FIFO, a device), a sequence of more values than the
// reader reserves ahead is read only when the record may still load with
// that count; otherwise decoding stops with the error the load gives for the
// record (set in *refused), instead of reading a corrupt count's values until
// memory runs out.
bool read_vae_binary(util::BinaryReader& r, ZSpaceVaeCheckpoint& c, std::optional<TensorError>* refused = nullptr) {
  // Reads in exactly the order write_binary writes: version, two sizes, six counted sequences,
  // seed.
  if (!r.u32(c.version) || !r.u64(c.input_dim) || !r.u64(c.latent_dim)) return false;
  const auto seqs = c.sequences();
  for (std::size_t k = 0; k < seqs.size(); ++k) {
    std::uint64_t count = 0;
    if (!r.u64(count)) return false;
    // A smaller count is read without this check, even a wrong one; its mismatch is left for the
    // load to report.
    if (refused && count > util::BinaryReader::kMaxReserveAhead) {
      // Assigns and tests in one step: an error stored in *refused stops the decoding, an empty
      // result lets it go on.
      if ((*refused = refused_count(c, k, count))) return false;
    }
    if (!r.f64_values(*seqs[k], count)) return false;
  }
  return r.u64(c.seed);
}

bool read_text_vae_binary(util::BinaryReader& r, ZSpaceTextVaeCheckpoint& c,
                          std::optional<TensorError>* refused = nullptr) {
  if (!r.u32(c.version) || !r.u64(c.window_chars) || !r.f32(c.curvature) || !r.f32(c.temperature)) return false;
  // The outer fields are already in `c` when the inner record is refused, so the outer header can
  // still be checked below.
  if (read_vae_binary(r, c.vae, refused)) return true;
  // The text record's own checks come before those of the inner record.
  if (refused && *refused) {
    if (auto ok = c.check_header(); !ok) *refused = std::move(ok.error());
  }
  return false;
}

TensorError early_end() { return TensorError::serialization_error("io error: unexpected end of file"); }

// ---- files

// A NUL byte would end the name the system sees: the file read or written
// would be another one than the caller named.
//
// JSON text: a regular file is read whole; a stream without a known end
// (/dev/zero, a pipe fed without pause) only up to the first byte JSON text
// never holds, where the reader fails.
Result<std::string> read_json_file(const std::string& path) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  auto text = util::read_json_text_whole(path);
  if (!text) return fail(TensorError::io_error(util::os_error_text(text.error().err)));
  return std::move(*text);
}

// A binary record decoded as the file is read, so a stream is read only as
// far as the record goes (see read_vae_binary for its counts).
template <class Record, class Decode>
Result<Record> read_binary_file(const std::string& path, Decode decode) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  const int fd = util::open_for_reading(path);
  // errno is read at once, before another call can change it.
  if (fd < 0) return fail(TensorError::io_error(util::os_error_text(errno)));
  Record c;
  std::optional<TensorError> refused;
  bool ok = false;
  int err = 0;
  {
    util::BinaryReader r(fd, kReadBuffer);
    // Only input of unknown length gets a place for a refusal; otherwise null is passed and the
    // decoder does no count check of its own.
    const bool stream = r.remaining() == util::BinaryReader::kUnknown;
    ok = decode(r, c, stream ? &refused : nullptr);
    err = r.error();
  }
  ::close(fd);
  // Tested before `ok`, since a refused decode also returns false and would otherwise be reported
  // as an early end of file.
  if (refused) return fail(std::move(*refused));
  // A system error code takes precedence; with none, the input simply ended before the record did.
  if (!ok) return fail(err != 0 ? TensorError::io_error(util::os_error_text(err)) : early_end());
  return c;
}

Status write_whole_file(const std::string& path, const std::string& bytes) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  const std::filesystem::path target(path);
  // A non-zero code means failure, and then no file has been written yet.
  if (const std::error_code ec = util::create_parent_directories(target))
    return fail(TensorError::io_error(util::os_error_text(ec.value())));
  auto saved = util::save_file_whole(target, bytes, "tmp");
  if (!saved) return fail(TensorError::io_error(util::os_error_text(saved.error().err)));
  return {};
}

}  // namespace

// The 76 bytes are 4 for the version, 8 for each of the two sizes, 8 for each of the six counts
// and 8 for the seed: 4 + 16 + 48 + 8. A record with 10 values in all takes 76 + 80 = 156.
std::size_t ZSpaceVaeCheckpoint::binary_size() const { return 76 + 8 * value_count(*this); }

void ZSpaceVaeCheckpoint::write_binary(util::BinaryWriter& w) const {
  w.u32(version);
  w.u64(input_dim);
  w.u64(latent_dim);
  // Each sequence goes out with its count in front, which is how read_vae_binary knows where it
  // ends.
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
  // Names come from the reader's table, while the other keys here are literals that have to match
  // it by hand.
  for (std::size_t k = 0; k < 6; ++k) write_sequence(w, kVaeMembers[3 + k], *seqs[k]);
  w.key("seed");
  w.u64(seed);
}

// Goes through the sequences in record order, so a NaN in both `decoder` and `bias_mu` is reported
// for `decoder` (k = 2, table entry 5).
Status ZSpaceVaeCheckpoint::check_json_storable() const {
  const auto seqs = sequences();
  for (std::size_t k = 0; k < 6; ++k) {
    for (const double v : *seqs[k]) {
      if (!std::isfinite(v)) return non_finite_json(kVaeMembers[3 + k], v);
    }
  }
  return {};
}

// The inner record's 76 bytes plus 20 of its own: 4 for the version, 8 for the window and 4 for
// each float.
std::size_t ZSpaceTextVaeCheckpoint::binary_size() const { return 96 + 8 * value_count(vae); }

void ZSpaceTextVaeCheckpoint::write_binary(util::BinaryWriter& w) const {
  w.u32(version);
  w.u64(window_chars);
  w.f32(curvature);
  w.f32(temperature);
  // The inner record follows directly, with no length or marker, so a field added to either record
  // shifts what the reader expects next.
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
  // The inner write_json emits members only, so the braces of the nested object are written here.
  w.begin_object();
  vae.write_json(w);
  w.end_object();
}

// The two floats are checked before the inner record, following the order in which they are
// written.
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
  // The bytes are already in memory, so no refusal is asked for and the one possible failure is
  // input that ends early. Bytes after the seed are not an error.
  if (!read_vae_binary(r, c)) return fail(early_end());
  return c;
}

Result<ZSpaceTextVaeCheckpoint> parse_text_vae_checkpoint_binary(std::string_view bytes) {
  util::BinaryReader r(bytes);
  ZSpaceTextVaeCheckpoint c;
  if (!read_text_vae_binary(r, c)) return fail(early_end());
  return c;
}

// Works on the last component once trailing slashes are dropped: "run/model.JSON/" gives
// "model.JSON" and is JSON, while "model.json.bak" has the extension "bak" and is binary.
bool path_is_json(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden name, not an extension, so a file called ".json" is
  // binary.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  // The loop below reads four characters, so the length has to be settled first.
  if (ext.size() != 4) return false;
  static constexpr char kJson[] = "json";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    // Folds ASCII capitals by hand, which keeps the result independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

Status save_vae_checkpoint_file(const ZSpaceVae& vae, const std::string& path) {
  // Refuses an empty model before a record is made of it; the overload for records repeats the
  // test for callers that bring their own.
  if (vae.input_dim() == 0 || vae.latent_dim() == 0) {
    return fail(TensorError::invalid_value("zspace_vae_checkpoint_dims"));
  }
  return save_vae_checkpoint_file(vae.to_checkpoint(), path);
}

Status save_vae_checkpoint_file(const ZSpaceVaeCheckpoint& c, const std::string& path) {
  if (c.input_dim == 0 || c.latent_dim == 0) return fail(TensorError::invalid_value("zspace_vae_checkpoint_dims"));
  const bool json = path_is_json(path);
  if (json) {
    // Only JSON needs this; the binary form stores non-finite values as they are. It runs before
    // write_whole_file, so a refusal creates no directory or file.
    if (auto ok = c.check_json_storable(); !ok) return ok;
  }
  return write_whole_file(path, json ? vae_checkpoint_json(c) : c.to_binary());
}

Result<ZSpaceVae> load_vae_checkpoint_file(const std::string& path) {
  // Called on the spot, so both forms end in one result and share the error handling and
  // conversion below.
  Result<ZSpaceVaeCheckpoint> record = [&]() -> Result<ZSpaceVaeCheckpoint> {
    if (!path_is_json(path)) return read_binary_file<ZSpaceVaeCheckpoint>(path, read_vae_binary);
    auto text = read_json_file(path);
    if (!text) return fail(text.error());
    return parse_vae_checkpoint_json(*text);
  }();
  if (!record) return fail(record.error());
  // Decoding a record does not prove its sizes and sequence lengths agree; that is decided here,
  // for both forms alike.
  return ZSpaceVae::from_checkpoint(std::move(*record));
}

Status save_text_vae_checkpoint_file(const ZSpaceTextVae& vae, const std::string& path) {
  return save_text_vae_checkpoint_file(vae.to_checkpoint(), path);
}

Status save_text_vae_checkpoint_file(const ZSpaceTextVaeCheckpoint& c, const std::string& path) {
  const bool json = path_is_json(path);
  if (json) {
    // Covers the outer floats and the inner sequences in one call, again before anything reaches
    // the disk.
    if (auto ok = c.check_json_storable(); !ok) return ok;
  }
  return write_whole_file(path, json ? text_vae_checkpoint_json(c) : c.to_binary());
}

Result<ZSpaceTextVae> load_text_vae_checkpoint_file(const std::string& path) {
  Result<ZSpaceTextVaeCheckpoint> record = [&]() -> Result<ZSpaceTextVaeCheckpoint> {
    // Passed as a function pointer, the decoder loses its default argument, so read_binary_file
    // always supplies all three.
    if (!path_is_json(path)) return read_binary_file<ZSpaceTextVaeCheckpoint>(path, read_text_vae_binary);
    auto text = read_json_file(path);
    if (!text) return fail(text.error());
    return parse_text_vae_checkpoint_json(*text);
  }();
  if (!record) return fail(record.error());
  // The record is moved in, so its sequences need not be copied and it must not be used
  // afterwards.
  return ZSpaceTextVae::from_checkpoint(std::move(*record));
}

}  // namespace qn::nn::vae
