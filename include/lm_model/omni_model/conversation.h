// The omni model's conversation record: a JSON object whose "conversation" is a list of messages,
// each a "role" and a "content" list of typed items (text, image, video, audio). In offline mode
// the application names a file holding it with each request; in online mode the record lives in
// memory and the text feed fills it. Reading a record notes which inputs the turn holds and where
// their files are, and checks that the model can answer that combination.
//
// Nothing in a record is executed or interpolated anywhere: paths are handed to the media readers
// as they are, texts to the chat template as message contents.
//
// Threads: no shared state; every function may run on several threads at once.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_template/chat.h"

namespace torv::lm_model::omni {

// The only frame size the vision encoder was built for, in pixels a side.
inline constexpr int64_t kFrameSide = 448;
// A conversation is a few messages; a larger file is refused before it is parsed.
inline constexpr uint64_t kMaxConversationBytes = 16u << 20;

// What a record's items ask for. Reading a record writes what its items give; fields that no
// item names keep their values (the sizes outlive a reset, the rest is cleared by it).
struct ConversationInputs {
  std::vector<common_chat_msg> messages;  // the text items, in order, with their message's role
  std::string image_path;
  std::string video_path;
  std::string audio_path;
  bool has_text = false;  // the user turn holds text
  bool has_image = false;
  bool has_video = false;
  bool has_audio = false;  // an audio item, so the sound does not come from the video
  int32_t resized_width = 0;
  int32_t resized_height = 0;
};

struct ConversationRules {
  // Texts that only the engine may place in a prompt (the tokenizer's texts of the media tokens):
  // a text item holding one would shift the media rows against their features.
  std::vector<std::string> media_token_texts;
  // The record was built by LoadTextOnline, so an empty item means no text was fed.
  bool online_mode = false;
};

// {"conversation": [{"role": "system", "content": [{}]}, {"role": "user", "content": [{}]}]}
nlohmann::json CreateDefaultJson();

// Rebuilds the contents of the first two messages (system, user) of an online record from the
// fed texts (null or empty: none) and the media fed so far, whose files are not used. A record
// without those two messages is first replaced by the default one. 0, or -1 after one error line
// when memory runs out.
int32_t LoadTextOnline(nlohmann::json& conversation, const char* system_text, const char* user_text,
                       bool video_fed, bool audio_fed);

// Parses the conversation file at path, opened as given. 0, or -1 after one error line when it
// is no regular file, is larger than kMaxConversationBytes, or is not JSON.
int32_t ReadConversationFile(const std::string& path, nlohmann::json& conversation);

// Walks every message of the record, printing each role, item type, text and path to trace, and
// fills inputs. 0, or -1 after one error line (and the record's own line on trace where it has
// one) when a member is missing or of the wrong type, a text holds a media token, a frame size is
// not 448 x 448, or the model cannot answer the combination of inputs.
int32_t CollectConversation(const nlohmann::json& conversation, const ConversationRules& rules,
                            ConversationInputs& inputs, std::ostream& trace);

}  // namespace torv::lm_model::omni
