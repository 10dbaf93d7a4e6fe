// The model interface's base behaviour and the factory.
#include <gtest/gtest.h>

#include "dnn/zr_runtime.h"
#include "lm_model/lm_model_factory.h"
#include "support/log_capture.h"

namespace torv::lm_model {
namespace {

// Types 3 and -1 each give a null model and exactly one captured line, at level 4, logged from the
// factory's own source file.
TEST(ModelFactory, TypesWithoutAClassGiveNothingAndOneLine) {
  for (const int type : {3, -1}) {
    torv::testing::LogCapture log;
    EXPECT_EQ(LmModelFactory().CreateLmModel(static_cast<LmModelType>(type)), nullptr) << type;
    EXPECT_EQ(log.Count("this model type not support now", "LmModelFactory", 4), 1u) << type;
    // Checking the size first keeps the read of Lines()[0] on the next line within bounds.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].file, "src/lm_model/lm_model_factory");
  }
}

// Every operation of the base model returns 0 and leaves its outputs as they were: the text, the
// token count and the metadata keep their values, and the logits view stays empty.
TEST(ModelBase, EveryOperationSucceedsAndEndsAtOnce) {
  LmModelBase model;
  const LmInput input;
  std::string text = "untouched";
  std::vector<std::vector<double>> logits;
  const zrDNNTensor tensor{};
  EXPECT_EQ(model.Init(LmParams{}), 0);
  EXPECT_EQ(model.Init(OmniParams{}), 0);
  EXPECT_EQ(model.Init(std::string("config.json")), 0);
  EXPECT_EQ(model.Reset(), 0);
  EXPECT_EQ(model.GetPrefillInputTensorType(), 0);
  EXPECT_EQ(model.GetDecodeInputTensorType(), 0);
  EXPECT_EQ(model.DoPrefill(input, text), 0);
  EXPECT_EQ(model.DoPrefillPpl(input), 0);
  EXPECT_EQ(model.DoOmniProcess(input), 0);
  EXPECT_EQ(model.LoadVideoOnline(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(model.LoadAudioOnline(nullptr, 0), 0);
  EXPECT_EQ(model.LoadTextOnline(nullptr, nullptr), 0);
  EXPECT_EQ(model.DoPrefillPplImpl(tensor, logits, utils::InferParam{}), 0);
  EXPECT_EQ(model.DoDecode(input, text), 0);
  EXPECT_EQ(model.ParseMetadata(), 0);
  EXPECT_EQ(text, "untouched");
  torv_model_performance_s performance{};
  performance.decode_token_num = 11;
  // The base model reports end of sentence whatever the token count, so a decode loop over it
  // stops after the first step.
  EXPECT_TRUE(model.ReachedEndOfSentence(performance));
  EXPECT_EQ(performance.decode_token_num, 11);

  Metadata metadata;
  metadata.vocab_size_ = 99;
  model.GetMetaData(metadata);
  EXPECT_EQ(metadata.vocab_size_, 99u);
  const LogitsView view = model.GetLogitsPtr(16);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.count, 0u);
  EXPECT_EQ(view.data_type, 0u);
}

}  // namespace
}  // namespace torv::lm_model
