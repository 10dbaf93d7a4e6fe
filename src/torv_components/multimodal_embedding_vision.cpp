// MultiModalEmbedding: the prefill, whose vision stage runs on a worker thread of its own, and the
// merge of the vision rows into the prompt's embeddings.
#include <Eigen/Core>

#include <exception>
#include <system_error>
#include <thread>

#include "torv_components/image_preprocessor.h"
#include "torv_components/lm_mem_manager.h"
#include "torv_components/multimodal_embedding.h"
#include "utils/log.h"

namespace torv::torv_components {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "embed";

// Joins the worker when the prefill leaves, whichever way it leaves.
class JoinOnExit {
 public:
  // The guard holds a reference, so the thread object must outlive it; because the guard is
  // declared after the thread, it is destroyed first.
  explicit JoinOnExit(std::thread& thread) : thread_(thread) {}
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;
  ~JoinOnExit() { Join(); }
  void Join() {
    // joinable() is false after a join, so Join may run twice: once explicitly and again from the
    // destructor.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread& thread_;
};

}  // namespace

int32_t MultiModalEmbedding::Process(const lm_model::VlmInput& input, zrDNNTensor& embeddings,
                                     const utils::InferParam& param) {
  if (input.prompt_.empty()) {
    TORV_LOG_ERROR(kTag, "text_prompt is empty!");
    return 1;
  }
  const bool with_image = !input.image_.empty();
  int32_t vision_status = 1;
  std::thread worker;
  // Declared after worker and vision_status, the guard is destroyed first, so every return joins
  // the thread before the status it writes and the thread object go away. A joinable std::thread
  // destroyed unjoined ends the process.
  JoinOnExit join(worker);
  if (!with_image) {
    TORV_LOG_WARN(kTag, "image_rgb is empty!");
  } else {
    try {
      // The worker starts before tokenization, so the vision run overlaps the text embedding.
      // param is copied, while input is referenced and outlives the join.
      worker = std::thread([this, &vision_status, &input, param] {
        vision_status = RunVisionStage(input.image_, param);
      });
    } catch (const std::system_error& e) {
      TORV_LOG_ERROR(kTag, "the vision worker cannot start: {}", e.what());
      return 1;
    }
  }

  std::vector<int32_t> ids;
  if (Tokenizer(BuildPrompt(input.prompt_, with_image), ids) != 0) {
    TORV_LOG_ERROR(kTag, "Tokenizer failed!");
    return 1;
  }
  if (EmbedIds(ids, embeddings) != 0) return 1;
  // Without an image, the text embeddings are the whole result.
  if (!with_image) return 0;

  // vision_status is read only after the join, when the worker has finished writing it.
  join.Join();
  if (vision_status != 0 || !model_manager_) return 1;
  std::vector<zrDNNTensor>* outputs = nullptr;
  if (model_manager_->GetOutputTensors(model_names_.at("internvit"), &outputs) != 0 ||
      outputs->empty()) {
    TORV_LOG_ERROR(kTag, "Get output tensors failed!");
    return 1;
  }
  // The merge runs on the ids of the full prompt, where the image block placed the context tokens.
  if (PostProcessByEigen(ids, outputs->front(), embeddings) != 0) {
    TORV_LOG_ERROR(kTag, "PostProcessByEigen failed!");
    return 1;
  }
  return 0;
}

int32_t MultiModalEmbedding::RunVisionStage(const cv::Mat& image,
                                            const utils::InferParam& param) noexcept {
  // Nothing may leave the worker: an exception escaping a thread's function ends the process.
  try {
    // Any exception becomes status 1, the same as a returned failure.
    return ProcessImage(image, param);
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "the vision stage raised: {}", e.what());
  } catch (...) {
    TORV_LOG_ERROR(kTag, "the vision stage raised an unknown exception");
  }
  return 1;
}

int32_t MultiModalEmbedding::ProcessImage(const cv::Mat& image, utils::InferParam param) {
  if (!model_manager_) return 1;
  std::vector<cv::Mat> tiles;
  if (ImagePreprocessor::DynamicProcessImage(image, config_.vit_params, tiles) != 0 ||
      tiles.empty()) {
    TORV_LOG_ERROR(kTag, "DynamicProcessImage failed!");
    return 1;
  }
  const cv::Mat& first = tiles.front();
  // This is the number of values per tile, channels included; every later tile must match it.
  const int64_t tile_elements = static_cast<int64_t>(first.total()) * first.channels();
  TORV_LOG_DEBUG(
      kTag, "DynamicProcessImage success! image count: {}, image info: {}, {}, {}, {}, {}.",
      tiles.size(), first.rows, first.cols, first.channels(), first.total(), first.elemSize());
  const std::string& model = model_names_.at("internvit");
  std::vector<zrDNNTensor>* inputs = nullptr;
  if (model_manager_->GetInputTensors(model, &inputs) != 0 || inputs->empty()) {
    TORV_LOG_ERROR(kTag, "Get input tensors failed!");
    return 1;
  }
  zrDNNTensor& pixels = inputs->front();
  const int64_t capacity = ValidElementCount(pixels.props);
  if (tile_elements < 1 || tile_elements > capacity) {
    TORV_LOG_ERROR(kTag, "a tile of {} values does not fit the vision input of {}", tile_elements,
                   capacity);
    return 1;
  }
  // The input takes a fixed number of tiles; the ones past it are left out rather than written
  // beyond the tensor.
  const auto fit = static_cast<size_t>(capacity / tile_elements);
  if (tiles.size() > fit) {
    TORV_LOG_WARN(kTag,
                  "the picture makes {} tiles and the vision input holds {}: only the first {} "
                  "are encoded (image_max_num {} with use_thumbnail {} fits this vision pack "
                  "only with at most {} tiles)",
                  tiles.size(), fit, fit, config_.vit_params.max_num,
                  config_.vit_params.use_thumbnail, fit);
    tiles.resize(fit);
  }
  for (size_t i = 0; i < tiles.size(); ++i) {
    const cv::Mat& tile = tiles[i];
    // Tile i is written at element i × tile_elements, converted to the input's element type.
    if (static_cast<int64_t>(tile.total()) * tile.channels() != tile_elements ||
        MemCopyFromMat(pixels.props.data_type, pixels.mem.virt_addr, tile,
                       static_cast<int64_t>(i) * tile_elements) != 0) {
      TORV_LOG_ERROR(kTag, "tile {} cannot be copied into the vision input", i);
      return 1;
    }
  }
  if (DnnModelInfer(param, "internvit") != 0) {
    TORV_LOG_ERROR(kTag, "DnnModelInfer internvit failed");
    return 1;
  }
  return 0;
}

int32_t MultiModalEmbedding::DnnModelInfer(const utils::InferParam& param,
                                           const std::string& name) {
  // The completion callback forwards to inference_->Complete and captures this, which is why the
  // destructor waits for tasks in flight first.
  return inference_->Run(model_names_.at(name), param, {},
                         [this](void* task, int32_t status, const std::string& model_name) {
                           InferTaskDoneCb(task, status, model_name);
                         });
}

void MultiModalEmbedding::InferTaskDoneCb(void* task, int status, const std::string& model_name) {
  inference_->Complete(task, status, model_name, {});
}

int32_t MultiModalEmbedding::PostProcessByEigen(const std::vector<int32_t>& ids,
                                                const zrDNNTensor& vision_output,
                                                zrDNNTensor& embeddings) {
  // The ids are viewed as Eigen ints without copying, which relies on int32_t and int sharing a
  // layout.
  const Eigen::Map<const Eigen::ArrayXi> tokens(ids.data(), static_cast<Eigen::Index>(ids.size()));
  const auto selected = (tokens == img_context_token_id_);
  if (ids.size() < 2 || selected.count() != kImageContextTokens) {
    TORV_LOG_ERROR(kTag, "selected.count() != 256");
    return 1;
  }
  // The count check guarantees that the scan below finds a context token; first becomes the row of
  // the first one.
  Eigen::Index first = 0;
  while (!selected(first)) ++first;
  int element = 0;
  if (GetTensorTypeSize(embeddings.props.data_type, element) != 0) return -1;
  // Exactly the rows' values: the output's memory may be larger by its alignment.
  const int64_t dim = config_.embed_dim;
  // The rows are copied as raw bytes sized by the embeddings' element type, so the vision output
  // must already hold that type. For example, 256 context tokens at embed_dim 896 in 2-byte
  // elements are 458752 bytes.
  const int64_t bytes = int64_t{kImageContextTokens} * dim * element;
  if (vision_output.mem.virt_addr == nullptr ||
      static_cast<uint64_t>(bytes) > vision_output.mem.size) {
    TORV_LOG_ERROR(kTag, "the vision output of {} bytes holds no {} rows of {} values",
                   vision_output.mem.size, kImageContextTokens, dim);
    return -1;
  }
  // The destination index counts elements, so context rows starting at token 20 with embed_dim 896
  // begin at element 17920. The block is written contiguously, matching the consecutive context
  // tokens that BuildPrompt emits.
  if (MemCopyOnlyDstT(embeddings.props.data_type, embeddings.mem.virt_addr,
                      vision_output.mem.virt_addr, first * dim, 0, bytes) != 0) {
    TORV_LOG_ERROR(kTag, "PostProcessByEigen MemCopyOnlyDstT failed");
    return -1;
  }
  return 0;
}

}  // namespace torv::torv_components
