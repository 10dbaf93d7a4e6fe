// The input embeddings of the InternVL language model, whose graphs take embeddings rather than
// token ids. A prefill builds the chat prompt with a block of image-context placeholders, embeds
// its text rows from the shared CPU table while the vision encoder runs on the picture, and then
// writes the encoder's 256 rows over the placeholders; decode steps and perplexity windows embed
// ids only.
//
// The embeddings tensor is the caller's record with its element type set to the language model's
// input type; an operation sets its valid shape to (tokens, embed_dim) and allocates its memory,
// which then belongs to the caller (released with zrDTXFree), also when the operation fails.
//
// Threads: one request thread drives an instance. A prefill with a picture runs the preprocessor
// and the vision inference on a worker thread of its own, which touches only the vision model's
// tensors while the request thread writes the embeddings tensor; the worker is joined before the
// prefill returns, on every path. The vision run completes on the runtime's completion thread,
// which only flushes, releases the task and wakes the worker.
#pragma once

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/zr_runtime.h"
#include "lm_model/common/blocking_inference.h"
#include "lm_model/lm_types.h"
#include "torv_components/shared_cpu_embedding.h"
#include "torv_components/tokenizer.h"
#include "utils/infer_param.h"
#include "utils/model_manager.h"

namespace torv::torv_components {

// Rows of vision features merged into one prompt: the image-context placeholders of one picture.
inline constexpr int32_t kImageContextTokens = 256;

// Image-context tokens of a tile of image_size pixels: InternViT's 14-pixel patches, halved in
// each direction by the pixel shuffle.
int32_t ImageTokenCount(int32_t image_size);

class MultiModalEmbedding {
 public:
  MultiModalEmbedding();
  ~MultiModalEmbedding();
  MultiModalEmbedding(const MultiModalEmbedding&) = delete;
  MultiModalEmbedding& operator=(const MultiModalEmbedding&) = delete;

  // Loads the vision pack, the tokenizer and the shared table, and checks that they agree with
  // the configuration: one image-context token, a tile that fills whole vision inputs, a vision
  // output of 256 rows of embed_dim. 0, or 1 after the lines that say why.
  int32_t Init(const lm_model::MultiModelConfig& config);

  // The prefill: the prompt with the picture's image block (none for an empty picture), its text
  // rows and the vision rows over the placeholders. 0 or 1.
  int32_t Process(const lm_model::VlmInput& input, zrDNNTensor& embeddings,
                  const utils::InferParam& param);
  // The rows of a text, tokenized first. backends is not used. 0 or 1.
  int32_t Process(const std::string& text, zrDNNTensor& embeddings,
                  const std::vector<utils::InferBackend>& backends);
  // The rows of the ids. 0 or 1.
  int32_t Process(const std::vector<int32_t>& ids, zrDNNTensor& embeddings);

  // The ids of a text, at least one (GetEncode) and at most text_encoder_max_token_size
  // (Tokenizer). 0 or 1.
  int32_t GetEncode(const std::string& text, std::vector<int32_t>& ids);
  int32_t Tokenizer(const std::string& text, std::vector<int32_t>& ids);
  // Appends the table row of each id. 0, or 1 with rows as they were when an id has no row.
  int32_t ProcessText(const std::vector<int32_t>& ids, std::vector<const float*>& rows);
  // Sets the tensor's shape to (ids, embed_dim), allocates it and writes the rows converted to its
  // element type. 0 or 1.
  int32_t GenerateTextEmbeds(const std::vector<int32_t>& ids, const std::vector<const float*>& rows,
                             zrDNNTensor& embeddings);
  // Writes the 256 vision rows over the run of image-context placeholders. 0, 1 or -1.
  int32_t PostProcessByEigen(const std::vector<int32_t>& ids, const zrDNNTensor& vision_output,
                             zrDNNTensor& embeddings);
  // Preprocesses the picture and runs the vision encoder on the tiles its input holds. 0 or 1.
  int32_t ProcessImage(const cv::Mat& image, utils::InferParam param);
  // Runs a model of the vision pack and waits for it. 0, or the failure status.
  int32_t DnnModelInfer(const utils::InferParam& param, const std::string& name);
  void InferTaskDoneCb(void* task, int status, const std::string& model_name);

  // The element type of the vision rows, which the language model's input must share; -1 before
  // Init.
  int32_t VisionOutputType() const;
  int32_t img_context_token_id() const { return img_context_token_id_; }

 private:
  // The prompt of a prefill: template, question and (with a picture) the image block.
  std::string BuildPrompt(const std::string& question, bool with_image) const;
  // ProcessText and GenerateTextEmbeds under the table's shared lock.
  int32_t EmbedIds(const std::vector<int32_t>& ids, zrDNNTensor& embeddings);
  // The preprocessing and vision run of the worker thread; an exception is its failure.
  int32_t RunVisionStage(const cv::Mat& image, const utils::InferParam& param) noexcept;
  int32_t CheckVisionTensors() const;

  std::unordered_map<std::string, int32_t> vlm_model_types_;
  std::string vit_model_path_;
  std::unique_ptr<utils::ModelManager> model_manager_;
  std::unique_ptr<lm_model::BlockingInference> inference_;
  lm_model::MultiModelConfig config_;
  int32_t template_index_ = 0;
  std::unique_ptr<torv_components::Tokenizer> tokenizer_;
  int32_t img_context_token_id_ = -1;
  std::unordered_map<std::string, std::string> model_names_;
  std::shared_ptr<const SharedCpuEmbedding> cpu_embedding_;
};

}  // namespace torv::torv_components
