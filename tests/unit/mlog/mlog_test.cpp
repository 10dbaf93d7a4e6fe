// The logging library: the level filter, lazy formatting, per-module levels, the environment
// switch, and what a line carries.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/log_capture.h"
#include "utils/log.h"

namespace {

using morak::mlog::MorakLog;
using torv::testing::LogCapture;

// Counts how often {fmt} turned it into text.
struct Expensive {
  // Counts calls to the formatter below; tests reset it before logging.
  static int formatted;
};
int Expensive::formatted = 0;

// Counts SideEffect calls. Since it returns the new count, the first enabled line formats it as 1.
int evaluated = 0;
int SideEffect() { return ++evaluated; }

}  // namespace

// Reuses the string_view formatter's handling of the format spec, adding only the count before
// writing "expensive".
template <>
struct fmt::formatter<Expensive> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const Expensive&, Context& ctx) const {
    ++Expensive::formatted;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace {

// Restores the global level and forgets per-module levels after each test.
class Mlog : public ::testing::Test {
 protected:
  // Level 2 for no module resets the global floor. As the PerModule test shows, a new global level
  // also overrides per-module levels.
  void TearDown() override { MorakLog::GetInstance().SetLogLevel(nullptr, 2); }
};

// The debug line sits below floor 2, so the macro must check the level before evaluating its
// arguments. The info line then evaluates and formats each argument exactly once.
TEST_F(Mlog, DisabledLinesAreNeitherEvaluatedNorFormatted) {
  LogCapture log;
  MorakLog::GetInstance().SetLogLevel(nullptr, 2);
  Expensive::formatted = 0;
  evaluated = 0;
  TORV_LOG_DEBUG("Test", "{} {}", Expensive{}, SideEffect());
  EXPECT_EQ(Expensive::formatted, 0);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(log.Lines().empty());

  TORV_LOG_INFO("Test", "{} {}", Expensive{}, SideEffect());
  EXPECT_EQ(Expensive::formatted, 1);
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].message, "expensive 1");
}

// line is taken one line early so it names the macro's own line. The file is the source path
// without its .cpp extension, and error maps to level 4.
TEST_F(Mlog, LineCarriesTagLevelSourcePathWithoutExtensionAndLine) {
  LogCapture log;
  const int line = __LINE__ + 1;
  TORV_LOG_ERROR("mod_mgr", "pack {} is missing", "a.zrm");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& captured = lines[0];
  EXPECT_EQ(captured.module, "mod_mgr");
  EXPECT_EQ(captured.level, 4);
  EXPECT_EQ(captured.file, "tests/unit/mlog/mlog_test");
  EXPECT_EQ(captured.line, line);
  EXPECT_EQ(captured.message, "pack a.zrm is missing");
}

// Whatever the sink writes before "[W]" is not checked, only the tail. Exactly one newline proves
// the record is a single line.
TEST_F(Mlog, DefaultSinkWritesOneLineToStandardError) {
  MorakLog::GetInstance().SetLogLevel(nullptr, 2);
  ::testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  TORV_LOG_WARN("TorvImpl", "image is empty!");
  const std::string written = ::testing::internal::GetCapturedStderr();
  const std::string expected_tail =
      "[W] [TorvImpl] tests/unit/mlog/mlog_test:" + std::to_string(line) + " image is empty!\n";
  ASSERT_GE(written.size(), expected_tail.size());
  EXPECT_EQ(written.substr(written.size() - expected_tail.size()), expected_tail);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

// A message passes when its level is at or above the global one: {2,1} is off, {2,2} is on, {5,4}
// is off.
TEST_F(Mlog, GlobalLevelIsAFloor) {
  auto& log = MorakLog::GetInstance();
  struct Case {
    int global;
    int message;
    bool enabled;
  };
  const std::vector<Case> cases = {{2, 1, false}, {2, 2, true}, {2, 4, true},
                                   {4, 3, false}, {4, 4, true}, {5, 4, false}};
  for (const auto& c : cases) {
    log.SetLogLevel(nullptr, c.global);
    EXPECT_EQ(log.LogLevelEnabled("Any", -1, c.message), c.enabled)
        << "global " << c.global << " message " << c.message;
  }
}

// Once any module has its own level, GlobalLevel reports kLevelPerModule and ModuleMinLevel gives
// the lowest module level (1). Modules without their own level keep the global 3 set before.
// Setting global 4 afterwards applies to QwenModel too, disabling its level 3.
TEST_F(Mlog, PerModuleLevelsDecideUnderThePerModuleGlobalLevel) {
  auto& log = MorakLog::GetInstance();
  log.SetLogLevel(nullptr, 3);
  log.SetLogLevel("QwenModel", 1);
  const int qwen = log.RegisterModule("QwenModel");
  const int other = log.RegisterModule("OtherModule");
  EXPECT_EQ(log.GlobalLevel(), morak::mlog::kLevelPerModule);
  EXPECT_EQ(log.ModuleMinLevel(), 1);
  EXPECT_TRUE(log.LogLevelEnabled("QwenModel", qwen, 1));
  EXPECT_FALSE(log.LogLevelEnabled("OtherModule", other, 2));  // follows the earlier global 3
  EXPECT_TRUE(log.LogLevelEnabled("OtherModule", other, 3));
  // An id that was never handed out falls back to the name.
  EXPECT_TRUE(log.LogLevelEnabled("QwenModel", 9999, 1));

  log.SetLogLevel(nullptr, 4);
  EXPECT_FALSE(log.LogLevelEnabled("QwenModel", qwen, 3));
  EXPECT_EQ(log.GlobalLevel(), 4);
}

// "warning,embed=debug" sets the floor at 3 (TorvImpl is off at 2, on at 3) and embed at 1. The
// later SetLogLevel(nullptr, 2) changes neither. After unsetenv and reconfiguring, the same call
// takes effect, and embed's debug lines go off.
TEST_F(Mlog, EnvironmentPinsLevelsAgainstProgrammaticChanges) {
  auto& log = MorakLog::GetInstance();
  ASSERT_EQ(setenv("MLOG_LEVEL", "warning,embed=debug", 1), 0);
  log.ConfigureFromEnvironment();
  log.SetLogLevel(nullptr, 2);  // what torv_init does; the environment wins
  const int embed = log.RegisterModule("embed");
  EXPECT_TRUE(log.LogLevelEnabled("embed", embed, 1));
  EXPECT_FALSE(log.LogLevelEnabled("TorvImpl", -1, 2));
  EXPECT_TRUE(log.LogLevelEnabled("TorvImpl", -1, 3));
  ASSERT_EQ(unsetenv("MLOG_LEVEL"), 0);
  log.ConfigureFromEnvironment();
  log.SetLogLevel(nullptr, 2);
  EXPECT_FALSE(log.LogLevelEnabled("embed", embed, 1));
  EXPECT_TRUE(log.LogLevelEnabled("TorvImpl", -1, 2));
}

// The throwing sink must not stop the record from reaching stderr. SetSink returns the previous
// sink, and it is put back so later tests log normally.
TEST_F(Mlog, SinkThatThrowsFallsBackToStandardError) {
  auto& log = MorakLog::GetInstance();
  auto previous = log.SetSink([](const morak::mlog::LogRecord&) { throw std::runtime_error("x"); });
  ::testing::internal::CaptureStderr();
  TORV_LOG_ERROR("Test", "still written");
  const std::string written = ::testing::internal::GetCapturedStderr();
  log.SetSink(std::move(previous));
  EXPECT_NE(written.find("still written"), std::string::npos);
}

}  // namespace
