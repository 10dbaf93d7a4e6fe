// libFuzzer target for the image preprocessor's NV12 front end. An input's first three bytes are
// the frame's height, its width and the output edge, each a signed byte (so that zero, negative
// and odd values come up); the rest is the file. Whatever they hold, the front end must refuse
// them or produce a normalised picture of the asked edge, without a crash or a sanitizer report.
#include <opencv2/core/mat.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "memory_file.h"
#include "torv_components/image_preprocessor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t height = static_cast<int8_t>(data[0]);
  const int32_t width = static_cast<int8_t>(data[1]);
  torv::torv_components::LlavaParams params;
  params.image_size = static_cast<int8_t>(data[2]);
  const torv::fuzz::MemoryFile file(data + 3, size - 3);
  if (file.fd < 0) return 0;
  cv::Mat out;
  if (torv::torv_components::ImagePreprocessor::ProcessImage(height, width, file.Path(), params,
                                                             out) == 0 &&
      (out.type() != CV_32FC3 || out.rows != params.image_size || out.cols != params.image_size)) {
    std::abort();
  }
  return 0;
}
