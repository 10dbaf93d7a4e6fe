// What torv-pack refuses to bundle, each with one line naming the problem and nothing written:
// inputs that do not fit together (widths, vocabularies, windows), tokenizers whose image tokens
// would not come out as the engine needs them, unreadable tokenizer files, and output directories
// it must not replace or cannot write; and an earlier bundle that --force replaces whole, or
// keeps when the write fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "bundle_fixtures.h"
#include "support/decoder_harness.h"
#include "support/tokenizer_fixtures.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

struct BundleRefusal {
  const char* name;
  // Lays out what the case needs in dir; returns the arguments after --bundle internvl, without
  // --output.
  std::function<std::string(const TempDir& dir)> prepare;
  int exit_code;        // 2 refused, 1 a file could not be read or written
  std::string message;  // part of the one line torv-pack prints
  std::string output = "bundle";
};

void PrintTo(const BundleRefusal& r, std::ostream* os) { *os << r.name; }

class BundleRefusalTest : public ::testing::TestWithParam<BundleRefusal> {
 protected:
  TempDir dir_;
};

TEST_P(BundleRefusalTest, RefusesWithOneLineAndWritesNothing) {
  const BundleRefusal& r = GetParam();
  const std::string args = r.prepare(dir_);
  const auto before = Snapshot(dir_.path());
  std::string output;
  EXPECT_EQ(RunTorvPack("--bundle internvl " + args + " --output " + dir_.Path(r.output), &output),
            r.exit_code)
      << output;
  EXPECT_EQ(output.rfind("torv-pack: ", 0), 0u) << output;
  EXPECT_NE(output.find(r.message), std::string::npos) << output;
  EXPECT_EQ(output.find('\n'), output.size() - 1) << "not one line:\n" << output;
  EXPECT_EQ(DifferingEntries(before, Snapshot(dir_.path())), "");
}

std::string RandomWith(const std::string& tokenizer, const std::string& more = "") {
  return "--random --tokenizer " + tokenizer + (more.empty() ? "" : " " + more);
}

// A random bundle of a byte-level tokenizer (ids 0..255) changed by edit.
std::function<std::string(const TempDir&)> EditedTokenizer(const std::function<void(Json*)>& edit,
                                                           const std::string& eos = "") {
  return [=](const TempDir& d) {
    Json definition = ByteLevelDefinition();
    edit(&definition);
    return RandomWith(WriteTokenizer(d, "tokenizer", definition, eos));
  };
}

std::string DefaultTokenizer(const TempDir&) { return RandomWith(DefaultModelDir()); }

INSTANTIATE_TEST_SUITE_P(
    Inputs, BundleRefusalTest,
    ::testing::Values(
        BundleRefusal{
            "VisionWidthOtherThanTheLanguageModels",
            [](const TempDir&) { return RandomWith(DefaultModelDir(), "--llm-hidden 32"); }, 2,
            "--llm-hidden 32 differs from the language model's hidden size 64: the "
            "vision rows are its input embeddings"},
        BundleRefusal{"VisionWidthOtherThanTheCheckpoints",
                      [](const TempDir& d) {
                        return "--hf " + WriteCheckpointWithTokenizer(d, 4100) + " --llm-hidden 64";
                      },
                      2, "--llm-hidden 64 differs from the language model's hidden size 16"},
        BundleRefusal{"VocabularyBelowTheTokenizersIds",
                      [](const TempDir&) { return RandomWith(DefaultModelDir(), "--vocab 4000"); },
                      2,
                      "the tokenizer has ids up to 4098 (with the image tokens), but the language "
                      "model has 4000 vocabulary rows"},
        BundleRefusal{"CheckpointWithoutRowsForTheImageTokens",
                      [](const TempDir&) { return "--hf " + DefaultModelDir(); }, 2,
                      "the tokenizer has ids up to 4098 (with the image tokens), but the language "
                      "model has 4096 vocabulary rows"},
        BundleRefusal{
            "WindowBelowAPicture",
            [](const TempDir&) { return RandomWith(DefaultModelDir(), "--chunk 64 --cache 200"); },
            2, "--cache 200 cannot hold a picture: its image block alone takes 259 tokens"},
        BundleRefusal{
            "PositionsTypeBelowTheWindow",
            [](const TempDir&) { return RandomWith(DefaultModelDir(), "--positions-type int8"); },
            2, "--positions-type int8 holds values up to 127"},
        // The added token "<IMG_CONTEXT><IMG" takes each context token with the next one's start.
        BundleRefusal{
            "ContextTokensSwallowedByALongerAddedToken", EditedTokenizer([](Json* t) {
              (*t)["added_tokens"] = Json::array({AddedToken(256, "<IMG_CONTEXT><IMG")});
            }),
            2,
            "encodes to 1283 ids with 0 of the context token's id 259: the engine merges the "
            "vision rows at exactly 256 of them in a row"},
        // A normalised added token is matched after the normaliser has run on each stretch of
        // text between raw tokens: only the first context token of the block gets the "▁" before
        // it that the token's own normalised text begins with.
        BundleRefusal{"ContextTokenMatchedOnlyAtTheStartOfAStretch", EditedTokenizer([](Json* t) {
                        (*t)["normalizer"] = {{"type", "Prepend"}, {"prepend", "\u2581"}};
                        (*t)["added_tokens"] =
                            Json::array({AddedToken(256, "<IMG_CONTEXT>", true)});
                      }),
                      2, "with 1 of the context token's id 256"},
        BundleRefusal{"ContextTokenTheNormaliserErases", EditedTokenizer([](Json* t) {
                        (*t)["normalizer"] = {{"type", "Replace"},
                                              {"pattern", {{"String", "<IMG_CONTEXT>"}}},
                                              {"content", ""}};
                        (*t)["added_tokens"] =
                            Json::array({AddedToken(256, "<IMG_CONTEXT>", true)});
                      }),
                      2, "the image token '<IMG_CONTEXT>' encodes to [], not to its one id 256"},
        // The engine tells the image's rows by the context token's id, and every prompt holds
        // the other image tokens and text: an id they share would be counted as a row's place.
        BundleRefusal{"ImageTokensOfOneId", EditedTokenizer([](Json* t) {
                        (*t)["added_tokens"] = Json::array(
                            {AddedToken(256, "<img>"), AddedToken(256, "<IMG_CONTEXT>")});
                      }),
                      2,
                      "the image token '<img>' has the id 256 of '<IMG_CONTEXT>' too: the engine "
                      "tells the image's rows by that id"},
        BundleRefusal{"ContextTokenOfATextTokensId", EditedTokenizer([](Json* t) {
                        (*t)["added_tokens"] = Json::array({AddedToken(65, "<IMG_CONTEXT>")});
                      }),
                      2, "the image token '<IMG_CONTEXT>' has the id 65 of 'A' too"},
        BundleRefusal{"EndOfSequenceThatIsNoToken", EditedTokenizer([](Json*) {}, "<|end|>"), 2,
                      "the end-of-sequence token '<|end|>' of "},
        BundleRefusal{"TokenizerWithoutItsConfiguration",
                      [](const TempDir& d) {
                        d.Write("tokenizer/tokenizer.json", ByteLevelDefinition().dump());
                        return RandomWith(d.Path("tokenizer"));
                      },
                      1,
                      "the tokenizer directory needs tokenizer.json and tokenizer_config.json (the "
                      "engine reads both): "},
        BundleRefusal{"TokenizerThatIsNotJson",
                      [](const TempDir& d) {
                        d.Write("tokenizer/tokenizer.json", "{\"model\": ");
                        d.Write("tokenizer/tokenizer_config.json", "{}");
                        return RandomWith(d.Path("tokenizer"));
                      },
                      1, "tokenizer/tokenizer.json: "},
        BundleRefusal{"VocabularyThatIsNoObjectOfIds", EditedTokenizer([](Json* t) {
                        (*t)["model"]["vocab"] = Json::array({Json::array({"a", 0.0})});
                      }),
                      1, "the model has no vocabulary object of token ids (a BPE model's)"},
        BundleRefusal{"IdBeyondInt32", EditedTokenizer([](Json* t) {
                        (*t)["added_tokens"] = Json::array({AddedToken(0, "x")});
                        (*t)["added_tokens"][0]["id"] = 2147483648u;
                      }),
                      1, "added token 0 is not an object with an id from 0 to 2147483647"},
        BundleRefusal{"TokenizerTheEngineDoesNotRun",
                      EditedTokenizer([](Json* t) { (*t)["model"]["type"] = "WordPiece"; }), 1,
                      "the engine cannot load "}),
    [](const ::testing::TestParamInfo<BundleRefusal>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Outputs, BundleRefusalTest,
    ::testing::Values(
        BundleRefusal{"AFile",
                      [](const TempDir& d) {
                        d.Write("bundle", "not a bundle");
                        return DefaultTokenizer(d);
                      },
                      2, "bundle', a regular file: the output must be a directory or a new name"},
        BundleRefusal{"ALink",
                      [](const TempDir& d) {
                        std::filesystem::create_directory(d.Path("elsewhere"));
                        std::filesystem::create_directory_symlink(d.Path("elsewhere"),
                                                                  d.Path("bundle"));
                        return DefaultTokenizer(d);
                      },
                      2, "bundle', a symbolic link: the output must be"},
        BundleRefusal{"ADirectoryWithFiles",
                      [](const TempDir& d) {
                        d.Write("bundle/notes.txt", "mine");
                        return DefaultTokenizer(d);
                      },
                      2,
                      "bundle', a directory that is not empty: give --force to replace an earlier "
                      "output"},
        BundleRefusal{"ForcedOverAFileNoBundleHolds",
                      [](const TempDir& d) {
                        d.Write("bundle/vision.zrm", "an earlier pack");
                        d.Write("bundle/notes.txt", "mine");
                        return DefaultTokenizer(d) + " --force";
                      },
                      2, "it holds 'notes.txt', which is no file of this output"},
        BundleRefusal{"NoParentDirectory", DefaultTokenizer, 1,
                      "cannot create a temporary directory beside '", "missing/bundle"},
        BundleRefusal{"AParentThatIsAFile",
                      [](const TempDir& d) {
                        d.Write("file", "");
                        return DefaultTokenizer(d);
                      },
                      1, "file/bundle': Not a directory", "file/bundle"}),
    [](const ::testing::TestParamInfo<BundleRefusal>& info) { return info.param.name; });

const char kSmallBundle[] = "--random --layers 1 --vit-layers 1 --workdir /models/internvl ";

int RunBundle(const TempDir& dir, const std::string& args, const std::string& name) {
  std::string output;
  const int status = RunTorvPack("--bundle internvl " + std::string(kSmallBundle) + "--tokenizer " +
                                     DefaultModelDir() + " " + args + " --output " + dir.Path(name),
                                 &output);
  EXPECT_EQ(status, 0) << output;
  return status;
}

// --force swaps the new bundle in for the earlier one: afterwards the directory holds exactly
// what a fresh write holds, and no temporary directory is left.
TEST(InternVlBundleOutputTest, ForceReplacesAnEarlierBundleWhole) {
  TempDir dir;
  ASSERT_EQ(RunBundle(dir, "--seed 1", "bundle"), 0);
  ASSERT_EQ(RunBundle(dir, "--seed 2", "fresh"), 0);
  ASSERT_EQ(RunBundle(dir, "--seed 2 --force", "bundle"), 0);
  auto relative = [&](const std::string& name) {
    std::map<std::string, std::string> files;
    for (const auto& [path, what] : Snapshot(dir.Path(name))) {
      files[path.substr(dir.Path(name).size())] = what;
    }
    return files;
  };
  EXPECT_EQ(DifferingEntries(relative("fresh"), relative("bundle")), "");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path().filename() == "bundle" || entry.path().filename() == "fresh")
        << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

// A write that fails part-way (a full disk, here a file-size limit) fails the run and leaves the
// directory as it was: no bundle or the earlier one whole, and no temporary directory.
TEST(InternVlBundleOutputTest, AFailedWriteLeavesWhatWasThere) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier bundle" : "a new bundle");
    TempDir dir;
    if (earlier) {
      ASSERT_EQ(RunBundle(dir, "--seed 1", "bundle"), 0);
    }
    const auto before = Snapshot(dir.path());
    const CommandResult run =
        RunInChild(std::string(TORV_PACK_TOOL) + " --quiet --bundle internvl " + kSmallBundle +
                       "--tokenizer " + DefaultModelDir() + " --seed 2 --force --output " +
                       dir.Path("bundle") + " 2>&1",
                   65536);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("File too large"), std::string::npos) << run.out;
    EXPECT_EQ(DifferingEntries(before, Snapshot(dir.path())), "");
  }
}

}  // namespace
}  // namespace torv::testing
