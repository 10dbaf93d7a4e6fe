// The reference answer to an image question, from the three NumPy references of its stages: the
// preprocessing of the picture (image_preprocess_reference.py), the vision encoder on the tile
// (vision_reference.py) and the language model's greedy decoding over the prompt's token
// embeddings with the vision rows written over the image placeholders
// (language_model_reference.py). None of them shares code with the engine.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "support/image_reference.h"
#include "support/internvl_bundle.h"
#include "support/language_model_reference.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {

inline constexpr const char* kHead2_5 =
    "<|im_start|>system\n你是书生·万象，英文名是InternVL，是由上海人工智能实验室、清华大学及多家"
    "合作单位联合开发的多模态大语言模型。<|im_end|>\n<|im_start|>user\n";
inline constexpr const char* kTail2_5 = "<|im_end|>\n<|im_start|>assistant\n";

// Where a prompt's image block stands: before the question, or after it (pre_cache_enable).
enum class ImageBlock { kBeforeQuestion, kAfterQuestion };

// The prompt an image question makes with InternVL2.5's template.
inline std::string ImagePrompt(const std::string& question,
                               ImageBlock place = ImageBlock::kBeforeQuestion) {
  std::string block = "<img>";
  for (int i = 0; i < 256; ++i) block += "<IMG_CONTEXT>";
  block += "</img>\n";
  return std::string(kHead2_5) +
         (place == ImageBlock::kBeforeQuestion ? block + question : question + block) + kTail2_5;
}

// Writes the RGB picture as a PNG file (lossless) and returns its path.
inline std::string WritePicture(const TempDir& dir, const cv::Mat& rgb, const std::string& name) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const std::string path = dir.Path(name);
  EXPECT_TRUE(cv::imwrite(path, bgr));
  return path;
}

// The reference's vision rows for the picture, as an .npy file of [256, hidden]; empty after a
// test failure.
inline std::string ReferenceVisionRows(const TempDir& dir, const InternVlBundle& bundle,
                                       const cv::Mat& rgb, const std::string& name) {
  torv_components::InterVitParams params;
  params.max_num = bundle.config["multi_modal_embedding"]["image_max_num"].get<int>();
  params.use_thumbnail = bundle.config["multi_modal_embedding"]["use_thumbnail"].get<bool>();
  const std::string picture = dir.Path(name + "_picture.npy");
  const std::string tiles = dir.Path(name + "_tiles.npy");
  const std::string rows = dir.Path(name + "_rows.npy");
  EXPECT_TRUE(WritePictureNpy(picture, rgb));
  std::string failure;
  RunImageReference(dir, nlohmann::json::array({DynamicJob("dynamic", picture, params, tiles)}),
                    failure);
  EXPECT_TRUE(failure.empty()) << failure;
  const CommandResult vision = RunCommand(
      std::string(TORV_REFERENCE_PYTHON) + " " + ReferencePath("vision_reference.py") + " " +
      bundle.vision_pack + " --model internvit --pixels " + tiles + " --out " + rows + " 2>&1");
  EXPECT_EQ(vision.exit_code, 0) << vision.out;
  return vision.exit_code == 0 && failure.empty() ? rows : std::string();
}

// The reference's first `steps` greedy tokens of the answer to the question about the picture.
inline std::vector<int32_t> ReferenceImageAnswer(const TempDir& dir, const InternVlBundle& bundle,
                                                 const cv::Mat& rgb, const std::string& question,
                                                 int steps,
                                                 ImageBlock place = ImageBlock::kBeforeQuestion) {
  const std::string rows = ReferenceVisionRows(dir, bundle, rgb, "reference");
  auto tokenizer = torv_components::Tokenizer::Create(bundle.dir + "tokenizer");
  if (rows.empty() || !tokenizer) return {};
  const std::vector<int32_t> ids = tokenizer->Encode(ImagePrompt(question, place));
  const auto at = std::find(ids.begin(), ids.end(), bundle.img_context_id) - ids.begin();
  const nlohmann::json tokens = RunReference(
      "greedy", bundle.language_pack,
      "--ids " + JoinIds(ids) + " --steps " + std::to_string(steps) + " --eos " +
          std::to_string(bundle.im_end_id) + " --vision " + rows + " --at " + std::to_string(at));
  return tokens.is_array() ? tokens.get<std::vector<int32_t>>() : std::vector<int32_t>{};
}

}  // namespace torv::testing
