// Files from outside that torv_init reads, made hostile: JSON nested far deeper than any real
// file, and paths that name no regular file. Each is refused with an error line; none crashes the
// process or blocks it. torv_init runs on a thread with a small stack, as an application's worker
// thread may have, so that anything recursing over the nesting shows. And a tokenizer that loads
// but cannot encode a prompt fails the request.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "dnn/pack_writer.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_fixtures.h"
#include "torv.h"

namespace torv::testing {
namespace {

constexpr size_t kSmallStack = 256 * 1024;
// Deep enough to overflow the small stack through any recursion over it; real files nest < 10.
constexpr int kDeep = 3000;

// The tokenizer definition every row starts from: it loads, with the pack below.
Json BaseDefinition() { return ByteLevelDefinition({{"a", "b"}}); }

// The files of one engine: a valid pack and tokenizer until a row replaces one of them.
struct Files {
  TempDir dir;
  std::string pack;
  std::string tokenizer_dir;

  std::string TokenizerFile(const std::string& name) const {
    return (std::filesystem::path(tokenizer_dir) / name).string();
  }
  // The base definition with one member replaced by JSON text.
  void WriteDefinitionWith(const std::string& member, const std::string& text) const {
    Json definition = BaseDefinition();
    definition[member] = "@member@";
    std::string json = definition.dump();
    json.replace(json.find("\"@member@\""), 10, text);
    dir.Write("tokenizer/tokenizer.json", json);
  }
  void MakeFifo(const std::string& path) const {
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  }
};

// open, then `depth` times (open nested ... close), then leaf.
std::string Nested(const std::string& open, const std::string& leaf, const std::string& close,
                   int depth) {
  std::string text;
  text.reserve((open.size() + close.size()) * depth + leaf.size());
  for (int i = 0; i < depth; ++i) text += open;
  text += leaf;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Makes the tokenizer.json's `member` kDeep Sequences, each holding the next in its `list`.
std::function<void(Files&)> DeepSequenceOf(const char* member, const char* list, const char* leaf) {
  return [=](Files& files) {
    files.WriteDefinitionWith(
        member,
        Nested("{\"type\": \"Sequence\", \"" + std::string(list) + "\": [", leaf, "]}", kDeep));
  };
}

struct HostileCase {
  const char* name;
  std::function<void(Files&)> make_hostile;
  const char* message;  // a fragment of the error line that names the problem
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"pack_manifest_with_a_deep_value_of_the_wrong_type",
     [](Files& files) {
       // The model's name, which must be a string, is an array nested deep.
       const std::string manifest =
           "{\"weights\": [], \"models\": [{\"name\": " + Nested("[", "", "]", kDeep) + "}]}";
       files.pack = files.dir.Path("deep.zrm");
       const std::vector<uint8_t> bytes = zr::pack::EncodePack(manifest, {});
       files.dir.Write("deep.zrm", std::string(bytes.begin(), bytes.end()));
     },
     "nested deeper than"},
    {"tokenizer_json_with_deep_sequence_normalizers",
     DeepSequenceOf("normalizer", "normalizers", R"({"type": "NFC"})"), "nested deeper than"},
    {"tokenizer_json_with_deep_sequence_pre_tokenizers",
     DeepSequenceOf("pre_tokenizer", "pretokenizers", R"({"type": "ByteLevel"})"),
     "nested deeper than"},
    {"tokenizer_json_with_deep_sequence_decoders",
     DeepSequenceOf("decoder", "decoders", R"({"type": "ByteLevel"})"), "nested deeper than"},
    {"tokenizer_json_with_deep_sequence_post_processors",
     DeepSequenceOf("post_processor", "processors", R"({"type": "ByteLevel"})"),
     "nested deeper than"},
    {"tokenizer_json_with_a_deep_template_item",
     [](const Files& files) {
       files.WriteDefinitionWith(
           "post_processor",
           "{\"type\": \"TemplateProcessing\", \"single\": [" + Nested("[", "", "]", kDeep) + "]}");
     },
     "nested deeper than"},
    {"pack_is_a_fifo",
     [](Files& files) {
       files.pack = files.dir.Path("fifo.zrm");
       files.MakeFifo(files.pack);
     },
     "is a FIFO, not a regular file"},
    {"tokenizer_json_is_a_fifo",
     [](const Files& files) { files.MakeFifo(files.TokenizerFile("tokenizer.json")); },
     "is a FIFO, not a regular file"},
    {"tokenizer_config_json_is_a_fifo",
     [](const Files& files) { files.MakeFifo(files.TokenizerFile("tokenizer_config.json")); },
     "is a FIFO, not a regular file"},
};

// torv_init on a thread of kSmallStack bytes; its return code.
int32_t InitOnSmallStack(const torv_common_params_s& params, torv_handle_t* handle) {
  struct Call {
    const torv_common_params_s* params;
    torv_handle_t* handle;
    int32_t rc;
  } call{&params, handle, -2};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kSmallStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto* c = static_cast<Call*>(argument);
        c->rc = torv_init(c->params, nullptr, c->handle);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attributes);
  if (created != 0) return -3;
  pthread_join(thread, nullptr);
  return call.rc;
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    pack_dir_ = new TempDir();
    const CommandResult result = RunCommand(
        std::string(TORV_PACK_TOOL) +
        " --quiet --random --hidden 64 --heads 4 --kv-heads 2 --tied --vocab 300 --layers 1"
        " --chunk 8 --cache 64 --name model --output " +
        pack_dir_->Path("model.zrm") + " 2>&1");
    ASSERT_EQ(result.exit_code, 0) << result.out;
  }
  static void TearDownTestSuite() {
    delete pack_dir_;
    pack_dir_ = nullptr;
  }

  // Valid files: the engine initialises from them.
  static void LayOutValidFiles(Files& files) {
    files.pack = pack_dir_->Path("model.zrm");
    files.tokenizer_dir = files.dir.Path("tokenizer");
    files.dir.Write("tokenizer/tokenizer.json", BaseDefinition().dump());
    files.dir.Write("tokenizer/tokenizer_config.json", Json{{"eos_token", "ab"}}.dump());
  }

  static int32_t Init(const Files& files) {
    torv_common_params_s params = torv_create_default_param();
    params.model_type = TORV_MODEL_QWEN;
    params.zrm_path = files.pack.c_str();
    params.tokenizer_path = files.tokenizer_dir.c_str();
    torv_handle_t handle = nullptr;
    const int32_t rc = InitOnSmallStack(params, &handle);
    torv_destroy(&handle);
    return rc;
  }

  static TempDir* pack_dir_;
};

TempDir* HostileFiles::pack_dir_ = nullptr;

TEST_F(HostileFiles, ValidFilesInitialiseOnTheSmallStack) {
  Files files;
  LayOutValidFiles(files);
  EXPECT_EQ(Init(files), 0);
}

TEST_P(HostileFiles, AreRefusedByTorvInitOnASmallStack) {
  LogCapture log;
  Files files;
  LayOutValidFiles(files);
  GetParam().make_hostile(files);
  EXPECT_EQ(Init(files), 1);
  EXPECT_TRUE(log.HasFragment(GetParam().message)) << log.Dump();
}

// States a request went through, in order.
void RecordState(torv_result_s*, torv_state_e state, void* userdata) {
  static_cast<std::vector<torv_state_e>*>(userdata)->push_back(state);
}

// The tokenizer loads, but its expression gives up on the prompt: the request ends in an error
// instead of an answer to a prompt of no tokens.
TEST_F(HostileFiles, PromptTheTokenizerGivesUpOnEndsTheRequestWithAnError) {
  Files files;
  LayOutValidFiles(files);
  files.dir.Write("tokenizer/tokenizer.json", GiveUpInSplit().dump());
  files.dir.Write("tokenizer/tokenizer_config.json", Json{{"eos_token", "!"}}.dump());
  torv_common_params_s params = torv_create_default_param();
  params.model_type = TORV_MODEL_QWEN;
  params.zrm_path = files.pack.c_str();
  params.tokenizer_path = files.tokenizer_dir.c_str();
  torv_handle_t handle = nullptr;
  ASSERT_EQ(torv_init(&params, &RecordState, &handle), 0);
  torv_request_s request{};
  request.input_type = TORV_INPUT_PROMPT;
  request.prompt = kGiveUpText.c_str();
  const torv_input_s input{1, &request};
  std::vector<torv_state_e> states;
  LogCapture log;
  EXPECT_EQ(torv_infer(handle, &input, &states), 0);
  EXPECT_EQ(states, std::vector<torv_state_e>{TORV_STATE_ERROR});
  EXPECT_TRUE(log.Has("the prompt cannot be encoded", "QwenModel")) << log.Dump();
  torv_destroy(&handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFiles, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torv::testing
