// Runs of a model whose additive attention mask has no largest finite value in a row (NaN or
// +infinity): each must fail with one line naming the row, reading nothing past the mask.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/decoder_harness.h"
#include "support/log_capture.h"

namespace torv::testing {

struct MaskFault {
  int64_t row, column;
  double value;
};

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// For each fault, one run of model `name` with that value written into its mask input `mask`
// (rows of `columns` values, the rest zero) fails naming the row.
inline void ExpectMaskFaultsFailTheRun(const ModelTensors& m, const std::string& name, size_t mask,
                                       int64_t columns, std::initializer_list<MaskFault> faults) {
  for (const MaskFault& f : faults) {
    OwnTensors t(m);
    StoreValue(m.inputs[mask], t.In(mask), f.row * columns + f.column, f.value);
    LogCapture log;
    EXPECT_EQ(RunOnce(m.handle, &t.inputs, &t.outputs), ZR_ERR_EXECUTION) << f.row;
    EXPECT_TRUE(log.Has("model '" + name + "': row " + std::to_string(f.row) +
                            " of the attention mask holds NaN or +infinity",
                        "dnn", morak::mlog::kLevelError))
        << f.row;
  }
}

}  // namespace torv::testing
