// The checkpoint and result files of a perplexity run, byte for byte, and every way a checkpoint
// on disk can be unfit to resume from.
#include "lm_model/perplexity/perplexity_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace torv::lm_model {
namespace {

// Opens in binary mode so the bytes compared are exactly those on disk, with no newline
// translation; a path that cannot be read yields an empty string, which then fails the comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The run parameters a checkpoint is checked against and the result file echoes. text_data_num,
// max_length and stride equal those in kCheckpointText, so a checkpoint written beside them loads;
// a different stride here would turn the round trip into kParametersDiffer, as the OtherStride
// case shows.
torv_ppl_params_s Params() {
  torv_ppl_params_s params{};
  params.text_data_num = 0;
  params.max_length = 4;
  params.stride = 2;
  params.ppl_testcase = "corpus.txt";
  params.zrm_path = "model.zrm";
  return params;
}

// The exact bytes expected: four-space indent, keys in this order, no trailing newline.
// text_data_num is written as 0 though the record below never sets it. nll_sum carries 17
// significant digits, enough to read back to the same double. Divided by n_tokens,
// 27.631021115928547 / 5 gives the 5.526204223185709 of the Scored result case.
constexpr const char* kCheckpointText = R"({
    "text_data_num": 0,
    "max_length": 4,
    "stride": 2,
    "n_tokens": 5,
    "prev_end_loc": 6,
    "begin_loc": 4,
    "nll_sum": 27.631021115928547
})";

// The read-back is compared with EXPECT_EQ even for the double, so it holds only if the written
// digits parse back to the identical value.
TEST(PerplexityFiles, TheCheckpointIsWrittenByteForByteAndReadBack) {
  testing::TempDir dir;
  PerplexityCheckpoint written;
  written.max_length = 4;
  written.stride = 2;
  written.n_tokens = 5;
  written.prev_end_loc = 6;
  written.begin_loc = 4;
  written.nll_sum = 27.631021115928547;
  const std::string path = dir.Path("ppl_ckpt.json");
  ASSERT_TRUE(WriteCheckpoint(path, written));
  EXPECT_EQ(ReadAll(path), kCheckpointText);

  PerplexityCheckpoint read;
  std::string why;
  // why is printed only if loading fails, to say which check refused the file.
  ASSERT_EQ(ReadCheckpoint(path, Params(), read, why), CheckpointStatus::kLoaded) << why;
  EXPECT_EQ(read.n_tokens, 5);
  EXPECT_EQ(read.prev_end_loc, 6);
  EXPECT_EQ(read.begin_loc, 4);
  EXPECT_EQ(read.nll_sum, 27.631021115928547);
}

// One expected result file: average and perplexity are handed to WriteResult, and numbers is the
// text expected after the parameters block.
struct ResultCase {
  const char* name;
  double average;
  double perplexity;
  const char* numbers;  // the file's last two lines
};

// Lets gtest print a case by its name instead of dumping its fields.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class ResultFile : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultFile, IsWrittenByteForByte) {
  const ResultCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Path("corpus.txt.ppl.json");
  // WriteResult is given both numbers and writes them as given. In the Scored case the perplexity
  // is exp(5.526204223185709) ≈ 251.19, the relation a run would produce.
  ASSERT_TRUE(WriteResult(path, Params(), c.average, c.perplexity));
  // The whole file is compared, so key order (zrm_path before ppl_testcase here), indentation and
  // the missing final newline all matter.
  EXPECT_EQ(ReadAll(path), std::string(R"({
    "PPL Parameters": {
        "zrm_path": "model.zrm",
        "ppl_testcase": "corpus.txt",
        "text_data_num": 0,
        "max_length": 4,
        "stride": 2
    },
)") + c.numbers);
}

// A run that scored no token divides 0 by 0: JSON has no NaN, so it is stored as null.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultFile,
    ::testing::Values(ResultCase{"Scored", 5.526204223185709, 251.1886431509582,
                                 "    \"Average Negative Log-Likelihood\": 5.526204223185709,\n"
                                 "    \"Perplexity\": 251.1886431509582\n}"},
                      ResultCase{"NothingScored", std::nan(""), std::nan(""),
                                 "    \"Average Negative Log-Likelihood\": null,\n"
                                 "    \"Perplexity\": null\n}"}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

// Both paths sit in a directory that does not exist. Each writer must report false rather than
// create the directory or fail silently.
TEST(PerplexityFiles, AResultPathThatCannotBeCreatedIsAFailure) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteResult(dir.Path("missing/corpus.txt.ppl.json"), Params(), 1.0, 2.0));
  EXPECT_FALSE(WriteCheckpoint(dir.Path("missing/ppl_ckpt.json"), PerplexityCheckpoint{}));
}

// text is written as ppl_ckpt.json before reading; leaving it null means no file, which must give
// kCannotOpen.
struct CheckpointCase {
  const char* name;
  const char* text;  // nullptr: no file
  CheckpointStatus status;
};

void PrintTo(const CheckpointCase& c, std::ostream* out) { *out << c.name; }

class UnfitCheckpoint : public ::testing::TestWithParam<CheckpointCase> {};

// n_tokens is preset to 99, so a reader that had already copied a field before refusing the file
// would show it. Only n_tokens is checked.
TEST_P(UnfitCheckpoint, IsRefusedAndLeavesTheRecordAlone) {
  const CheckpointCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Path("ppl_ckpt.json");
  if (c.text != nullptr) dir.Write("ppl_ckpt.json", c.text);
  PerplexityCheckpoint read;
  read.n_tokens = 99;
  std::string why;
  EXPECT_EQ(ReadCheckpoint(path, Params(), read, why), c.status);
  EXPECT_EQ(read.n_tokens, 99);
  // Only kMalformed is required to explain itself in why; the other statuses may leave it empty.
  if (c.status == CheckpointStatus::kMalformed) {
    EXPECT_FALSE(why.empty());
  }
}

// Builds a one-line checkpoint by string-literal concatenation. Its parameters match Params(), so
// only the positions and the sum decide the status. For example, CHECKPOINT_WITH(GOOD_POSITIONS,
// "null") ends in "nll_sum": null}.
#define CHECKPOINT_WITH(positions, sum) \
  "{\"text_data_num\": 0, \"max_length\": 4, \"stride\": 2, " positions ", \"nll_sum\": " sum "}"
// The same positions as kCheckpointText.
#define GOOD_POSITIONS "\"n_tokens\": 5, \"prev_end_loc\": 6, \"begin_loc\": 4"

// The expected statuses sort the faults. Anything the parser rejects is kNotJson, including an
// array and 1e400, which lies beyond the range of a double. A parameter that differs, is missing
// or is text is kParametersDiffer. Any bad position or sum is kMalformed: a negative value,
// 4294967300 (past the int32 maximum of 2147483647), a fraction, a missing key, text, null, or a
// negative sum.
INSTANTIATE_TEST_SUITE_P(
    Checkpoints, UnfitCheckpoint,
    ::testing::Values(
        CheckpointCase{"Missing", nullptr, CheckpointStatus::kCannotOpen},
        CheckpointCase{"NotJson", "{\"max_length\": 4,", CheckpointStatus::kNotJson},
        CheckpointCase{"NotAnObject", "[0, 4, 2]", CheckpointStatus::kNotJson},
        CheckpointCase{"OtherStride",
                       "{\"text_data_num\": 0, \"max_length\": 4, \"stride\": 3, " GOOD_POSITIONS
                       ", \"nll_sum\": 1.5}",
                       CheckpointStatus::kParametersDiffer},
        CheckpointCase{"NoMaxLength",
                       "{\"text_data_num\": 0, \"stride\": 2, " GOOD_POSITIONS
                       ", \"nll_sum\": 1.5}",
                       CheckpointStatus::kParametersDiffer},
        CheckpointCase{
            "StrideAsText",
            "{\"text_data_num\": 0, \"max_length\": 4, \"stride\": \"2\", " GOOD_POSITIONS
            ", \"nll_sum\": 1.5}",
            CheckpointStatus::kParametersDiffer},
        CheckpointCase{
            "NegativeBegin",
            CHECKPOINT_WITH("\"n_tokens\": 5, \"prev_end_loc\": 6, \"begin_loc\": -2", "1.5"),
            CheckpointStatus::kMalformed},
        CheckpointCase{"BeginBeyondInt32",
                       CHECKPOINT_WITH("\"n_tokens\": 5, \"prev_end_loc\": 6, "
                                       "\"begin_loc\": 4294967300",
                                       "1.5"),
                       CheckpointStatus::kMalformed},
        CheckpointCase{
            "FractionalCount",
            CHECKPOINT_WITH("\"n_tokens\": 5.5, \"prev_end_loc\": 6, \"begin_loc\": 4", "1.5"),
            CheckpointStatus::kMalformed},
        CheckpointCase{"MissingEnd", CHECKPOINT_WITH("\"n_tokens\": 5, \"begin_loc\": 4", "1.5"),
                       CheckpointStatus::kMalformed},
        CheckpointCase{"SumAsText", CHECKPOINT_WITH(GOOD_POSITIONS, "\"1.5\""),
                       CheckpointStatus::kMalformed},
        CheckpointCase{"NullSum", CHECKPOINT_WITH(GOOD_POSITIONS, "null"),
                       CheckpointStatus::kMalformed},
        CheckpointCase{"NegativeSum", CHECKPOINT_WITH(GOOD_POSITIONS, "-0.5"),
                       CheckpointStatus::kMalformed},
        CheckpointCase{"SumBeyondDoubles", CHECKPOINT_WITH(GOOD_POSITIONS, "1e400"),
                       CheckpointStatus::kNotJson}),
    [](const ::testing::TestParamInfo<CheckpointCase>& info) { return info.param.name; });

}  // namespace
}  // namespace torv::lm_model
