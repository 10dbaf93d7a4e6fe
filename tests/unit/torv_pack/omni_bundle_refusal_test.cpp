// What torv-pack refuses to write as an omni bundle, each with one line naming the problem,
// exit status 2 and nothing written: options the omni model cannot run (another layout, three
// cache tensors per layer, heads other than 128 wide, a window beyond the rotary tables, the
// InternVL bundle's options), a vocabulary without a row for every id, and tokenizers whose
// tokens would not come out as the ids the engine inserts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bundle_fixtures.h"
#include "support/decoder_harness.h"
#include "support/tokenizer_fixtures.h"
#include "support/tokenizer_reference.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

struct OmniRefusal {
  const char* name;
  // Lays out what the case needs in dir; returns the arguments after --bundle omni, without
  // --output.
  std::function<std::string(const TempDir& dir)> prepare;
  std::string message;  // part of the one line torv-pack prints
};

void PrintTo(const OmniRefusal& r, std::ostream* os) { *os << r.name; }

class OmniBundleRefusalTest : public ::testing::TestWithParam<OmniRefusal> {
 protected:
  TempDir dir_;
};

TEST_P(OmniBundleRefusalTest, RefusesWithOneLineAndWritesNothing) {
  const OmniRefusal& r = GetParam();
  const std::string args = r.prepare(dir_);
  const auto before = Snapshot(dir_.path());
  std::string output;
  EXPECT_EQ(RunTorvPack("--bundle omni " + args + " --output " + dir_.Path("bundle"), &output), 2)
      << output;
  EXPECT_EQ(output.rfind("torv-pack: ", 0), 0u) << output;
  EXPECT_NE(output.find(r.message), std::string::npos) << output;
  EXPECT_EQ(output.find('\n'), output.size() - 1) << "not one line:\n" << output;
  EXPECT_EQ(DifferingEntries(before, Snapshot(dir_.path())), "");
}

std::function<std::string(const TempDir&)> QwenWith(const std::string& more) {
  return [=](const TempDir&) { return "--random --tokenizer " + QwenTokenizerDir() + " " + more; };
}

// A random bundle of a byte-level tokenizer (ids 0..255) changed by edit.
std::function<std::string(const TempDir&)> EditedTokenizer(const std::function<void(Json*)>& edit) {
  return [=](const TempDir& d) {
    Json definition = ByteLevelDefinition();
    edit(&definition);
    return "--random --tokenizer " + WriteTokenizer(d, "tokenizer", definition);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OmniBundleRefusalTest,
    ::testing::Values(
        OmniRefusal{"AnotherLayout", QwenWith("--layout qwen"),
                    "--layout qwen: the omni model's text model reads the omni_text layout"},
        OmniRefusal{"ThreeCacheTensorsPerLayer", QwenWith("--lm-flag"),
                    "--lm-flag: the omni model runs its text model with two cache tensors "
                    "per layer"},
        OmniRefusal{"ModelNames", QwenWith("--name omni"),
                    "--name: the packs of a bundle keep the model names the engine looks for"},
        OmniRefusal{"InternVlConfigurationOption", QwenWith("--vit-cores 1"),
                    "--vit-cores is an option of --bundle internvl"},
        OmniRefusal{"NoTokenizer", [](const TempDir&) { return std::string("--random"); },
                    "--bundle omni needs --tokenizer DIR"},
        OmniRefusal{"HeadsNarrowerThanTheRotaryRows", QwenWith("--head-dim 64"),
                    "the text model's head size is 64, but the omni model's rotary rows and "
                    "sections are 128 wide"},
        OmniRefusal{"WindowBeyondTheRotaryTables", QwenWith("--chunk 256 --cache 4096"),
                    "--cache 4096 reaches beyond the 2048 positions of the rotary tables"},
        OmniRefusal{"VocabularyWithoutRowsForTheInsertedIds", QwenWith("--vocab 151000"),
                    "the tokenizer has ids up to 151668 (with the ids the omni model inserts), "
                    "but the text model has 151000 vocabulary rows"},
        OmniRefusal{"TurnMarkersAtOtherIds",
                    [](const TempDir&) { return "--random --tokenizer " + DefaultModelDir(); },
                    "the omni token '<|endoftext|>' is the token of id 4093, but the engine "
                    "inserts it as 151643"},
        OmniRefusal{"TextOfOtherIds", EditedTokenizer([](Json*) {}),
                    "the opening of a user turn encodes to [151645, 10, 151644, 117, 115, 101, "
                    "114, 10], but the engine inserts [151645, 198, 151644, 872, 198]"},
        OmniRefusal{"InsertedIdIsAnOrdinaryToken",
                    EditedTokenizer([](Json* d) { (*d)["model"]["vocab"]["zz"] = 151646; }),
                    "the id 151646 of the omni token '<|AUDIO|>' is the ordinary token 'zz'"},
        OmniRefusal{"TurnMarkerAtAnotherId", EditedTokenizer([](Json* d) {
                      (*d)["added_tokens"].push_back(AddedToken(300, "<|im_end|>"));
                    }),
                    "the omni token '<|im_end|>' is the token of id 300, but the engine "
                    "inserts it as 151645"}));

}  // namespace
}  // namespace torv::testing
