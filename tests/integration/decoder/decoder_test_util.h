// Shared pieces of the decoder oracle tests: small random packs, sequences of inputs written for
// the reference, the reference run on them (TORV_REFERENCE_PYTHON running decoder_reference.py
// from TORV_REFERENCE_DIR), three-axis rotary rows as the omni model computes them, and the
// comparison of a run's logits with the reference's.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/decoder_harness.h"
#include "support/npy.h"

namespace torv::testing {

// The dimensions of the small random networks: two layers, grouped-query attention with two
// query heads per key-value head, a vocabulary of 80.
inline constexpr char kSmallNetwork[] =
    "--random --hidden 64 --layers 2 --heads 4 --kv-heads 2 --ffn 96 --vocab 80";
inline constexpr int64_t kHeadDim = 16;

// The reference's results for one sequence.
struct Reference {
  int64_t positions = 0, vocab = 0, layers = 0, heads = 0, dim = 0;
  std::vector<double> logits;        // [positions][vocab]
  std::vector<double> keys, values;  // [layers][positions][heads][dim]

  double Logit(int64_t position, int64_t v) const { return logits[position * vocab + v]; }
  // Element (head, d) of layer l's key or value at a position.
  double Key(int64_t l, int64_t position, int64_t e) const {
    return keys[(l * positions + position) * heads * dim + e];
  }
  double Value(int64_t l, int64_t position, int64_t e) const {
    return values[(l * positions + position) * heads * dim + e];
  }
};

// Runs decoder_reference.py on the .npy inputs already in dir/inputs; `source` is its command
// line after the script ("pack PATH --model NAME", "hf DIR" or "llama2c FILE").
inline Reference RunReference(const std::string& source, const std::string& dir) {
  std::string output;
  const std::string command = std::string(TORV_REFERENCE_PYTHON) + " " + TORV_REFERENCE_DIR +
                              "/decoder_reference.py " + source + " --inputs " + dir +
                              "/inputs --out " + dir + "/outputs";
  Reference r;
  EXPECT_EQ(RunCommand(command, &output), 0) << command << "\n" << output;
  const NpyArray logits = ReadNpy(dir + "/outputs/logits.npy");
  const NpyArray keys = ReadNpy(dir + "/outputs/keys.npy");
  const NpyArray values = ReadNpy(dir + "/outputs/values.npy");
  if (logits.shape.size() != 2 || keys.shape.size() != 4) {
    ADD_FAILURE() << "the reference wrote no results:\n" << output;
    return r;
  }
  r.positions = logits.shape[0];
  r.vocab = logits.shape[1];
  r.layers = keys.shape[0];
  r.heads = keys.shape[2];
  r.dim = keys.shape[3];
  r.logits = logits.values;
  r.keys = keys.values;
  r.values = values.values;
  return r;
}

// Omni rotary sections over a head of 16: time, height, width, then the same for the second half
// (the shipped model's 16, 24, 24 per half of 128, scaled down).
inline constexpr int64_t kSections[] = {2, 3, 3, 2, 3, 3};

struct Sequence {
  std::vector<int64_t> ids;                   // per position
  std::vector<std::vector<double>> embeds;    // per position, when the model takes embeddings
  std::vector<std::vector<double>> cos, sin;  // per position, omni
};

// Cosine and sine rows of a head of d for three-axis positions, as the omni model assembles them
// section by section from per-axis tables; the six sections add up to d.
inline void ThreeAxisRotary(const int64_t axes[3], int64_t d, double theta,
                            std::vector<double>* cos, std::vector<double>* sin,
                            const int64_t* sections = kSections) {
  cos->assign(static_cast<size_t>(d), 0.0);
  sin->assign(static_cast<size_t>(d), 0.0);
  int64_t col = 0;
  for (int s = 0; s < 6; ++s) {
    for (int64_t k = 0; k < sections[s]; ++k, ++col) {
      const double angle = static_cast<double>(axes[s % 3]) *
                           std::pow(theta, -2.0 * static_cast<double>(col % (d / 2)) / d);
      (*cos)[col] = std::cos(angle);
      (*sin)[col] = std::sin(angle);
    }
  }
}

// Writes the reference's inputs for positions [0, n) of a sequence into dir/inputs.
inline void WriteReferenceInputs(const std::string& dir, const Sequence& s, int64_t n, bool omni) {
  std::filesystem::create_directories(dir + "/inputs");
  if (!s.embeds.empty()) {
    std::vector<double> flat;
    for (int64_t i = 0; i < n; ++i) flat.insert(flat.end(), s.embeds[i].begin(), s.embeds[i].end());
    WriteNpy<double>(dir + "/inputs/embeddings.npy", {n, static_cast<int64_t>(s.embeds[0].size())},
                     flat);
  } else {
    WriteNpy<int64_t>(dir + "/inputs/ids.npy", {n},
                      std::vector<int64_t>(s.ids.begin(), s.ids.begin() + n));
  }
  if (omni) {
    std::vector<double> cos, sin;
    for (int64_t i = 0; i < n; ++i) {
      cos.insert(cos.end(), s.cos[i].begin(), s.cos[i].end());
      sin.insert(sin.end(), s.sin[i].begin(), s.sin[i].end());
    }
    WriteNpy<double>(dir + "/inputs/cos.npy", {n, kHeadDim}, cos);
    WriteNpy<double>(dir + "/inputs/sin.npy", {n, kHeadDim}, sin);
  } else {
    std::vector<int64_t> positions(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) positions[i] = i;
    WriteNpy<int64_t>(dir + "/inputs/positions.npy", {n}, positions);
  }
}

// Row `row` of a logits output (of `props`, stride from its aligned size as the engine derives
// it) against the reference's logits at `position`. The tolerance is absolute plus relative.
inline void ExpectLogitsRow(const zrDNNTensorProperties& props, const uint8_t* logits, int64_t row,
                            const Reference& ref, int64_t position, double abs_tol, double rel_tol,
                            const std::string& where) {
  const int64_t rows = props.valid_shape[1];
  const int64_t stride =
      static_cast<int64_t>(props.aligned_size / ElementBytes(props.data_type)) / rows;
  for (int64_t v = 0; v < ref.vocab; ++v) {
    const double want = ref.Logit(position, v);
    const double got = LoadValue(props, logits, row * stride + v);
    ASSERT_NEAR(got, want, abs_tol + rel_tol * std::fabs(want))
        << where << ": logit " << v << " of row " << row << " (position " << position << ")";
  }
}

}  // namespace torv::testing
