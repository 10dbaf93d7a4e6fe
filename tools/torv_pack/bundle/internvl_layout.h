// What an InternVL bundle holds (docs/internvl-bundle.md) and the values the engine's InternVL
// model expects of it: the files below the bundle's directory, the image tokens, the tile that
// gives the rows one picture takes, and the configuration's fixed values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torv::pack::internvl {

// Files and directories of a bundle, relative to its directory (the configuration's workdir).
inline constexpr char kConfigFile[] = "internvl_config.json";
inline constexpr char kVisionPack[] = "vision.zrm";
inline constexpr char kLanguagePack[] = "language.zrm";
inline constexpr char kEmbeddingFile[] = "embeddings.bin";
inline constexpr char kTokenizerDir[] = "tokenizer";

// Every name a bundle's directory holds: what --force may replace.
inline std::vector<std::string> BundleEntries() {
  return {kConfigFile, kVisionPack, kLanguagePack, kEmbeddingFile, kTokenizerDir};
}

// InternVL's image markers: the image block of a prompt is the start token, one context token
// per vision row, the end token and a newline.
inline constexpr char kImgStartToken[] = "<img>";
inline constexpr char kImgEndToken[] = "</img>";
inline constexpr char kImgContextToken[] = "<IMG_CONTEXT>";

// The engine merges exactly 256 vision rows per picture and counts the context tokens of its
// prompt as (image_size / 14)^2 / 4: only 448-pixel tiles in patches of 14 give 256 both ways.
inline constexpr int64_t kImageRows = 256;
inline constexpr int64_t kTileSize = 448;
inline constexpr int64_t kPatchSize = 14;

// The vision pack takes one tile per run, so a picture is one tile and needs no thumbnail.
inline constexpr int64_t kTilesPerPicture = 1;

// ImageNet's per-channel mean and standard deviation (R, G, B), which InternViT was trained with.
inline constexpr double kImageNetMean[3] = {0.485, 0.456, 0.406};
inline constexpr double kImageNetStd[3] = {0.229, 0.224, 0.225};

// The engine's names of InternVL's two prompt templates.
inline constexpr const char* kVlmModelTypes[] = {"internvl2", "internvl2_5"};
inline constexpr char kDefaultVlmModelType[] = "internvl2_5";

// The accelerator cores a bundle's steps run on unless told otherwise, and how many cores there
// are.
inline constexpr int kDefaultCore = 0;
inline constexpr int kCoreCount = 4;

}  // namespace torv::pack::internvl
