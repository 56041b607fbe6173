// The generated tuner table (a JSON text compiled into the program, parsed
// once into sorted rows) and the sweet bands of ~/.quenlith/sweet.json.
//
// Thread safety: the table is built once under a once-only initialiser and
// then read without locks; sweet.json is read afresh on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rank_plan.h"

namespace qn::runtime {

struct WasmTunerRecord {
  std::optional<std::uint64_t> rows_min;
  std::optional<std::uint64_t> rows_max;
  std::uint64_t cols_min = 0;
  std::uint64_t cols_max = UINT64_MAX;
  std::uint64_t k_min = 0;
  std::uint64_t k_max = UINT64_MAX;
  std::optional<bool> subgroup;
  std::optional<std::uint8_t> algo_topk;
  std::optional<std::uint32_t> ctile;
  std::optional<std::uint32_t> wg;
  std::optional<std::uint32_t> kl;
  std::optional<std::uint32_t> ch;
  std::optional<std::uint8_t> mode_midk;
  std::optional<std::uint8_t> mode_bottomk;
  std::optional<std::uint32_t> tile_cols;
  std::optional<std::uint32_t> radix;
  std::optional<std::uint32_t> segments;
  std::optional<bool> use_2ce;
};

// The parse error of a table text: "WasmTunerError" followed by the reader's error.
struct WasmTunerError {
  std::string message;
  std::string display() const { return "WasmTunerError(" + message + ")"; }
};

// Parses a table text (a JSON array of records as objects or 18-value
// arrays) and sorts it: subgroup true first (a row without subgroup equals
// any), then rows_min ascending, cols_min ascending, cols_max descending; the
// sort is stable.
std::expected<std::vector<WasmTunerRecord>, WasmTunerError> parse_tuner_table(std::string_view text);

// The built-in table, parsed on first use.
const std::vector<WasmTunerRecord>& generated_tuner_table();

// The proposal of the first row covering the size and the subgroup flag, or
// nullopt. Emits the "wasm_tuner_choice" op event and its metadata event.
std::optional<RankOverrides> wasm_tuner_choice(std::uint64_t rows, std::uint64_t cols, std::uint64_t k, bool subgroup);

// 1, 2 or 3: the size class of k for a kind label ("topk", "midk",
// "bottomk") from sweet.json, or the fixed thresholds 1024 and 16384.
std::uint32_t load_sweet_bands(std::string_view kind_label, std::uint32_t k);

}  // namespace qn::runtime
