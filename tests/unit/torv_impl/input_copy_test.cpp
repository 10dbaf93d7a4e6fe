// The deep copy of torv_infer_async: what is copied, what is not, and that deleting frees it all
// (the address-sanitizer build reports any leak or double free).
#include <gtest/gtest.h>

#include <cstring>

#include "torv_impl/torv_input_copy.h"

namespace torv::torv_impl {
namespace {

struct InputDeleter {
  void operator()(torv_input_s* input) const { DeleteTorvInput(input); }
};
using CopiedInput = std::unique_ptr<torv_input_s, InputDeleter>;

TEST(InputCopy, NullInputGivesNullCopy) { EXPECT_EQ(DeepCopyTorvInput(nullptr), nullptr); }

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

TEST(InputCopy, EveryPayloadKindIsCopiedIntoMemoryOfItsOwn) {
  const int32_t ids[3] = {5, 6, 7};
  const uint8_t pixels[2 * 1 * 3] = {9, 8, 7, 6, 5, 4};
  const torv_image_s images[2] = {{"a.png", pixels, 2, 1, 42}, {nullptr, nullptr, 0, 0, 0}};
  const torv_ppl_params_s ppl{true, 3, 128, 64, "corpus", "pack.zrm"};
  torv_request_s requests[4] = {};
  requests[0] = {0,
                 TORV_INPUT_PROMPT,
                 true,
                 "conv.json",
                 {"hello"},
                 0,
                 nullptr,
                 "sys",
                 "tmpl",
                 TORV_BACKEND_CORE1,
                 {TORV_PRIORITY_CUSTOM, 9},
                 &ppl};
  requests[1].request_id = 1;
  requests[1].input_type = TORV_INPUT_TOKEN_IDS;
  requests[1].token_ids = ids;
  requests[1].count = 3;
  requests[2].request_id = 2;
  requests[2].input_type = TORV_INPUT_IMAGE;
  requests[2].prompt = "what?";
  requests[2].images = images;
  requests[2].count = 2;
  requests[3].request_id = 3;
  requests[3].input_type = 7;
  requests[3].prompt = "never copied";
  const torv_input_s input{4, requests};

  const CopiedInput copy(DeepCopyTorvInput(&input));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->request_num, 4);
  ASSERT_NE(copy->requests, requests);

  const torv_request_s& text = copy->requests[0];
  EXPECT_EQ(text.request_id, 0);
  EXPECT_TRUE(text.clear_history);
  EXPECT_EQ(text.backend, TORV_BACKEND_CORE1);
  EXPECT_EQ(text.priority.value, 9);
  EXPECT_EQ(text.conversation_path, nullptr);
  EXPECT_STREQ(text.prompt, "hello");
  EXPECT_NE(text.prompt, requests[0].prompt);
  EXPECT_STREQ(text.system_prompt, "sys");
  EXPECT_STREQ(text.chat_template, "tmpl");
  ASSERT_NE(text.ppl, nullptr);
  EXPECT_NE(text.ppl, &ppl);
  EXPECT_TRUE(text.ppl->resume);
  EXPECT_EQ(text.ppl->max_length, 128);
  EXPECT_STREQ(text.ppl->ppl_testcase, "corpus");
  EXPECT_NE(text.ppl->ppl_testcase, ppl.ppl_testcase);
  EXPECT_STREQ(text.ppl->zrm_path, "pack.zrm");

  const torv_request_s& tokens = copy->requests[1];
  ASSERT_EQ(tokens.count, 3);
  EXPECT_NE(tokens.token_ids, ids);
  EXPECT_EQ(std::vector<int32_t>(tokens.token_ids, tokens.token_ids + 3),
            (std::vector<int32_t>{5, 6, 7}));
  EXPECT_EQ(tokens.system_prompt, nullptr);

  const torv_request_s& image = copy->requests[2];
  EXPECT_STREQ(image.prompt, "what?");
  ASSERT_EQ(image.count, 2);
  ASSERT_NE(image.images, images);
  EXPECT_STREQ(image.images[0].images_path, "a.png");
  EXPECT_EQ(image.images[0].width, 2);
  EXPECT_EQ(image.images[0].height, 1);
  EXPECT_EQ(image.images[0].image_reserved, 42);
  ASSERT_NE(image.images[0].images, pixels);
  EXPECT_EQ(std::memcmp(image.images[0].images, pixels, sizeof(pixels)), 0);
  EXPECT_EQ(image.images[1].images, nullptr);
  EXPECT_EQ(image.images[1].images_path, nullptr);

  const torv_request_s& other = copy->requests[3];
  EXPECT_EQ(other.input_type, 7);
  EXPECT_EQ(other.prompt, nullptr);
}

TEST(InputCopy, EmptyBatchesCopyTheirCount) {
  const torv_input_s empty{0, nullptr};
  const CopiedInput copy(DeepCopyTorvInput(&empty));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->request_num, 0);
  EXPECT_EQ(copy->requests, nullptr);
}

}  // namespace
}  // namespace torv::torv_impl
