// Engine initialisation and teardown: instances, parameter records, failures, getters.
#include <gtest/gtest.h>

#include "support/engine_harness.h"
#include "support/log_capture.h"
#include "torv_impl/torv_impl.h"

namespace torv::testing {
namespace {

using torv_impl::TorvImpl;

// The InternVL engine creates four model instances. Each one is built with the InternVL model
// class, and its call list holds only the config-based Init, so initialisation issues no prefill,
// decode or reset on any of them.
TEST(FacadeInit, InternVlCreatesFourInstancesInitialisedInOrderWithTheConfig) {
  FakeModelFactory factory;
  Engine engine(TORV_MODEL_INTERNVL);
  // ASSERT rather than EXPECT because the loop below indexes four models and would read past the
  // factory's list if initialisation had failed.
  ASSERT_EQ(engine.init_rc(), 0);
  ASSERT_EQ(factory.Created(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(factory.Types()[i], lm_model::kLmModelInternVl);
    EXPECT_EQ(factory.Model(i)->config_path_, "internvl.json");
    EXPECT_EQ(factory.Model(i)->Calls(), std::vector<std::string>{"Init(config)"});
  }
}

TEST(FacadeInit, AFailingInstanceStopsInitialisationAndKeepsTheEarlierOnes) {
  LogCapture log;
  // The script factory receives each instance's index. Index 2 returns 3 from Init, so instances 0
  // and 1 succeed and the third one fails.
  FakeModelFactory factory([](int index) {
    FakeScript script;
    script.init_rc = index == 2 ? 3 : 0;
    return script;
  });
  TorvImpl impl;
  const torv_common_params_s params = ParamsFor(TORV_MODEL_INTERNVL);
  // The model's code 3 is not passed through: TorvInit reports -1 and logs both the per-instance
  // line and the outer TorvInitInner line at level 4.
  EXPECT_EQ(impl.TorvInit(&params, &CallbackRecorder::Callback), -1);
  // Creation stops at the failing instance, so three models exist, not four.
  EXPECT_EQ(factory.Created(), 3u);  // instance 3 is never created
  EXPECT_EQ(factory.Model(0)->Calls(), std::vector<std::string>{"Init(config)"});
  EXPECT_EQ(factory.Model(1)->Calls(), std::vector<std::string>{"Init(config)"});
  EXPECT_TRUE(log.Has("Failed to init LmModel", "TorvImpl", 4));
  EXPECT_TRUE(log.Has("Failed to TorvInitInner", "TorvImpl", 4));

  // No callback was stored and the engine serves nothing.
  CallbackRecorder recorder;
  torv_request_s request = PromptRequest(0, "hi");
  const torv_input_s input{1, &request};
  // After a failed init no callback is stored, so a request returns -1 without firing any event.
  // Destroy still returns 0, so teardown of the half-built engine is allowed.
  EXPECT_EQ(impl.TorvInfer(&input, &recorder), -1);
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(impl.TorvDestroy(), 0);
}

// The ten public sampling fields reach the model unchanged. tail_free_z has no public field and
// arrives as 1.1, penalties stays null, and the LmParams carry the paths set by ParamsFor.
TEST(FacadeInit, TextModelGetsThePublicSamplingFieldsAndTailFree) {
  FakeModelFactory factory;
  torv_common_params_s params = ParamsFor(TORV_MODEL_DEEPSEEK);
  params.top_k = 3;
  params.top_p = 0.5f;
  params.min_p = 0.25f;
  params.temperature = 0.7f;
  params.typical_p = 0.9f;
  params.min_keep = 2;
  params.penalty_last_n = 64;
  params.repeat_penalty = 1.3f;
  params.frequency_penalty = 0.1f;
  params.presence_penalty = 0.2f;
  params.lm_flag = true;
  Engine engine(params, &CallbackRecorder::Callback);
  ASSERT_EQ(engine.init_rc(), 0);
  ASSERT_EQ(factory.Created(), 1u);
  EXPECT_EQ(factory.Types()[0], lm_model::kLmModelDeepSeek);
  const auto& s = factory.Model(0)->sampling_params_;
  EXPECT_EQ(s.top_k, 3);
  EXPECT_FLOAT_EQ(s.top_p, 0.5f);
  EXPECT_FLOAT_EQ(s.min_p, 0.25f);
  EXPECT_FLOAT_EQ(s.temperature, 0.7f);
  EXPECT_FLOAT_EQ(s.typical_p, 0.9f);
  EXPECT_EQ(s.min_keep, 2);
  EXPECT_EQ(s.penalty_last_n, 64);
  EXPECT_FLOAT_EQ(s.repeat_penalty, 1.3f);
  EXPECT_FLOAT_EQ(s.frequency_penalty, 0.1f);
  EXPECT_FLOAT_EQ(s.presence_penalty, 0.2f);
  EXPECT_FLOAT_EQ(s.tail_free_z, 1.1f);
  EXPECT_EQ(s.penalties, nullptr);
  const auto& lm = factory.Model(0)->lm_params_;
  EXPECT_EQ(lm.zrm_path_, "model.zrm");
  EXPECT_EQ(lm.tokenizer_path_, "tokenizer");
  EXPECT_TRUE(lm.lm_flag_);
  // Even a text-only model gets the multi-model block: an empty workdir and a vit max_num of 6.
  EXPECT_TRUE(lm.multi_model_config_.workdir.empty());
  EXPECT_EQ(lm.multi_model_config_.vit_params.max_num, 6);
}

// Each public model type maps to one model class. Only the first created instance is compared,
// because InternVL creates four.
TEST(FacadeInit, ModelTypesReachTheirModelClass) {
  const std::vector<std::pair<torv_model_type_e, lm_model::LmModelType>> cases = {
      {TORV_MODEL_INTERNVL, lm_model::kLmModelInternVl},
      {TORV_MODEL_DEEPSEEK, lm_model::kLmModelDeepSeek},
      {TORV_MODEL_QWEN, lm_model::kLmModelQwen},
      {TORV_MODEL_INTERNLM, lm_model::kLmModelInternlm},
      {TORV_MODEL_OMNI, lm_model::kLmModelOmni}};
  for (const auto& [type, lm_type] : cases) {
    FakeModelFactory factory;
    Engine engine(type);
    EXPECT_EQ(engine.init_rc(), 0) << type;
    // Guards the Types()[0] read when nothing was created.
    ASSERT_GE(factory.Created(), 1u);
    EXPECT_EQ(factory.Types()[0], lm_type) << type;
  }
}

// TorvInitInner returns the model's own failure code (1 here) and logs it under the "ret_check"
// tag. The public TorvInit turns the same failure into -1.
TEST(FacadeInit, OmniGetsItsPathsAndItsOwnFailureCode) {
  LogCapture log;
  FakeScript script;
  script.init_rc = 1;
  FakeModelFactory factory(script);
  TorvImpl impl;
  torv_common_params_s params = ParamsFor(TORV_MODEL_OMNI);
  params.online_mode = true;
  EXPECT_EQ(impl.TorvInitInner(&params, 0), 1);
  EXPECT_TRUE(log.Has("Failed to init Omni, error code: 1", "ret_check", 4)) << log.Dump();
  const auto& omni = factory.Model(0)->omni_params_;
  EXPECT_EQ(omni.vit_zrm_path_, "vit.zrm");
  EXPECT_EQ(omni.audio_zrm_path_, "audio.zrm");
  EXPECT_EQ(omni.text_zrm_path_, "text.zrm");
  EXPECT_EQ(omni.embed_tokens_path_, "embed.bin");
  // The tokenizer path lands in resource_dir_, and an unset extra path arrives as an empty string.
  EXPECT_EQ(omni.resource_dir_, "tokenizer");
  EXPECT_EQ(omni.extra_path_, "");
  EXPECT_TRUE(omni.online_mode_);

  EXPECT_EQ(impl.TorvInit(&params, &CallbackRecorder::Callback), -1);
}

// A null or an empty InternVL config path is refused with 1. The instance is created, but its Init
// is not called.
TEST(FacadeInit, EmptyInternVlConfigPathIsRefused) {
  for (const char* config : {static_cast<const char*>(nullptr), ""}) {
    LogCapture log;
    FakeModelFactory factory;
    torv_common_params_s params = ParamsFor(TORV_MODEL_INTERNVL);
    params.config_path = config;
    Engine engine(params, &CallbackRecorder::Callback);
    EXPECT_EQ(engine.init_rc(), 1);
    EXPECT_TRUE(log.Has("config_path is empty", "TorvImpl", 4));
    EXPECT_TRUE(factory.Model(0)->Calls().empty());
  }
}

// A path that the model type reads must not be null: the message names the field.
TEST(FacadeInit, NullPathsTheModelTypeReadsAreRefusedByName) {
  // Each case pairs a model type with a pointer to the path field to clear, so one loop covers
  // every path field that each type reads.
  struct Case {
    torv_model_type_e type;
    const char* torv_common_params_s::*field;
    const char* name;
  };
  const std::vector<Case> cases = {
      {TORV_MODEL_QWEN, &torv_common_params_s::zrm_path, "zrm_path"},
      {TORV_MODEL_DEEPSEEK, &torv_common_params_s::tokenizer_path, "tokenizer_path"},
      {TORV_MODEL_OMNI, &torv_common_params_s::vit_zrm_path, "vit_zrm_path"},
      {TORV_MODEL_OMNI, &torv_common_params_s::audio_zrm_path, "audio_zrm_path"},
      {TORV_MODEL_OMNI, &torv_common_params_s::text_zrm_path, "text_zrm_path"},
      {TORV_MODEL_OMNI, &torv_common_params_s::embed_tokens_path, "embed_tokens_path"},
      {TORV_MODEL_OMNI, &torv_common_params_s::tokenizer_path, "tokenizer_path"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeModelFactory factory;
    torv_common_params_s params = ParamsFor(c.type);
    // Clears only the chosen field through the member pointer; the other paths keep the values
    // from ParamsFor, so the refusal can only come from this field.
    params.*c.field = nullptr;
    Engine engine(params, &CallbackRecorder::Callback);
    EXPECT_EQ(engine.init_rc(), 1) << c.name;
    // The refusal message is the field name followed by " is null", for example "vit_zrm_path is
    // null".
    EXPECT_TRUE(log.Has(std::string(c.name) + " is null", "TorvImpl", 4)) << log.Dump();
    EXPECT_TRUE(factory.Model(0)->Calls().empty()) << c.name;
  }
}

// An exception thrown from a model's Init is caught and reported as rc 1, with the exception text
// in the log before the usual failure line.
TEST(FacadeInit, AnInitThatThrowsIsAFailedInit) {
  LogCapture log;
  lm_model::LmModelFactory::SetCreatorForTesting([](lm_model::LmModelType) {
    struct Throwing : lm_model::LmModelBase {
      int Init(const lm_model::LmParams&) override { throw std::runtime_error("bad pack"); }
    };
    return std::make_shared<Throwing>();
  });
  Engine engine(TORV_MODEL_QWEN);
  // Restores the normal creator right after construction, so the remaining tests in the process
  // get ordinary models.
  lm_model::LmModelFactory::SetCreatorForTesting(nullptr);
  EXPECT_EQ(engine.init_rc(), 1);
  EXPECT_TRUE(log.Has("Init raised: bad pack"));
  EXPECT_TRUE(log.Has("Failed to init LmModel"));
}

TEST(FacadeInit, DestroyResetsEveryInstanceAndSkipsEmptySlots) {
  {
    FakeModelFactory factory;
    Engine engine(TORV_MODEL_INTERNVL);
    ASSERT_EQ(engine.init_rc(), 0);
    // torv_destroy takes the handle's address and calls Reset on each of the four instances.
    EXPECT_EQ(torv_destroy(engine.handle_ptr()), 0);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(factory.Model(i)->Calls().back(), "Reset") << i;
    }
  }
  // An init with TORV_MODEL_RESERVED fails with -1, and destroying this never-initialised engine
  // still returns 0, so empty slots are skipped.
  TorvImpl never_created;
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_RESERVED;
  EXPECT_EQ(never_created.TorvInit(&params, nullptr), -1);
  EXPECT_EQ(never_created.TorvDestroy(), 0);
}

TEST(FacadeInit, ModelTypeOutsideTheTableCreatesNothing) {
  LogCapture log;
  FakeModelFactory factory;
  torv_common_params_s params = ParamsFor(TORV_MODEL_QWEN);
  // The value 9 lies outside the type mapping: init fails with 1 before the factory creates
  // anything.
  params.model_type = static_cast<torv_model_type_e>(9);
  Engine engine(params, &CallbackRecorder::Callback);
  EXPECT_EQ(engine.init_rc(), 1);
  EXPECT_EQ(factory.Created(), 0u);
  EXPECT_TRUE(log.Has("Failed to create LmModel", "TorvImpl", 4));
}

TEST(FacadeInit, BackendAndPriorityGetters) {
  // Backend values 1, 2 and 5 map to default, core 0 and core 3. The values 0, 7 and -1 all fall
  // back to none.
  const std::vector<std::pair<int, utils::InferBackend>> backends = {
      {0, utils::kBackendNone},  {1, utils::kBackendDefault}, {2, utils::kBackendCore0},
      {5, utils::kBackendCore3}, {7, utils::kBackendNone},    {-1, utils::kBackendNone}};
  for (const auto& [value, expected] : backends) {
    EXPECT_EQ(TorvImpl::GetInferBackend(static_cast<torv_infer_backend_e>(value)), expected)
        << value;
  }
  // A priority type of 0 passes its value through (9 gives 9), types 1 and 2 give fixed 254 and
  // 255, and 3 or -1 give 0.
  const std::vector<std::pair<torv_priority_s, int>> priorities = {
      {{0, 9}, 9}, {{1, 9}, 254}, {{2, 9}, 255}, {{3, 9}, 0}, {{-1, 9}, 0}};
  for (const auto& [priority, expected] : priorities) {
    EXPECT_EQ(TorvImpl::GetInferPriority(priority), expected) << priority.type;
  }
}

}  // namespace
}  // namespace torv::testing
