// The whole training road in its smoke mode: dictionaries -> conversations -> tokenizer -> a
// tiny Qwen2 trained for a few steps -> Hugging Face checkpoint -> torv-pack --hf with int8
// weights -> one greedy answer through torv-cli. Skipped, with a message, only where Debian's
// PyTorch is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "training_run.h"

namespace torv::testing {
namespace {

bool TorchInstalled() {
  return RunCommand(ShellQuote(TORV_REFERENCE_PYTHON) + " -c 'import torch' 2>/dev/null")
             .exit_code == 0;
}

// The smoke model that the setup test of the suite's fixture trained.
class TrainingSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TorchInstalled()) {
      GTEST_SKIP() << "python3-torch is missing (scripts/setup.sh installs it): the training "
                      "road is not tested";
    }
  }

  static std::filesystem::path First() { return TORV_SMOKE_MODEL_DIR; }
};

TEST_F(TrainingSmoke, TrainingLowersTheLossBelowAnUntrainedModels) {
  const auto log = nlohmann::json::parse(ReadFileBytes(First() / "training_log.json"));
  const auto config = nlohmann::json::parse(ReadFileBytes(First() / "config.json"));
  // An untrained model spreads its guesses evenly: a loss of log(vocabulary).
  const double untrained = std::log(config.at("vocab_size").get<double>());
  ASSERT_FALSE(log.at("epochs").empty());
  EXPECT_LT(log.at("epochs").back().at("validation_loss").get<double>(), untrained) << log.dump(2);
  EXPECT_LT(log.at("epochs").back().at("train_loss").get<double>(), untrained) << log.dump(2);
}

TEST_F(TrainingSmoke, CheckpointPacksWithInt8WeightsAndTheEngineAnswersWithIt) {
  const TempDir scratch;
  const std::string pack = scratch.Path("model.zrm");
  const CommandResult packed =
      RunCommand(ShellQuote(TORV_PACK_TOOL) + " --hf " + ShellQuote(First().string()) +
                 " --output " + ShellQuote(pack) + " --weights int8 --chunk 32 --cache 256 2>&1");
  ASSERT_EQ(packed.exit_code, 0) << packed.out;
  const CommandResult answered = RunCommand(
      ShellQuote(TORV_CLI_TOOL) + " -m " + ShellQuote(pack) + " -t " +
      ShellQuote(First().string()) + " -p 'What is a compiler?' --top-k 1 -n 8 -q 2>/dev/null");
  EXPECT_EQ(answered.exit_code, 0);
  EXPECT_FALSE(answered.out.empty());
}

TEST_F(TrainingSmoke, ARerunWritesTheSameDataTokenizerAndCheckpoint) {
  const TempDir scratch;
  const std::filesystem::path second = scratch.path() / "second";
  const CommandResult rerun =
      RunTrainingScript("train.py", "--smoke --output " + ShellQuote(second.string()));
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out;
  for (const char* file : {"data/train.txt", "data/validation.txt", "tokenizer.json",
                           "tokenizer_config.json", "config.json", "model.safetensors"}) {
    EXPECT_EQ(ReadFileBytes(second / file), ReadFileBytes(First() / file)) << file;
    EXPECT_FALSE(ReadFileBytes(second / file).empty()) << file;
  }
}

}  // namespace
}  // namespace torv::testing
