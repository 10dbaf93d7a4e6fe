/*
 * Makes a deep copy of a request batch so that an asynchronous run outlives the caller's buffers,
 * and frees such a copy. Every string and array is allocated anew with new[]. DeleteTorvInput
 * frees the same shape, choosing the payload by input_type just as the copy does, so the two must
 * change together. Requests start zeroed, so a copy that stops part way frees only what it has
 * filled.
 */
#include "torv_impl/torv_input_copy.h"

#include <cstring>
#include <memory>

#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";

void DeleteRequestPayload(torv_request_s& request) {
  // delete[] on a null pointer does nothing, so absent fields need no check.
  delete[] request.system_prompt;
  delete[] request.chat_template;
  switch (request.input_type) {
    case TORV_INPUT_PROMPT: delete[] request.prompt; break;
    case TORV_INPUT_TOKEN_IDS:
      // Freed only when count > 0, which matches when the copy allocates the ids.
      if (request.count > 0) delete[] request.token_ids;
      break;
    case TORV_INPUT_IMAGE:
      delete[] request.prompt;
      // The images are walked up to count, the same length the copy allocated.
      if (request.images != nullptr) {
        for (int32_t i = 0; i < request.count; ++i) {
          delete[] request.images[i].images;
          delete[] request.images[i].images_path;
        }
        delete[] request.images;
      }
      break;
    default: break;
  }
  if (request.ppl != nullptr) {
    delete[] request.ppl->ppl_testcase;
    delete[] request.ppl->zrm_path;
    delete request.ppl;
  }
}

// Fills an already zeroed request; on an allocation failure DeleteTorvInput frees what is there.
void CopyRequest(const torv_request_s& from, torv_request_s& to) {
  to.request_id = from.request_id;
  to.input_type = from.input_type;
  to.clear_history = from.clear_history;
  to.backend = from.backend;
  to.priority = from.priority;
  to.system_prompt = CopyCharPtr(from.system_prompt);
  to.chat_template = CopyCharPtr(from.chat_template);
  switch (from.input_type) {
    case TORV_INPUT_PROMPT: to.prompt = CopyCharPtr(from.prompt); break;
    case TORV_INPUT_TOKEN_IDS:
      if (from.count > 0) {
        to.count = from.count;
        // If new throws, the caller's unique_ptr frees what was already copied.
        auto* ids = new int32_t[static_cast<size_t>(from.count)];
        std::memcpy(ids, from.token_ids, sizeof(int32_t) * static_cast<size_t>(from.count));
        to.token_ids = ids;
      }
      break;
    case TORV_INPUT_IMAGE: {
      to.prompt = CopyCharPtr(from.prompt);
      to.count = from.count;
      // count is kept even when nothing is copied; deletion checks images for null.
      if (from.count <= 0 || from.images == nullptr) break;
      auto* images = new torv_image_s[static_cast<size_t>(from.count)]();
      to.images = images;
      for (int32_t i = 0; i < from.count; ++i) {
        const torv_image_s& image = from.images[i];
        images[i].width = image.width;
        images[i].height = image.height;
        images[i].image_reserved = image.image_reserved;
        images[i].images_path = CopyCharPtr(image.images_path);
        images[i].images = CopyImageData(image.images, image.width, image.height);
      }
      break;
    }
    default: TORV_LOG_WARN(kTag, "now only support prompt input"); break;
  }
  if (from.ppl != nullptr) {
    auto* ppl = new torv_ppl_params_s(*from.ppl);
    // The borrowed pointers are cleared before the strings are copied, so a throw here never frees
    // the caller's strings.
    ppl->ppl_testcase = nullptr;
    ppl->zrm_path = nullptr;
    to.ppl = ppl;
    ppl->ppl_testcase = CopyCharPtr(from.ppl->ppl_testcase);
    ppl->zrm_path = CopyCharPtr(from.ppl->zrm_path);
  }
}

}  // namespace

char* CopyCharPtr(const char* text) {
  if (text == nullptr) return nullptr;
  // The size includes the terminator, so "" is copied as one byte.
  const size_t size = std::strlen(text) + 1;
  char* copy = new char[size];
  std::memcpy(copy, text, size);
  return copy;
}

uint8_t* CopyImageData(const uint8_t* data, int32_t width, int32_t height) {
  if (data == nullptr || width <= 0 || height <= 0) return nullptr;
  // The same width × height × 3 length the decoder reads; 2 × 2 gives 12 bytes.
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
  auto* copy = new uint8_t[size];
  std::memcpy(copy, data, size);
  return copy;
}

torv_input_s* DeepCopyTorvInput(const torv_input_s* input) {
  if (input == nullptr) return nullptr;
  // The deleter frees a partial copy if an allocation throws.
  std::unique_ptr<torv_input_s, void (*)(torv_input_s*)> copy(new torv_input_s{}, DeleteTorvInput);
  // The count is kept but no requests are allocated; DeleteTorvInput skips a null array.
  if (input->request_num <= 0 || input->requests == nullptr) {
    copy->request_num = input->request_num;
    return copy.release();
  }
  // The () zeroes every request, which CopyRequest and the deleter rely on.
  copy->requests = new torv_request_s[static_cast<size_t>(input->request_num)]();
  copy->request_num = input->request_num;
  for (int32_t i = 0; i < input->request_num; ++i) {
    CopyRequest(input->requests[i], copy->requests[i]);
  }
  return copy.release();
}

void DeleteTorvInput(torv_input_s* input) {
  if (input == nullptr) return;
  if (input->requests != nullptr) {
    for (int32_t i = 0; i < input->request_num; ++i) DeleteRequestPayload(input->requests[i]);
    delete[] input->requests;
  }
  delete input;
}

}  // namespace torv::torv_impl
