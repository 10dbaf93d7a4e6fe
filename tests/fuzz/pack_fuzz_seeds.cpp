// Writes the seed corpus of the pack reader fuzz target: small valid packs of every kind, the
// encoders' written by the pack builder as torv-pack writes them (when the tools are built).
//
//   pack_fuzz_seeds <directory>
#include <dnn/pack_writer.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#if defined(TORV_SEEDS_FROM_THE_BUILDER)
#include <functional>

#include "targets/internvit_pack.h"
#include "targets/omni_audio_pack.h"
#include "targets/omni_vision_pack.h"
#endif

namespace {

// Builds a tensor entry from a name, a shape and a data type; the default type 7 is the same code
// that Write gives its weight "w".
zr::pack::TensorEntry Tensor(const std::string& name, std::vector<uint32_t> shape,
                             int32_t data_type = 7) {
  zr::pack::TensorEntry tensor;
  tensor.name = name;
  tensor.data_type = data_type;
  tensor.shape = std::move(shape);
  return tensor;
}

// Sets only the name and the kind; main fills in inputs, outputs, params and weights afterwards.
zr::pack::ModelEntry Model(const std::string& name, const std::string& kind) {
  zr::pack::ModelEntry model;
  model.name = name;
  model.kind = kind;
  return model;
}

// Builds one pack in memory from the models and an optional float weight named "w", then writes it
// to path. Each step runs only while every earlier one succeeded, so the first failure skips the
// rest.
bool Write(const std::string& path, const std::vector<zr::pack::ModelEntry>& models,
           const std::vector<float>& weight) {
  zr::pack::PackWriter writer;
  std::string error;
  // An empty weight adds nothing. Otherwise the weight is one-dimensional with the float count as
  // its shape and four bytes per value: the eltwise seed's 8 floats give shape {8} and 32 bytes.
  bool ok = weight.empty() ||
            writer.AddWeight({"w", 7, {weight.size()}}, weight.data(), weight.size() * 4, &error);
  for (const auto& model : models) ok = ok && writer.AddModel(model, &error);
  std::vector<uint8_t> bytes;
  // The whole pack is collected in bytes before any file is opened, so a writer failure never
  // creates the file.
  ok = ok && writer.Write(zr::pack::AppendTo(&bytes), &error);
  // The stream converts to false when the file cannot be opened or written, which fails the seed.
  ok = ok && std::ofstream(path, std::ios::binary)
                 .write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
  // One line on standard error per failed seed, with whatever the writer left in error.
  if (!ok) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  return ok;
}

#if defined(TORV_SEEDS_FROM_THE_BUILDER)
// Writes the pack that stream(sink, error) makes.
bool WriteBuilt(const std::string& path,
                const std::function<bool(const zr::pack::ByteSink&, std::string*)>& stream) {
  // Same steps as Write, but the bytes come from a builder's stream function instead of
  // PackWriter.
  std::vector<uint8_t> bytes;
  std::string error;
  const bool ok = stream(zr::pack::AppendTo(&bytes), &error) &&
                  std::ofstream(path, std::ios::binary)
                      .write(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<std::streamsize>(bytes.size()));
  if (!ok) std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
  return ok;
}

// The smallest encoders: width 8 in 2 heads (of 4), one layer, one output row of 8; int8
// matrices keep them within the fuzzer's input size.
template <typename Options>
Options Smallest(Options o) {
  o.hidden = 8;
  o.heads = 2;
  o.layers = 1;
  o.ffn = 8;
  o.output = 8;
  o.weight_type = zr::pack::kInt8;
  return o;
}

// InternVL's: a tile of 4 pixels in 2 x 2 patches of 2.
bool WriteVisionPack(const std::string& path) {
  torv::pack::InternVitPackOptions o = Smallest(torv::pack::InternVitPackOptions{});
  o.image_size = 4;
  o.patch = 2;
  // The lambda captures o by reference; WriteBuilt calls it before returning, so o is still alive.
  return WriteBuilt(path, [&](const zr::pack::ByteSink& sink, std::string* error) {
    return torv::pack::StreamInternVitPack(o, 1, sink, false, error);
  });
}

// The omni model's vision encoder: 2 x 2 patches of 1 pixel (6 values).
bool WriteOmniVisionPack(const std::string& path) {
  torv::pack::OmniVisionPackOptions o = Smallest(torv::pack::OmniVisionPackOptions{});
  o.grid = 2;
  o.patch = 1;
  return WriteBuilt(path, [&](const zr::pack::ByteSink& sink, std::string* error) {
    return torv::pack::StreamOmniVisionPack(o, 1, sink, false, error);
  });
}

// Its audio encoder: 4 x 4 features, 2 frames after the stride-2 convolution.
bool WriteOmniAudioPack(const std::string& path) {
  torv::pack::OmniAudioPackOptions o = Smallest(torv::pack::OmniAudioPackOptions{});
  o.mel_bins = 4;
  o.frames = 4;
  return WriteBuilt(path, [&](const zr::pack::ByteSink& sink, std::string* error) {
    return torv::pack::StreamOmniAudioPack(o, 1, sink, false, error);
  });
}
#endif

}  // namespace

// The directory must already exist, because files are written as dir + "/name". If it is missing,
// each ofstream fails and the exit status is 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pack_fuzz_seeds <directory>\n");
    return 1;
  }
  const std::string dir = argv[1];

  zr::pack::ModelEntry copy = Model("copy", "copy");
  // Each output pairs with an input of the same element count and type: a (2 x 3) and c hold 6
  // values of type 5, while b and d (2 x 2) hold 4 of type 2.
  copy.inputs = {Tensor("a", {2, 3}, 5), Tensor("b", {4}, 2)};
  copy.outputs = {Tensor("c", {6}, 5), Tensor("d", {2, 2}, 2)};

  // Both eltwise models work on 8 values. Scale names the weight "w", which Write adds with the 8
  // floats 1 to 8, matching x's length.
  zr::pack::ModelEntry scale = Model("scale", "eltwise");
  scale.params = {{"op", "mul"}};
  scale.inputs = {Tensor("x", {8})};
  scale.outputs = {Tensor("y", {8})};
  scale.weights = {"w"};
  zr::pack::ModelEntry add = Model("add", "eltwise");
  add.params = {{"op", "add"}};
  add.inputs = {Tensor("x", {8}), Tensor("z", {8})};
  add.outputs = {Tensor("y", {8})};

  // The ids tensor carries an explicit aligned size, and mask carries one scale and one zero
  // point. decode copies all of this and changes only the name, so the pair seed holds two models
  // with identical tensors.
  zr::pack::ModelEntry quantised = Model("model_prefill", "noop");
  zr::pack::TensorEntry ids = Tensor("ids", {1, 4}, 8);
  ids.aligned_size = 128;
  zr::pack::TensorEntry mask = Tensor("mask", {4, 16}, 5);
  mask.scales = {0.5f};
  mask.zero_points = {3};
  quantised.inputs = {ids, mask};
  quantised.outputs = {Tensor("logits", {1, 4, 32}, 4)};
  zr::pack::ModelEntry decode = quantised;
  decode.name = "model_decode";

  // Seeds are written in this order, and the first failure stops the later ones.
  bool ok = Write(dir + "/copy.zrm", {copy}, {}) &&
            Write(dir + "/eltwise.zrm", {scale, add}, {1, 2, 3, 4, 5, 6, 7, 8}) &&
            Write(dir + "/pair.zrm", {quantised, decode}, {});
#if defined(TORV_SEEDS_FROM_THE_BUILDER)
  ok = ok && WriteVisionPack(dir + "/internvit.zrm") &&
       WriteOmniVisionPack(dir + "/omni_vision.zrm") && WriteOmniAudioPack(dir + "/omni_audio.zrm");
#endif
  // Exits 0 only when every seed was written.
  return ok ? 0 : 1;
}
