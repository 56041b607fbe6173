/*
 * Checks how backend labels are parsed, which limits each backend starts with, and how workgroup
 * and tile sizes follow from those limits. Most tests run a table of inputs through one function
 * and compare with fixed numbers picked around the rounding and clamping points. The resolution
 * and report tests also hold an OpCapture, to check that a call emits one operation with the right
 * name and shapes. Several expectations describe a build without GPU features on a host that is
 * not a Mac.
 */
#include "runtime/backend.h"

#include <gtest/gtest.h>

#include "runtime_support.h"
#include "tensor/observe.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::OpCapture;

TEST(BackendKind, ParsesLabelsCaseInsensitively) {
  struct Case {
    std::optional<std::string_view> label;
    std::optional<BackendKind> expected;
  };
  // No label at all means the same as auto, which is WGPU. Case is ignored but spaces are not
  // trimmed, so " cpu" is refused, and Metal is not accepted as another name for MPS.
  const Case cases[] = {
      {std::nullopt, BackendKind::Wgpu}, {"auto", BackendKind::Wgpu}, {"AUTO", BackendKind::Wgpu},
      {"WebGPU", BackendKind::Wgpu},     {"mps", BackendKind::Mps},   {"CUDA", BackendKind::Cuda},
      {"ROCm", BackendKind::Hip},        {"hip", BackendKind::Hip},   {"cpu", BackendKind::Cpu},
      {"Metal", std::nullopt},           {"", std::nullopt},          {" cpu", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_backend_kind(c.label), c.expected) << c.label.value_or("<none>");
}

TEST(DeviceCaps, DefaultsPerBackend) {
  // The last three members are the lane width, the largest workgroup and the shared memory per
  // workgroup in bytes. nullopt in the last place means that no amount is known, which is
  // different from 0.
  EXPECT_EQ(DeviceCaps::for_backend(BackendKind::Wgpu), (DeviceCaps{BackendKind::Wgpu, true, 32, 256, std::nullopt}));
  EXPECT_EQ(DeviceCaps::for_backend(BackendKind::Mps), (DeviceCaps{BackendKind::Mps, false, 32, 256, std::nullopt}));
  EXPECT_EQ(DeviceCaps::for_backend(BackendKind::Cuda), (DeviceCaps{BackendKind::Cuda, true, 32, 1024, 98304u}));
  EXPECT_EQ(DeviceCaps::for_backend(BackendKind::Hip), (DeviceCaps{BackendKind::Hip, true, 32, 1024, 65536u}));
  EXPECT_EQ(DeviceCaps::for_backend(BackendKind::Cpu), (DeviceCaps{BackendKind::Cpu, false, 1, 128, std::nullopt}));
}

TEST(DeviceCaps, OverridesRaiseZeroAndDropZeroSharedMemory) {
  // Zero lane width and zero maximum are raised to 1, so later arithmetic never divides by or
  // clamps to zero. Zero shared memory becomes nullopt instead.
  const DeviceCaps c = apply_caps_overrides(DeviceCaps::for_backend(BackendKind::Cuda), {0u, false, 0u, 0u});
  EXPECT_EQ(c, (DeviceCaps{BackendKind::Cuda, false, 1, 1, std::nullopt}));
  const DeviceCaps kept = apply_caps_overrides(DeviceCaps::for_backend(BackendKind::Cpu), {});
  EXPECT_EQ(kept, DeviceCaps::for_backend(BackendKind::Cpu));
  // An override can also supply shared memory for a backend that has none by default.
  EXPECT_EQ(apply_caps_overrides(kept, {std::nullopt, std::nullopt, std::nullopt, 4096u}).shared_mem_per_workgroup,
            4096u);
}

TEST(DeviceCaps, AlignsAndScoresWorkgroups) {
  const DeviceCaps wgpu = DeviceCaps::for_backend(BackendKind::Wgpu);
  const DeviceCaps cpu = DeviceCaps::for_backend(BackendKind::Cpu);
  struct Case {
    const DeviceCaps* caps;
    std::uint32_t size, aligned;
    float score;
  };
  // Alignment rounds up to whole lanes and stops at the maximum: on WGPU 40 becomes 64, 1000
  // becomes 256, and 0 becomes one lane of 32. The score looks at the requested size too: 256 and
  // 1000 both align to 256 but score 1.25 and 0.95. A score may exceed 1.
  const Case cases[] = {
      {&wgpu, 256, 256, 1.25f},     {&wgpu, 32, 32, 0.11875f},  {&wgpu, 0, 32, 0.0f},
      {&wgpu, 1000, 256, 0.95f},    {&wgpu, 40, 64, 0.2f},  {&cpu, 1000, 128, 0.76f},
      {&cpu, 128, 128, 1.0f},       {&cpu, 1, 1, 0.4046875f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.caps->align_workgroup(c.size), c.aligned) << c.size;
    EXPECT_NEAR(c.caps->workgroup_score(c.size), c.score, 1e-6) << c.size;
  }
  // A lane width of 0 counts as 1; a lane wider than the maximum caps at it.
  const DeviceCaps zero_lane{BackendKind::Cpu, false, 0, 128, std::nullopt};
  EXPECT_EQ(zero_lane.align_workgroup(7), 7u);
  // One full lane is the smallest result, so the answer is 64 even though the maximum is 32.
  const DeviceCaps wide_lane{BackendKind::Wgpu, true, 64, 32, std::nullopt};
  EXPECT_EQ(wide_lane.align_workgroup(1000), 64u);
}

TEST(DeviceCaps, TileDefaults) {
  struct Case {
    DeviceCaps caps;
    std::uint32_t cols;
    std::pair<std::uint32_t, std::uint32_t> expected;
  };
  // Each pair is the tile and the compaction tile. WGPU tiles grow with the columns and stop at
  // 8192. The rows with shared memory ignore that growth and agree with bytes / 256 rounded up to
  // a multiple of 32: 40000 / 256 is about 156, which gives 160, and 98304 / 256 gives 384.
  const Case cases[] = {
      {DeviceCaps::for_backend(BackendKind::Wgpu), 100, {256, 256}},
      {DeviceCaps::for_backend(BackendKind::Wgpu), 0, {256, 256}},
      {DeviceCaps::for_backend(BackendKind::Wgpu), 1000, {512, 256}},
      {DeviceCaps::for_backend(BackendKind::Wgpu), 16384, {8192, 512}},
      {DeviceCaps::for_backend(BackendKind::Wgpu), 100000, {8192, 1024}},
      {DeviceCaps::for_backend(BackendKind::Cuda), 100000, {384, 384}},
      {DeviceCaps::for_backend(BackendKind::Hip), 100000, {256, 256}},
      {DeviceCaps::for_backend(BackendKind::Cpu), 40000, {128, 128}},
      // Shared memory below 49152 bytes caps the compaction tile at 512.
      {DeviceCaps{BackendKind::Cuda, true, 32, 1024, 40000u}, 1000, {160, 160}},
      {DeviceCaps{BackendKind::Cuda, true, 32, 1024, 48000u}, 100000, {192, 192}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.caps.tile_defaults(c.cols), c.expected) << c.cols;
}

TEST(BackendResolution, MpsResolvesToCpuWithTheProbe) {
  OpCapture capture;
  for (BackendKind kind : kAllBackends) {
    const BackendResolution r = resolve_backend(kind);
    EXPECT_EQ(r.requested, kind);
    // MPS is the one kind that is replaced, and it is also the one that brings a probe. Callers
    // that need the original wish must read requested.
    EXPECT_EQ(r.effective, kind == BackendKind::Mps ? BackendKind::Cpu : kind);
    EXPECT_EQ(r.mps_probe.has_value(), kind == BackendKind::Mps);
  }
  const auto ops = capture.ops();
  // One operation for each of the five kinds; the size is asserted first so that a missing event
  // stops the test.
  ASSERT_EQ(ops.size(), 5u);
  for (const auto& op : ops) {
    EXPECT_EQ(op.op, "backend_resolution");
    EXPECT_EQ(op.input, std::vector<std::size_t>{1});
    EXPECT_EQ(op.output, std::vector<std::size_t>{1});
  }
}

TEST(BackendResolution, ProbeOfThisBuild) {
  // The expected texts depend on the build: they need the MPS feature to be off.
  const MpsProbe p = MpsProbe::detect();
  EXPECT_EQ(p.planner_caps, DeviceCaps::for_backend(BackendKind::Cpu));
  EXPECT_EQ(p.status(), "build-feature-disabled");
  EXPECT_TRUE(p.placeholder());
  EXPECT_FALSE(p.available());
  EXPECT_EQ(p.planner_route(), "cpu-fallback");
  EXPECT_EQ(p.error(), "mps feature is not enabled in this build");
  EXPECT_EQ(mps_host_class_label(p.host_class), "non-mac-host");
  // The other derived texts, for probes of other configurations.
  MpsProbe mac = p;
  // The texts are worked out from the fields on each call, so changing a copy is enough to reach
  // other configurations. The reasons come in a fixed order: first the missing feature, then the
  // wrong host, then the placeholder kernels.
  mac.feature_enabled = true;
  EXPECT_EQ(mac.status(), "unsupported-host");
  EXPECT_EQ(mac.error(), "mps backend requires a macOS host");
  mac.platform_supported = true;
  mac.recommended_backend = BackendKind::Wgpu;
  EXPECT_EQ(mac.status(), "placeholder");
  EXPECT_EQ(mac.planner_route(), "metal-via-wgpu");
  EXPECT_EQ(mac.error(), "mps backend is a placeholder; kernels are not wired yet");
  EXPECT_EQ(mac.recommendation(), "use backend='wgpu' today; native MPS kernels are not wired yet");
}

TEST(BackendResolution, ReportAttributes) {
  qn::tensor::MetaValue cuda = qn::tensor::MetaValue::object();
  backend_report_attributes(cuda, "requested", BackendKind::Cuda);
  // Compares the whole dump, which fixes the six key names, their alphabetical order and the
  // prefix made from the second argument. CUDA is disabled here but is not a placeholder; MPS,
  // further down, is.
  EXPECT_EQ(cuda.dump(),
            R"({"requested_backend_feature_enabled":false,"requested_backend_placeholder":false,)"
            R"("requested_backend_real_kernels_compiled":false,"requested_backend_runtime_ready":false,)"
            R"("requested_backend_runtime_recommendation":"rebuild with the cuda feature to request CUDA",)"
            R"("requested_backend_runtime_status":"feature_disabled"})");
  qn::tensor::MetaValue cpu = qn::tensor::MetaValue::object();
  backend_report_attributes(cpu, "effective", BackendKind::Cpu);
  EXPECT_TRUE(cpu.find("effective_backend_runtime_ready")->as_bool());
  EXPECT_EQ(cpu.find("effective_backend_runtime_status")->as_string(), "cpu");
  qn::tensor::MetaValue mps = qn::tensor::MetaValue::object();
  backend_report_attributes(mps, "requested", BackendKind::Mps);
  EXPECT_TRUE(mps.find("requested_backend_placeholder")->as_bool());
}

TEST(DeviceReport, OptionalMembersFollowTheRequest) {
  OpCapture capture;
  const DeviceCaps wgpu = DeviceCaps::for_backend(BackendKind::Wgpu);
  const DeviceReport bare = build_device_report(BackendKind::Wgpu, wgpu, std::nullopt, {});
  // Each optional is tested for presence, not for its value, so a member that holds 0 would count
  // as set and fail this check.
  EXPECT_FALSE(bare.requested_workgroup || bare.aligned_workgroup || bare.occupancy_score || bare.preferred_tile ||
               bare.preferred_compaction_tile || bare.mps_probe);
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].op, "backend_device_report");
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{1, 6}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{1, 8}));

  struct Case {
    DeviceCaps caps;
    DeviceReportRequest request;
    std::uint32_t tile, compaction;
  };
  const DeviceCaps cpu = DeviceCaps::for_backend(BackendKind::Cpu);
  // Without hints the tile grows in steps of the column count, for instance 256 at 4096 columns
  // and 512 at 4097. A hint replaces that choice, rounded up to whole lanes and capped: 33 gives
  // 64, 100000 gives 8192 and 9000 gives 4096 for compaction. A hint of 0 does not lead to an
  // empty tile.
  const Case cases[] = {
      {wgpu, {std::nullopt, 100u, std::nullopt, std::nullopt}, 256, 256},
      {wgpu, {std::nullopt, 4096u, std::nullopt, std::nullopt}, 256, 256},
      {wgpu, {std::nullopt, 4097u, std::nullopt, std::nullopt}, 512, 256},
      {wgpu, {std::nullopt, 8193u, std::nullopt, std::nullopt}, 1024, 512},
      {wgpu, {std::nullopt, 70000u, std::nullopt, std::nullopt}, 2048, 1024},
      {wgpu, {std::nullopt, 200000u, std::nullopt, std::nullopt}, 4096, 1024},
      {wgpu, {std::nullopt, 100u, 100000u, 9000u}, 8192 - 8192 % 32, 4096},
      {wgpu, {std::nullopt, 100u, 1u, 33u}, 32, 64},
      {cpu, {std::nullopt, 200000u, std::nullopt, std::nullopt}, 1024, 1024},
      {cpu, {std::nullopt, 100u, 0u, 0u}, 256, 256},
  };
  for (const auto& c : cases) {
    // The requested kind stays WGPU even for the rows with CPU caps, so the smaller tile at 200000
    // columns, 1024 against 4096, comes from the caps alone.
    const DeviceReport r = build_device_report(BackendKind::Wgpu, c.caps, std::nullopt, c.request);
    // Comparing an optional with a number fails cleanly when it is empty. The message reads the
    // columns directly, so every row of the table must set them.
    EXPECT_EQ(r.preferred_tile, c.tile) << *c.request.cols;
    EXPECT_EQ(r.preferred_compaction_tile, c.compaction) << *c.request.cols;
  }
  // An explicit 0 is not the same as no request: it is kept, aligned up to one lane of 32 and
  // scored 0.
  const DeviceReport zero = build_device_report(BackendKind::Wgpu, wgpu, std::nullopt, {0u, {}, {}, {}});
  EXPECT_EQ(zero.requested_workgroup, 0u);
  EXPECT_EQ(zero.aligned_workgroup, 32u);
  EXPECT_EQ(zero.occupancy_score, 0.0f);
}

}  // namespace
