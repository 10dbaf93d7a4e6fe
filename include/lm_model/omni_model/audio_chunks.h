// The omni audio encoder's inputs: the valid frames of a clip's features cut into chunks of 200
// frames, each chunk zero-padded to 200 frames with its frame mask and the attention mask of the
// frames left after the encoder's stride-2 convolution; and how many rows each chunk gives.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "lm_model/omni_model/log_mel.h"

namespace torv::lm_model::omni {

inline constexpr int32_t kAudioChunkFrames = 200;
// The attention runs over the frames after the stride-2 convolution: 100 for a full chunk.
inline constexpr int32_t kAudioAttentionSize = 100;
// The additive mask value of a closed query-key pair, the value the encoder was exported with.
inline constexpr float kAudioAttentionClosed = -512.0f;

// One chunk's three encoder inputs and what they hold.
struct AudioChunkInputs {
  std::vector<float> mel;           // input 0, [1][kMelBins][200]: the chunk's frames, then zeros
  std::vector<int32_t> frame_mask;  // input 1, [1][1][200]: 1 for each of the chunk's frames
  std::vector<float> attention;     // input 2, [1][100][100]: 0 among the first conv_frames
                                    // queries and keys, kAudioAttentionClosed elsewhere
  int32_t frames = 0;               // the chunk's frames, 1 .. 200
  int32_t conv_frames = 0;          // frames after the stride-2 convolution: (frames - 1) / 2 + 1;
                                    // the post-convolution mask holds that many leading ones
};

// Chunks of valid_frames frames: ceil(valid_frames / 200); 0 for no frames.
int32_t AudioChunkCount(int32_t valid_frames);

// Frames of chunk `chunk` (below AudioChunkCount): 200, except for the last, which takes what
// remains (200 when valid_frames is a multiple of 200).
int32_t AudioChunkFrames(int32_t valid_frames, int32_t chunk);

// Encoder output rows a chunk of `frames` frames contributes: ((frames - 1) / 2 + 1) / 2, the
// rows after the convolution's stride 2 and the pooling's 2. 50 for a full chunk.
int32_t AudioChunkOutputRows(int32_t frames);

// The audio placeholder tokens of a clip of valid_frames frames in the prompt:
// ((valid_frames - 1) / 2 - 1) / 2 + 1, truncating toward zero. It equals the sum of the chunks'
// output rows for 3 frames and more; a clip of 1 or 2 frames gets one placeholder and no row.
// 0 for no frames.
int32_t AudioPlaceholderCount(int32_t valid_frames);

// Fills `inputs` for chunk `chunk` of mel (buffers are reused). 0, or -1 after one error line
// when the chunk does not exist or the features are not a whole window.
int32_t BuildAudioChunk(const LogMel& mel, int32_t chunk, AudioChunkInputs& inputs);

}  // namespace torv::lm_model::omni
