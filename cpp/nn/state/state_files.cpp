/*
 * Saves and loads module state as JSON text or as a compact binary stream. Writing sorts the
 * entries by name, so equal states give equal files, and hands finished pieces to one shared save
 * routine. Reading goes from bytes to a ModuleSnapshot and then through into_state_dict, where
 * value counts are matched against shapes. Lengths and counts found in a binary input are treated
 * as claims: they are compared with the bytes left or, for a stream of unknown length, met in
 * bounded steps. The module functions at the end chain these parts.
 */
#include "nn/state/state_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "tensor/kernels/cpu_pool.h"
#include "util/binary_codec.h"
#include "util/file_save.h"
#include "util/fmt_float.h"
#include "util/json_reader.h"
#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace qn::nn {

using tensor::AlignedVec;
using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;
using tensor::fail;
using util::JsonDocument;
using util::JsonNode;
using util::JsonResult;

namespace {

constexpr const char* kSnapshotMembers[] = {"parameters"};
constexpr const char* kStoredMembers[] = {"rows", "cols", "data"};
// Values the binary reader reserves ahead of their arrival when the input's
// length is not known.
constexpr std::uint64_t kMaxValuesAhead = 262144;
// Caps the table space reserved for a claimed entry count; a larger honest count just makes the
// table grow while reading.
constexpr std::size_t kMaxEntriesAhead = 16384;
constexpr std::size_t kReadBuffer = 8192;
// A value block of a regular file is read in pieces of this size, side by side
// on the shared pool once the block holds at least kReadSideBySide bytes.
constexpr std::size_t kReadPiece = std::size_t{2} << 20;
constexpr std::size_t kReadSideBySide = std::size_t{8} << 20;

using Entry = std::pair<const std::string*, const Tensor*>;

// The entries in ascending byte order of their names.
std::vector<Entry> sorted_entries(const StateDict& state) {
  std::vector<Entry> out;
  out.reserve(state.size());
  for (const auto& [name, tensor] : state) out.emplace_back(&name, &tensor);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return *a.first < *b.first; });
  return out;
}

// A failed write or close is reported as a serialization error, with an "io error: " prefix for
// the binary form, while failures of the other steps become plain IO errors.
TensorError save_failure(const util::FileSaveError& e, bool binary) {
  using Step = util::FileSaveError::Step;
  if (e.step == Step::Write || e.step == Step::Close) {
    const std::string text = util::os_error_text(e.err);
    return TensorError::serialization_error(binary ? "io error: " + text : text);
  }
  return snapshot_error_to_string(e.err);
}

Status save_pieces(const std::string& path, std::span<const std::string_view> pieces, bool binary) {
  // The system's file calls end a path at its first NUL, so such a name would reach a different
  // file.
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  auto saved = util::save_file_whole(path, pieces, "state");
  if (!saved) return fail(save_failure(saved.error(), binary));
  return {};
}

// ---- binary writing: per entry a header (name length, name, rows, cols,
// value count) followed by the tensor's own bytes.

struct BinaryPieces {
  std::vector<std::string> headers;
  std::vector<std::string_view> pieces;
};

// Lays out the entry count, then a header and a value block per entry. A state with one 2 x 3
// tensor named "w" takes 8 bytes for the count, 33 for the header and 24 for the values, 65 in
// all. The values are viewed in place, which spares a second copy of a large state.
BinaryPieces binary_pieces(const StateDict& state) {
  const std::vector<Entry> entries = sorted_entries(state);
  BinaryPieces out;
  out.headers.reserve(entries.size() + 1);
  util::BinaryWriter count(8);
  count.u64(entries.size());
  out.headers.push_back(count.take());
  for (const auto& [name, tensor] : entries) {
    util::BinaryWriter w(32 + name->size());
    w.u64(name->size());
    w.bytes(*name);
    w.u64(tensor->rows());
    w.u64(tensor->cols());
    w.u64(tensor->data().size());
    out.headers.push_back(w.take());
  }
  // Views are made once all headers are in place: a short string can keep its text inside the
  // string object, so a reallocation of headers would leave earlier views dangling.
  out.pieces.reserve(2 * entries.size() + 1);
  out.pieces.emplace_back(out.headers[0]);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.pieces.emplace_back(out.headers[i + 1]);
    const std::span<const float> values = entries[i].second->data();
    out.pieces.emplace_back(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  }
  return out;
}

// ---- JSON reading

JsonResult<StoredTensor> read_stored_tensor(const JsonDocument& doc, const JsonNode& n) {
  auto members = util::json_record_members(doc, n, "StoredTensor", kStoredMembers, 3);
  if (!members) return std::unexpected(members.error());
  const std::vector<const JsonNode*>& f = *members;
  // Members are converted in the order the file lists them, so the first
  // faulty one in the text is the one reported.
  std::array<std::size_t, 3> order = {0, 1, 2};
  // An absent member sorts behind the present ones and is skipped by the loop. If the text lists
  // data, rows, cols, the order becomes 2, 0, 1.
  const auto at = [&](std::size_t k) { return f[k] ? f[k]->begin : std::numeric_limits<std::size_t>::max(); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at(a) < at(b); });
  StoredTensor out;
  for (const std::size_t k : order) {
    if (!f[k]) continue;
    if (k < 2) {
      auto v = util::json_unsigned(*f[k], std::numeric_limits<std::uint64_t>::max(), "usize");
      if (!v) return std::unexpected(v.error());
      (k == 0 ? out.rows : out.cols) = *v;
      continue;
    }
    const JsonNode& data = *f[k];
    if (data.type != JsonNode::Type::Array) return util::json_invalid_type(data, "a sequence");
    // Sized from the parsed array, so the element reader has one slot per value to fill.
    AlignedVec values = AlignedVec::alloc(util::json_array_size(data));
    if (auto ok = util::json_f32_elements(doc, data, values.data(), "f32"); !ok) return std::unexpected(ok.error());
    out.data = std::move(values);
  }
  if (auto ok = util::json_require_members(n, f, kStoredMembers, 3); !ok) return std::unexpected(ok.error());
  return out;
}

JsonResult<ModuleSnapshot> read_snapshot_record(const JsonDocument& doc, const JsonNode& n) {
  auto members = util::json_record_members(doc, n, "ModuleSnapshot", kSnapshotMembers, 1);
  if (!members) return std::unexpected(members.error());
  const std::vector<const JsonNode*>& f = *members;
  ModuleSnapshot out;
  // An absent member falls through to json_require_members below, which reports it.
  if (f[0]) {
    const JsonNode& map = *f[0];
    if (map.type != JsonNode::Type::Object) return util::json_invalid_type(map, "a map");
    out.parameters.reserve(map.children.size());
    for (std::size_t i = 0; i < map.children.size(); ++i) {
      const JsonNode& entry = doc.child(map, i);
      auto stored = read_stored_tensor(doc, entry);
      if (!stored) return std::unexpected(stored.error());
      out.parameters.insert_or_assign(entry.key, std::move(*stored));  // a repeated name: the later entry
    }
  }
  if (auto ok = util::json_require_members(n, f, kSnapshotMembers, 1); !ok) return std::unexpected(ok.error());
  return out;
}

// ---- binary reading

// A large fresh buffer asks for transparent huge pages (as numpy does for its
// arrays), so that filling it is not dominated by page faults.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end down to 2 MiB borders, so the advice touches no memory
  // outside the buffer. A 10 MiB buffer at address 3 MiB gives the range from 4 MiB to 12 MiB. The
  // call's result is ignored because the advice affects speed and not content.
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Handed to the reader as its way of running pieces. One piece counts as 2 MiB of work, so four
// pieces reach the 8 MiB threshold for sharing. The callback may then run on several threads at
// once and in no fixed order.
void run_read_pieces(std::size_t pieces, const std::function<void(std::size_t)>& piece) {
  tensor::for_each_chunk(pieces, kReadPiece, kReadSideBySide, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) piece(i);
  });
}

// `count` values; a count the input cannot supply fails without being
// reserved, and with an unknown length the buffer grows as values arrive.
bool read_values(util::BinaryReader& r, std::uint64_t count, AlignedVec& out) {
  const std::uint64_t left = r.remaining();
  if (left != util::BinaryReader::kUnknown) {
    // Dividing avoids the overflow a multiplication would bring: 2^62 values times 4 bytes wraps
    // to 0 and would pass as available.
    if (count > left / sizeof(float)) return false;
    out = AlignedVec::alloc(static_cast<std::size_t>(count));
    advise_huge_pages(out.data(), out.size() * sizeof(float));
    return r.bytes_in_pieces(out.data(), out.size() * sizeof(float), kReadPiece, run_read_pieces);
  }
  out = AlignedVec::with_capacity(static_cast<std::size_t>(std::min(count, kMaxValuesAhead)));
  while (out.size() < count) {
    // Grows by at most 262144 values per round: 600000 values arrive as 262144, 262144 and 75712.
    // A stream that ends early has thus cost at most one chunk more than it delivered.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count - out.size(), kMaxValuesAhead));
    const std::size_t old = out.size();
    out.reserve(chunk);
    out.set_len(old + chunk);
    if (!r.bytes(out.data() + old, chunk * sizeof(float))) return false;
  }
  return true;
}

TensorError invalid_name(const util::Utf8Check& check) {
  return TensorError::serialization_error("string is not valid utf8: " + util::utf8_fault_text(check));
}

// A name of `len` bytes from a stream of unknown length, read in chunks. Each
// chunk is checked before the next is read, so that a stream without an end
// (/dev/urandom) fails at its first byte no name can hold instead of growing
// the name until memory runs out. A name of one chunk is read whole first, as
// from a file of known length.
enum class NameRead : std::uint8_t { Ok, Ended, Invalid };
// Returns Ended when the stream runs out and Invalid, with fault filled in, at a malformed
// sequence. The last chunk is read but not checked here; the caller checks the complete name.
NameRead read_streamed_name(util::BinaryReader& r, std::string& name, std::uint64_t len, util::Utf8Check& fault) {
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 16;
  name.clear();
  std::size_t checked = 0;  // bytes before here are whole, well-formed sequences
  while (name.size() < len) {
    if (name.size() > 0) {
      util::Utf8Check c = util::check_utf8(std::string_view(name).substr(checked));
      // An error length of 0 marks a sequence cut off by the end of the chunk, which the next
      // chunk may complete, so it is no fault yet.
      if (!c.valid && c.error_len != 0) {
        // The check ran on the part after checked, so the offset is moved back to count from the
        // start of the name.
        c.valid_up_to += checked;
        fault = c;
        return NameRead::Invalid;
      }
      // Advances just past the complete sequences. If a two-byte character starts at the last byte
      // of a 65536-byte chunk, checked becomes 65535 and the next check begins with that
      // character.
      checked += c.valid_up_to;
    }
    const std::size_t old = name.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - old, kChunk));
    name.resize(old + want);
    if (!r.bytes(name.data() + old, want)) return NameRead::Ended;
  }
  return NameRead::Ok;
}

// Reads the count and then, per entry, name, rows, cols, value count and values, in the order
// binary_pieces writes them. The first failed read ends the whole decoding, and the entries
// gathered so far are dropped.
Result<ModuleSnapshot> decode_binary(util::BinaryReader& r) {
  // An error number of 0 means the input simply ended, so there is no system text to show.
  const auto read_failure = [&r] {
    return fail(TensorError::serialization_error(
        "io error: " + (r.error() != 0 ? util::os_error_text(r.error()) : std::string("failed to fill whole buffer"))));
  };
  // A stream (a FIFO, a device) has no known end to bound what a corrupt
  // length or count may ask for.
  const bool stream = r.remaining() == util::BinaryReader::kUnknown;
  std::uint64_t count = 0;
  if (!r.u64(count)) return read_failure();
  ModuleSnapshot out;
  out.parameters.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxEntriesAhead)));
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t name_len = 0;
    std::string name;
    if (!r.u64(name_len)) return read_failure();
    if (stream) {
      util::Utf8Check fault;
      const NameRead got = read_streamed_name(r, name, name_len, fault);
      if (got == NameRead::Invalid) return fail(invalid_name(fault));
      if (got == NameRead::Ended) return read_failure();
    } else if (!r.text(name, name_len)) {
      return read_failure();
    }
    // Needed for both ways of reading: it covers names from files of known length, the unchecked
    // last chunk of a streamed name and a name that ends in the middle of a character.
    if (const util::Utf8Check check = util::check_utf8(name); !check.valid) return fail(invalid_name(check));
    StoredTensor stored;
    std::uint64_t values = 0;
    if (!r.u64(stored.rows) || !r.u64(stored.cols) || !r.u64(values)) return read_failure();
    if (stream && values > kMaxValuesAhead) {
      // More values than are read ahead, which no rows x cols tensor holds:
      // the load fails as the conversion would, without reading them.
      std::size_t volume = 0;
      if (!tensor::checked_volume(stored.rows, stored.cols, &volume)) {
        return fail(TensorError::invalid_dimensions(stored.rows, stored.cols));
      }
      // Beyond this point a large count agrees with its shape. Smaller counts skip the test, as
      // reading them costs little, and are compared in into_state_dict.
      if (volume != values) return fail(TensorError::data_length(volume, values));
    }
    if (!read_values(r, values, stored.data)) return read_failure();
    // A repeated name keeps the later entry, as in the JSON reader.
    out.parameters.insert_or_assign(std::move(name), std::move(stored));
  }
  return out;
}

}  // namespace

Result<std::string> state_dict_json_text(const StateDict& state) {
  const std::vector<Entry> entries = sorted_entries(state);
  std::size_t room = 32;
  // An estimate that avoids repeated growth, not a limit. One 2 x 3 tensor named "w" reserves 32 +
  // 96 + 1 + 144 = 273 bytes.
  for (const auto& [name, tensor] : entries) room += 96 + name->size() + 24 * tensor->data().size();
  std::string out;
  out.reserve(room);
  util::JsonTextWriter w(out);
  w.begin_object();
  w.key("parameters");
  w.begin_object();
  for (const auto& [name, tensor] : entries) {
    w.key(*name);
    w.begin_object();
    w.key("rows");
    w.u64(tensor->rows());
    w.key("cols");
    w.u64(tensor->cols());
    w.key("data");
    w.begin_array();
    for (const float v : tensor->data()) {
      // JSON has no notation for NaN or infinity. The first such value gives up the whole text,
      // and the error names the tensor that holds it.
      if (!std::isfinite(v)) {
        return fail(TensorError::serialization_error("non-finite value " + util::format_f32_shortest(v) + " in `" +
                                                     *name + "` cannot be written as JSON"));
      }
      w.f32(v);
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

// Joins the same pieces the file writer passes on, so the in-memory form and the file share one
// layout.
std::string state_dict_binary_bytes(const StateDict& state) {
  const BinaryPieces p = binary_pieces(state);
  std::string out;
  for (const std::string_view piece : p.pieces) out.append(piece);
  return out;
}

Result<ModuleSnapshot> read_module_snapshot_json(std::string_view text) {
  auto doc = util::parse_json_strict(text, util::kJsonMaxDepth, /*pack_numbers=*/true);
  if (!doc) return fail(TensorError::serialization_error(doc.error()));
  auto snapshot = read_snapshot_record(*doc, doc->root());
  // A syntax error arrives as finished text, whereas a fault in the record's structure still needs
  // the source text to be worded.
  if (!snapshot) return fail(TensorError::serialization_error(util::json_failure_text(text, snapshot.error())));
  return std::move(*snapshot);
}

Result<ModuleSnapshot> read_module_snapshot_binary(std::string_view bytes) {
  util::BinaryReader r(bytes);
  return decode_binary(r);
}

Status write_state_dict_json_file(const StateDict& state, const std::string& path) {
  // The text is complete before the path is touched, so a non-finite value leaves an existing file
  // as it was.
  auto text = state_dict_json_text(state);
  if (!text) return fail(std::move(text.error()));
  const std::string_view pieces[] = {*text};
  return save_pieces(path, pieces, false);
}

Status write_state_dict_binary_file(const StateDict& state, const std::string& path) {
  const BinaryPieces p = binary_pieces(state);
  return save_pieces(path, p.pieces, true);
}

Result<StateDict> read_state_dict_json_file(const std::string& path) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  auto text = util::read_json_text_whole(path);
  if (!text) {
    const util::FileReadError& e = text.error();
    // A file that cannot be opened gives an IO error; a failure while reading an opened one gives
    // a serialization error.
    if (!e.opened) return fail(snapshot_error_to_string(e.err));
    return fail(TensorError::serialization_error(util::os_error_text(e.err)));
  }
  auto snapshot = read_module_snapshot_json(*text);
  // Swapping with an empty string gives the memory back, which clear() need not do. The snapshot
  // owns its names and values, so the text is not held while the tensors are built.
  std::string().swap(*text);
  if (!snapshot) return fail(std::move(snapshot.error()));
  return std::move(*snapshot).into_state_dict();
}

Result<StateDict> read_state_dict_binary_file(const std::string& path) {
  if (util::holds_nul(path)) return fail(TensorError::io_error(util::kNulInFileName));
  const int fd = util::open_for_reading(path);
  // errno is read straight away, before another call can overwrite it.
  if (fd < 0) return fail(snapshot_error_to_string(errno));
  // Decoding inside a lambda ends the reader's life before the descriptor is closed, and lets
  // success and failure share the one close below.
  Result<ModuleSnapshot> snapshot = [&] {
    util::BinaryReader r(fd, kReadBuffer);
    return decode_binary(r);
  }();
  ::close(fd);
  if (!snapshot) return fail(std::move(snapshot.error()));
  return std::move(*snapshot).into_state_dict();
}

// The state is gathered before anything is written, so a module that cannot supply it leaves the
// file alone.
Status save_module_json_file(const Module& module, const std::string& path) {
  auto state = module.state_dict();
  if (!state) return fail(std::move(state.error()));
  return write_state_dict_json_file(*state, path);
}

Status save_module_binary_file(const Module& module, const std::string& path) {
  auto state = module.state_dict();
  if (!state) return fail(std::move(state.error()));
  return write_state_dict_binary_file(*state, path);
}

// The file is read, parsed and converted in full before the module is touched, so a damaged file
// leaves the module's values unchanged.
Status load_module_json_file(Module& module, const std::string& path) {
  auto state = read_state_dict_json_file(path);
  if (!state) return fail(std::move(state.error()));
  return module.load_state_dict(*state);
}

// Follows the same order as the JSON loader: no part of the module changes until the whole binary
// file has become a state dict.
Status load_module_binary_file(Module& module, const std::string& path) {
  auto state = read_state_dict_binary_file(path);
  if (!state) return fail(std::move(state.error()));
  return module.load_state_dict(*state);
}

}  // namespace qn::nn
