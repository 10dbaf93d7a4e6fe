/*
 * Reads a chat conversation record into prompt messages and media inputs, and builds or refills
 * that record for text fed online. The record is a JSON object whose "conversation" list holds
 * messages, each with a role and a content list of typed items. Text items become messages, image
 * and video items give a path and a 448 x 448 size, and audio items give a path. Each item is
 * echoed to a trace stream. The first malformed member stops the read with an error line naming
 * its place, and once all are read the mix of inputs must be one the model answers.
 */
#include "lm_model/omni_model/conversation.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

using Json = nlohmann::json;

// The combinations of the user turn's inputs that the model answers: text alone or with one
// image or video, a medium alone, or audio with an image or a video.
struct Combination {
  bool text;
  bool image;
  bool video;
  bool audio;
};
// Eight rows; their order does not matter, since Answered only asks whether any row matches.
constexpr std::array<Combination, 8> kAnswered = {{
    {false, false, false, true},
    {false, true, false, true},
    {false, false, true, true},
    {false, true, false, false},
    {false, false, true, false},
    {true, false, false, false},
    {true, true, false, false},
    {true, false, true, false},
}};

bool Answered(const ConversationInputs& in) {
  // All four flags must match: text with audio, for example, finds no row and is refused.
  return std::any_of(kAnswered.begin(), kAnswered.end(), [&](const Combination& c) {
    return c.text == in.has_text && c.image == in.has_image && c.video == in.has_video &&
           c.audio == in.has_audio;
  });
}

// A string value as JSON text; texts fed online may hold bytes that are no UTF-8.
std::string Quoted(const Json& value) {
  // Bytes that are not UTF-8 are replaced instead of making dump throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Where an item sits, for error lines.
struct ItemPlace {
  size_t message;
  size_t item;
};

bool StringMember(const Json& item, const char* key, const ItemPlace& at, const char* kind,
                  const std::string*& value) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) {
    TORV_LOG_ERROR(kTag, "the {} item {} of message {} has no string \"{}\"", kind, at.item,
                   at.message, key);
    return false;
  }
  // value points into item, so it stays valid only as long as item does.
  value = &it->get_ref<const std::string&>();
  return true;
}

bool SizeMember(const Json& item, const char* key, const ItemPlace& at, const char* kind,
                int32_t& size) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_number_integer()) {
    TORV_LOG_ERROR(kTag, "the {} item {} of message {} has no integer \"{}\"", kind, at.item,
                   at.message, key);
    return false;
  }
  // A size outside int32 is refused below like any other size but 448.
  const bool fits = it->is_number_unsigned()
                        ? it->get<uint64_t>() <= std::numeric_limits<int32_t>::max()
                        : it->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                              it->get<int64_t>() <= std::numeric_limits<int32_t>::max();
  // A value that does not fit becomes INT32_MIN, which the 448 check then refuses; 4294967296, for
  // example, is never cut down to 0.
  size = fits ? static_cast<int32_t>(it->get<int64_t>()) : std::numeric_limits<int32_t>::min();
  return true;
}

// An image or video: its path and the frame size it asks for, which must be 448 x 448.
bool ReadFrames(const Json& item, const ItemPlace& at, const char* kind, const char* label,
                std::string& path, ConversationInputs& inputs, std::ostream& trace) {
  const std::string* value = nullptr;
  if (!StringMember(item, kind, at, kind, value)) return false;
  path = *value;
  trace << label << Quoted(item[kind]) << '\n';
  // Both sizes are written into inputs shared by every image and video item, so the last such item
  // read sets them.
  if (!SizeMember(item, "resized_width", at, kind, inputs.resized_width) ||
      !SizeMember(item, "resized_height", at, kind, inputs.resized_height)) {
    return false;
  }
  if (inputs.resized_width != kFrameSide || inputs.resized_height != kFrameSide) {
    trace << "resized_width and resized_height only support 448\n";
    TORV_LOG_ERROR(kTag, "the {} item {} of message {} asks for frames of {} x {}, not 448 x 448",
                   kind, at.item, at.message, inputs.resized_width, inputs.resized_height);
    return false;
  }
  return true;
}

bool ReadText(const Json& item, const ItemPlace& at, const std::string& role,
              const ConversationRules& rules, ConversationInputs& inputs, std::ostream& trace) {
  const std::string* text = nullptr;
  if (!StringMember(item, "text", at, "text", text)) return false;
  for (const std::string& token : rules.media_token_texts) {
    // An empty token is skipped, since find would match it in every text.
    if (!token.empty() && text->find(token) != std::string::npos) {
      TORV_LOG_ERROR(kTag, "the text of item {} of message {} holds the media token {}", at.item,
                     at.message, token);
      return false;
    }
  }
  // Each text item becomes its own message, so two text items in one message give two messages
  // with the same role.
  inputs.messages.push_back({role, *text});
  trace << "  Text: " << Quoted(item["text"]) << '\n';
  return true;
}

bool ReadItem(const Json& item, const ItemPlace& at, const std::string& role,
              const ConversationRules& rules, ConversationInputs& inputs, std::ostream& trace) {
  if (!item.is_object()) {
    TORV_LOG_ERROR(kTag, "item {} of message {} is not an object", at.item, at.message);
    return false;
  }
  const auto type = item.find("type");
  // An item with no members, such as the placeholder of CreateDefaultJson, means in online mode
  // that the fed text was never recorded.
  if (type == item.end() && item.empty() && rules.online_mode) {
    TORV_LOG_ERROR(kTag, "no text was fed for this turn: LoadTextOnline was not called");
    return false;
  }
  if (type == item.end() || !type->is_string()) {
    TORV_LOG_ERROR(kTag, "item {} of message {} has no string \"type\"", at.item, at.message);
    return false;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  trace << "  Type: " << kind << '\n';
  // has_text depends only on a user item having a "text" member, whatever its type; text items of
  // other roles do not set it.
  if (role == "user" && item.contains("text")) inputs.has_text = true;
  if (kind == "text") return ReadText(item, at, role, rules, inputs, trace);
  if (kind == "image") {
    inputs.has_image = true;
    return ReadFrames(item, at, "image", "  Image: ", inputs.image_path, inputs, trace);
  }
  if (kind == "video") {
    inputs.has_video = true;
    return ReadFrames(item, at, "video", "  Video: ", inputs.video_path, inputs, trace);
  }
  if (kind == "audio") {
    const std::string* path = nullptr;
    if (!StringMember(item, "audio", at, "audio", path)) return false;
    inputs.audio_path = *path;
    inputs.has_audio = true;
    trace << "  Audio: " << Quoted(item["audio"]) << '\n';
  }
  // Items of any other type are passed over without error.
  return true;
}

bool ReadMessage(const Json& message, size_t index, const ConversationRules& rules,
                 ConversationInputs& inputs, std::ostream& trace) {
  if (!message.is_object()) {
    TORV_LOG_ERROR(kTag, "message {} of the conversation is not an object", index);
    return false;
  }
  const auto role = message.find("role");
  if (role == message.end() || !role->is_string()) {
    TORV_LOG_ERROR(kTag, "message {} of the conversation has no string \"role\"", index);
    return false;
  }
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) {
    TORV_LOG_ERROR(kTag, "message {} of the conversation has no \"content\" list", index);
    return false;
  }
  const std::string& name = role->get_ref<const std::string&>();
  trace << "Role: " << name << '\n';
  // Stops at the first bad item; what earlier items added to inputs is kept.
  for (size_t i = 0; i < content->size(); ++i) {
    if (!ReadItem((*content)[i], {index, i}, name, rules, inputs, trace)) return false;
  }
  return true;
}

Json TextItem(const char* text) { return {{"type", "text"}, {"text", text}}; }

void FillOnlineRecord(Json& conversation, const char* system_text, const char* user_text,
                      bool video_fed, bool audio_fed) {
  const auto messages =
      conversation.is_object() ? conversation.find("conversation") : conversation.end();
  // A record without two object messages is replaced whole by the default. Otherwise only the
  // contents of the first two messages are rebuilt, and their roles and any later messages are
  // kept.
  if (messages == conversation.end() || !messages->is_array() || messages->size() < 2 ||
      !(*messages)[0].is_object() || !(*messages)[1].is_object()) {
    conversation = CreateDefaultJson();
  }
  Json& system = conversation["conversation"][0]["content"];
  Json& user = conversation["conversation"][1]["content"];
  system = Json::array();
  user = Json::array();
  // A null or empty text adds no item, leaving that content list empty.
  if (system_text != nullptr && *system_text != '\0') system.push_back(TextItem(system_text));
  if (user_text != nullptr && *user_text != '\0') user.push_back(TextItem(user_text));
  // The fed media have no file: a blank path stands for them.
  if (video_fed) {
    user.push_back({{"type", "video"},
                    {"video", " "},
                    {"resized_width", kFrameSide},
                    {"resized_height", kFrameSide}});
  }
  if (audio_fed) user.push_back({{"type", "audio"}, {"audio", " "}});
}

}  // namespace

// Each message holds one empty object, which ReadItem refuses in online mode until LoadTextOnline
// has filled the record.
Json CreateDefaultJson() {
  return {{"conversation",
           {{{"role", "system"}, {"content", Json::array({Json::object()})}},
            {{"role", "user"}, {"content", Json::array({Json::object()})}}}}};
}

int32_t LoadTextOnline(Json& conversation, const char* system_text, const char* user_text,
                       bool video_fed, bool audio_fed) {
  // Any standard exception from building the record becomes a -1 return.
  try {
    FillOnlineRecord(conversation, system_text, user_text, video_fed, audio_fed);
    return 0;
  } catch (const std::exception& e) {
    TORV_LOG_ERROR(kTag, "the fed text cannot be recorded: {}", e.what());
    return -1;
  }
}

int32_t ReadConversationFile(const std::string& path, Json& conversation) {
  std::string text;
  std::string error;
  // The read is given kMaxConversationBytes as its limit.
  if (!common::ReadRegularFile(path, text, error, kMaxConversationBytes)) {
    TORV_LOG_ERROR(kTag, "the conversation file cannot be read: {}", error);
    return -1;
  }
  if (!common::ParseJson(text, conversation, error)) {
    TORV_LOG_ERROR(kTag, "the conversation file {} is not JSON: {}", path, error);
    return -1;
  }
  return 0;
}

int32_t CollectConversation(const Json& conversation, const ConversationRules& rules,
                            ConversationInputs& inputs, std::ostream& trace) {
  const auto messages =
      conversation.is_object() ? conversation.find("conversation") : conversation.end();
  if (messages == conversation.end() || !messages->is_array()) {
    TORV_LOG_ERROR(kTag, "the conversation record has no \"conversation\" list");
    return -1;
  }
  // inputs is only added to here, so a caller reusing it carries over earlier messages and flags.
  for (size_t i = 0; i < messages->size(); ++i) {
    if (!ReadMessage((*messages)[i], i, rules, inputs, trace)) return -1;
  }
  // Checked after every message is read, so image, video and audio items of any role count toward
  // the combination.
  if (!Answered(inputs)) {
    trace << "不支持的输入组合\n";
    TORV_LOG_ERROR(kTag,
                   "the model cannot answer this combination of inputs: text {}, image {}, video "
                   "{}, audio {}",
                   inputs.has_text, inputs.has_image, inputs.has_video, inputs.has_audio);
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model::omni
