// Model packs of the host runtime: the writer, the reader's validation, sharing of mapped files,
// model handles, and the small kinds running real data with weights from the mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"
#include "dnn/zr_runtime.h"
#include "dnn/zr_testing.h"
#include "support/log_capture.h"
#include "support/test_packs.h"

namespace {

using nlohmann::json;
using torv::testing::LogCapture;
using torv::testing::Tensor;

// A copy model over [1, n] with no weights. With the default n = 16 float32 values, each tensor
// holds 64 bytes.
zr::pack::ModelEntry CopyModel(const std::string& name, uint32_t n = 16) {
  zr::pack::ModelEntry model = torv::testing::Model(name, "copy");
  model.inputs = {Tensor("x", {1, n})};
  model.outputs = {Tensor("y", {1, n})};
  return model;
}

// A model that multiplies its input by weight "w" (or adds it).
zr::pack::ModelEntry ScaleModel(const std::string& name, const char* op, uint32_t n) {
  // An eltwise model that applies op between x and the weight "w" element by element; the pack
  // must contain w with n values.
  zr::pack::ModelEntry model = torv::testing::Model(name, "eltwise");
  model.params = {{"op", op}};
  model.inputs = {Tensor("x", {n})};
  model.outputs = {Tensor("y", {n})};
  model.weights = {"w"};
  return model;
}

int Load(const std::string& path, zrDNNPackHandle* pack) {
  const char* paths[] = {path.c_str()};
  // Loads a single file into a new pack handle and returns the runtime's status code.
  return zrDNNInitializeFromFiles(pack, paths, 1);
}

// Copies the names out of the array the runtime returns, keeping their order.
std::vector<std::string> Names(zrDNNPackHandle pack) {
  const char* const* names = nullptr;
  int count = 0;
  EXPECT_EQ(zrDNNGetModelNameList(&names, &count, pack), ZR_OK);
  return std::vector<std::string>(names, names + count);
}

// Runs a one-input, one-output float model synchronously on core 2.
std::vector<float> RunFloatModel(zrDNNModelHandle model, const std::vector<float>& input) {
  // Only input.size() floats are copied in and out, while the buffers have the tensors' full
  // aligned size.
  const uint64_t bytes = input.size() * sizeof(float);
  zrDNNTensor in{};
  zrDNNTensor out{};
  EXPECT_EQ(zrDNNGetInputTensorProperties(&in.props, model, 0), ZR_OK);
  EXPECT_EQ(zrDNNGetOutputTensorProperties(&out.props, model, 0), ZR_OK);
  EXPECT_EQ(zrDTXMallocCached(&in.mem, in.props.aligned_size, 0), ZR_OK);
  EXPECT_EQ(zrDTXMallocCached(&out.mem, out.props.aligned_size, 0), ZR_OK);
  std::memcpy(in.mem.virt_addr, input.data(), bytes);
  zrDTXTaskHandle task = nullptr;
  EXPECT_EQ(zrDNNInferV2(&task, &out, &in, model), ZR_OK);
  zrDTXTaskSchedule schedule{};
  // The run is restricted to core 2.
  schedule.backend_mask = ZRDTX_BACKEND_CORE2;
  EXPECT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  EXPECT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  EXPECT_EQ(zrDTXReleaseTask(task), ZR_OK);
  std::vector<float> result(input.size());
  std::memcpy(result.data(), out.mem.virt_addr, bytes);
  EXPECT_EQ(zrDTXFree(&in.mem), ZR_OK);
  EXPECT_EQ(zrDTXFree(&out.mem), ZR_OK);
  return result;
}

class ZrPackTest : public ::testing::Test {
 protected:
  torv::testing::TempDir dir_;
};

TEST_F(ZrPackTest, ManifestComesBackThroughNamesCountsAndProperties) {
  zr::pack::ModelEntry quantised = torv::testing::Model("quantised", "noop");
  zr::pack::TensorEntry ids = Tensor("ids", {1, 3, 5}, 5);
  ids.aligned_size = 128;
  ids.scales = {0.25f, 0.5f};
  ids.zero_points = {-3, 4};
  quantised.inputs = {Tensor("mask", {2}, 2), ids};
  quantised.outputs = {Tensor("logits", {1, 7}, 4)};
  const std::string path = dir_.Path("props.zrm");
  // b_copy is written first, and the names must come back in that order.
  torv::testing::WritePack(path, {CopyModel("b_copy"), quantised});
  zrDNNPackHandle pack = nullptr;
  ASSERT_EQ(Load(path, &pack), ZR_OK);
  EXPECT_EQ(Names(pack), (std::vector<std::string>{"b_copy", "quantised"}));

  zrDNNModelHandle model = nullptr;
  ASSERT_EQ(zrDNNGetModelHandle(&model, pack, "quantised"), ZR_OK);
  zrDNNModelHandle same = nullptr;
  ASSERT_EQ(zrDNNGetModelHandle(&same, pack, "quantised"), ZR_OK);
  // Asking twice for one name must give the same handle, not a new one each time.
  EXPECT_EQ(model, same);
  int inputs = 0;
  int outputs = 0;
  ASSERT_EQ(zrDNNGetInputCount(&inputs, model), ZR_OK);
  ASSERT_EQ(zrDNNGetOutputCount(&outputs, model), ZR_OK);
  EXPECT_EQ(inputs, 2);
  EXPECT_EQ(outputs, 1);

  zrDNNTensorProperties props{};
  ASSERT_EQ(zrDNNGetInputTensorProperties(&props, model, 1), ZR_OK);
  EXPECT_STREQ(props.name, "ids");
  EXPECT_EQ(props.data_type, 5);
  EXPECT_EQ(props.aligned_size, 128u);
  ASSERT_EQ(props.valid_shape_num, 3u);
  EXPECT_EQ(props.valid_shape[1], 3u);
  EXPECT_EQ(props.valid_shape[2], 5u);
  ASSERT_EQ(props.scale_num, 2u);
  EXPECT_EQ(props.scales[1], 0.5f);
  EXPECT_EQ(props.zero_points[0], -3);
  ASSERT_EQ(zrDNNGetOutputTensorProperties(&props, model, 0), ZR_OK);
  EXPECT_STREQ(props.name, "logits");
  EXPECT_EQ(props.aligned_size, 64u) << "7 float16 values round up to one 64-byte line";
  EXPECT_EQ(props.scale_num, 1u);
  EXPECT_EQ(props.scales[0], 1.0f);

  // -1 is below the first input and 2 is one past the last, since the model has 2 inputs.
  for (int index : {-1, 2}) {
    LogCapture log;
    EXPECT_EQ(zrDNNGetInputTensorProperties(&props, model, index), ZR_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.HasFragment("model 'quantised' has no input")) << log.Dump();
  }
  {
    LogCapture log;
    EXPECT_EQ(zrDNNGetModelHandle(&model, pack, "absent"), ZR_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.HasFragment("the pack has no model 'absent'")) << log.Dump();
  }
  ASSERT_EQ(zrDNNRelease(pack), ZR_OK);
}

TEST_F(ZrPackTest, PacksOfOneFileShareOneMappingAndWeightsServeEveryModel) {
  const std::string path = dir_.Path("shared.zrm");
  torv::testing::WritePack(path, {ScaleModel("mul", "mul", 4), ScaleModel("add", "add", 4)},
                           {{"w", {1.0f, 2.0f, 3.0f, 4.0f}}});
  // The live counters are read before the loads, so the checks measure only this test's packs and
  // mappings.
  const auto before = zr::testing::ReadPackCounters();
  zrDNNPackHandle first = nullptr;
  zrDNNPackHandle second = nullptr;
  ASSERT_EQ(Load(path, &first), ZR_OK);
  ASSERT_EQ(Load(path, &second), ZR_OK);
  // Two loads of one file give two pack handles, but the counters below show that they share one
  // file mapping.
  EXPECT_NE(first, second);
  auto counters = zr::testing::ReadPackCounters();
  EXPECT_EQ(counters.packs_live, before.packs_live + 2);
  EXPECT_EQ(counters.files_mapped_live, before.files_mapped_live + 1);

  zrDNNModelHandle mul = nullptr;
  zrDNNModelHandle add = nullptr;
  ASSERT_EQ(zrDNNGetModelHandle(&mul, first, "mul"), ZR_OK);
  ASSERT_EQ(zrDNNGetModelHandle(&add, second, "add"), ZR_OK);
  // mul gives {2, 2, 2, 2} * {1, 2, 3, 4} = {2, 4, 6, 8}, and add gives 1 + w = {2, 3, 4, 5}. The
  // weights are read through two different handles.
  EXPECT_EQ(RunFloatModel(mul, {2, 2, 2, 2}), (std::vector<float>{2, 4, 6, 8}));
  EXPECT_EQ(RunFloatModel(add, {1, 1, 1, 1}), (std::vector<float>{2, 3, 4, 5}));

  ASSERT_EQ(zrDNNRelease(first), ZR_OK);
  // The mapping outlives the first release while the second pack still uses it; it goes only when
  // the last pack is released.
  EXPECT_EQ(zr::testing::ReadPackCounters().files_mapped_live, before.files_mapped_live + 1);
  ASSERT_EQ(zrDNNRelease(second), ZR_OK);
  counters = zr::testing::ReadPackCounters();
  EXPECT_EQ(counters.packs_live, before.packs_live);
  EXPECT_EQ(counters.files_mapped_live, before.files_mapped_live);
}

TEST_F(ZrPackTest, ReleasedPackInvalidatesItsHandlesButNotATaskAlreadyCreated) {
  const std::string path = dir_.Path("release.zrm");
  torv::testing::WritePack(path, {ScaleModel("mul", "mul", 4)}, {{"w", {5, 6, 7, 8}}});
  zrDNNPackHandle pack = nullptr;
  ASSERT_EQ(Load(path, &pack), ZR_OK);
  zrDNNModelHandle model = nullptr;
  ASSERT_EQ(zrDNNGetModelHandle(&model, pack, "mul"), ZR_OK);
  zrDNNTensor in{};
  zrDNNTensor out{};
  ASSERT_EQ(zrDTXMallocCached(&in.mem, 64, 0), ZR_OK);
  ASSERT_EQ(zrDTXMallocCached(&out.mem, 64, 0), ZR_OK);
  std::fill_n(static_cast<float*>(in.mem.virt_addr), 4, 1.0f);
  zrDTXTaskHandle task = nullptr;
  // The task is created before the pack is released; the part below shows that it still runs with
  // the weights afterwards.
  ASSERT_EQ(zrDNNInferV2(&task, &out, &in, model), ZR_OK);

  // After this, the model handle, the pack handle and a second release all come back as unknown
  // handles.
  ASSERT_EQ(zrDNNRelease(pack), ZR_OK);
  const std::vector<std::function<int()>> stale = {[&] {
                                                     int n = 0;
                                                     return zrDNNGetInputCount(&n, model);
                                                   },
                                                   [&] {
                                                     zrDNNTensorProperties p{};
                                                     return zrDNNGetOutputTensorProperties(
                                                         &p, model, 0);
                                                   },
                                                   [&] {
                                                     const char* const* names;
                                                     int n;
                                                     return zrDNNGetModelNameList(&names, &n, pack);
                                                   },
                                                   [&] { return zrDNNRelease(pack); }};
  for (const auto& call : stale) {
    LogCapture log;
    EXPECT_EQ(call(), ZR_ERR_UNKNOWN_HANDLE);
    EXPECT_TRUE(log.HasFragment("unknown")) << log.Dump();
  }

  zrDTXTaskSchedule schedule{};
  schedule.backend_mask = ZRDTX_BACKEND_ANY;
  ASSERT_EQ(zrDTXSubmitTask(task, &schedule), ZR_OK);
  ASSERT_EQ(zrDTXWaitTaskDone(task, -1), ZR_OK);
  const auto* y = static_cast<const float*>(out.mem.virt_addr);
  // {1, 1, 1, 1} * {5, 6, 7, 8}: the task still reads the weights after the pack handle is gone.
  EXPECT_EQ(std::vector<float>(y, y + 4), (std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(zrDTXReleaseTask(task), ZR_OK);
  EXPECT_EQ(zrDTXFree(&in.mem), ZR_OK);
  EXPECT_EQ(zrDTXFree(&out.mem), ZR_OK);
}

TEST_F(ZrPackTest, SeveralFilesLoadIntoOneHandleWithUniqueModelNames) {
  const std::string a = dir_.Path("a.zrm");
  const std::string b = dir_.Path("b.zrm");
  const std::string b_again = dir_.Path("b2.zrm");
  torv::testing::WritePack(a, {CopyModel("first")});
  torv::testing::WritePack(b, {CopyModel("second")});
  // b2.zrm reuses the model name "first", so loading a.zrm and b2.zrm together is refused.
  torv::testing::WritePack(b_again, {CopyModel("first")});
  const char* good[] = {a.c_str(), b.c_str()};
  zrDNNPackHandle pack = nullptr;
  ASSERT_EQ(zrDNNInitializeFromFiles(&pack, good, 2), ZR_OK);
  EXPECT_EQ(Names(pack), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(zrDNNRelease(pack), ZR_OK);

  const char* clash[] = {a.c_str(), b_again.c_str()};
  LogCapture log;
  // The clash is reported against the earlier file, and the whole load fails.
  EXPECT_EQ(zrDNNInitializeFromFiles(&pack, clash, 2), ZR_ERR_BAD_PACK);
  EXPECT_TRUE(log.HasFragment("model 'first' is already in an earlier file")) << log.Dump();
}

// One malformed pack: how it is made from a valid manifest and blob, and what the reader says.
struct BadPackCase {
  const char* name;
  // When this is null, the loop replaces the manifest with cut-off JSON text; otherwise it edits
  // the manifest and the blob together before encoding.
  std::function<void(json& manifest, std::vector<uint8_t>& blob)> edit_manifest;
  // Runs on the encoded file bytes, for faults in the header and the layout rather than in the
  // manifest.
  std::function<void(std::vector<uint8_t>& file)> edit_file;
  int code;
  const char* fragment;
};

template <typename T>
void Poke(std::vector<uint8_t>& file, uint64_t offset, T value) {
  // Writes the value's bytes in host order at offset; offset plus sizeof(T) must lie within the
  // file.
  std::memcpy(file.data() + offset, &value, sizeof(value));
}

json ValidManifest() {
  // One eltwise add over 4 float32 values with weight w of 16 bytes at blob offset 0; the loop's
  // 16-byte blob holds exactly w.
  return json::parse(R"({
    "models": [
      {"name": "m", "kind": "eltwise", "params": {"op": "add"},
       "inputs": [{"name": "x", "dtype": 7, "shape": [4], "aligned_size": 64}],
       "outputs": [{"name": "y", "dtype": 7, "shape": [4], "aligned_size": 64}],
       "weights": ["w"]}],
    "weights": [{"name": "w", "dtype": 7, "shape": [4], "offset": 0, "size": 16}]})");
}

TEST_F(ZrPackTest, MalformedPacksAreRefusedWithOneLineNamingTheFault) {
  using zr::pack::kBlobOffsetOffset;
  using zr::pack::kBlobSizeOffset;
  using zr::pack::kManifestSizeOffset;
  // For cases that only edit the file bytes.
  const auto none = [](json&, std::vector<uint8_t>&) {};
  // For cases that only edit the manifest.
  const auto keep = [](std::vector<uint8_t>&) {};
  // Arrays are written json::array(...): a braced list of one element is the element itself under
  // clang and an array under gcc, and clang's build leaked the array a braced list replaced.
  const BadPackCase cases[] = {
      {"empty file", none, [](auto& f) { f.clear(); }, ZR_ERR_BAD_PACK, "the file is empty"},
      {"truncated header", none, [](auto& f) { f.resize(40); }, ZR_ERR_BAD_PACK,
       "truncated: 40 bytes"},
      {"truncated blob", none, [](auto& f) { f.resize(f.size() - 1); }, ZR_ERR_BAD_PACK,
       "lies outside the file"},
      {"bad magic", none, [](auto& f) { f[0] = 'X'; }, ZR_ERR_BAD_PACK, "bad magic"},
      {"bad version", none, [](auto& f) { Poke<uint32_t>(f, 8, 2); }, ZR_ERR_BAD_PACK,
       "unsupported version 2"},
      {"manifest past the end", none,
       [](auto& f) { Poke<uint64_t>(f, kManifestSizeOffset, ~0ull - 8); }, ZR_ERR_BAD_PACK,
       "manifest (offset 64"},
      {"blob past the end", none, [](auto& f) { Poke<uint64_t>(f, kBlobSizeOffset, 1ull << 40); },
       ZR_ERR_BAD_PACK, "lies outside the file"},
      {"blob misaligned", none,
       [](auto& f) {
         uint64_t offset;
         std::memcpy(&offset, f.data() + kBlobOffsetOffset, 8);
         // Moves the blob offset one byte past its aligned value.
         Poke<uint64_t>(f, kBlobOffsetOffset, offset + 1);
       },
       ZR_ERR_BAD_PACK, "not 64-byte aligned"},
      {"manifest not JSON", nullptr, keep, ZR_ERR_BAD_PACK, "manifest is not valid JSON"},
      {"no models", [](json& m, auto&) { m["models"] = json::array(); }, keep, ZR_ERR_BAD_PACK,
       "holds no models"},
      {"unknown kind", [](json& m, auto&) { m["models"][0]["kind"] = "transformer9"; }, keep,
       ZR_ERR_BAD_PACK, "unknown kind 'transformer9'"},
      {"kind refuses the model", [](json& m, auto&) { m["models"][0]["params"]["op"] = "pow"; },
       keep, ZR_ERR_BAD_PACK, "of kind 'eltwise': eltwise params.op"},
      {"weight of the wrong size", [](json& m, auto&) { m["weights"][0]["size"] = 12; }, keep,
       ZR_ERR_BAD_PACK, "size 12 does not match the 16 bytes"},
      {"weight of the wrong shape for its model",
       [](json& m, auto& blob) {
         m["weights"][0]["shape"] = json::array({8});
         m["weights"][0]["size"] = 32;
         blob.resize(64);
       },
       keep, ZR_ERR_BAD_PACK, "eltwise weight 'w' must be float32 with 4 elements"},
      {"weight outside the blob", [](json& m, auto&) { m["weights"][0]["offset"] = 64; }, keep,
       ZR_ERR_BAD_PACK, "lie outside the blob"},
      {"weight misaligned", [](json& m, auto&) { m["weights"][0]["offset"] = 4; }, keep,
       ZR_ERR_BAD_PACK, "offset 4 is not a multiple of 64"},
      {"unknown weight", [](json& m, auto&) { m["models"][0]["weights"] = json::array({"v"}); },
       keep, ZR_ERR_BAD_PACK, "weight 'v' is not in the pack"},
      {"duplicate model", [](json& m, auto&) { m["models"].push_back(m["models"][0]); }, keep,
       ZR_ERR_BAD_PACK, "duplicate model name 'm'"},
      {"unsupported dtype", [](json& m, auto&) { m["models"][0]["inputs"][0]["dtype"] = 9; }, keep,
       ZR_ERR_BAD_PACK, "unsupported dtype 9"},
      {"aligned size too small",
       [](json& m, auto&) { m["models"][0]["inputs"][0]["aligned_size"] = 8; }, keep,
       ZR_ERR_BAD_PACK, "aligned_size 8 is smaller than the 16 bytes"},
      {"aligned size of gigabytes for a few values",
       [](json& m, auto&) { m["models"][0]["outputs"][0]["aligned_size"] = 8ull << 30; }, keep,
       ZR_ERR_BAD_PACK, "aligned_size 8589934592 exceeds the 268 bytes its shape may take"},
      {"aligned size one byte beyond padded rows",
       [](json& m, auto&) { m["models"][0]["inputs"][0]["aligned_size"] = 269; }, keep,
       ZR_ERR_BAD_PACK, "aligned_size 269 exceeds the 268 bytes its shape may take"},
      {"zero dimension",
       [](json& m, auto&) {
         m["models"][0]["outputs"][0]["shape"] = json::array({4, 0});
       },
       keep, ZR_ERR_BAD_PACK, "has a zero dimension"},
      {"too many dimensions",
       [](json& m, auto&) {
         m["models"][0]["inputs"][0]["shape"] = json::array({1, 1, 1, 1, 1, 1, 4});
       },
       keep, ZR_ERR_BAD_PACK, "shape must have 1 to 6 dimensions"},
      {"negative size", [](json& m, auto&) { m["weights"][0]["size"] = -16; }, keep,
       ZR_ERR_BAD_PACK, "expected an unsigned integer"},
      {"scale out of range",
       [](json& m, auto&) { m["models"][0]["inputs"][0]["scales"] = json::array({1e300}); }, keep,
       ZR_ERR_BAD_PACK, "is not a finite single-precision number"},
      {"name too long", [](json& m, auto&) { m["models"][0]["name"] = std::string(200, 'n'); },
       keep, ZR_ERR_BAD_PACK, "name must have 1 to 127 characters"},
  };
  for (const BadPackCase& c : cases) {
    json manifest = ValidManifest();
    std::vector<uint8_t> blob(16, 0);
    std::string text;
    if (c.edit_manifest) {
      c.edit_manifest(manifest, blob);
      text = manifest.dump();
    } else {
      // This unterminated text cannot parse, which gives the "not valid JSON" case.
      text = "{\"models\": [";
    }
    // The case's file edit runs after encoding, so it works on the header and offsets that
    // EncodePack wrote.
    std::vector<uint8_t> file = zr::pack::EncodePack(text, blob);
    c.edit_file(file);
    // Each case overwrites the same bad.zrm.
    const std::string path = dir_.Path("bad.zrm");
    torv::testing::WriteBytes(path, file);

    const auto before = zr::testing::ReadPackCounters();
    LogCapture log;
    zrDNNPackHandle pack = nullptr;
    EXPECT_EQ(Load(path, &pack), c.code) << c.name;
    EXPECT_EQ(pack, nullptr) << c.name;
    // Exactly one line, so a fault that logs several errors, or none, fails the case.
    ASSERT_EQ(log.Lines().size(), 1u) << c.name << "\n" << log.Dump();
    EXPECT_EQ(log.Lines()[0].module, "dnn");
    EXPECT_EQ(log.Lines()[0].level, 4);
    EXPECT_TRUE(log.HasFragment(c.fragment)) << c.name << "\n" << log.Dump();
    EXPECT_TRUE(log.HasFragment("pack '" + path + "'")) << c.name;
    const auto after = zr::testing::ReadPackCounters();
    // Unchanged live counters show that a refused load leaves no pack and no mapping behind.
    EXPECT_EQ(after.packs_live, before.packs_live) << c.name;
    EXPECT_EQ(after.files_mapped_live, before.files_mapped_live) << c.name;
  }
}

// Rows of the last dimension may be padded to a multiple of up to 64 elements, as the engine's
// padded logits rows are: the largest aligned size of each shape still loads.
TEST_F(ZrPackTest, AlignedSizesUpToPaddedRowsLoad) {
  struct Case {
    std::vector<uint32_t> shape;
    int32_t data_type;
    uint64_t aligned_size;
  };
  const Case cases[] = {
      {{4}, 7, 268}, {{1, 3, 5}, 5, 408}, {{2, 1}, 2, 128}, {{1, 4, 100}, 4, 1304}};
  for (const Case& c : cases) {
    zr::pack::ModelEntry model = torv::testing::Model("padded", "noop");
    model.inputs = {Tensor("x", c.shape, c.data_type)};
    model.inputs[0].aligned_size = c.aligned_size;
    const std::string path = dir_.Path("padded.zrm");
    torv::testing::WritePack(path, {model});
    zrDNNPackHandle pack = nullptr;
    ASSERT_EQ(Load(path, &pack), ZR_OK) << c.aligned_size;
    zrDNNModelHandle handle = nullptr;
    ASSERT_EQ(zrDNNGetModelHandle(&handle, pack, "padded"), ZR_OK);
    zrDNNTensorProperties props{};
    ASSERT_EQ(zrDNNGetInputTensorProperties(&props, handle, 0), ZR_OK);
    // The aligned size comes back as written, not reduced to the packed size.
    EXPECT_EQ(props.aligned_size, c.aligned_size);
    ASSERT_EQ(zrDNNRelease(pack), ZR_OK);
  }
}

TEST_F(ZrPackTest, MissingFilesAndBadArgumentsAreRefused) {
  zrDNNPackHandle pack = nullptr;
  {
    LogCapture log;
    // Opening a file that does not exist is reported as an I/O error, not as a bad pack.
    EXPECT_EQ(Load(dir_.Path("absent.zrm"), &pack), ZR_ERR_IO);
    EXPECT_TRUE(log.HasFragment("cannot open")) << log.Dump();
  }
  {
    LogCapture log;
    EXPECT_EQ(Load(dir_.Path(""), &pack), ZR_ERR_IO);
    EXPECT_TRUE(log.HasFragment("not a regular file")) << log.Dump();
  }
  // A null path, a count of zero and a null output pointer are each refused, and pack stays null.
  const char* paths[] = {nullptr};
  EXPECT_EQ(zrDNNInitializeFromFiles(&pack, paths, 1), ZR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zrDNNInitializeFromFiles(&pack, paths, 0), ZR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(zrDNNInitializeFromFiles(nullptr, paths, 1), ZR_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(pack, nullptr);
}

TEST_F(ZrPackTest, WriterRefusesInconsistentEntries) {
  // Accepts any bytes and reports success, so only the writer's own checks can fail a case.
  const zr::pack::ByteSink discard = [](const uint8_t*, uint64_t, std::string*) { return true; };
  struct Case {
    const char* name;
    std::function<bool(zr::pack::PackWriter&, std::string*)> add;
    const char* fragment;
  };
  // Four zero floats are 16 bytes, while the weight declared below is 3 float32 values, 12 bytes.
  const float four[4] = {};
  const Case cases[] = {
      {"unnamed model",
       [](auto& w, auto* e) { return w.AddModel(torv::testing::Model("", "copy"), e); },
       "model name ''"},
      {"no kind", [](auto& w, auto* e) { return w.AddModel(torv::testing::Model("m", ""), e); },
       "has no kind"},
      {"duplicate model",
       [](auto& w, auto* e) {
         // The first add succeeds and the second is refused for the repeated name.
         return w.AddModel(CopyModel("m"), e) && w.AddModel(CopyModel("m"), e);
       },
       "duplicate model 'm'"},
      {"bad dtype",
       [](auto& w, auto* e) {
         zr::pack::ModelEntry m = CopyModel("m");
         m.inputs[0].data_type = 1;
         return w.AddModel(m, e);
       },
       "dtype must be a supported code"},
      {"aligned size too small",
       [](auto& w, auto* e) {
         zr::pack::ModelEntry m = CopyModel("m");
         // 4 bytes cannot hold the 16 float32 values of [1, 16], which take 64 bytes.
         m.outputs[0].aligned_size = 4;
         return w.AddModel(m, e);
       },
       "cannot hold its 64 bytes"},
      {"aligned size beyond padded rows",
       [](auto& w, auto* e) {
         zr::pack::ModelEntry m = CopyModel("m");
         // 2^33 bytes is more than (16 + 63) * 4 = 316, the largest size for one padded row of 16
         // float32 values.
         m.outputs[0].aligned_size = 1ull << 33;
         return w.AddModel(m, e);
       },
       "aligned_size 8589934592 exceeds the 316 bytes its shape may take with padded rows"},
      {"weight bytes do not match",
       [&](auto& w, auto* e) {
         return w.AddWeight({"w", 7, {3}}, four, sizeof(four), e);
       },
       "16 bytes do not match"},
      {"weight never added",
       [&](auto& w, auto* e) {
         // The model is accepted; the missing weight is found only when the pack is written.
         return w.AddModel(ScaleModel("m", "add", 4), e) && w.Write(discard, e);
       },
       "uses weight 'w', which was never added"},
      {"empty pack", [&](auto& w, auto* e) { return w.Write(discard, e); },
       "needs at least one model"},
  };
  for (const Case& c : cases) {
    // A fresh writer for every case, so that nothing a case added carries over to the next.
    zr::pack::PackWriter writer;
    std::string error;
    EXPECT_FALSE(c.add(writer, &error)) << c.name;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
