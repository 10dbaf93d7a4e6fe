// The deep copy of torv_infer_async: what is copied, what is not, and that deleting frees it all
// (the address-sanitizer build reports any leak, double free or read of the caller's freed
// buffers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "torv_impl/torv_input_copy.h"

namespace torv::torv_impl {
namespace {

// Frees a copy through DeleteTorvInput when the unique_ptr goes out of scope, so the
// address-sanitizer build reports any part of the copy that is leaked or freed twice.
struct InputDeleter {
  void operator()(torv_input_s* input) const { DeleteTorvInput(input); }
};
using CopiedInput = std::unique_ptr<torv_input_s, InputDeleter>;

TEST(InputCopy, NullInputGivesNullCopy) { EXPECT_EQ(DeepCopyTorvInput(nullptr), nullptr); }

// CopyCharPtr and CopyImageData return null for null input, and CopyImageData also returns null
// for a zero width or a negative height; a 2 x 2 image must compare equal over all 12 bytes, three
// per pixel.
TEST(InputCopy, HelpersCopyOrAnswerNull) {
  EXPECT_EQ(CopyCharPtr(nullptr), nullptr);
  std::unique_ptr<char[]> text(CopyCharPtr("abc"));
  EXPECT_STREQ(text.get(), "abc");
  const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(CopyImageData(nullptr, 2, 2), nullptr);
  EXPECT_EQ(CopyImageData(data, 0, 2), nullptr);
  EXPECT_EQ(CopyImageData(data, 2, -1), nullptr);
  std::unique_ptr<uint8_t[]> copy(CopyImageData(data, 2, 2));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy.get(), data, sizeof(data)), 0);
}

// What an application hands to torv_infer_async: one request of every payload kind, each text
// and array in a buffer of the caller's that Scribble overwrites, as the caller's next use of that
// memory would.
struct CallerInput {
  // These strings and vectors own every text and array the requests point at, so they must outlive
  // the constructor body that takes their c_str() and data().
  std::string prompt = "hello", system = "sys", templ = "tmpl", conversation = "conv.json";
  std::string corpus = "corpus", pack = "pack.zrm";
  std::string question = "what?", image_path = "a.png", unknown_kind_prompt = "never copied";
  std::vector<int32_t> ids = {5, 6, 7};
  std::vector<uint8_t> pixels = {9, 8, 7, 6, 5, 4};  // 2 x 1, RGB
  torv_ppl_params_s ppl{};
  torv_image_s images[2] = {};
  torv_request_s requests[4] = {};
  // Points at all four requests; copying is deleted because a copy's requests would still point
  // into this object's strings and vectors.
  torv_input_s input{4, requests};

  CallerInput() {
    // Positional: resume, text_data_num 3, max_length 128, stride 64, then the corpus and pack
    // paths, as the test reads them back.
    ppl = {true, 3, 128, 64, corpus.c_str(), pack.c_str()};
    // Image 0 is a path plus 2 x 1 RGB pixels with reserved value 42; image 1 stays zeroed, so its
    // copy must hold null pointers.
    images[0] = {image_path.c_str(), pixels.data(), 2, 1, 42};
    // A prompt request that also sets conversation_path, which the test expects the copy to drop.
    requests[0] = {0,
                   TORV_INPUT_PROMPT,
                   true,
                   conversation.c_str(),
                   {prompt.c_str()},
                   0,
                   nullptr,
                   system.c_str(),
                   templ.c_str(),
                   TORV_BACKEND_CORE1,
                   {TORV_PRIORITY_CUSTOM, 9},
                   &ppl};
    requests[1].request_id = 1;
    requests[1].input_type = TORV_INPUT_TOKEN_IDS;
    requests[1].token_ids = ids.data();
    requests[1].count = 3;
    requests[2].request_id = 2;
    requests[2].input_type = TORV_INPUT_IMAGE;
    requests[2].prompt = question.c_str();
    requests[2].images = images;
    requests[2].count = 2;
    requests[3].request_id = 3;
    // No known input kind: the copy keeps the type but none of its text.
    requests[3].input_type = 7;
    requests[3].prompt = unknown_kind_prompt.c_str();
  }
  CallerInput(const CallerInput&) = delete;
  CallerInput& operator=(const CallerInput&) = delete;

  // Overwrites each string in place at its own length, so the old pointers now read X, -1 or 0xEE,
  // then zeroes every struct; any pointer the copy shared with the caller would show it.
  void Scribble() {
    for (std::string* text : {&prompt, &system, &templ, &conversation, &corpus, &pack, &question,
                              &image_path, &unknown_kind_prompt}) {
      std::fill(text->begin(), text->end(), 'X');
    }
    std::fill(ids.begin(), ids.end(), -1);
    std::fill(pixels.begin(), pixels.end(), 0xEE);
    ppl = {};
    std::fill(std::begin(images), std::end(images), torv_image_s{});
    std::fill(std::begin(requests), std::end(requests), torv_request_s{});
  }
};

// The caller may overwrite and free everything as soon as torv_infer_async returns: the copy
// still holds every payload kind (the address-sanitizer build also catches a read of the freed
// buffers).
TEST(InputCopy, EveryPayloadKindOutlivesTheCallersBuffers) {
  // On the heap so that reset() frees the caller's buffers and a later read of them is caught.
  auto caller = std::make_unique<CallerInput>();
  const CopiedInput copy(DeepCopyTorvInput(&caller->input));
  // Scribble first, then free: a shared pointer fails either on changed content or on a read of
  // freed memory.
  caller->Scribble();
  caller.reset();
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->request_num, 4);

  const torv_request_s& text = copy->requests[0];
  EXPECT_EQ(text.request_id, 0);
  EXPECT_TRUE(text.clear_history);
  EXPECT_EQ(text.backend, TORV_BACKEND_CORE1);
  EXPECT_EQ(text.priority.value, 9);
  // Set by the caller but never carried into the copy.
  EXPECT_EQ(text.conversation_path, nullptr);
  EXPECT_STREQ(text.prompt, "hello");
  EXPECT_STREQ(text.system_prompt, "sys");
  EXPECT_STREQ(text.chat_template, "tmpl");
  ASSERT_NE(text.ppl, nullptr);
  EXPECT_TRUE(text.ppl->resume);
  EXPECT_EQ(text.ppl->text_data_num, 3);
  EXPECT_EQ(text.ppl->max_length, 128);
  EXPECT_EQ(text.ppl->stride, 64);
  EXPECT_STREQ(text.ppl->ppl_testcase, "corpus");
  EXPECT_STREQ(text.ppl->zrm_path, "pack.zrm");

  const torv_request_s& tokens = copy->requests[1];
  EXPECT_EQ(tokens.input_type, TORV_INPUT_TOKEN_IDS);
  ASSERT_EQ(tokens.count, 3);
  EXPECT_EQ(std::vector<int32_t>(tokens.token_ids, tokens.token_ids + 3),
            (std::vector<int32_t>{5, 6, 7}));
  // A token-id request leaves its text fields null in the copy.
  EXPECT_EQ(tokens.system_prompt, nullptr);

  const torv_request_s& image = copy->requests[2];
  EXPECT_STREQ(image.prompt, "what?");
  ASSERT_EQ(image.count, 2);
  EXPECT_STREQ(image.images[0].images_path, "a.png");
  EXPECT_EQ(image.images[0].width, 2);
  EXPECT_EQ(image.images[0].height, 1);
  EXPECT_EQ(image.images[0].image_reserved, 42);
  EXPECT_EQ(std::vector<uint8_t>(image.images[0].images, image.images[0].images + 6),
            (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));
  // The zeroed second image still counts among the two, with null data and path.
  EXPECT_EQ(image.images[1].images, nullptr);
  EXPECT_EQ(image.images[1].images_path, nullptr);

  const torv_request_s& other = copy->requests[3];
  EXPECT_EQ(other.input_type, 7);
  EXPECT_EQ(other.prompt, nullptr);
}

TEST(InputCopy, EmptyBatchesCopyTheirCount) {
  // An empty batch still yields a copy, with count 0 and no request array.
  const torv_input_s empty{0, nullptr};
  const CopiedInput copy(DeepCopyTorvInput(&empty));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->request_num, 0);
  EXPECT_EQ(copy->requests, nullptr);
}

}  // namespace
}  // namespace torv::torv_impl
