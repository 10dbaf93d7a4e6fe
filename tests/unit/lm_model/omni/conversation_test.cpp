// The omni conversation record: what a record's items give, the refusals of records with a member
// missing or mistyped, media tokens in text, frame sizes and input combinations, the online
// record, and the prompt rendered with a ChatML template byte for byte.
#include "lm_model/omni_model/conversation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lm_model/omni_model/apply_template.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace torv::lm_model::omni {
namespace {

using Json = nlohmann::json;

// The ChatML template of the Qwen2 family, with its default system turn.
constexpr const char* kChatMl =
    "{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
    "{{ '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' }}{% endif %}"
    "{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + '\\n'}}"
    "{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// The four strings are the media tokens that the refused cases expect to be rejected inside text
// items; <|image_pad|> and <|audio_bos|> are the two exercised. The flag is the online mode, and
// only the online refusal and the online tests turn it on.
ConversationRules Rules(bool online = false) {
  return {{"<|audio_bos|>", "<|AUDIO|>", "<|image_pad|>", "<|vision_start|>"}, online};
}

// Lists are built from vectors: a braced list of one JSON value is that value with one compiler
// and an array holding it with another.
Json Record(std::vector<Json> messages) { return {{"conversation", Json(std::move(messages))}}; }
// The content is built from a vector, so a message with one item still gets a one-element array.
Json Message(const char* role, std::vector<Json> items) {
  return {{"role", role}, {"content", Json(std::move(items))}};
}
// The helpers build items the way a conversation file writes them: a "type" key plus the keys that
// type carries.
Json Text(const char* text) { return {{"type", "text"}, {"text", text}}; }
// The kind is both the item's type and the key holding its path. The sizes are Json so that cases
// can pass a double or an integer wider than 32 bits, and 448 is the only size the accepted cases
// use.
Json Frames(const char* kind, const char* path, Json width = 448, Json height = 448) {
  return {{"type", kind}, {kind, path}, {"resized_width", width}, {"resized_height", height}};
}
// An audio item carries only its path, with no sizes.
Json Audio(const char* path) { return {{"type", "audio"}, {"audio", path}}; }

// The expected messages hold only the text items, in order. The four flags mirror the has_*
// fields, and the trace is the exact printout.
struct AcceptedCase {
  const char* name;
  Json record;
  std::vector<common_chat_msg> messages;
  bool text, image, video, audio;
  std::string trace;
};

// Printing only the name keeps gtest from dumping the whole JSON record when a case fails.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class AcceptedRecord : public ::testing::TestWithParam<AcceptedCase> {};

// Every accepted record returns 0 and leaves the inputs and trace compared here.
TEST_P(AcceptedRecord, GivesItsMessagesInputsAndTrace) {
  const AcceptedCase& c = GetParam();
  ConversationInputs inputs;
  std::ostringstream trace;
  // Offline rules, so no LoadTextOnline feed is needed.
  ASSERT_EQ(CollectConversation(c.record, Rules(), inputs, trace), 0);
  // A message whose items are all media adds no entry (see ImageAlone), so the count can be lower
  // than the record's message count.
  ASSERT_EQ(inputs.messages.size(), c.messages.size());
  for (size_t i = 0; i < c.messages.size(); ++i) {
    EXPECT_EQ(inputs.messages[i].role, c.messages[i].role) << "message " << i;
    EXPECT_EQ(inputs.messages[i].content, c.messages[i].content) << "message " << i;
  }
  EXPECT_EQ(inputs.has_text, c.text);
  EXPECT_EQ(inputs.has_image, c.image);
  EXPECT_EQ(inputs.has_video, c.video);
  EXPECT_EQ(inputs.has_audio, c.audio);
  // Each message prints "Role: r", then each item prints an indented "Type:" line. Text, image,
  // video and audio items add their value in quotes; other types such as "file" print only the
  // type.
  EXPECT_EQ(trace.str(), c.trace);
}

// The name generator turns each case's name into the test name, so names must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, AcceptedRecord,
    ::testing::ValuesIn(std::vector<AcceptedCase>{
        {"SystemAndUserText",
         Record({Message("system", {Text("Be brief.")}), Message("user", {Text("hi")})}),
         {{"system", "Be brief."}, {"user", "hi"}},
         true,
         false,
         false,
         false,
         "Role: system\n  Type: text\n  Text: \"Be brief.\"\nRole: user\n  Type: text\n"
         "  Text: \"hi\"\n"},
        {"ImageAlone",
         Record({Message("user", {Frames("image", "cat.jpg")})}),
         {},
         false,
         true,
         false,
         false,
         "Role: user\n  Type: image\n  Image: \"cat.jpg\"\n"},
        {"TextWithImage",
         Record({Message("user", {Frames("image", "a b.png"), Text("What is it?")})}),
         {{"user", "What is it?"}},
         true,
         true,
         false,
         false,
         "Role: user\n  Type: image\n  Image: \"a b.png\"\n  Type: text\n"
         "  Text: \"What is it?\"\n"},
        {"AudioAlone",
         Record({Message("user", {Audio("s.wav")})}),
         {},
         false,
         false,
         false,
         true,
         "Role: user\n  Type: audio\n  Audio: \"s.wav\"\n"},
        {"VideoWithAudio",
         Record({Message("user", {Frames("video", "v.mp4"), Audio("s.wav")})}),
         {},
         false,
         false,
         true,
         true,
         "Role: user\n  Type: video\n  Video: \"v.mp4\"\n  Type: audio\n  Audio: \"s.wav\"\n"},
        // Only the user turn's text counts as text; the system text is still rendered.
        {"SystemTextWithUserImage",
         Record({Message("system", {Text("S")}), Message("user", {Frames("image", "x.jpg")})}),
         {{"system", "S"}},
         false,
         true,
         false,
         false,
         "Role: system\n  Type: text\n  Text: \"S\"\nRole: user\n  Type: image\n"
         "  Image: \"x.jpg\"\n"},
        {"OtherItemTypesArePrintedOnly",
         Record({Message("user", {Json{{"type", "file"}}, Text("hi")})}),
         {{"user", "hi"}},
         true,
         false,
         false,
         false,
         "Role: user\n  Type: file\n  Type: text\n  Text: \"hi\"\n"},
        // A path is data: it reaches the media readers as written, never a shell.
        {"PathIsKeptAsWritten",
         Record({Message("user", {Frames("image", "$(rm -rf x);`id`.jpg")})}),
         {},
         false,
         true,
         false,
         false,
         "Role: user\n  Type: image\n  Image: \"$(rm -rf x);`id`.jpg\"\n"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A video with audio records both paths and the frame sizes of the video item. The image path
// stays empty because no image item appears.
TEST(AcceptedRecordInputs, NotesPathsAndSizes) {
  ConversationInputs inputs;
  std::ostringstream trace;
  ASSERT_EQ(
      CollectConversation(Record({Message("user", {Frames("video", "v.mp4"), Audio("s.wav")})}),
                          Rules(), inputs, trace),
      0);
  EXPECT_EQ(inputs.video_path, "v.mp4");
  EXPECT_EQ(inputs.audio_path, "s.wav");
  EXPECT_TRUE(inputs.image_path.empty());
  EXPECT_EQ(inputs.resized_width, 448);
  EXPECT_EQ(inputs.resized_height, 448);
}

// The online flag defaults to false; only the OnlineRequestBeforeAnyText case sets it.
struct RefusedCase {
  const char* name;
  Json record;
  const char* message;
  const char* trace_tail;  // the record's own line on the trace, or empty
  bool online = false;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedRecord : public ::testing::TestWithParam<RefusedCase> {};

// Every refusal returns -1 and logs its message under the "OmniModel" tag. The trace must end with
// the case's tail, and an empty tail always matches.
TEST_P(RefusedRecord, FailsWithALineNamingWhatIsWrong) {
  const RefusedCase& c = GetParam();
  testing::LogCapture log;
  ConversationInputs inputs;
  std::ostringstream trace;
  // The inputs are checked here only through the return value, not their contents.
  EXPECT_EQ(CollectConversation(c.record, Rules(c.online), inputs, trace), -1);
  EXPECT_TRUE(log.Has(c.message, "OmniModel")) << "expected: " << c.message;
  const std::string tail = c.trace_tail;
  const std::string printed = trace.str();
  // The size check keeps the subtraction from going below zero when the trace is shorter than the
  // tail.
  EXPECT_TRUE(printed.size() >= tail.size() &&
              printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0)
      << printed;
}

// Item and message indices count from zero and include system messages and media items
// (ItemWithoutType names message 1; the media token sits in item 1 after an image). 4294967744 is
// 2^32 + 448, so a plain 32-bit wrap would give 448 and pass. The case instead expects the height
// -2147483648 and a refusal. An empty conversation reaches the combination check with every flag
// false. Only the size and combination refusals leave a line of their own on the trace.
INSTANTIATE_TEST_SUITE_P(
    Records, RefusedRecord,
    ::testing::ValuesIn(std::vector<RefusedCase>{
        {"NoConversation", Json{{"messages", Json::array()}},
         "the conversation record has no \"conversation\" list", ""},
        {"NotAnObject", Json::array(), "the conversation record has no \"conversation\" list", ""},
        {"MessageNotAnObject", Record({"hi"}), "message 0 of the conversation is not an object",
         ""},
        {"MessageWithoutRole", Record({Json{{"content", Json::array({Text("hi")})}}}),
         "message 0 of the conversation has no string \"role\"", ""},
        {"RoleNotAString", Record({Json{{"role", 1}, {"content", Json::array({Text("hi")})}}}),
         "message 0 of the conversation has no string \"role\"", ""},
        {"MessageWithoutContent", Record({Json{{"role", "user"}}}),
         "message 0 of the conversation has no \"content\" list", ""},
        {"ContentNotAList", Record({Json{{"role", "user"}, {"content", "hi"}}}),
         "message 0 of the conversation has no \"content\" list", ""},
        {"ItemNotAnObject", Record({Message("user", {"hi"})}),
         "item 0 of message 0 is not an object", ""},
        {"ItemWithoutType",
         Record({Message("system", {Text("S")}), Message("user", {Json{{"text", "hi"}}})}),
         "item 0 of message 1 has no string \"type\"", ""},
        {"TypeNotAString", Record({Message("user", {Json{{"type", 3}}})}),
         "item 0 of message 0 has no string \"type\"", ""},
        {"TextWithoutText", Record({Message("user", {Json{{"type", "text"}}})}),
         "the text item 0 of message 0 has no string \"text\"", ""},
        {"TextNotAString", Record({Message("user", {Json{{"type", "text"}, {"text", 5}}})}),
         "the text item 0 of message 0 has no string \"text\"", ""},
        {"ImageWithoutPath", Record({Message("user", {Json{{"type", "image"}}})}),
         "the image item 0 of message 0 has no string \"image\"", ""},
        {"ImageWithoutWidth",
         Record({Message("user",
                         {Json{{"type", "image"}, {"image", "a.jpg"}, {"resized_height", 448}}})}),
         "the image item 0 of message 0 has no integer \"resized_width\"", ""},
        {"ImageSizeNotAnInteger", Record({Message("user", {Frames("image", "a.jpg", 448, 448.0)})}),
         "the image item 0 of message 0 has no integer \"resized_height\"", ""},
        {"ImageOf336By448", Record({Message("user", {Frames("image", "a.jpg", 336, 448)})}),
         "the image item 0 of message 0 asks for frames of 336 x 448, not 448 x 448",
         "resized_width and resized_height only support 448\n"},
        {"ImageSizeBeyondInt32",
         Record({Message("user", {Frames("image", "a.jpg", 448, 4294967744ull)})}),
         "the image item 0 of message 0 asks for frames of 448 x -2147483648, not 448 x 448",
         "resized_width and resized_height only support 448\n"},
        {"VideoWithoutSizes",
         Record({Message("user", {Json{{"type", "video"}, {"video", "v.mp4"}}})}),
         "the video item 0 of message 0 has no integer \"resized_width\"", ""},
        {"AudioWithoutPath", Record({Message("user", {Json{{"type", "audio"}}})}),
         "the audio item 0 of message 0 has no string \"audio\"", ""},
        {"TextWithAudio", Record({Message("user", {Text("hi"), Audio("s.wav")})}),
         "the model cannot answer this combination of inputs: text true, image false, video "
         "false, audio true",
         "不支持的输入组合\n"},
        {"ImageWithVideo",
         Record({Message("user", {Frames("image", "a.jpg"), Frames("video", "v.mp4")})}),
         "the model cannot answer this combination of inputs: text false, image true, video "
         "true, audio false",
         "不支持的输入组合\n"},
        {"NothingAtAll", Record({}),
         "the model cannot answer this combination of inputs: text false, image false, video "
         "false, audio false",
         "不支持的输入组合\n"},
        {"UserTextHoldingAMediaToken",
         Record({Message("user", {Frames("image", "a.jpg"), Text("look <|image_pad|> here")})}),
         "the text of item 1 of message 0 holds the media token <|image_pad|>", ""},
        {"SystemTextHoldingAMediaToken",
         Record({Message("system", {Text("<|audio_bos|>")}), Message("user", {Text("hi")})}),
         "the text of item 0 of message 0 holds the media token <|audio_bos|>", ""},
        {"OnlineRequestBeforeAnyText", CreateDefaultJson(),
         "no text was fed for this turn: LoadTextOnline was not called", "", true},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// This returns a copy of one message's content list, for comparison with expected arrays.
Json ContentOf(const Json& record, size_t message) {
  return record["conversation"][message]["content"];
}

// nlohmann::json objects keep keys sorted, so "content" is dumped before "role" whatever order the
// record was built in.
TEST(OnlineRecord, DefaultHoldsASystemAndAUserMessageWithOneEmptyItemEach) {
  EXPECT_EQ(
      CreateDefaultJson().dump(),
      R"({"conversation":[{"content":[{}],"role":"system"},{"content":[{}],"role":"user"}]})");
}

// The arguments are the record, the system text, the user text, a video flag and an audio flag. A
// null system text leaves the system content empty. The audio flag appends an audio item whose
// path is a single space. That leaves text plus audio, which the online rules refuse with the
// combination line on the trace.
TEST(OnlineRecord, TextAfterAnAudioFeedIsRefusedAsTextWithAudio) {
  Json record = CreateDefaultJson();
  ASSERT_EQ(LoadTextOnline(record, nullptr, "hi", false, true), 0);
  EXPECT_EQ(ContentOf(record, 0), Json::array());
  EXPECT_EQ(ContentOf(record, 1), Json::array({Text("hi"), Audio(" ")}));
  testing::LogCapture log;
  ConversationInputs inputs;
  std::ostringstream trace;
  EXPECT_EQ(CollectConversation(record, Rules(true), inputs, trace), -1);
  EXPECT_NE(trace.str().find("不支持的输入组合"), std::string::npos);
}

// Empty system and user strings add no text items. The video flag adds a video item with a
// one-space path and the default 448 sizes, so the record passes as a video alone.
TEST(OnlineRecord, VideoFeedWithoutTextIsAVideoAlone) {
  Json record = CreateDefaultJson();
  ASSERT_EQ(LoadTextOnline(record, "", "", true, false), 0);
  EXPECT_EQ(ContentOf(record, 0), Json::array());
  EXPECT_EQ(ContentOf(record, 1), Json::array({Frames("video", " ")}));
  ConversationInputs inputs;
  std::ostringstream trace;
  ASSERT_EQ(CollectConversation(record, Rules(true), inputs, trace), 0);
  EXPECT_TRUE(inputs.has_video);
  EXPECT_FALSE(inputs.has_text);
}

// The second call replaces both content lists: the first call's system text "S" is gone once
// nullptr is passed.
TEST(OnlineRecord, EachCallRebuildsBothContents) {
  Json record = CreateDefaultJson();
  ASSERT_EQ(LoadTextOnline(record, "S", "first", false, false), 0);
  ASSERT_EQ(LoadTextOnline(record, nullptr, "second", false, false), 0);
  EXPECT_EQ(ContentOf(record, 0), Json::array());
  EXPECT_EQ(ContentOf(record, 1), Json::array({Text("second")}));
}

// A null record, a non-list "conversation" and a list of non-objects are each replaced by the
// default before filling. The loop copies each record, so every pass starts from its own value.
TEST(OnlineRecord, RecordWithoutItsTwoMessagesStartsFromTheDefault) {
  for (Json record : {Json(), Json{{"conversation", "x"}}, Json{{"conversation", {1, 2}}}}) {
    ASSERT_EQ(LoadTextOnline(record, "S", "hi", false, false), 0) << record.dump();
    EXPECT_EQ(record, Record({Message("system", {Text("S")}), Message("user", {Text("hi")})}));
  }
}

// Apply passes the fixture's conversation, inputs and prompt, so an online test can fill
// conversation_ before rendering.
class Template : public ::testing::Test {
 protected:
  int32_t Apply(const Json& config, const std::string& path, bool online = false) {
    std::ostringstream trace;
    return ApplyTemplate(config, path, Rules(online), conversation_, inputs_, prompt_, trace);
  }

  // eos_token is set here; the failure cases use kConfig without it and still get past the config
  // check.
  const Json config_ = {{"chat_template", kChatMl}, {"eos_token", "<|im_end|>"}};
  testing::TempDir dir_;
  Json conversation_;
  ConversationInputs inputs_;
  std::string prompt_;
};

// Media items are not rendered; only each message's text reaches the template, and the prompt ends
// with the assistant opening that add_generation_prompt adds.
TEST_F(Template, RendersTheTextMessagesWithTheAnswerOpening) {
  const std::string path =
      dir_.Write("c.json", Record({Message("system", {Text("Be brief.")}),
                                   Message("user", {Frames("image", "cat.jpg"), Text("What?")})})
                               .dump())
          .string();
  ASSERT_EQ(Apply(config_, path), 0);
  EXPECT_EQ(prompt_,
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nWhat?<|im_end|>\n"
            "<|im_start|>assistant\n");
  EXPECT_EQ(inputs_.image_path, "cat.jpg");
}

// An image alone gives no text messages, so the template's loop never runs. Its default system
// turn depends on loop.first, so only the assistant opening is left.
TEST_F(Template, ImageAloneGetsTheTemplatesDefaultSystemTurnOnlyWhenItHasMessages) {
  const std::string path =
      dir_.Write("c.json", Record({Message("user", {Frames("image", "cat.jpg")})}).dump()).string();
  ASSERT_EQ(Apply(config_, path), 0);
  EXPECT_EQ(prompt_, "<|im_start|>assistant\n");
}

// The empty path is never read in online mode. The fed system content is empty and yields no
// message, so the first rendered message is the user's, and the template inserts its default
// system turn.
TEST_F(Template, OnlineModeRendersTheFedRecordWithoutReadingAFile) {
  conversation_ = CreateDefaultJson();
  ASSERT_EQ(LoadTextOnline(conversation_, nullptr, "hi", false, false), 0);
  ASSERT_EQ(Apply(config_, "", true), 0);
  EXPECT_EQ(prompt_,
            "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
            "hi<|im_end|>\n<|im_start|>assistant\n");
}

// The conversation file's name holds shell characters; it must be opened by that exact name.
// Neither the temporary directory nor the working directory may end up with a file named pwned.
TEST_F(Template, PathIsOpenedAsGiven) {
  const std::string name = "$(touch pwned) ;|.json";
  const std::string path =
      dir_.Write(name, Record({Message("user", {Text("hi")})}).dump()).string();
  ASSERT_EQ(Apply(config_, path), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// In these cases the result is 1 for a missing or unparsable chat template, and -1 for file,
// record and rendering problems.
struct TemplateFailure {
  const char* name;
  Json config;
  std::string file;  // empty: no file
  int32_t result;
  const char* message;
};

void PrintTo(const TemplateFailure& c, std::ostream* out) { *out << c.name; }

class TemplateFails : public ::testing::TestWithParam<TemplateFailure> {};

// Every failure must leave the prompt at "unchanged". Log lines are matched by substring under any
// tag, unlike RefusedRecord, which needs the OmniModel tag.
TEST_P(TemplateFails, WithItsResultAndLine) {
  const TemplateFailure& c = GetParam();
  testing::LogCapture log;
  testing::TempDir dir;
  // An empty file field means the path of a file never written in a fresh directory.
  const std::string path =
      c.file.empty() ? dir.Path("missing.json") : dir.Write("c.json", c.file).string();
  Json conversation;
  ConversationInputs inputs;
  std::string prompt = "unchanged";
  std::ostringstream trace;
  EXPECT_EQ(ApplyTemplate(c.config, path, Rules(), conversation, inputs, prompt, trace), c.result);
  EXPECT_EQ(prompt, "unchanged");
  bool found = false;
  for (const auto& line : log.Lines()) {
    found = found || line.message.find(c.message) != std::string::npos;
  }
  EXPECT_TRUE(found) << "expected a line with: " << c.message;
}

// This config has a chat template but no eos_token.
const Json kConfig = {{"chat_template", kChatMl}};
const std::string kHello =
    R"({"conversation":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";

// NestedTooDeep nests 100 arrays, above the 64-level limit its message names. MissingFile and
// MalformedFile match only the fixed start of their messages. TemplateRaises expects the message
// count of kHello, which is 1.
INSTANTIATE_TEST_SUITE_P(
    Failures, TemplateFails,
    ::testing::ValuesIn(std::vector<TemplateFailure>{
        {"NoChatTemplate", Json{{"eos_token", "x"}}, kHello, 1,
         "tokenizer_config.json has no string \"chat_template\""},
        {"ChatTemplateNotAString", Json{{"chat_template", 3}}, kHello, 1,
         "tokenizer_config.json has no string \"chat_template\""},
        {"TemplateThatDoesNotParse", Json{{"chat_template", "{% if %}"}}, kHello, 1,
         "chat template init failed!"},
        {"MissingFile", kConfig, "", -1, "the conversation file cannot be read: "},
        {"MalformedFile", kConfig, "{\"conversation\": [", -1, "is not JSON: "},
        {"NestedTooDeep", kConfig, std::string(100, '[') + std::string(100, ']'), -1,
         "nested deeper than 64 levels"},
        {"RefusedRecord", kConfig, R"({"conversation":[{"role":"user"}]})", -1,
         "message 0 of the conversation has no \"content\" list"},
        {"TemplateRaises", Json{{"chat_template", "{{ raise_exception('no') }}"}}, kHello, -1,
         "the chat template cannot render the conversation's 1 messages"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::lm_model::omni
