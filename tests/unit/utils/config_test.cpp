// The JSON configuration reader: file failures, key paths, defaults and type mismatches.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/log_capture.h"
#include "utils/config.h"

namespace torv::utils {
namespace {

using torv::testing::LogCapture;

// Test processes run in parallel: each writes files of its own.
std::string WriteFile(const std::string& name, const std::string& content) {
  // The process id in the name keeps parallel test processes apart, but one process reuses the
  // same path for the same name. Each call therefore overwrites the previous content, which the
  // loop over bad files depends on. The temporary ofstream is flushed and closed at the end of the
  // statement, so the file is complete before the path is returned.
  const std::string path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path) << content;
  return path;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The nested object "m" holds one value of each type the tests read. "deep" gives a
    // three-level path, and "top" gives a one-level path.
    const std::string path = WriteFile(
        "torv_config.json",
        R"({"m": {"n": true, "i": 3, "f": 2.5, "s": "text", "a": [1, 2], "deep": {"k": 7}},
            "top": 5})");
    // A fatal failure here skips the test body, so no test runs against a Config that did not
    // load.
    ASSERT_EQ(config_.Init(path), 0);
  }
  Config config_;
};

TEST(ConfigInit, FilesThatCannotServeAreRefused) {
  struct Case {
    std::string content;
    std::string message_prefix;
  };
  // An empty object, an array and null are valid JSON but are refused with the same message as
  // truncated or empty text. The reader wants a non-empty object at the top.
  const std::vector<Case> cases = {{"{}", "Parse config file failed"},
                                   {"[]", "Parse config file failed"},
                                   {"null", "Parse config file failed"},
                                   {"{\"a\": ", "Parse config file failed"},
                                   {"", "Parse config file failed"}};
  for (const auto& c : cases) {
    LogCapture log;
    Config config;
    const std::string path = WriteFile("torv_bad.json", c.content);
    EXPECT_EQ(config.Init(path), -1) << c.content;
    // The full message embeds the path written for this case, so a line left over from an earlier
    // case cannot match.
    EXPECT_TRUE(log.Has("Parse config file failed: '" + path + "' !!!")) << log.Dump();
  }
  LogCapture log;
  Config config;
  // A path that cannot be opened is reported as a read failure rather than a parse failure.
  EXPECT_EQ(config.Init("/nonexistent/torv.json"), -1);
  EXPECT_TRUE(log.Has("Read file failed: '/nonexistent/torv.json' !!!"));
  // Earlier failed Init calls leave the Config usable: it still accepts a valid file and returns
  // 0.
  EXPECT_EQ(config.Init(WriteFile("torv_one.json", R"({"a": 1})")), 0);
}

// A FIFO would block the reader until some writer came; a device would feed it without end.
TEST(ConfigInit, PathsOfNoRegularFileAreRefusedAtOnce) {
  const std::string fifo = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_fifo.json";
  ::unlink(fifo.c_str());
  // Mode 0600 is enough for this process to open the FIFO. If it cannot be created, the test stops
  // before probing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, kind] :
       {std::pair<std::string, std::string>{fifo, "a FIFO"}, {"/dev/zero", "a character device"}}) {
    LogCapture log;
    Config config;
    EXPECT_EQ(config.Init(path), -1);
    // Each refusal logs two lines: one naming the kind of file, then the same generic read failure
    // as a missing file.
    EXPECT_TRUE(log.Has("'" + path + "' is " + kind + ", not a regular file")) << log.Dump();
    EXPECT_TRUE(log.Has("Read file failed: '" + path + "' !!!")) << log.Dump();
  }
  ::unlink(fifo.c_str());
}

TEST_F(ConfigTest, PresentKeysAnswerTheirValues) {
  EXPECT_TRUE(config_.GetValue<bool>({"m", "n"}, std::nullopt));
  // A present key ignores the fallback, so 3 comes back and not 9.
  EXPECT_EQ(config_.GetValue<int>({"m", "i"}, 9), 3);
  EXPECT_EQ(config_.GetValue<std::string>({"m", "s"}, std::nullopt), "text");
  EXPECT_EQ(config_.GetValue<std::vector<nlohmann::json>>({"m", "a"}, std::nullopt),
            (std::vector<nlohmann::json>{1, 2}));
  EXPECT_EQ(config_.GetValue<int>({"m", "deep", "k"}, std::nullopt), 7);
  EXPECT_EQ(config_.GetValue<int>({"top"}, std::nullopt), 5);
}

TEST_F(ConfigTest, AbsentKeysAreReportedOnceAndAnswerTheDefault) {
  struct Case {
    std::vector<std::string> keys;
    std::optional<bool> fallback;
    bool expected;
    std::string missing;
  };
  // Only the first absent step of the path is reported. In {"m","n","z"}, "n" exists but is a
  // boolean, so "z" is missing. In {"m","deep","x","y"}, the walk stops at "x" and "y" is never
  // logged. A std::nullopt fallback gives false.
  const std::vector<Case> cases = {{{"m", "x"}, true, true, "x"},
                                   {{"q", "n"}, std::nullopt, false, "q"},
                                   {{"m", "n", "z"}, true, true, "z"},
                                   {{"m", "deep", "x", "y"}, true, true, "x"},
                                   {{"absent"}, true, true, "absent"}};
  for (const auto& c : cases) {
    LogCapture log;
    // The const case is copied so that a vector can be moved into GetValue.
    std::vector<std::string> keys = c.keys;
    EXPECT_EQ(config_.GetValue<bool>(std::move(keys), c.fallback), c.expected) << c.missing;
    EXPECT_EQ(log.Count("Key: '" + c.missing + "' does not exist !", "GetValue", 4), 1u)
        << log.Dump();
    // The missing-key line must be the only log line, so absence is reported once and nothing else
    // is logged.
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  // With no fallback, an absent key yields a value-initialised result: an empty string, 0 or an
  // empty vector.
  EXPECT_EQ(config_.GetValue<std::string>({"m", "missing"}, std::nullopt), "");
  EXPECT_EQ(config_.GetValue<int>({"m", "missing"}, std::nullopt), 0);
  EXPECT_TRUE(config_.GetValue<std::vector<nlohmann::json>>({"nope"}, std::nullopt).empty());
}

TEST_F(ConfigTest, EmptyKeyPathAnswersTheDefaultSilently) {
  LogCapture log;
  EXPECT_EQ(config_.GetValue<std::string>({}, std::string("x")), "x");
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConfigTest, WrongTypesThrowWhateverTheDefault) {
  // Turns a call into the text of the std::runtime_error it throws, or "no exception". Any other
  // exception type escapes and fails the test.
  const auto message = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no exception";
  };
  EXPECT_EQ(message([&] {
              // The message names only the last key of the path. A float such as 2.5 is not
              // accepted as an integer, and the fallback does not prevent the throw.
              config_.GetValue<int>({"m", "f"}, 1);
            }),
            "Type mismatch for key: f. Expected integer.");
  EXPECT_EQ(message([&] {
              config_.GetValue<bool>({"m", "i"}, true);
            }),
            "Type mismatch for key: i. Expected boolean.");
  EXPECT_EQ(message([&] {
              config_.GetValue<std::string>({"m", "n"}, std::nullopt);
            }),
            "Type mismatch for key: n. Expected string.");
  EXPECT_EQ(message([&] {
              config_.GetValue<std::vector<nlohmann::json>>({"m", "s"}, {});
            }),
            "Type mismatch for key: s. Expected JSON array.");
}

TEST(GlobalConfig, OneInstanceWithANullDocument) {
  GlobalConfig* first = GlobalConfig::GetIns();
  // GetIns returns the same pointer on every call.
  EXPECT_EQ(first, GlobalConfig::GetIns());
  torv::testing::LogCapture log;
  // Nothing initialised this instance in the test, so the lookup takes the fallback and logs the
  // key as missing.
  EXPECT_EQ(first->GetValue<int>({"anything"}, 4), 4);
  EXPECT_TRUE(log.Has("Key: 'anything' does not exist !"));
}

}  // namespace
}  // namespace torv::utils
