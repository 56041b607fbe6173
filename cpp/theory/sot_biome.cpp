/*
 * Turns a step plan into a weighted tensor and absorbs it into a biome under a permanent label.
 * grow_biome_from_topos makes a new biome and hands it to absorb_plan_into_biome, which builds the
 * rows, then looks up the label and computes the weight. The label table is the one piece of
 * shared state, and plan_biome_label touches its set only while holding the mutex.
 */
#include "theory/sot_biome.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "util/text_trim.h"

namespace qn::theory {
namespace {

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kPlanLabelMaxBytes) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Node-based storage: a stored text never moves, so the biome may keep its pointer.
struct LabelTable {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a std::string.
  std::set<std::string, std::less<>> labels;
};

LabelTable& label_table() {
  static LabelTable* table = new LabelTable();  // lives for the rest of the process
  return *table;
}

}  // namespace

tensor::Result<tensor::Tensor> plan_biome_tensor(const SoT3DPlan& plan, bool include_reflections,
                                                 bool include_roles) {
  // This count must match what the loop appends per step: 11, 13, 14 or 16 values, with roles
  // before reflections.
  const std::size_t cols = 11 + (include_roles ? 2 : 0) + (include_reflections ? 3 : 0);
  std::vector<float> data;
  data.reserve(plan.steps.size() * cols);
  const auto f = [](double v) { return static_cast<float>(v); };
  for (const SoT3DStep& s : plan.steps) {
    data.insert(data.end(), {f(s.x), f(s.y), f(s.height), f(s.radius), f(s.angle), f(s.curvature), f(s.macro_phase),
                             f(s.meso_phase), f(s.micro_phase), f(plan.params.meso_gain), f(plan.params.micro_gain)});
    if (include_roles) data.insert(data.end(), {f(double(s.meso_role_index)), f(double(s.micro_role_index))});
    if (include_reflections) {
      data.insert(data.end(), {s.macro_reflection ? 1.0f : 0.0f, s.meso_reflection ? 1.0f : 0.0f,
                               s.micro_reflection ? 1.0f : 0.0f});
    }
  }
  const std::size_t rows = plan.steps.size();
  return tensor::Tensor::from_vec(rows, cols, std::move(data));
}

const char* plan_biome_label(std::optional<std::string_view> prefix) {
  // The suffix goes on before trimming, so only white space at the front of the prefix can be
  // removed: "a " becomes "a _plan", whose inner space fails valid_label. A prefix that is present
  // but empty gives "_plan", not "sot_plan".
  const std::string text = std::string(prefix.value_or("sot")) + "_plan";
  const std::string_view label = util::trim_unicode_whitespace(text);
  if (!valid_label(label)) return kDynamicPlanLabel;
  LabelTable& table = label_table();
  std::lock_guard lock(table.mutex);
  if (auto it = table.labels.find(label); it != table.labels.end()) return it->c_str();
  // Checked after the lookup, so labels already stored still resolve when the table is full.
  if (table.labels.size() >= kPlanLabelCapacity) return kDynamicPlanLabel;
  return table.labels.emplace(label).first->c_str();
}

float plan_biome_weight(const SoT3DPlan& plan) {
  // With the default gains this is 0.2 + 1 + 0.05 = 1.25, summed in double and narrowed once.
  return static_cast<float>((plan.params.meso_gain + 1.0) + plan.params.micro_gain);
}

tensor::Status absorb_plan_into_biome(const SoT3DPlan& plan, pure::TensorBiome& biome,
                                      std::optional<std::string_view> prefix, bool include_reflections,
                                      bool include_roles) {
  auto tensor = plan_biome_tensor(plan, include_reflections, include_roles);
  // A failed tensor returns before the label lookup, so it takes up no table slot.
  if (!tensor) return tensor::fail(tensor.error());
  const char* label = plan_biome_label(prefix);
  return biome.absorb_weighted(label, std::move(*tensor), plan_biome_weight(plan));
}

tensor::Result<pure::TensorBiome> grow_biome_from_topos(const SoT3DPlan& plan, const pure::OpenCartesianTopos& topos,
                                                        std::optional<std::string_view> prefix,
                                                        bool include_reflections, bool include_roles) {
  pure::TensorBiome biome(topos);
  if (auto ok = absorb_plan_into_biome(plan, biome, prefix, include_reflections, include_roles); !ok) {
    return tensor::fail(ok.error());
  }
  return biome;
}

}  // namespace qn::theory
