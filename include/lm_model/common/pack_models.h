// The prefill and the decode model of a decoder pack, found by their role in the pack's model
// names, with the tensor lists the model manager keeps for them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/zr_runtime.h"
#include "utils/log.h"
#include "utils/model_manager.h"

namespace torv::lm_model {

// The keys under which the models of a pack are known by their role.
inline constexpr const char* kPrefillModel = "prefill";
inline constexpr const char* kDecodeModel = "decode";

struct PackModels {
  // kPrefillModel and kDecodeModel -> the model's name in the pack.
  std::unordered_map<std::string, std::string> names;
  std::vector<zrDNNTensor>* prefill_inputs = nullptr;
  std::vector<zrDNNTensor>* prefill_outputs = nullptr;
  std::vector<zrDNNTensor>* decode_inputs = nullptr;
  std::vector<zrDNNTensor>* decode_outputs = nullptr;
};

// How a pack names its models' roles and how the error lines name the pack.
struct PackRoles {
  // A model whose name contains name_prefix + "prefill" (or + "decode") plays that role.
  std::string name_prefix;
  // Put in front of the roles in the error lines ("get text prefill input tensors failed").
  std::string group;
};

// 0, or -1 after one line under tag naming what is missing.
int32_t FindPackModels(utils::ModelManager& manager, const TorvLogTag& tag, PackModels& models,
                       const PackRoles& roles = {});

}  // namespace torv::lm_model
