// A pack file split into its manifest and blob, edited as JSON, and put back together: for packs
// whose models a kind must refuse, which no writer makes. And the check that the runtime refuses
// such a pack with one line naming the model, its kind and the problem.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dnn/pack_format.h"
#include "dnn/pack_writer.h"
#include "dnn/zr_runtime.h"
#include "support/log_capture.h"
#include "support/test_packs.h"

namespace torv::testing {

struct PackImage {
  nlohmann::json manifest;
  std::vector<uint8_t> blob;

  explicit PackImage(const std::vector<uint8_t>& bytes) {
    uint64_t fields[4];
    std::memcpy(fields, bytes.data() + zr::pack::kManifestOffsetOffset, sizeof(fields));
    manifest = nlohmann::json::parse(bytes.begin() + static_cast<int64_t>(fields[0]),
                                     bytes.begin() + static_cast<int64_t>(fields[0] + fields[1]));
    blob.assign(bytes.begin() + static_cast<int64_t>(fields[2]),
                bytes.begin() + static_cast<int64_t>(fields[2] + fields[3]));
  }
  std::vector<uint8_t> Encode() const { return zr::pack::EncodePack(manifest.dump(), blob); }
};

// The record of weight `name` in a manifest's weights, or null.
inline nlohmann::json* FindWeight(nlohmann::json& weights, const std::string& name) {
  for (nlohmann::json& w : weights) {
    if (w["name"] == name) return &w;
  }
  return nullptr;
}

// Gives a weight another shape (and the size of that shape), keeping its place in the blob.
inline void ReshapeWeight(nlohmann::json& weights, const std::string& name,
                          std::vector<uint64_t> shape) {
  nlohmann::json& w = *FindWeight(weights, name);
  uint64_t size = zr::pack::ElementSize(w["dtype"].get<int32_t>());
  for (const uint64_t d : shape) size *= d;
  w["shape"] = shape;
  w["size"] = size;
}

// Takes a weight off a model's list.
inline void DropWeight(nlohmann::json& model, const std::string& name) {
  nlohmann::json& names = model["weights"];
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) names.erase(i);
  }
}

// Loads the pack at path and expects it refused with one error line naming its model `model` of
// kind `kind` and the message.
inline void ExpectModelRefused(const std::string& path, const std::string& model,
                               const std::string& kind, const std::string& message) {
  LogCapture log;
  zrDNNPackHandle pack = nullptr;
  const char* paths[] = {path.c_str()};
  EXPECT_EQ(zrDNNInitializeFromFiles(&pack, paths, 1), ZR_ERR_BAD_PACK);
  EXPECT_TRUE(log.Has("zrDNNInitializeFromFiles: pack '" + path + "': model '" + model +
                          "' of kind '" + kind + "': " + message,
                      "dnn", morak::mlog::kLevelError))
      << (log.Lines().empty() ? "no log line" : log.Lines().back().message);
}

}  // namespace torv::testing
