// torv-tokenize as a user runs it: on the real Qwen3 files it must print the ids the engine
// encodes to, decode them back exactly, and refuse bad input with its exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tokenizer_fixtures.h"
#include "support/tokenizer_reference.h"
#include "torv_components/tokenizer.h"

namespace torv::torv_components {
namespace {

using testing::RunCommand;
using testing::ShellQuote;

// Each test runs the installed tool through the shell on the Qwen3 tokenizer files and checks only
// what it prints on standard output and its exit code.
class TorvTokenize : public ::testing::Test {
 protected:
  // Every test stops here unless MissingAsset reports nothing missing for the Qwen3
  // tokenizer.json.
  void SetUp() override { ASSERT_EQ(testing::MissingAsset(dir_ / "tokenizer.json"), ""); }

  // The tool's path and the input file are shell-quoted here, but arguments go in as given, so
  // callers quote their own; an empty input_file adds no redirect. Standard error is discarded so
  // that out holds standard output alone.
  testing::CommandResult Run(const std::string& arguments, const std::string& input_file = "") {
    std::string command = ShellQuote(TORV_TOKENIZE_TOOL) + " " + arguments;
    if (!input_file.empty()) command += " < " + ShellQuote(input_file);
    return RunCommand(command + " 2>/dev/null");
  }

  // Members initialise in declaration order, so quoted_dir_ must stay declared after dir_, which
  // it is built from.
  const std::filesystem::path dir_ = testing::NpmTokenizerDir("qwen3");
  const std::string quoted_dir_ = ShellQuote(dir_.string());
};

// Entries whose bytes a shell or a terminal could alter: the tool must pass them untouched.
const std::vector<std::string> kEntries = {
    "empty", "chinese", "emoji", "newlines", "qwen special tokens", "invalid truncated mid text"};

// Each chosen entry's bytes reach the tool through a file on standard input, and the tool must
// print the engine's ids as one JSON array plus a newline. Those ids, passed back as an argument,
// must decode to exactly the engine's Decode text.
TEST_F(TorvTokenize, EncodesStandardInputAsTheEngineDoes) {
  const auto tokenizer = Tokenizer::Create(dir_.string());
  ASSERT_NE(tokenizer, nullptr);
  testing::TempDir scratch;
  size_t checked = 0;
  for (const testing::CorpusEntry& entry : testing::LoadCorpus()) {
    // Corpus entries not named in kEntries are skipped.
    if (std::find(kEntries.begin(), kEntries.end(), entry.name) == kEntries.end()) continue;
    ++checked;
    const auto file = scratch.Write("input", entry.bytes);
    const auto encoded = Run(quoted_dir_, file.string());
    ASSERT_EQ(encoded.exit_code, 0) << entry.name;
    const std::vector<int32_t> ids = tokenizer->Encode(entry.bytes);
    EXPECT_EQ(encoded.out, nlohmann::json(ids).dump() + "\n") << entry.name;

    const auto decoded =
        Run("--decode " + quoted_dir_ + " " + ShellQuote(nlohmann::json(ids).dump()));
    ASSERT_EQ(decoded.exit_code, 0) << entry.name;
    EXPECT_EQ(decoded.out, tokenizer->Decode(ids)) << entry.name;
  }
  // A name in kEntries that matches no corpus entry leaves checked short, and this fails instead
  // of the test passing on fewer entries.
  EXPECT_EQ(checked, kEntries.size()) << "an entry was renamed in the corpus";
}

TEST_F(TorvTokenize, EncodesAnArgumentAndShowsItsTokens) {
  const auto result = Run("--tokens " + quoted_dir_ + " " + ShellQuote("Hello world"));
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "[9707,1879]\n[\"Hello\",\"\u0120world\"]\n");
}

TEST_F(TorvTokenize, DecodesIdsSeparatedBySpacesOrCommas) {
  const auto result = Run("--decode " + quoted_dir_ + " '9707, 1879'");
  ASSERT_EQ(result.exit_code, 0);
  // Decoded text is printed with no trailing newline, unlike the encoded ids.
  EXPECT_EQ(result.out, "Hello world");
}

struct RefusalCase {
  const char* name;
  // After the tool; DIR stands for the tokenizer directory, GIVE_UP for one whose expression gives
  // up on testing::kGiveUpText.
  std::string arguments;
  // Exit code 2 marks the usage errors in the cases below, and 1 marks input or a tokenizer the
  // tool cannot handle.
  int exit_code;
  std::string input = {};  // standard input
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TorvTokenizeRefusal : public TorvTokenize,
                            public ::testing::WithParamInterface<RefusalCase> {};

// Only the first DIR and the first GIVE_UP in the arguments are replaced. GIVE_UP becomes a
// scratch directory holding the GiveUpInSplit definition and a config whose eos_token is "!".
TEST_P(TorvTokenizeRefusal, ExitsWithItsCode) {
  std::string arguments = GetParam().arguments;
  if (const size_t at = arguments.find("DIR"); at != std::string::npos) {
    arguments.replace(at, 3, quoted_dir_);
  }
  testing::TempDir scratch;
  if (const size_t at = arguments.find("GIVE_UP"); at != std::string::npos) {
    scratch.Write("tokenizer.json", testing::GiveUpInSplit().dump());
    scratch.Write("tokenizer_config.json", R"({"eos_token": "!"})");
    arguments.replace(at, 7, ShellQuote(scratch.path().string()));
  }
  // An empty input case gives no file, so Run adds no redirect.
  const std::string input =
      GetParam().input.empty() ? "" : scratch.Write("input", GetParam().input).string();
  const auto result = Run(arguments, input);
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  // A refusal must leave standard output empty.
  EXPECT_EQ(result.out, "");
}

// The nested-ids case sends 100000 opening and 100000 closing brackets on standard input.
INSTANTIATE_TEST_SUITE_P(
    Cases, TorvTokenizeRefusal,
    ::testing::Values(RefusalCase{"no_arguments", "", 2},
                      RefusalCase{"unknown_option", "--frobnicate DIR x", 2},
                      RefusalCase{"too_many_arguments", "DIR a b", 2},
                      RefusalCase{"no_tokenizer_there", "/nonexistent x", 1},
                      RefusalCase{"id_not_a_number", "--decode DIR '1 two'", 1},
                      RefusalCase{"id_out_of_range", "--decode DIR 99999999999", 1},
                      RefusalCase{"unknown_id", "--decode DIR '[1, 9999999]'", 1},
                      RefusalCase{"broken_json", "--decode DIR '[1, 2'", 1},
                      RefusalCase{"ids_nested_past_any_stack", "--decode DIR", 1,
                                  std::string(100000, '[') + std::string(100000, ']')},
                      RefusalCase{"text_the_tokenizer_gives_up_on",
                                  "GIVE_UP " + testing::kGiveUpText, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace torv::torv_components
