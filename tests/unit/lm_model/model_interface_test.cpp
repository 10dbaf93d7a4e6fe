// The model interface's base behaviour, the factory, and the records' defaults and copies.
#include <gtest/gtest.h>

#include "dnn/zr_runtime.h"
#include "lm_model/lm_model_factory.h"
#include "support/log_capture.h"
#include "torv_components/image_params.h"

namespace torv::lm_model {
namespace {

TEST(ModelFactory, TypesWithoutAClassGiveNothingAndOneLine) {
  for (const int type : {3, -1}) {
    torv::testing::LogCapture log;
    EXPECT_EQ(LmModelFactory().CreateLmModel(static_cast<LmModelType>(type)), nullptr) << type;
    EXPECT_EQ(log.Count("this model type not support now", "LmModelFactory", 4), 1u) << type;
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].file, "src/lm_model/lm_model_factory");
  }
}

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

TEST(ModelRecords, DefaultsAreTheDocumentedOnes) {
  const Metadata metadata;
  EXPECT_EQ(metadata.vocab_size_, 0u);
  EXPECT_EQ(metadata.chunk_size_, 1u);
  EXPECT_EQ(metadata.cache_len_, 1u);
  EXPECT_EQ(metadata.head_dim_, 128u);
  EXPECT_EQ(metadata.head_num_, 16u);
  EXPECT_EQ(metadata.num_layer_, 32u);
  EXPECT_EQ(metadata.logits_offset_, 0u);

  const torv_components::SamplingParams sampling;
  EXPECT_EQ(sampling.top_k, 1);
  EXPECT_FLOAT_EQ(sampling.tail_free_z, 1.1f);
  EXPECT_FLOAT_EQ(sampling.typical_p, 1.1f);
  EXPECT_FLOAT_EQ(sampling.top_p, 1.1f);
  EXPECT_FLOAT_EQ(sampling.min_p, -0.1f);
  EXPECT_FLOAT_EQ(sampling.temperature, 1.0f);
  EXPECT_EQ(sampling.min_keep, 1);
  EXPECT_EQ(sampling.penalty_last_n, 32);
  EXPECT_EQ(sampling.penalties, nullptr);

  const torv_components::InterVitParams vit;
  EXPECT_EQ(vit.type, 1);
  EXPECT_EQ(vit.min_num, 1);
  EXPECT_EQ(vit.max_num, 6);
  EXPECT_EQ(vit.image_size, 448);
  EXPECT_FALSE(vit.use_thumbnail);
  EXPECT_EQ(vit.mean, (std::vector<float>{0.485f, 0.456f, 0.406f}));
  EXPECT_EQ(vit.std, (std::vector<float>{0.229f, 0.224f, 0.225f}));

  const LlmInput llm;
  EXPECT_EQ(llm.type_, 1);
  EXPECT_EQ(llm.embed_tensor_, nullptr);
  EXPECT_FALSE(llm.ppl_params_.resume);
  EXPECT_EQ(llm.ppl_params_.text_data_num, 0);
  EXPECT_EQ(llm.ppl_params_.max_length, 256);
  EXPECT_EQ(llm.ppl_params_.stride, 100);
  EXPECT_STREQ(llm.ppl_params_.ppl_testcase, "");
  EXPECT_STREQ(llm.ppl_params_.zrm_path, "");
}

TEST(ModelRecords, CopiedInputsShareTheRequestUntilBothAreGone) {
  bool freed = false;
  auto shared = std::shared_ptr<torv_input_s>(new torv_input_s{}, [&](torv_input_s* input) {
    freed = true;
    delete input;
  });
  auto original = std::make_unique<LmInput>();
  original->llm_input_.torv_input_ = shared;
  original->infer_param_.backends = {utils::kBackendCore1};
  torv_input_s* raw = shared.get();
  shared.reset();
  auto copy = std::make_unique<LmInput>(*original);
  EXPECT_EQ(copy->llm_input_.torv_input_.get(), raw);
  EXPECT_EQ(copy->llm_input_.torv_input_.use_count(), 2);
  copy->infer_param_.backends.push_back(utils::kBackendCore2);
  EXPECT_EQ(original->infer_param_.backends.size(), 1u);  // the backend list is deep
  original.reset();
  EXPECT_FALSE(freed);
  copy.reset();
  EXPECT_TRUE(freed);
}

TEST(ModelRecords, MultiModelConfigCopiesDeeply) {
  MultiModelConfig config;
  config.workdir = "w";
  config.vit_acx_core = {1, 2};
  config.vit_params.mean = {0.1f, 0.2f, 0.3f};
  MultiModelConfig copy(config);
  copy.vit_acx_core.push_back(3);
  copy.vit_params.mean[0] = 9.0f;
  EXPECT_EQ(copy.workdir, "w");
  EXPECT_EQ(config.vit_acx_core.size(), 2u);
  EXPECT_FLOAT_EQ(config.vit_params.mean[0], 0.1f);
}

}  // namespace
}  // namespace torv::lm_model
