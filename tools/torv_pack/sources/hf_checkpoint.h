// A Hugging Face checkpoint directory: config.json and one or more *.safetensors files, of the
// architectures Qwen2ForCausalLM, LlamaForCausalLM and InternLM2ForCausalLM (whose packed wqkv
// is split into the query, key and value matrices). Every tensor the decoder needs is checked
// for presence, shape and dtype (F32, F16 or BF16) when the directory opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sources/checkpoint.h"

namespace torv::pack {

std::unique_ptr<DecoderCheckpoint> OpenHfCheckpoint(const std::string& dir, std::string* error);

// The files of the directory that OpenHfCheckpoint reads: config.json and the *.safetensors.
std::vector<std::string> HfCheckpointFiles(const std::string& dir);

}  // namespace torv::pack
