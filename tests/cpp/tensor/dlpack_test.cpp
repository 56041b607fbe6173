/*
 * Checks the exchange of tensors through DLPack records in both directions, with the focus on who
 * owns the memory and when it is released. A hand-made producer counts its deleter calls, so the
 * import tests can tell whether a record was handed back, and exactly when. One table breaks a
 * valid record in one or two places and expects a given error; another lists the accepted layouts
 * and checks that the import reads the producer's own memory. The later tests cover copy-on-write,
 * export lifetime and chains of round trips.
 */
#include "tensor/dlpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using qn::tensor::DLManagedTensor;
using qn::tensor::from_dlpack;
using qn::tensor::Layout;
using qn::tensor::Tensor;
using qn::tensor::TensorError;
using qn::tensor::to_dlpack;
using Kind = TensorError::Kind;

// A hand-made producer: a valid 2 x 3 f32 CPU record with null strides over its
// own buffer, counting how often its deleter runs. Cases mutate it.
struct Producer {
  // Each value is its index plus one, so a value read back tells its position. Sixteen values
  // leave room for the offset cases: a 2 x 3 record at byte offset 8 reads indexes 2 to 7. The
  // alignment lets a case misalign the data by shifting the pointer.
  alignas(16) float buffer[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Forced to 8-byte alignment so that a pointer 4 bytes further on is certain to be misaligned.
  alignas(8) int64_t shape[2] = {2, 3};
  alignas(8) int64_t strides[2] = {3, 1};
  DLManagedTensor record{};
  int deletes = 0;

  Producer() {
    auto& t = record.dl_tensor;
    t.data = buffer;
    // In DLPack, device type 1 is the CPU; the second number is the device index.
    t.device = {1, 0};
    t.ndim = 2;
    // DLPack type code 2 is floating point, here with 32 bits and one lane, that is, a plain f32.
    t.dtype = {2, 32, 1};
    t.shape = shape;
    t.strides = nullptr;
    t.byte_offset = 0;
    record.manager_ctx = this;
    // The deleter only counts. The memory belongs to the Producer, so the tests can still read the
    // buffer after the record has been released.
    record.deleter = [](DLManagedTensor* m) { static_cast<Producer*>(m->manager_ctx)->deletes++; };
  }
  // The record points into this very object through its data, shape and context pointers. A copy
  // would carry pointers to the original, so copying is ruled out.
  Producer(const Producer&) = delete;
  uint64_t address(uint64_t byte_offset = 0) const { return reinterpret_cast<uint64_t>(buffer) + byte_offset; }
};

struct RejectCase {
  // Also the suffix of the generated test's name, so it must be unique within the table and hold
  // only letters, digits and underscores.
  const char* name;
  // Applied to a valid record before the import, so the expected error comes from this change
  // alone.
  std::function<void(Producer&)> mutate;
  Kind kind;
  std::string message;
  int deletes;  // the deleter runs once unless the record has none
};

class DlpackReject : public ::testing::TestWithParam<RejectCase> {};

// A failed import still consumes the record: from_dlpack runs the deleter itself, and the caller
// must not run it again.
TEST_P(DlpackReject, FailsWithItsTextAndHandsTheRecordBackOnce) {
  const RejectCase& c = GetParam();
  Producer p;
  c.mutate(p);
  auto result = from_dlpack(&p.record);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), c.kind);
  EXPECT_EQ(result.error().message(), c.message);
  EXPECT_EQ(p.deletes, c.deletes);
}

const char* kStridesPrefix = "dlpack error: only contiguous row-major tensors are supported; received strides ";

// The messages are compared in full. Negative extents are reported as 0, so a shape of -2 x 3
// reads "(0 x 3)".
INSTANTIATE_TEST_SUITE_P(
    Checks, DlpackReject,
    ::testing::Values(
        RejectCase{"ndim", [](Producer& p) { p.record.dl_tensor.ndim = 3; }, Kind::DlpackError,
                   "dlpack error: expected 2 dimensions, got 3", 1},
        RejectCase{"cuda", [](Producer& p) { p.record.dl_tensor.device.device_type = 2; }, Kind::DlpackError,
                   "dlpack error: unsupported device type 2; only CPU tensors are accepted", 1},
        RejectCase{"negative_device", [](Producer& p) { p.record.dl_tensor.device.device_type = -3; },
                   Kind::DlpackError, "dlpack error: unsupported device type -3; only CPU tensors are accepted", 1},
        RejectCase{"float64", [](Producer& p) { p.record.dl_tensor.dtype.bits = 64; }, Kind::DlpackError,
                   "dlpack error: only f32 tensors are supported", 1},
        RejectCase{"int32", [](Producer& p) { p.record.dl_tensor.dtype.code = 0; }, Kind::DlpackError,
                   "dlpack error: only f32 tensors are supported", 1},
        RejectCase{"lanes", [](Producer& p) { p.record.dl_tensor.dtype.lanes = 4; }, Kind::DlpackError,
                   "dlpack error: only f32 tensors are supported", 1},
        RejectCase{"null_shape", [](Producer& p) { p.record.dl_tensor.shape = nullptr; }, Kind::DlpackError,
                   "dlpack error: dlpack tensor provided a null shape pointer", 1},
        RejectCase{"misaligned_shape",
                   [](Producer& p) {
                     // The pointer is 4 bytes off an 8-byte boundary and must be refused before
                     // the extents are read through it.
                     p.record.dl_tensor.shape = reinterpret_cast<int64_t*>(reinterpret_cast<char*>(p.shape) + 4);
                   },
                   Kind::DlpackError, "dlpack error: dlpack tensor shape pointer is misaligned", 1},
        RejectCase{"no_deleter", [](Producer& p) { p.record.deleter = nullptr; }, Kind::DlpackError,
                   "dlpack error: dlpack tensor is missing a deleter", 0},
        RejectCase{"zero_rows", [](Producer& p) { p.shape[0] = 0; }, Kind::InvalidDimensions,
                   "invalid tensor dimensions (0 x 3)", 1},
        RejectCase{"negative_rows", [](Producer& p) { p.shape[0] = -2; }, Kind::InvalidDimensions,
                   "invalid tensor dimensions (0 x 3)", 1},
        RejectCase{"negative_cols", [](Producer& p) { p.shape[1] = -1; }, Kind::InvalidDimensions,
                   "invalid tensor dimensions (2 x 0)", 1},
        RejectCase{"volume_overflow",
                   [](Producer& p) {
                     // The element count would be 2^80, which does not fit in 64 bits, so the
                     // multiplication itself has to be checked.
                     p.shape[0] = int64_t{1} << 40;
                     p.shape[1] = int64_t{1} << 40;
                   },
                   Kind::DlpackError, "dlpack error: tensor volume overflow", 1},
        // 2^62 values fit a size, their 2^64 bytes do not.
        RejectCase{"byte_volume_overflow",
                   [](Producer& p) {
                     p.shape[0] = int64_t{1} << 31;
                     p.shape[1] = int64_t{1} << 31;
                   },
                   Kind::DlpackError, "dlpack error: tensor volume overflow", 1},
        RejectCase{"byte_offset", [](Producer& p) { p.record.dl_tensor.byte_offset = 2; }, Kind::DlpackError,
                   "dlpack error: byte offset 2 is not aligned to f32 elements", 1},
        RejectCase{"pointer_overflow",
                   [](Producer& p) {
                     // Adding 8 to this address wraps around to 4. Both the address and the offset
                     // are multiples of 4, so the overflow is the only fault.
                     p.record.dl_tensor.data = reinterpret_cast<void*>(UINTPTR_MAX - 3);
                     p.record.dl_tensor.byte_offset = 8;
                   },
                   Kind::DlpackError, "dlpack error: byte offset causes pointer overflow", 1},
        // The start fits the address range, the last values do not.
        RejectCase{"extent_overflow",
                   [](Producer& p) { p.record.dl_tensor.data = reinterpret_cast<void*>(UINTPTR_MAX - 15); },
                   Kind::DlpackError, "dlpack error: byte offset causes pointer overflow", 1},
        RejectCase{"null_data", [](Producer& p) { p.record.dl_tensor.data = nullptr; }, Kind::EmptyInput,
                   "dlpack tensor data must not be empty for this computation", 1},
        RejectCase{"misaligned_strides",
                   [](Producer& p) {
                     p.record.dl_tensor.strides =
                         reinterpret_cast<int64_t*>(reinterpret_cast<char*>(p.strides) + 4);
                   },
                   Kind::DlpackError, "dlpack error: dlpack tensor strides pointer is misaligned", 1},
        RejectCase{"column_major_strides",
                   [](Producer& p) {
                     // For 2 x 3, compact row-major strides are [3, 1]; [1, 2] describes the same
                     // shape stored column by column.
                     p.strides[0] = 1;
                     p.strides[1] = 2;
                     p.record.dl_tensor.strides = p.strides;
                   },
                   Kind::DlpackError, std::string(kStridesPrefix) + "[1, 2]", 1},
        RejectCase{"padded_rows",
                   [](Producer& p) {
                     // A row stride of 4 over 3 columns leaves one unused value after the first
                     // row, so the data is not contiguous.
                     p.strides[0] = 4;
                     p.record.dl_tensor.strides = p.strides;
                   },
                   Kind::DlpackError, std::string(kStridesPrefix) + "[4, 1]", 1},
        RejectCase{"single_column_with_gaps",
                   [](Producer& p) {
                     // With several rows the row stride counts even for a single column: it must
                     // be 1 here, and 2 would skip every other value.
                     p.shape[0] = 3;
                     p.shape[1] = 1;
                     p.strides[0] = 2;
                     p.strides[1] = 1;
                     p.record.dl_tensor.strides = p.strides;
                   },
                   Kind::DlpackError, std::string(kStridesPrefix) + "[2, 1]", 1},
        RejectCase{"misaligned_data",
                   [](Producer& p) {
                     // The offset of 4 passes its own check. Only the sum, buffer plus 5 bytes, is
                     // misaligned, so the test must be made on the final address.
                     p.record.dl_tensor.data = reinterpret_cast<char*>(p.buffer) + 1;
                     p.record.dl_tensor.byte_offset = 4;
                   },
                   Kind::DlpackError, "dlpack error: dlpack tensor data pointer is misaligned for f32 elements", 1},
        // The first failing check wins.
        RejectCase{"ndim_before_device",
                   [](Producer& p) {
                     // From here on each record has two faults, and the expected message shows
                     // which check runs first. Callers see that order through the error they get.
                     p.record.dl_tensor.ndim = 1;
                     p.record.dl_tensor.device.device_type = 2;
                   },
                   Kind::DlpackError, "dlpack error: expected 2 dimensions, got 1", 1},
        RejectCase{"dtype_before_shape",
                   [](Producer& p) {
                     p.record.dl_tensor.dtype.bits = 16;
                     p.shape[0] = 0;
                   },
                   Kind::DlpackError, "dlpack error: only f32 tensors are supported", 1},
        RejectCase{"offset_before_null_data",
                   [](Producer& p) {
                     // An offset of 6 leaves a remainder of 2 against 4-byte values, and this is
                     // reported ahead of the null pointer.
                     p.record.dl_tensor.data = nullptr;
                     p.record.dl_tensor.byte_offset = 6;
                   },
                   Kind::DlpackError, "dlpack error: byte offset 6 is not aligned to f32 elements", 1},
        RejectCase{"null_data_before_strides",
                   [](Producer& p) {
                     // Column-major strides and null data together: the empty input is reported,
                     // so the strides are judged later.
                     p.record.dl_tensor.data = nullptr;
                     p.strides[0] = 1;
                     p.strides[1] = 2;
                     p.record.dl_tensor.strides = p.strides;
                   },
                   Kind::EmptyInput, "dlpack tensor data must not be empty for this computation", 1}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// With no record there is no deleter to run either, so this is just an error, and of the
// empty-input kind rather than a DLPack one.
TEST(Dlpack, NullRecordIsEmptyInput) {
  auto result = from_dlpack(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TensorError::empty_input("dlpack tensor"));
}

struct AcceptCase {
  const char* name;
  int64_t rows, cols;
  bool with_strides;
  // Used only when with_strides is set; otherwise the record carries a null strides pointer, which
  // means compact row-major.
  int64_t stride0, stride1;
  // Counted in bytes, not values: 8 skips two floats.
  uint64_t byte_offset;
};

class DlpackAccept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(DlpackAccept, ImportsWithoutCopyingAndReleasesOnDrop) {
  const AcceptCase& c = GetParam();
  Producer p;
  p.shape[0] = c.rows;
  p.shape[1] = c.cols;
  p.strides[0] = c.stride0;
  p.strides[1] = c.stride1;
  p.record.dl_tensor.strides = c.with_strides ? p.strides : nullptr;
  p.record.dl_tensor.byte_offset = c.byte_offset;
  {
    // The inner scope ends the imported tensor's life, so the deleter count can be read just
    // before and just after the release.
    auto result = from_dlpack(&p.record);
    ASSERT_TRUE(result) << result.error().message();
    const Tensor& t = *result;
    EXPECT_EQ(t.rows(), size_t(c.rows));
    EXPECT_EQ(t.cols(), size_t(c.cols));
    EXPECT_EQ(t.layout(), Layout::row_major());
    EXPECT_TRUE(t.storage()->is_foreign());
    // The token is the address of the first value, offset included. Equality with the producer's
    // address proves that nothing was copied.
    EXPECT_EQ(t.storage_token(), p.address(c.byte_offset));
    // For the "offset" case, 8 / 4 = 2, so the first value read must be buffer[2], which is 3.
    const size_t first = c.byte_offset / sizeof(float);
    ASSERT_EQ(t.data().size(), size_t(c.rows * c.cols));
    for (size_t i = 0; i < t.data().size(); ++i) EXPECT_EQ(t.data()[i], p.buffer[first + i]);
    EXPECT_EQ(p.deletes, 0);
  }
  EXPECT_EQ(p.deletes, 1);
}

// The single-row case has a row stride of 7 and is still accepted: with one row there is no step
// to a second, so that stride never matters. The column stride stays 1.
INSTANTIATE_TEST_SUITE_P(Layouts, DlpackAccept,
                         ::testing::Values(AcceptCase{"compact", 2, 3, false, 0, 0, 0},
                                           AcceptCase{"explicit_row_major", 2, 3, true, 3, 1, 0},
                                           AcceptCase{"single_column", 3, 1, true, 1, 1, 0},
                                           AcceptCase{"single_row_any_row_stride", 1, 3, true, 7, 1, 0},
                                           AcceptCase{"offset", 2, 3, false, 0, 0, 8}),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Dlpack, CopiesKeepTheRecordUntilTheLastOneGoes) {
  Producer p;
  auto imported = from_dlpack(&p.record);
  ASSERT_TRUE(imported);
  // The copy shares the foreign storage. Replacing the original below therefore must not release
  // the record; only the end of this last holder does.
  auto copy = std::make_unique<Tensor>(*imported);
  imported = Tensor();
  EXPECT_EQ(p.deletes, 0);
  EXPECT_EQ(copy->data()[5], 6.0f);
  copy.reset();
  EXPECT_EQ(p.deletes, 1);
}

TEST(Dlpack, WritingAnImportCopiesFirstAndNeverTouchesTheProducer) {
  Producer p;
  auto imported = from_dlpack(&p.record);
  ASSERT_TRUE(imported);
  // A second holder keeps the producer's record alive after the write moves the first tensor to a
  // buffer of its own.
  Tensor shared = *imported;
  // Foreign memory is treated as read-only: asking for writable data first copies all values to
  // owned storage, which is why value 1 is still 2 afterwards.
  auto values = imported->make_data_mut();
  values[0] = 100.0f;
  EXPECT_EQ(p.buffer[0], 1.0f);
  EXPECT_NE(imported->storage_token(), p.address());
  EXPECT_FALSE(imported->storage()->is_foreign());
  EXPECT_EQ(imported->data()[0], 100.0f);
  EXPECT_EQ(imported->data()[1], 2.0f);
  // The untouched copy still reads the producer's buffer and keeps it alive.
  EXPECT_EQ(shared.storage_token(), p.address());
  EXPECT_EQ(shared.data()[0], 1.0f);
  EXPECT_EQ(p.deletes, 0);
  shared = Tensor();
  EXPECT_EQ(p.deletes, 1);
}

TEST(Dlpack, SoleWriterReleasesTheProducerAtOnce) {
  Producer p;
  auto imported = from_dlpack(&p.record);
  ASSERT_TRUE(imported);
  // With no other holder, the copy made for writing drops the last reference to the foreign
  // storage, so the record goes back during this call and not at the tensor's end.
  imported->make_data_mut()[2] = -1.0f;
  EXPECT_EQ(p.deletes, 1);
  EXPECT_EQ(p.buffer[2], 3.0f);
  EXPECT_EQ(imported->data()[2], -1.0f);
  EXPECT_EQ(imported->data()[3], 4.0f);
}

TEST(Dlpack, ExportDescribesTheBufferAsCompactRowMajor) {
  auto t = Tensor::from_vec(2, 3, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(t);
  auto exported = to_dlpack(*t);
  ASSERT_TRUE(exported);
  // The exported record belongs to the receiver, who must run its deleter exactly once. Here the
  // test plays that part.
  DLManagedTensor* r = *exported;
  const auto& d = r->dl_tensor;
  EXPECT_EQ(reinterpret_cast<uint64_t>(d.data), t->storage_token());
  EXPECT_EQ(d.device.device_type, 1);
  EXPECT_EQ(d.device.device_id, 0);
  EXPECT_EQ(d.ndim, 2);
  EXPECT_EQ(d.dtype.code, 2);
  EXPECT_EQ(d.dtype.bits, 32);
  EXPECT_EQ(d.dtype.lanes, 1);
  EXPECT_EQ(d.shape[0], 2);
  EXPECT_EQ(d.shape[1], 3);
  // An import may leave the strides null, but an export always spells them out: 3 values per row
  // step and 1 per column for this 2 x 3 tensor.
  ASSERT_NE(d.strides, nullptr);
  EXPECT_EQ(d.strides[0], 3);
  EXPECT_EQ(d.strides[1], 1);
  EXPECT_EQ(d.byte_offset, 0u);
  ASSERT_NE(r->deleter, nullptr);
  r->deleter(r);
}

TEST(Dlpack, ExportOutlivesTheTensorUntilTheDeleterRuns) {
  auto t = Tensor::from_vec(2, 2, {1.5f, 2.5f, 3.5f, 4.5f});
  ASSERT_TRUE(t);
  // A weak pointer watches the buffer without keeping it alive, so expiry shows the moment the
  // last real owner lets go.
  std::weak_ptr<qn::tensor::AlignedVec> buffer = t->storage()->owned();
  auto exported = to_dlpack(*t);
  ASSERT_TRUE(exported);
  *t = Tensor();
  // The tensor is gone by now, so the record alone is holding the buffer.
  ASSERT_FALSE(buffer.expired());
  const float* data = static_cast<const float*>((*exported)->dl_tensor.data);
  EXPECT_EQ(data[0], 1.5f);
  EXPECT_EQ(data[3], 4.5f);
  (*exported)->deleter(*exported);
  EXPECT_TRUE(buffer.expired());
}

TEST(Dlpack, WritesAfterExportGoToANewBuffer) {
  auto t = Tensor::from_vec(1, 3, {1, 2, 3});
  ASSERT_TRUE(t);
  auto exported = to_dlpack(*t);
  ASSERT_TRUE(exported);
  // The record shares the buffer, so this write must move the tensor to a new one. The receiver
  // would otherwise see its data change: it must still read 1.
  t->make_data_mut()[0] = 9.0f;
  const float* data = static_cast<const float*>((*exported)->dl_tensor.data);
  EXPECT_EQ(data[0], 1.0f);
  EXPECT_NE(reinterpret_cast<uint64_t>(data), t->storage_token());
  (*exported)->deleter(*exported);
  EXPECT_EQ(t->data()[0], 9.0f);
}

TEST(Dlpack, ExportRejectsOtherLayouts) {
  // The export does not describe column-major data through strides; it refuses it with a layout
  // error, even though the record format could express it.
  auto col = Tensor::from_aligned(2, 2, qn::tensor::AlignedVec::zeroed(4), Layout::col_major());
  ASSERT_TRUE(col);
  auto exported = to_dlpack(*col);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), TensorError::unsupported_layout("dlpack export"));
  EXPECT_EQ(exported.error().message(), "requested operation requires a different tensor layout (dlpack export)");
}

TEST(Dlpack, ReexportedImportHandsOutTheProducerAddress) {
  Producer p;
  // One value is skipped, so the 1 x 5 import starts at buffer[1].
  p.record.dl_tensor.byte_offset = 4;
  p.shape[0] = 1;
  p.shape[1] = 5;
  auto imported = from_dlpack(&p.record);
  ASSERT_TRUE(imported);
  auto exported = to_dlpack(*imported);
  ASSERT_TRUE(exported);
  // The import's offset is folded into the exported data pointer, so the new record has an offset
  // of 0 and a receiver must not add it again.
  EXPECT_EQ(reinterpret_cast<uint64_t>((*exported)->dl_tensor.data), p.address(4));
  EXPECT_EQ((*exported)->dl_tensor.byte_offset, 0u);
  *imported = Tensor();
  // The exported record still holds the foreign storage. The producer gets its own record back
  // only when the second record's deleter runs.
  EXPECT_EQ(p.deletes, 0);
  (*exported)->deleter(*exported);
  EXPECT_EQ(p.deletes, 1);
}

TEST(Dlpack, DroppingALongChainOfRoundTripsHandsEveryRecordBack) {
  // Each re-export of an import keeps the import's owner alive, so the last
  // tensor of the chain holds every record before it; dropping it must hand
  // them all back without one nested call per round trip (the stack would not
  // hold a million of them).
  Producer p;
  auto t = from_dlpack(&p.record);
  ASSERT_TRUE(t);
  for (int i = 0; i < 1'000'000; ++i) {
    auto exported = to_dlpack(*t);
    ASSERT_TRUE(exported);
    // The import takes over the record just exported, and the assignment drops the previous
    // tensor, whose storage now lives on only through that record. The chain grows by one link
    // each time.
    t = from_dlpack(*exported);
    ASSERT_TRUE(t);
  }
  // After a million round trips the data still sits at the producer's address, so no step made a
  // copy.
  EXPECT_EQ(t->storage_token(), p.address());
  EXPECT_EQ(t->data()[5], 6.0f);
  EXPECT_EQ(p.deletes, 0);
  *t = Tensor();
  EXPECT_EQ(p.deletes, 1);
}

TEST(Dlpack, RoundTripSharesTheBuffer) {
  auto t = Tensor::from_vec(3, 2, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(t);
  auto exported = to_dlpack(*t);
  ASSERT_TRUE(exported);
  // The import takes ownership of the exported record, so this test never calls the deleter
  // itself.
  auto back = from_dlpack(*exported);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->storage_token(), t->storage_token());
  EXPECT_EQ(back->shape(), t->shape());
  std::weak_ptr<qn::tensor::AlignedVec> buffer = t->storage()->owned();
  *t = Tensor();
  EXPECT_EQ(back->data()[5], 6.0f);
  *back = Tensor();
  // Both tensors are gone, and the buffer with them, which shows that the imported side ran the
  // record's deleter.
  EXPECT_TRUE(buffer.expired());
}

}  // namespace
