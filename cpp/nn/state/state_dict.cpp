/*
 * Compares state dicts by content and by shape, and prepares checkpoint tensors for a module whose
 * names or shapes differ. Both checks walk names through sorted_entries, because the dict has no
 * order of its own, and finish by hashing with state_dict_hash. The plain check just reports; the
 * key-map check also runs a rule's tensor through an optional transpose and then an optional
 * overlap copy, and collects the fitting results in a new dict. The input dicts are never changed.
 */
#include "nn/state/state_dict.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "tensor/layout_ops.h"

namespace qn::nn {

namespace {

using tensor::Shape;
using tensor::Tensor;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Running hash state. Xor comes before the multiplication, which is what makes it FNV-1a; swapping
// them would change the hashes.
struct Fnv {
  std::uint64_t h = kFnvOffset;
  void byte(std::uint8_t b) { h = (h ^ b) * kFnvPrime; }
  void bytes(const std::string& s) {
    for (unsigned char c : s) byte(c);
  }
  void u64(std::uint64_t v) {
    // Shifting sends the low byte first whatever the machine's byte order: 258 feeds 2, 1 and then
    // six zeros.
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float v) {
    // The bit pattern is hashed, not the number, so 0.0 and -0.0 give different hashes although
    // they compare equal.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
};

// Feeds the values in row-major order, reading each once. Row-major (and tiled,
// which the library reads as it lies) storage is walked directly, col-major
// storage by index; only a chimera tensor goes through a row-major copy.
void feed_values(Fnv& fnv, const Tensor& t) {
  const std::size_t rows = t.rows(), cols = t.cols();
  const tensor::LayoutTag tag = t.layout().tag;
  if (tag == tensor::LayoutTag::ColMajor) {
    const float* v = t.data().data();
    // Element (r, c) lies at c * rows + r: in a 2 x 3 tensor, (1, 2) is at index 5. Walking rows
    // on the outside yields the same sequence as row-major storage, so equal values hash alike in
    // both layouts.
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) fnv.f32(v[c * rows + r]);
    return;
  }
  const Tensor view = tag == tensor::LayoutTag::Chimera ? tensor::detail::row_major_view(t) : t;
  const float* v = view.data().data();
  // Bounded by the shape and by the stored length, so the loop neither leaves the buffer nor takes
  // in values beyond the shape.
  const std::size_t n = std::min(rows * cols, view.data().size());
  for (std::size_t i = 0; i < n; ++i) fnv.f32(v[i]);
}

// References to the entries in ascending byte order of the name
// (std::string compares as unsigned bytes; a prefix sorts first).
std::vector<const StateDict::value_type*> sorted_entries(const StateDict& state) {
  // Pointers into the dict: they hold while it lives and none of the listed entries is erased.
  std::vector<const StateDict::value_type*> out;
  out.reserve(state.size());
  for (const auto& entry : state) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// Fills the digits from the right, four bits at a time, and keeps leading zeros: 255 becomes
// 00000000000000ff.
std::string hex16(std::uint64_t h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[h & 0xf];
    h >>= 4;
  }
  return out;
}

// Known transforms: whether the source is transposed first, and whether the
// result is overlap-copied into the expected shape.
struct Transform {
  bool transpose = false;
  bool overlap = false;
};

// The names with and without the _zeros ending mean the same, since the overlap copy starts from a
// zeroed tensor either way. An unknown name gives nullopt, which the key-map check turns into an
// error.
std::optional<Transform> parse_transform(const std::string& name) {
  if (name == "identity") return Transform{false, false};
  if (name == "transpose") return Transform{true, false};
  if (name == "copy_overlap" || name == "copy_overlap_zeros") return Transform{false, true};
  if (name == "transpose_copy_overlap" || name == "transpose_copy_overlap_zeros") return Transform{true, true};
  return std::nullopt;
}

}  // namespace

std::string state_dict_hash(const StateDict& state) {
  Fnv fnv;
  for (const auto* entry : sorted_entries(state)) {
    fnv.bytes(entry->first);
    fnv.u64(entry->second.rows());
    fnv.u64(entry->second.cols());
    feed_values(fnv, entry->second);
  }
  return hex16(fnv.h);
}

StateDictCompatReport check_state_dict_compat(const StateDict& expected, const StateDict& given) {
  StateDictCompatReport report;
  report.entries.reserve(expected.size());
  for (const auto* entry : sorted_entries(expected)) {
    const std::string& name = entry->first;
    // The row starts as a missing source with empty source shapes; finding the name in the given
    // dict overwrites the status and both shapes.
    StateDictCompatEntry row{name, "missing_source", name, "identity", entry->second.shape(), {}, {}};
    auto it = given.find(name);
    if (it == given.end()) {
      ++report.missing;
    } else {
      const Shape shape = it->second.shape();
      row.source_shape = row.original_source_shape = shape;
      if (shape == entry->second.shape()) {
        row.status = "matched";
        ++report.matched;
      } else {
        row.status = "shape_mismatch";
        ++report.shape_mismatched;
      }
    }
    report.entries.push_back(std::move(row));
  }
  for (const auto& entry : given) {
    if (!expected.contains(entry.first)) ++report.extra;
  }
  report.source_hash = state_dict_hash(given);
  report.matched_subset_hash = report.source_hash;
  report.compatible = report.missing == 0 && report.shape_mismatched == 0;
  return report;
}

// Copying a 3 x 2 source into 2 x 4 takes the top-left 2 x 2 block and leaves the last two columns
// zero. A larger target is padded and a smaller one cuts the source.
tensor::Result<Tensor> copy_overlap(const Tensor& source, std::size_t rows, std::size_t cols) {
  auto out = Tensor::zeros(rows, cols);
  if (!out) return out;
  // The row copies below need contiguous rows, whatever layout the source has.
  const Tensor view = tensor::detail::row_major_view(source);
  const std::size_t copy_rows = std::min(rows, source.rows());
  const std::size_t copy_cols = std::min(cols, source.cols());
  if (copy_rows > 0 && copy_cols > 0) {
    const float* in = view.data().data();
    std::span<float> dst = out->data_mut();
    for (std::size_t r = 0; r < copy_rows; ++r) {
      // Source and target rows differ in length, so each side advances by its own column count.
      std::memcpy(dst.data() + r * cols, in + r * source.cols(), copy_cols * sizeof(float));
    }
  }
  return out;
}

std::string KeyMapError::message() const {
  if (kind == Kind::UnsupportedTransform) return "unsupported state_dict transform '" + transform + "'";
  return tensor ? tensor->message() : std::string();
}

std::expected<StateDictMapping, KeyMapError> check_state_dict_compat_with_key_map(
    const StateDict& expected, const StateDict& checkpoint, const std::vector<KeyMapRule>& rules) {
  StateDictMapping out;
  StateDictCompatReport& report = out.report;
  std::unordered_set<std::string> sources;
  std::unordered_set<std::string> targeted;
  std::uint64_t unexpected_target = 0;
  report.entries.reserve(rules.size() + expected.size());

  for (const KeyMapRule& rule : rules) {
    // Recorded before any test, so a checkpoint entry named by a rule with an unknown target is
    // not counted as unused too; that rule adds to extra through unexpected_target alone.
    sources.insert(rule.source);
    auto source = checkpoint.find(rule.source);
    auto target = expected.find(rule.target);
    StateDictCompatEntry row{rule.target, "", rule.source, rule.transform, {}, {}, {}};
    if (target == expected.end()) {
      row.status = "unexpected_target";
      if (source != checkpoint.end()) row.source_shape = row.original_source_shape = source->second.shape();
      ++unexpected_target;
      report.entries.push_back(std::move(row));
      continue;
    }
    // Marked even if the source turns out to be missing or misshapen, so one expected name does
    // not also get a missing_rule row.
    targeted.insert(rule.target);
    const Shape want = target->second.shape();
    row.expected_shape = want;
    if (source == checkpoint.end()) {
      row.status = "missing_source";
      ++report.missing;
      report.entries.push_back(std::move(row));
      continue;
    }
    const std::optional<Transform> transform = parse_transform(rule.transform);
    if (!transform) {
      return std::unexpected(KeyMapError{KeyMapError::Kind::UnsupportedTransform, rule.transform, std::nullopt});
    }
    Tensor result = transform->transpose ? tensor::transpose(source->second) : source->second;
    // The overlap copy has the wanted shape by construction, so such a rule passes the shape test
    // below.
    if (transform->overlap) {
      auto copied = copy_overlap(result, want.rows, want.cols);
      if (!copied) return std::unexpected(KeyMapError{KeyMapError::Kind::Tensor, {}, std::move(copied.error())});
      result = std::move(*copied);
    }
    // Taken after the transform: a 2 x 3 source under transpose reports 3 x 2 here and 2 x 3 as
    // its original shape.
    row.source_shape = result.shape();
    row.original_source_shape = source->second.shape();
    if (result.shape() == want) {
      row.status = "matched";
      ++report.matched;
      // When two rules fit the same target, the later tensor replaces the earlier one, while both
      // rows count as matched.
      out.mapped.insert_or_assign(rule.target, std::move(result));
    } else {
      row.status = "shape_mismatch";
      ++report.shape_mismatched;
    }
    report.entries.push_back(std::move(row));
  }

  for (const auto* entry : sorted_entries(expected)) {
    if (targeted.contains(entry->first)) continue;
    report.entries.push_back({entry->first, "missing_rule", "", "identity", entry->second.shape(), {}, {}});
    ++report.missing;
  }
  for (const auto& entry : checkpoint) {
    if (!sources.contains(entry.first)) ++report.extra;
  }
  report.extra += unexpected_target;
  report.source_hash = state_dict_hash(checkpoint);
  // Covers the transformed tensors under their target names, so it differs from the source hash as
  // soon as a rule renames or reshapes something.
  report.matched_subset_hash = state_dict_hash(out.mapped);
  report.compatible = report.missing == 0 && report.shape_mismatched == 0 && report.matched > 0;
  return out;
}

}  // namespace qn::nn
