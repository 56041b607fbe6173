/*
 * Chooses kernel parameters from a built-in JSON table and classifies k into size bands. The table
 * text is parsed strictly into records, sorted once and kept for the life of the process; a lookup
 * takes the first record that covers the problem and lays its set fields over defaults computed
 * from the problem size. Band classes come from an optional JSON file under the home directory,
 * with fixed thresholds when that file yields nothing. Both paths share the parser that refuses
 * repeated keys, but a bad built-in table panics while a bad band file is ignored.
 */
#include "runtime/tuner_table.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "runtime/heuristic_events.h"
#include "tensor/observe.h"
#include "util/file_save.h"
#include "util/home.h"
#include "util/json_text.h"
#include "util/panic.h"

namespace qn::runtime {

namespace {

using nlohmann::json;

// Rows in this order: small, mid-sized and tall matrices with subgroups, then
// wide matrices without.
constexpr std::string_view kBuiltinTable =
    R"([{"rows":0,"rows_max":255,"cols_min":0,"cols_max":4095,"k_max":128,"sg":true,"wg":64,"kl":8,"tile":128,)"
    R"("tile_cols":1024,"radix":4,"segments":1},)"
    R"({"rows":256,"cols_min":0,"cols_max":4095,"k_max":128,"sg":true,"wg":128,"tile":512,"tile_cols":512,)"
    R"("radix":2,"segments":1},)"
    R"({"rows":512,"cols_min":4096,"cols_max":16383,"k_max":256,"sg":true,"wg":256,"tile":1024,"tile_cols":1024,)"
    R"("radix":4,"segments":2},)"
    R"({"rows":512,"cols_min":16384,"cols_max":65535,"k_max":2048,"sg":false,"wg":128,"tile":2048,)"
    R"("tile_cols":2048,"radix":4,"segments":4,"use_2ce":true},)"
    R"({"rows":1024,"cols_min":65536,"cols_max":262143,"k_max":4096,"sg":false,"wg":128,"tile":4096,)"
    R"("tile_cols":4096,"radix":4,"segments":4,"use_2ce":true,"mode_bottomk":2}])";

// Thrown by the field and record parsers below and turned into a WasmTunerError by
// parse_tuner_table.
struct RecordError {
  std::string message;
};

// Field order of the array form; each field's keys (the second is the
// alternative one).
enum Field { RowsMin, RowsMax, ColsMin, ColsMax, KMin, KMax, Subgroup, AlgoTopk, Ctile, Wg, Kl, Ch, ModeMidk,
             ModeBottomk, TileCols, Radix, Segments, Use2ce, kFieldCount };
// Indexed by Field, so the entries must stay in the enumerator order. A new field needs an
// enumerator, an entry here and a case in set_field, and it changes the length the array form
// requires.
constexpr std::pair<const char*, const char*> kKeys[kFieldCount] = {
    {"rows_min", "rows"}, {"rows_max", nullptr}, {"cols_min", nullptr}, {"cols_max", nullptr},
    {"k_min", nullptr},   {"k_max", nullptr},    {"subgroup", "sg"},   {"algo_topk", "mk"},
    {"ctile", "tile"},    {"wg", nullptr},       {"kl", nullptr},      {"ch", nullptr},
    {"mode_midk", nullptr}, {"mode_bottomk", nullptr}, {"tile_cols", nullptr}, {"radix", nullptr},
    {"segments", nullptr}, {"use_2ce", nullptr}};

// Accepts integers from 0 to max. Fractions, booleans, strings, null and negative numbers are type
// errors, while 256 for an 8-bit field is a range error.
std::uint64_t as_unsigned(const json& v, const char* field, std::uint64_t max) {
  std::uint64_t out = 0;
  if (v.is_number_unsigned()) out = v.get<std::uint64_t>();
  else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else throw RecordError{std::string("invalid type for field '") + field + "'"};
  if (out > max) throw RecordError{std::string("value out of range for field '") + field + "'"};
  return out;
}

template <class T>
std::optional<T> optional_unsigned(const json& v, const char* field) {
  // An explicit null means the same as leaving the field out.
  if (v.is_null()) return std::nullopt;
  return static_cast<T>(as_unsigned(v, field, std::numeric_limits<T>::max()));
}

std::optional<bool> optional_bool(const json& v, const char* field) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) throw RecordError{std::string("invalid type for field '") + field + "'"};
  return v.get<bool>();
}

void set_field(WasmTunerRecord& r, int field, const json& v) {
  // Errors name the first key, even when the record used the alternative one: a bad "sg" is
  // reported as "subgroup".
  const char* name = kKeys[field].first;
  switch (field) {
    case RowsMin: r.rows_min = optional_unsigned<std::uint64_t>(v, name); break;
    case RowsMax: r.rows_max = optional_unsigned<std::uint64_t>(v, name); break;
    // The column and k bounds are not optional, so a null here is an error, unlike for the row
    // bounds above.
    case ColsMin: r.cols_min = as_unsigned(v, name, UINT64_MAX); break;
    case ColsMax: r.cols_max = as_unsigned(v, name, UINT64_MAX); break;
    case KMin: r.k_min = as_unsigned(v, name, UINT64_MAX); break;
    case KMax: r.k_max = as_unsigned(v, name, UINT64_MAX); break;
    case Subgroup: r.subgroup = optional_bool(v, name); break;
    case AlgoTopk: r.algo_topk = optional_unsigned<std::uint8_t>(v, name); break;
    case Ctile: r.ctile = optional_unsigned<std::uint32_t>(v, name); break;
    case Wg: r.wg = optional_unsigned<std::uint32_t>(v, name); break;
    case Kl: r.kl = optional_unsigned<std::uint32_t>(v, name); break;
    case Ch: r.ch = optional_unsigned<std::uint32_t>(v, name); break;
    case ModeMidk: r.mode_midk = optional_unsigned<std::uint8_t>(v, name); break;
    case ModeBottomk: r.mode_bottomk = optional_unsigned<std::uint8_t>(v, name); break;
    case TileCols: r.tile_cols = optional_unsigned<std::uint32_t>(v, name); break;
    case Radix: r.radix = optional_unsigned<std::uint32_t>(v, name); break;
    case Segments: r.segments = optional_unsigned<std::uint32_t>(v, name); break;
    case Use2ce: r.use_2ce = optional_bool(v, name); break;
    default: break;
  }
}

WasmTunerRecord parse_record(const json& j) {
  WasmTunerRecord r;
  if (j.is_array()) {
    // The array form is positional and must be complete; an unset optional field is written as
    // null.
    if (j.size() != kFieldCount) throw RecordError{"invalid length " + std::to_string(j.size()) + ", expected 18"};
    for (int f = 0; f < kFieldCount; ++f) set_field(r, f, j[static_cast<std::size_t>(f)]);
    return r;
  }
  if (!j.is_object()) throw RecordError{"invalid type: expected a tuner record"};
  bool seen[kFieldCount] = {};
  for (const auto& [key, value] : j.items()) {
    // A key that matches no field is ignored, and a field that is not named keeps the record's
    // default.
    for (int f = 0; f < kFieldCount; ++f) {
      if (key == kKeys[f].first || (kKeys[f].second && key == kKeys[f].second)) {
        // Catches one field given under both of its keys, such as "rows" with "rows_min".
        // parse_strict can't see that, since the two spellings differ.
        if (seen[f]) throw RecordError{std::string("duplicate field `") + kKeys[f].first + "`"};
        seen[f] = true;
        set_field(r, f, value);
      }
    }
  }
  return r;
}

struct DuplicateKey {
  std::string key;
};

// Parses JSON text, refusing an object that names a key twice.
json parse_strict(std::string_view text) {
  // One set of names per open object, innermost last, so the same key may appear again in a nested
  // or sibling object. Without this check the JSON library would accept the repeated key silently.
  std::vector<std::set<std::string>> open;
  json::parser_callback_t cb = [&open](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: open.pop_back(); break;
      case json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{parsed.get<std::string>()};
        break;
      default: break;
    }
    return true;
  };
  util::refuse_raw_nul(text);
  return json::parse(text.begin(), text.end(), cb);
}

// Insertion sort: stable, and well defined although an absent subgroup
// compares equal to both values.
bool sorts_before(const WasmTunerRecord& a, const WasmTunerRecord& b) {
  // Subgroup records come first, but the flag decides only when both records have one. That can
  // make a cycle: true with rows_min 900 precedes false with 100, which precedes an absent flag
  // with 500, which precedes the first again. std::sort requires an ordering without such cycles.
  if (a.subgroup && b.subgroup && *a.subgroup != *b.subgroup) return *a.subgroup;
  const std::uint64_t ra = a.rows_min.value_or(0), rb = b.rows_min.value_or(0);
  if (ra != rb) return ra < rb;
  if (a.cols_min != b.cols_min) return a.cols_min < b.cols_min;
  // With equal starts the wider column range goes first, and so is tried first by the lookup.
  return a.cols_max > b.cols_max;
}

std::uint32_t sat_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

std::uint64_t round_up64(std::uint64_t v, std::uint64_t step) {
  // Near the top of the range the sum below would wrap, so the result is the largest multiple that
  // fits. Otherwise 33 with step 32 gives 64, and 0 stays 0. The step must not be 0.
  if (v > UINT64_MAX - (step - 1)) return UINT64_MAX / step * step;
  return (v + step - 1) / step * step;
}

// The defaults of a proposal on the table's device model (wgpu, lane 32).
RankOverrides tuner_defaults(std::uint64_t r, std::uint64_t c, std::uint64_t k, bool subgroup) {
  RankOverrides o;
  const std::uint64_t w = subgroup ? 256 : 128;
  const std::uint64_t m = std::max<std::uint64_t>(round_up64(r, 32), 64);
  // A small row count shrinks the workgroup to its rounded size, at least 64: with subgroups, 100
  // rows give 128 and 10 rows give 64. Zero rows, or w rows and more, take the full w.
  o.workgroup = static_cast<std::uint32_t>(r != 0 && r < w && m <= w ? m : w);
  o.lanes = k > 128 ? 32 : k <= 64 ? 8 : 16;
  o.channel_stride = c <= 16384 ? 0 : 8192;
  DeviceCaps model{BackendKind::Wgpu, subgroup, 32, static_cast<std::uint32_t>(w), std::nullopt};
  o.compaction_tile = model.tile_defaults(sat_u32(c)).second;
  // Whole multiples of 1024, at least one: 0 columns give 1024 and 1025 give 2048. Sizes beyond 32
  // bits saturate.
  o.tile_cols = sat_u32(std::max<std::uint64_t>(round_up64(c, 1024), 1024));
  o.radix = k >= 1 && std::has_single_bit(k) ? 4 : 2;  // k is 64-bit here
  o.segments = fft_segments_for_cols(c);
  // Zero rows count as a large matrix here: k = 200 sets the flag for 0 or 256 rows, but not for
  // 100 rows unless the columns exceed 32768.
  o.use_2ce = c > 32768 || (k > 128 && (r == 0 || r >= 256));
  return o;
}

// Bounds are inclusive at both ends, so in the built-in table 255 rows can match the first record
// and 256 cannot. An absent row bound is open, and an absent subgroup flag matches either device.
bool covers(const WasmTunerRecord& row, std::uint64_t r, std::uint64_t c, std::uint64_t k, bool subgroup) {
  if (row.rows_min && r < *row.rows_min) return false;
  if (row.rows_max && r > *row.rows_max) return false;
  if (c < row.cols_min || c > row.cols_max) return false;
  if (k < row.k_min || k > row.k_max) return false;
  return !row.subgroup || *row.subgroup == subgroup;
}

// Returns class 1, 2 or 3, or nothing for malformed bands. The "large" value must be present and
// valid, yet only the other two decide: with small 1000 and mid 8000, k = 1000 is class 1, 8000 is
// class 2 and 8001 is class 3.
std::optional<std::uint32_t> parse_bands(const json& j, std::uint32_t k) {
  // Reports a bad number as absent instead of throwing as as_unsigned does, because the caller
  // runs this outside its try block.
  auto u32 = [](const json& v) -> std::optional<std::uint32_t> {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
        v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
  };
  std::optional<std::uint32_t> small, mid, large;
  if (j.is_array()) {
    if (j.size() != 3) return std::nullopt;
    small = u32(j[0]), mid = u32(j[1]), large = u32(j[2]);
  } else if (j.is_object()) {
    if (!j.contains("small") || !j.contains("mid") || !j.contains("large")) return std::nullopt;
    small = u32(j["small"]), mid = u32(j["mid"]), large = u32(j["large"]);
  } else {
    return std::nullopt;
  }
  if (!small || !mid || !large) return std::nullopt;
  if (k <= *small) return 1;
  return k > *mid ? 3 : 2;
}

// The band class from the file, or nullopt when the file or the kind gives none.
std::optional<std::uint32_t> sweet_file_class(std::string_view kind_label, std::uint32_t k) {
  // Without a home directory the file is looked up in the working directory.
  const auto home = util::home_dir();
  const std::filesystem::path path =
      home ? *home / ".quenlith" / "sweet.json" : std::filesystem::path("sweet.json");
  // Only a regular file: a FIFO there would block the read, a device might never end it.
  // A file larger than the memory the process may take gives no bands either.
  std::expected<std::string, util::FileReadError> read;
  try {
    read = util::read_regular_file_whole(path);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!read) return std::nullopt;
  const std::string& text = *read;
  json file;
  try {
    file = parse_strict(text);
  } catch (...) {
    return std::nullopt;
  }
  if (!file.is_object()) return std::nullopt;
  // Every member that is present must be valid, as the whole file is one record.
  std::optional<std::uint32_t> selected;
  for (const char* kind : {"topk", "midk", "bottomk"}) {
    auto it = file.find(kind);
    // A missing or null kind is allowed; if it is the requested one, the caller falls back to its
    // fixed thresholds.
    if (it == file.end() || it->is_null()) continue;
    const auto band = parse_bands(*it, k);
    if (!band) return std::nullopt;
    if (kind_label == kind) selected = band;
  }
  return selected;
}

}  // namespace

// One bad record rejects the whole table, and no partial result is returned. An empty array is
// valid and gives no records. The order of the returned records matters, because wasm_tuner_choice
// stops at the first match.
std::expected<std::vector<WasmTunerRecord>, WasmTunerError> parse_tuner_table(std::string_view text) {
  std::vector<WasmTunerRecord> rows;
  try {
    const json doc = parse_strict(text);
    if (!doc.is_array()) return std::unexpected(WasmTunerError{"invalid type: expected a sequence of records"});
    for (const auto& item : doc) rows.push_back(parse_record(item));
  } catch (const DuplicateKey& e) {
    return std::unexpected(WasmTunerError{"duplicate field `" + e.key + "`"});
  } catch (const RecordError& e) {
    return std::unexpected(WasmTunerError{e.message});
  } catch (const json::exception& e) {
    return std::unexpected(WasmTunerError{e.what()});
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    for (std::size_t j = i; j > 0 && sorts_before(rows[j], rows[j - 1]); --j) std::swap(rows[j], rows[j - 1]);
  }
  return rows;
}

const std::vector<WasmTunerRecord>& generated_tuner_table() {
  // Built on the first call; the language makes this initialisation run once even with concurrent
  // callers, and later calls share the same constant vector.
  static const std::vector<WasmTunerRecord> table = [] {
    auto parsed = parse_tuner_table(kBuiltinTable);
    if (!parsed) panic("invalid tuner table" + parsed.error().display());
    return std::move(*parsed);
  }();
  return table;
}

std::optional<RankOverrides> wasm_tuner_choice(std::uint64_t rows, std::uint64_t cols, std::uint64_t k,
                                               bool subgroup) {
  const auto& table = generated_tuner_table();
  std::optional<RankOverrides> choice;
  std::optional<std::size_t> matched;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const WasmTunerRecord& row = table[i];
    if (!covers(row, rows, cols, k, subgroup)) continue;
    // Defaults are computed first so that fields the record leaves unset still get a value. For
    // 100 rows, 2000 columns, k = 50 and subgroups they give workgroup 128, tile_cols 2048 and
    // radix 2; the first built-in record then replaces these with 64, 1024 and 4.
    RankOverrides o = tuner_defaults(rows, cols, k, subgroup);
    if (row.wg) o.workgroup = *row.wg;
    if (row.kl) o.lanes = *row.kl;
    if (row.ch) o.channel_stride = *row.ch;
    if (row.ctile) o.compaction_tile = *row.ctile;
    if (row.tile_cols) o.tile_cols = *row.tile_cols;
    // Radix values 0 and 1 are raised to 2, while segments are capped at 8 without a lower limit.
    if (row.radix) o.radix = *row.radix < 3 ? 2 : *row.radix;
    if (row.segments) o.segments = std::min<std::uint32_t>(*row.segments, 8);
    if (row.algo_topk) o.algo = *row.algo_topk;
    if (row.mode_midk) o.midk_mode = *row.mode_midk;
    if (row.mode_bottomk) o.bottomk_mode = *row.mode_bottomk;
    if (row.use_2ce) o.use_2ce = *row.use_2ce;
    choice = o;
    // This index refers to the sorted table, not to the order of the JSON text.
    matched = i;
    break;
  }
  // Both events are also sent when no record matched; the choice is then absent, and the computed
  // defaults are not returned in its place.
  tensor::emit_op_event("wasm_tuner_choice", {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                                              static_cast<std::size_t>(k)},
                        {matched ? 1u : 0u, table.size()});
  emit_wasm_tuner_choice_metadata("wasm_tuner_choice", choice, matched, rows, cols, k, subgroup, table.size());
  return choice;
}

std::uint32_t load_sweet_bands(std::string_view kind_label, std::uint32_t k) {
  // The file is read again on each call, so an edit takes effect without a restart. The fallback
  // puts k = 1024 in class 1, 1025 in class 2 and 16385 in class 3.
  if (auto band = sweet_file_class(kind_label, k)) return *band;
  return k <= 1024 ? 1 : k <= 16384 ? 2 : 3;
}

}  // namespace qn::runtime
