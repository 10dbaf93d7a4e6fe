/*
 * Turns the torv-pack command line into an Options value and refuses combinations that no target
 * can use. Parser walks the arguments once and stores each value in the option structs. It records
 * every flag in given_, and the per-role element types and scales in types_ and scales_. Run then
 * sends the result to one check per target (decoder, the three encoder kinds, the two bundles).
 * Each check refuses the other targets' options, copies shared values into its own struct and
 * fills defaults, including the integer scales. TypeRangeProblem is a separate check that compares
 * the id and position types against a model's shape.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "dnn/decoder_format.h"
#include "dnn/omni_format.h"
#include "dnn/pack_format.h"

namespace torv::pack {
namespace {

namespace fmtd = zr::pack::decoder;
namespace fmtv = zr::pack::internvit;
namespace fmtov = zr::pack::omni_vision;
namespace fmtoa = zr::pack::omni_audio;

// Real-value ranges the default scales of integer tensors cover (real = stored x scale).
constexpr double kLogitsRange = 64.0;     // logits of trained models stay well inside +-64
// Also the default range of rotary tables and of the vision encoder's integer output rows, both of
// which use this constant.
constexpr double kEmbeddingsRange = 2.0;  // token embeddings, and cosines and sines
// With int16 this gives 32 / 32768 = 1/1024, the help text's default cache scale.
constexpr double kCacheRange = 32.0;      // keys after rotation and values
// The masks' closed value: the sliding models quantise -512, the omni prefill fills -2048.
constexpr double kClosedMask = 512.0;
// Used for the mask when the layout is omni_text, whether that is a decoder pack or the omni
// bundle's text model.
constexpr double kClosedMaskOmni = 2048.0;
// A bundle of random weights is small unless told otherwise: quick to write and to answer with.
constexpr int64_t kBundleHidden = 64;
// The omni model's rotary rows are 128 wide, its text model's heads so too.
constexpr int64_t kOmniHeadDim = 128;

// Dereferences the lookup without a check, so it expects a known code. Codes reach it from Type(),
// which takes them from kElementTypes, or from the pack's type constants.
const zr::pack::ElementType& TypeOf(int32_t code) { return *zr::pack::FindElementType(code); }

// Decides whether a role gets a scale: Scale refuses a scale for a float type and computes one for
// an integer type.
bool IsFloat(int32_t type) { return TypeOf(type).is_float; }
// An integer type whose lowest value is 0, such as uint8 or uint16. Scale refuses these because
// masks, logits, embeddings and caches hold negative values.
bool IsUnsigned(int32_t type) { return !IsFloat(type) && TypeOf(type).lowest == 0; }

// The magnitude of a signed type's lowest value.
double SignedSpan(int32_t type) { return -static_cast<double>(TypeOf(type).lowest); }

// Printed as is by the caller through HelpText; parsing only sets the help flag.
const char kHelp[] = R"(torv-pack: builds a model pack (zrm) of a prefill and a decode model of the
"decoder" kind that share one copy of the weights, or of one of the encoder kinds ("internvit",
"omni_vision", "omni_audio"), or the InternVL or omni bundle of packs with the files the engine's
InternVL or omni model reads.

Usage:
  torv-pack --hf DIR --output PACK [options]
  torv-pack --llama2c FILE --output PACK [options]
  torv-pack --random --hidden N ... --output PACK [options]
  torv-pack --kind internvit --random --llm-hidden E ... --output PACK [options]
  torv-pack --kind omni_vision --random --llm-hidden E ... --output PACK [options]
  torv-pack --kind omni_audio --random --llm-hidden E ... --output PACK [options]
  torv-pack --bundle internvl --random --tokenizer DIR --output DIR [options]
  torv-pack --bundle internvl --hf DIR --output DIR [options]
  torv-pack --bundle omni --random --tokenizer DIR --output DIR [options]
  torv-pack --bundle omni --hf DIR --output DIR [options]

Kind:
  --kind K              decoder (default); internvit: InternVL's vision encoder and projector,
                        one tile of pixels in, rows of the language model's embeddings out;
                        omni_vision, omni_audio: the omni model's vision and audio encoders

Sources (exactly one):
  --hf DIR              Hugging Face checkpoint: config.json and *.safetensors (F32, F16,
                        BF16) of Qwen2ForCausalLM, LlamaForCausalLM or InternLM2ForCausalLM
  --llama2c FILE        llama2.c checkpoint, version 0 (legacy) or 1
  --random              random weights of the dimensions below; the same seed gives the same
                        pack on every machine

Dimensions of --random:
  --hidden N            hidden size (required)
  --layers N            layers (default 2)
  --heads N             query heads (default 4)
  --kv-heads N          key-value heads (default: --heads)
  --head-dim N          head size (default: hidden / heads)
  --ffn N               feed-forward size (default: 4 x hidden)
  --vocab N             vocabulary size (default 256)
  --seed N              generator seed (default 0)
  --tied                the output head is the token embedding table
  --qkv-bias            query, key and value projections carry biases (as Qwen2)
  --output-bias         the attention output projection carries a bias
  --rope-theta X        rotary base (default 10000)
  --norm-eps X          RMSNorm epsilon (default 1e-6)

Target:
  --output PACK         the pack file to write (written to PACK.tmp, then renamed)
  --layout L            qwen (default), sliding or omni_text: the I/O layout of the engine's
                        Qwen, DeepSeek/InternLM or omni text models
  --chunk N             rows of one prefill run (default 128)
  --cache N             keys one run attends over, the cache window (default 1024; >= chunk)
  --weights T           float32, float16 (default) or int8 (symmetric, one scale per row)
  --name PREFIX         model name prefix: PREFIX_prefill and PREFIX_decode (default "model");
                        omni_text: [PREFIX_]text_model_prefill and [PREFIX_]text_model_decode
  --embeddings-input    qwen: input 0 takes embeddings [1, Q, hidden] instead of token ids
  --lm-flag             three cache tensors per layer (qwen, sliding): an auxiliary tensor
                        after each layer's key cache, carried but not used in compute
  --logits-align N      pad every logits row to a multiple of N elements, N up to 64 (qwen;
                        default 1)

Element types of the I/O tensors: int8, uint8, float16, int16, uint16, float32, int32, int64.
  --ids-type T          token ids (qwen, sliding; integer; default int32)
  --positions-type T    position ids (qwen, sliding; integer; default int32)
  --mask-type T         attention mask (default float32 for qwen, int16 otherwise)
  --cache-type T        key and value caches (default float16)
  --logits-type T       logits (default float32 for qwen, int16 otherwise)
  --embeddings-type T   input embeddings (qwen --embeddings-input: default float32;
                        omni_text: default int16)
  --rope-type T         omni_text rotary cosines and sines (default int16)

Quantisation scales of integer tensors (real value = stored value x scale):
  --mask-scale X        default: the closed value (-512; -2048 for omni_text) maps onto the
                        type's lowest value (1/64 for int16 in the sliding layout)
  --logits-scale X      default: +-64 over the type's range (1/512 for int16)
  --embeddings-scale X  default: +-2 over the type's range (1/16384 for int16)
  --rope-scale X        default: +-2 over the type's range (1/16384 for int16)
  --cache-scale X       default: +-32 over the type's range (1/1024 for int16)

The vision encoder (--kind internvit, random weights only):
  --llm-hidden E        the language model's hidden size, the width of the output rows
                        (required)
  --image-size S        tile edge in pixels (default 448)
  --patch P             patch edge in pixels (default 14); S / P must be even: each 2 x 2
                        group of patches becomes one output row ((S / P / 2)^2 rows, 256 by
                        default, the count the InternVL engine takes)
  --vit-hidden N        the encoder's width (default 256)
  --vit-layers N        encoder layers (default 2)
  --vit-heads N         attention heads (default 4)
  --vit-ffn N           feed-forward size (default: 4 x --vit-hidden)
  --norm-eps X          the layers' LayerNorm epsilon (default 1e-6)
  --weights T           float32, float16 (default) or int8
  --pixels-type T       the input: float32 (default) or float16
  --output-type T       the output rows: the language model's input element type (default
                        float32)
  --output-scale X      of an integer output type; default: +-2 over the type's range, as
                        the decoder's --embeddings-scale
  --name NAME           model name (default "internvit")
  --seed N              generator seed (default 0)

The omni model's vision encoder (--kind omni_vision, random weights only): one block of
[G^2, 3 x 2 x P x P] float32 patches in, [G^2 / 4, E] float32 rows out.
  --llm-hidden E        the text decoder's hidden size, the width of the output rows (required)
  --grid G              patches along each edge of the block, even (default 32)
  --patch P             patch edge in pixels (default 14): with G 32, the engine's [1024, 1176]
  --vit-hidden N        the encoder's width (default 64)
  --vit-layers N        encoder layers (default 2)
  --vit-heads N         attention heads (default 4); the head size must be a multiple of 4
  --vit-ffn N           feed-forward size (default: 4 x --vit-hidden)
  --norm-eps X          the LayerNorms' epsilon (default 1e-6)
  --weights T           float32, float16 (default) or int8
  --name NAME           model name (default "visual", which the engine looks for)
  --seed N              generator seed (default 0)

The omni model's audio encoder (--kind omni_audio, random weights only): one chunk of
[1, M, T] float32 features, its [1, 1, T] int32 frame mask and the [1, T2, T2] float32 additive
attention mask in (T2 = (T - 1) / 2 + 1), [T2 / 2, E] float32 rows out.
  --llm-hidden E        the text decoder's hidden size, the width of the output rows (required)
  --mel-bins M          feature rows (default 128)
  --frames T            frames of a chunk, at least 3 (default 200: T2 100, 50 rows)
  --audio-hidden N      the encoder's width, even (default 64)
  --audio-layers N      encoder layers (default 2)
  --audio-heads N       attention heads (default 4)
  --audio-ffn N         feed-forward size (default: 4 x --audio-hidden)
  --norm-eps X          the LayerNorms' epsilon (default 1e-5)
  --weights T           float32, float16 (default) or int8
  --name NAME           model name (default "audio_tower", which the engine looks for)
  --seed N              generator seed (default 0)

The InternVL bundle (--bundle internvl): a directory of a vision pack of random weights, a
language pack in the qwen layout taking embeddings, the CPU embedding table of the language
model, its tokenizer with InternVL's image tokens, and the configuration that names them all.
  --bundle internvl     write the bundle into the directory --output DIR (a new name or an
                        empty directory; written beside it, then renamed)
  --tokenizer DIR       the Hugging Face tokenizer (tokenizer.json, tokenizer_config.json) to
                        copy with the image tokens added (default: the --hf directory)
  --vlm-model-type T    internvl2 or internvl2_5 (default): the engine's prompt template
  --vit-cores L         accelerator cores of the vision encoder, 0 to 3, comma-separated
                        (default 0)
  --prefill-cores L     cores of the language model's prefill (default 0)
  --decode-cores L      cores of its decode (default 0)
  --workdir W           the configuration's workdir (default: the absolute path of DIR)
  --force               replace the earlier bundle in DIR
  The language model takes the decoder's options (qwen layout, --embeddings-input implied;
  --random: --hidden 64 and a vocabulary of the tokenizer's ids by default); the vision tower
  takes --vit-hidden, --vit-layers, --vit-heads, --vit-ffn, --pixels-type, --weights and
  --seed, and makes 448-pixel tiles in patches of 14 into rows of the language model's width
  and --embeddings-type.

The omni bundle (--bundle omni): a directory of the text pack in the omni_text layout, the token
embedding table of its language model, and a resource directory of the audio front end's mel
filter bank, the rotary tables for the pack's base and the tokenizer with the ids the omni model
inserts, a ChatML chat template and <|im_end|> as its end.
  --bundle omni         write the bundle into the directory --output DIR (as for internvl)
  --tokenizer DIR       the Hugging Face tokenizer of Qwen2's ids (default: the --hf directory)
  --force               replace the earlier bundle in DIR
  The text model takes the decoder's options in the omni_text layout, two cache tensors per
  layer, a head size of 128 and a window (--cache) of at most 2048; --random: --hidden 64,
  --head-dim 128 and a vocabulary of the tokenizer's ids by default.

Other:
  --quiet               no progress bar
  --help                this text
)";

// Holds the state of one parse. It keeps references to the arguments, the Options being filled and
// the error string. It also records what was given, so that checks can tell a default from an
// explicit value.
class Parser {
 public:
  // args_ is a reference member, so the vector must outlive the Parser. ParseOptions meets this by
  // using a temporary Parser within one call.
  Parser(const std::vector<std::string>& args, Options* o, std::string* error)
      : args_(args), o_(o), error_(error) {}

  // Parses every argument, then validates and fills defaults for the target selected by --kind or
  // --bundle.
  bool Run();

 private:
  // Returns false, so callers can write `return Fail(...)` or `ok || Fail(...)`. Each failure
  // overwrites the one message in *error_.
  bool Fail(const std::string& text) {
    *error_ = text;
    return false;
  }

  // Consumes the following argument as the flag's value by advancing i_. This keeps Run's loop
  // from treating the value as a flag. A flag given last fails.
  bool Next(const std::string& flag, std::string* value) {
    if (i_ + 1 >= args_.size()) return Fail(flag + " needs a value");
    *value = args_[++i_];
    return true;
  }

  // Parses a base-10 whole number within [lowest, largest]. The default of 1 makes zero invalid
  // for dimensions, so a stored 0 can mean "not given". Empty text, trailing characters ("12x"),
  // overflow (errno ERANGE) and out-of-range values all fail with the limits in the message.
  bool Integer(const std::string& flag, int64_t* out, int64_t lowest = 1,
               int64_t largest = zr::pack::transformer::kMaxDimension) {
    std::string text;
    if (!Next(flag, &text)) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno, so errno is cleared first to avoid reading a
    // stale value.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lowest || v > largest) {
      return Fail(flag + " takes a whole number from " + std::to_string(lowest) + " to " +
                  std::to_string(largest) + ", not '" + text + "'");
    }
    *out = v;
    return true;
  }

  // Accepts only finite values above zero. This refuses "0", negatives, "inf" and "nan", because
  // epsilons, the rotary base and scales are all positive.
  bool Number(const std::string& flag, double* out) {
    std::string text;
    if (!Next(flag, &text)) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v <= 0) {
      return Fail(flag + " takes a positive number, not '" + text + "'");
    }
    *out = v;
    return true;
  }

  // Matches the value against every name in kElementTypes. While scanning, it builds the
  // comma-separated list of names for the error message.
  bool Type(const std::string& flag, int32_t* out) {
    std::string text;
    if (!Next(flag, &text)) return false;
    std::string names;
    for (const zr::pack::ElementType& type : zr::pack::kElementTypes) {
      if (text == type.name) {
        *out = type.code;
        return true;
      }
      names += std::string(names.empty() ? "" : ", ") + type.name;
    }
    return Fail(flag + " takes one of " + names + ", not '" + text + "'");
  }

  // A list of accelerator cores: indices 0 to 3, comma-separated, each once.
  bool Cores(const std::string& flag, std::vector<int>* out) {
    // Items are split at commas. Example: "0,2" gives {0, 2}. An empty value, a trailing comma
    // ("0,") or ",1" yields an empty item, which the one-character test refuses.
    std::string text;
    if (!Next(flag, &text)) return false;
    std::vector<int> cores;
    size_t begin = 0;
    for (;;) {
      // find returns npos when no comma remains, and min clamps that to the text's end, so the
      // last item is read like the others.
      const size_t end = std::min(text.find(',', begin), text.size());
      const std::string item = text.substr(begin, end - begin);
      // Only a single digit from '0' up to kCoreCount - 1 passes. Multi-digit items such as "10"
      // fail on their length.
      if (item.size() != 1 || item[0] < '0' || item[0] >= '0' + internvl::kCoreCount) {
        return Fail(flag + " takes core indices 0 to " + std::to_string(internvl::kCoreCount - 1) +
                    " separated by commas, not '" + text + "'");
      }
      const int core = item[0] - '0';
      // A linear search is enough because at most kCoreCount distinct indices can pass.
      if (std::find(cores.begin(), cores.end(), core) != cores.end()) {
        return Fail(flag + " lists core " + item + " twice");
      }
      cores.push_back(core);
      // Stops after the item that reached the end of the text. Otherwise begin moves past the
      // comma to the next item.
      if (end == text.size()) break;
      begin = end + 1;
    }
    *out = cores;
    return true;
  }

  // Applies one flag (and its value, if any) to the option structs. Unknown flags fail.
  bool Option(const std::string& flag);
  // Fails on the first of `count` flags that was given, naming `owner` as the target it belongs
  // to.
  bool RefuseOptionsOfOthers(const char* const* flags, size_t count, const std::string& owner);
  // The decoder-kind check: it refuses every encoder and bundle option, then runs CheckDecoder.
  bool Check();
  // Source, output, layout and I/O role checks shared by the decoder kind and both bundles'
  // language models.
  bool CheckDecoder();
  // Fills the decoder's I/O element types and scales and, for --random, its missing dimensions. It
  // must follow CheckDecoder, because it relies on a valid layout.
  bool Defaults();
  // Checks --kind internvit and fills its defaults, pixel type, output type and output scale.
  bool CheckVision();
  // What every encoder kind requires and refuses (random weights, the output, the language
  // model's width; no decoder or bundle options); `kind` names it in messages.
  bool CheckEncoder(const std::string& kind);
  // Checks --kind omni_vision, copying the shared --vit-* and --llm-hidden values into its own
  // options.
  bool CheckOmniVision();
  // Checks --kind omni_audio, taking its output width from --llm-hidden.
  bool CheckOmniAudio();
  // An omni encoder's options that the other targets share (the feed-forward size, epsilon,
  // name and weight type), then its shape's check.
  template <typename Encoder>
  bool EncoderDefaults(Encoder* e, const char* ffn_flag, const std::string& kind,
                       std::string (*check)(const Encoder&)) {
    // e->hidden must already hold its final value, because the feed-forward default is four times
    // it. For omni_vision, CheckOmniVision copies --vit-hidden in before calling this.
    if (!given_.count(ffn_flag)) e->ffn = 4 * e->hidden;
    // --norm-eps, --name and --weights are parsed into the decoder's fields whatever the kind, so
    // they are copied here. Only the given values are copied, so the encoder's own defaults
    // survive otherwise.
    if (given_.count("--norm-eps")) e->norm_eps = o_->random_shape.norm_eps;
    if (given_.count("--name")) e->name = o_->pack.name;
    e->weight_type = o_->pack.weight_type;
    const std::string problem = check(*e);
    // An empty problem string from the shape check means success. Otherwise the problem is
    // prefixed with the kind.
    return problem.empty() || Fail("--kind " + kind + ": " + problem);
  }
  // The vision encoder's defaults and checks that a vision pack and a bundle share; what names
  // the target in messages.
  bool VisionDefaults(const std::string& what);
  bool CheckBundle();
  bool CheckOmniBundle();
  // What both bundles take of a tokenizer source and a random language model.
  bool BundleSource(const std::string& what);
  // The scale of an integer I/O tensor: the given one, or `range` over the type's values; a
  // scale for a float type and an unsigned type for signed values are refused.
  bool Scale(const std::string& role, int32_t type, double range, float* scale);

  // Borrowed from the caller; i_ indexes it during Run.
  const std::vector<std::string>& args_;
  Options* o_;
  std::string* error_;
  // Index of the argument being parsed. Next advances it over a flag's value.
  size_t i_ = 0;
  // Every flag seen, and only flags, because values are skipped through i_. Run uses it to refuse
  // repeats, and the checks use it to tell given values from defaults.
  std::set<std::string> given_;
  // Given --ROLE-scale values, keyed by role name ("mask", "logits", "output"...). Kept as double
  // until Scale narrows them to float.
  std::map<std::string, double> scales_;
  // Given --ROLE-type codes, keyed by role name. Roles that are absent get their layout's defaults
  // in Defaults or VisionDefaults.
  std::map<std::string, int32_t> types_;
};

// The table of handlers is rebuilt on every call; each lambda captures this call's flag for its
// messages. Several flags land in one struct whatever the kind: --llm-hidden and --vit-* go to the
// InternVit options, and --name, --weights and --norm-eps go to the decoder's. The per-kind checks
// later copy them where they belong.
bool Parser::Option(const std::string& flag) {
  DecoderShape& r = o_->random_shape;
  DecoderPackOptions& p = o_->pack;
  InternVitPackOptions& v = o_->vision;
  BundleOptions& b = o_->bundle;
  // Allows only one of --hf, --llama2c and --random. --random takes no value, and the other two
  // read their path into input.
  auto set_source = [&](Source source) {
    if (o_->source != Source::kNone) return Fail("give one source: --hf, --llama2c or --random");
    o_->source = source;
    return source == Source::kRandom || Next(flag, &o_->input);
  };
  const std::map<std::string, std::function<bool()>> table = {
      {"--help", [&] { return o_->help = true; }},
      {"--kind",
       [&] {
         std::string kind;
         if (!Next(flag, &kind)) return false;
         // The accepted names come from each format's kKind constant, so they match the kind
         // strings those formats define.
         const std::pair<const char*, Kind> kinds[] = {{fmtd::kKind, Kind::kDecoder},
                                                       {fmtv::kKind, Kind::kInternVit},
                                                       {fmtov::kKind, Kind::kOmniVision},
                                                       {fmtoa::kKind, Kind::kOmniAudio}};
         for (const auto& [name, value] : kinds) {
           if (kind == name) {
             o_->kind = value;
             return true;
           }
         }
         return Fail("--kind takes decoder, internvit, omni_vision or omni_audio, not '" + kind +
                     "'");
       }},
      {"--bundle",
       [&] {
         std::string what;
         if (!Next(flag, &what)) return false;
         // The kind is set before the value is checked. An invalid value still fails on the next
         // line, which ends parsing.
         o_->kind = what == "omni" ? Kind::kOmniBundle : Kind::kInternVlBundle;
         return what == "internvl" || what == "omni" ||
                Fail("--bundle takes internvl or omni, not '" + what + "'");
       }},
      {"--tokenizer", [&] { return Next(flag, &b.tokenizer); }},
      {"--vlm-model-type", [&] { return Next(flag, &b.vlm_model_type); }},
      {"--vit-cores", [&] { return Cores(flag, &b.vit_cores); }},
      {"--prefill-cores", [&] { return Cores(flag, &b.prefill_cores); }},
      {"--decode-cores", [&] { return Cores(flag, &b.decode_cores); }},
      {"--workdir", [&] { return Next(flag, &b.workdir); }},
      {"--force", [&] { return b.force = true; }},
      {"--llm-hidden", [&] { return Integer(flag, &v.output); }},
      {"--image-size", [&] { return Integer(flag, &v.image_size); }},
      {"--patch", [&] { return Integer(flag, &v.patch); }},
      {"--vit-hidden", [&] { return Integer(flag, &v.hidden); }},
      {"--vit-layers", [&] { return Integer(flag, &v.layers); }},
      {"--vit-heads", [&] { return Integer(flag, &v.heads); }},
      {"--vit-ffn", [&] { return Integer(flag, &v.ffn); }},
      {"--grid", [&] { return Integer(flag, &o_->omni_vision.grid); }},
      {"--mel-bins", [&] { return Integer(flag, &o_->omni_audio.mel_bins); }},
      {"--frames", [&] { return Integer(flag, &o_->omni_audio.frames); }},
      {"--audio-hidden", [&] { return Integer(flag, &o_->omni_audio.hidden); }},
      {"--audio-layers", [&] { return Integer(flag, &o_->omni_audio.layers); }},
      {"--audio-heads", [&] { return Integer(flag, &o_->omni_audio.heads); }},
      {"--audio-ffn", [&] { return Integer(flag, &o_->omni_audio.ffn); }},
      {"--hf", [&] { return set_source(Source::kHf); }},
      {"--llama2c", [&] { return set_source(Source::kLlama2c); }},
      {"--random", [&] { return set_source(Source::kRandom); }},
      {"--output", [&] { return Next(flag, &o_->output); }},
      {"--hidden", [&] { return Integer(flag, &r.hidden); }},
      {"--layers", [&] { return Integer(flag, &r.layers); }},
      {"--heads", [&] { return Integer(flag, &r.heads); }},
      {"--kv-heads", [&] { return Integer(flag, &r.kv_heads); }},
      {"--head-dim", [&] { return Integer(flag, &r.head_dim); }},
      {"--ffn", [&] { return Integer(flag, &r.ffn); }},
      {"--vocab", [&] { return Integer(flag, &r.vocab); }},
      {"--seed",
       [&] {
         // The lowest of 0 allows seed 0. The upper limit stays Integer's default of
         // kMaxDimension.
         int64_t seed = 0;
         if (!Integer(flag, &seed, 0)) return false;
         o_->seed = static_cast<uint64_t>(seed);
         return true;
       }},
      {"--tied", [&] { return r.tied_embeddings = true; }},
      {"--qkv-bias", [&] { return r.qkv_bias = true; }},
      {"--output-bias", [&] { return r.output_bias = true; }},
      {"--rope-theta", [&] { return Number(flag, &r.rope_theta); }},
      {"--norm-eps", [&] { return Number(flag, &r.norm_eps); }},
      {"--layout", [&] { return Next(flag, &p.layout); }},
      {"--chunk", [&] { return Integer(flag, &p.chunk); }},
      {"--cache", [&] { return Integer(flag, &p.cache); }},
      {"--weights",
       [&] {
         // Type() accepts any element type name, so this narrows the weights to the three types
         // the help text lists.
         if (!Type(flag, &p.weight_type)) return false;
         return p.weight_type == zr::pack::kInt8 || p.weight_type == zr::pack::kFloat16 ||
                p.weight_type == zr::pack::kFloat32 ||
                Fail("--weights takes float32, float16 or int8");
       }},
      {"--name", [&] { return Next(flag, &p.name); }},
      {"--embeddings-input", [&] { return p.embeddings_input = true; }},
      {"--lm-flag", [&] { return p.lm_flag = true; }},
      {"--logits-align",
       [&] {
         // Overrides Integer's upper limit, so the padding stays within 1 to kMaxRowAlignment.
         return Integer(flag, &p.logits_align, 1, static_cast<int64_t>(zr::pack::kMaxRowAlignment));
       }},
      {"--quiet", [&] { return o_->quiet = true; }},
  };
  // Fixed flags are looked up first. Anything else is tried as a per-role --ROLE-type or
  // --ROLE-scale flag below.
  const auto it = table.find(flag);
  if (it != table.end()) return it->second();
  // Example: "--mask-scale" stores a number in scales_["mask"], and "--pixels-type" stores a code
  // in types_["pixels"]. operator[] creates the entry before parsing. A failed parse still ends
  // the run, so that entry is never read.
  for (const char* role :
       {"ids", "positions", "mask", "cache", "logits", "embeddings", "rope", "pixels", "output"}) {
    const std::string name = role;
    if (flag == "--" + name + "-type") return Type(flag, &types_[name]);
    // ids, positions and pixels never take a scale. Ids and positions must be integer types, and
    // pixels must be float types (see VisionDefaults).
    if (flag == "--" + name + "-scale" && name != "ids" && name != "positions" &&
        name != "pixels") {
      return Number(flag, &scales_[name]);
    }
  }
  return Fail("unknown option '" + flag + "' (see --help)");
}

// given_ rejects a repeated flag before it is applied, so a second value never overwrites a first
// one. Option's Next calls move i_ past each value, so the loop's ++i_ lands on the next flag.
bool Parser::Run() {
  for (i_ = 0; i_ < args_.size(); ++i_) {
    const std::string& flag = args_[i_];
    if (!given_.insert(flag).second) return Fail(flag + " is given twice");
    if (!Option(flag)) return false;
    // Stops at --help without validating anything, so a command line containing --help succeeds
    // even if it is otherwise incomplete.
    if (o_->help) return true;
  }
  // Both flags set kind, so the later one would silently override the earlier. Refusing the pair
  // avoids that.
  if (given_.count("--bundle") && given_.count("--kind")) {
    return Fail("--bundle writes packs of both kinds: leave out --kind");
  }
  switch (o_->kind) {
    case Kind::kInternVit: return CheckVision();
    case Kind::kOmniVision: return CheckOmniVision();
    case Kind::kOmniAudio: return CheckOmniAudio();
    case Kind::kInternVlBundle: return CheckBundle();
    case Kind::kOmniBundle: return CheckOmniBundle();
    // Kind::kDecoder, the default: refuse the other targets' options, then fill the decoder's
    // defaults.
    default: return Check() && Defaults();
  }
}

// Options of one kind only, refused with the other.
const char* const kEncoderOnly[] = {"--llm-hidden"};
// Options shared by the two vision encoders; CheckOmniVision copies them from the InternVit
// struct.
const char* const kVisionOnly[] = {"--patch", "--vit-hidden", "--vit-layers", "--vit-heads",
                                   "--vit-ffn"};
// Decoder-only options that every encoder kind refuses. --norm-eps, --name and --weights are left
// out because the encoders use them too.
const char* const kDecoderOnly[] = {
    "--hf",       "--llama2c",          "--hidden",     "--layers",      "--heads",
    "--kv-heads", "--head-dim",         "--ffn",        "--vocab",       "--tied",
    "--qkv-bias", "--output-bias",      "--rope-theta", "--layout",      "--chunk",
    "--cache",    "--embeddings-input", "--lm-flag",    "--logits-align"};
// Of internvit only: the omni vision encoder's block and I/O types are the engine's.
const char* const kInternVitOnly[] = {"--image-size", "--pixels-type", "--output-type",
                                      "--output-scale"};
// The grid is parsed straight into the omni vision options; every other target refuses it.
const char* const kOmniVisionOnly[] = {"--grid"};
// Parsed straight into the omni audio options; every other target refuses them.
const char* const kOmniAudioOnly[] = {"--mel-bins",     "--frames",      "--audio-hidden",
                                      "--audio-layers", "--audio-heads", "--audio-ffn"};
// The owners named when another kind is given one of these.
constexpr char kEncoderKinds[] = "--kind internvit, omni_vision or omni_audio";
// Owner text for kVisionOnly, used in refusal messages by targets that are not vision encoders.
constexpr char kVisionKinds[] = "--kind internvit or omni_vision";
// The decoder's I/O roles. The encoder kinds refuse both the type and the scale flags of every
// role listed here.
const char* const kDecoderRoles[] = {"ids",    "positions",  "mask", "cache",
                                     "logits", "embeddings", "rope"};
// Options that only bundle targets read. The decoder and the encoder kinds refuse them.
const char* const kBundleOnly[] = {"--tokenizer", "--force"};
// The InternVL configuration's keys, which an omni bundle has no place for.
const char* const kInternVlOnly[] = {"--vlm-model-type", "--vit-cores", "--prefill-cores",
                                     "--decode-cores", "--workdir"};

// Checks in array order, so the message names the first offending flag of the list, not the first
// one on the command line.
bool Parser::RefuseOptionsOfOthers(const char* const* flags, size_t count,
                                   const std::string& owner) {
  for (size_t i = 0; i < count; ++i) {
    if (given_.count(flags[i])) return Fail(std::string(flags[i]) + " is an option of " + owner);
  }
  return true;
}

// The order of the checks decides which message a user sees first. Foreign options are refused
// before a missing source, output or width is reported.
bool Parser::CheckEncoder(const std::string& kind) {
  if (!RefuseOptionsOfOthers(kDecoderOnly, std::size(kDecoderOnly), "the decoder kind") ||
      !RefuseOptionsOfOthers(kBundleOnly, std::size(kBundleOnly), "--bundle internvl") ||
      !RefuseOptionsOfOthers(kInternVlOnly, std::size(kInternVlOnly), "--bundle internvl")) {
    return false;
  }
  // A decoder role's type or scale would be parsed but never read by an encoder, so these are
  // refused.
  for (const char* role : kDecoderRoles) {
    if (types_.count(role) || scales_.count(role)) {
      return Fail(std::string("--") + role + "-type and --" + role +
                  "-scale are options of the decoder kind");
    }
  }
  // Encoders are only generated with random weights. --hf and --llama2c are refused earlier
  // through kDecoderOnly, so this mainly catches a missing --random.
  if (o_->source != Source::kRandom) {
    return Fail("--kind " + kind + " has no checkpoint source: give --random");
  }
  if (o_->output.empty()) return Fail("give the pack to write: --output PACK");
  if (!given_.count("--llm-hidden")) {
    return Fail("--kind " + kind + " needs --llm-hidden, the language model's hidden size");
  }
  return true;
}

// Unlike omni_audio and the bundles, omni_vision accepts kVisionOnly options and reads them from
// the InternVit struct they were parsed into.
bool Parser::CheckOmniVision() {
  if (!CheckEncoder(fmtov::kKind) ||
      !RefuseOptionsOfOthers(kInternVitOnly, std::size(kInternVitOnly), "--kind internvit") ||
      !RefuseOptionsOfOthers(kOmniAudioOnly, std::size(kOmniAudioOnly), "--kind omni_audio")) {
    return false;
  }
  OmniVisionPackOptions& ov = o_->omni_vision;
  const InternVitPackOptions& v = o_->vision;
  // Each entry maps a flag to (destination in the omni options, value parsed into the InternVit
  // struct). Only given flags are copied, so the omni defaults stay otherwise: width 64 rather
  // than internvit's 256.
  const std::pair<const char*, std::pair<int64_t*, int64_t>> given[] = {
      {"--patch", {&ov.patch, v.patch}},        {"--vit-hidden", {&ov.hidden, v.hidden}},
      {"--vit-layers", {&ov.layers, v.layers}}, {"--vit-heads", {&ov.heads, v.heads}},
      {"--vit-ffn", {&ov.ffn, v.ffn}},          {"--llm-hidden", {&ov.output, v.output}}};
  for (const auto& [flag, target] : given) {
    if (given_.count(flag)) *target.first = target.second;
  }
  // Runs after the copy, so a given --vit-hidden feeds the 4 x hidden default of the feed-forward
  // size.
  return EncoderDefaults(&ov, "--vit-ffn", fmtov::kKind, CheckOmniVisionShape);
}

bool Parser::CheckOmniAudio() {
  if (!CheckEncoder(fmtoa::kKind) ||
      !RefuseOptionsOfOthers(kVisionOnly, std::size(kVisionOnly), kVisionKinds) ||
      !RefuseOptionsOfOthers(kInternVitOnly, std::size(kInternVitOnly), "--kind internvit") ||
      !RefuseOptionsOfOthers(kOmniVisionOnly, std::size(kOmniVisionOnly), "--kind omni_vision")) {
    return false;
  }
  OmniAudioPackOptions& a = o_->omni_audio;
  // Copied without a test because CheckEncoder has already required --llm-hidden.
  a.output = o_->vision.output;
  return EncoderDefaults(&a, "--audio-ffn", fmtoa::kKind, CheckOmniAudioShape);
}

// --norm-eps and --name are copied before VisionDefaults, so the shape check sees the final
// values.
bool Parser::CheckVision() {
  if (!CheckEncoder(fmtv::kKind) ||
      !RefuseOptionsOfOthers(kOmniVisionOnly, std::size(kOmniVisionOnly), "--kind omni_vision") ||
      !RefuseOptionsOfOthers(kOmniAudioOnly, std::size(kOmniAudioOnly), "--kind omni_audio")) {
    return false;
  }
  InternVitPackOptions& v = o_->vision;
  if (given_.count("--norm-eps")) v.norm_eps = o_->random_shape.norm_eps;
  if (given_.count("--name")) v.name = o_->pack.name;
  if (!VisionDefaults("--kind internvit")) return false;
  // A float output type needs no scale, and Scale leaves output_scale unchanged. An integer type
  // gets ±2 over its range, such as 1/16384 for int16, unless --output-scale is given.
  v.output_type = types_.count("output") ? types_["output"] : zr::pack::kFloat32;
  return Scale("output", v.output_type, kEmbeddingsRange, &v.output_scale);
}

// Shared with CheckBundle, so a vision pack and a bundle's vision tower get the same feed-forward
// default, weight type, shape check and pixel rule.
bool Parser::VisionDefaults(const std::string& what) {
  InternVitPackOptions& v = o_->vision;
  if (!given_.count("--vit-ffn")) v.ffn = 4 * v.hidden;
  v.weight_type = o_->pack.weight_type;
  // The shape is checked before the pixel type, so shape problems are reported first.
  const std::string problem = CheckInternVitShape(v);
  if (!problem.empty()) return Fail(what + ": " + problem);
  v.pixels_type = types_.count("pixels") ? types_["pixels"] : zr::pack::kFloat32;
  if (!IsFloat(v.pixels_type)) {
    // The engine copies the normalised pixels into the tensor as they are, without a scale.
    return Fail("--pixels-type must be float32 or float16: the engine writes the pixels unscaled");
  }
  return true;
}

// The order of steps matters. BundleSource fills the random hidden size before CheckDecoder, which
// would otherwise fail with "--random needs --hidden". Embeddings input is set before CheckDecoder
// so the role checks treat ids as absent and embeddings as present. The output type and scale are
// compared only after Defaults has fixed the embeddings' type and scale.
bool Parser::CheckBundle() {
  DecoderPackOptions& p = o_->pack;
  InternVitPackOptions& v = o_->vision;
  BundleOptions& b = o_->bundle;
  if (o_->output.empty()) return Fail("give the bundle's directory: --output DIR");
  if (!RefuseOptionsOfOthers(kOmniVisionOnly, std::size(kOmniVisionOnly), "--kind omni_vision") ||
      !RefuseOptionsOfOthers(kOmniAudioOnly, std::size(kOmniAudioOnly), "--kind omni_audio")) {
    return false;
  }
  // Compared without checking given_, so a layout not given keeps its qwen default and passes.
  if (p.layout != fmtd::kLayoutQwen) {
    return Fail("--layout " + p.layout + ": the InternVL model's language model reads the qwen " +
                "layout");
  }
  if (p.lm_flag) {
    return Fail(
        "--lm-flag: the InternVL model runs its language model with two cache tensors "
        "per layer");
  }
  if (given_.count("--name")) {
    return Fail("--name: the packs of a bundle keep the model names the engine looks for");
  }
  // The tile and patch sizes are refused unless they equal the engine's. Without --image-size and
  // --patch, this holds only if the InternVit defaults equal kTileSize and kPatchSize.
  if (v.image_size != internvl::kTileSize || v.patch != internvl::kPatchSize) {
    return Fail("a bundle's tile is " + std::to_string(internvl::kTileSize) +
                " pixels in patches of " + std::to_string(internvl::kPatchSize) + ", not " +
                std::to_string(v.image_size) + " in patches of " + std::to_string(v.patch) +
                ": the engine merges " + std::to_string(internvl::kImageRows) +
                " vision rows per picture and counts them as (image size / 14)^2 / 4");
  }
  // Accepts only names listed in kVlmModelTypes, compared as whole strings.
  if (std::find_if(std::begin(internvl::kVlmModelTypes), std::end(internvl::kVlmModelTypes),
                   [&](const char* type) { return b.vlm_model_type == type; }) ==
      std::end(internvl::kVlmModelTypes)) {
    return Fail("--vlm-model-type takes internvl2 or internvl2_5, not '" + b.vlm_model_type + "'");
  }
  if (!BundleSource("--bundle internvl")) return false;
  // Always on for this bundle; the language model receives the vision rows through its embeddings
  // input.
  p.embeddings_input = true;
  if (!CheckDecoder() || !Defaults() || !VisionDefaults("--bundle internvl")) return false;
  // The engine copies the vision rows into the language model's embeddings input byte for byte.
  if (given_.count("--output-type") && types_["output"] != p.embeddings_type) {
    return Fail("--output-type " + std::string(TypeOf(types_["output"]).name) +
                " differs from the language model's --embeddings-type " +
                TypeOf(p.embeddings_type).name +
                ": the engine copies the vision rows into its embeddings input byte for byte");
  }
  if (given_.count("--output-scale") &&
      static_cast<float>(scales_["output"]) != p.embeddings_scale) {
    return Fail("--output-scale differs from the embeddings input's scale " +
                std::to_string(p.embeddings_scale) +
                ": the engine copies the vision rows into it byte for byte");
  }
  // Copied last: without --output-type or --output-scale, the vision rows take the language
  // model's embeddings type and scale.
  v.output_type = p.embeddings_type;
  v.output_scale = p.embeddings_scale;
  return true;
}

// --hf can supply the tokenizer from its own directory, so only --random needs --tokenizer. Given
// dimensions are kept; hidden is filled only while it is still 0.
bool Parser::BundleSource(const std::string& what) {
  if (o_->bundle.tokenizer.empty() && o_->source != Source::kHf) {
    return Fail(what +
                " needs --tokenizer DIR, a Hugging Face tokenizer directory (--hf brings its "
                "own)");
  }
  if (o_->source == Source::kRandom && o_->random_shape.hidden == 0) {
    o_->random_shape.hidden = kBundleHidden;
  }
  // Without --vocab, a later step sizes the vocabulary from the tokenizer. Defaults still sets its
  // own 256 meanwhile.
  o_->bundle.vocab_from_tokenizer = !given_.count("--vocab");
  return true;
}

// --layout is accepted only as omni_text, then forced, so a missing flag also gives omni_text. The
// encoder options are all refused, and the encoders use their kinds' default shapes.
bool Parser::CheckOmniBundle() {
  DecoderPackOptions& p = o_->pack;
  if (o_->output.empty()) return Fail("give the bundle's directory: --output DIR");
  if (!RefuseOptionsOfOthers(kEncoderOnly, std::size(kEncoderOnly), kEncoderKinds) ||
      !RefuseOptionsOfOthers(kVisionOnly, std::size(kVisionOnly), kVisionKinds) ||
      !RefuseOptionsOfOthers(kInternVitOnly, std::size(kInternVitOnly), "--kind internvit") ||
      !RefuseOptionsOfOthers(kOmniVisionOnly, std::size(kOmniVisionOnly), "--kind omni_vision") ||
      !RefuseOptionsOfOthers(kOmniAudioOnly, std::size(kOmniAudioOnly), "--kind omni_audio") ||
      !RefuseOptionsOfOthers(kInternVlOnly, std::size(kInternVlOnly), "--bundle internvl")) {
    return false;
  }
  if (given_.count("--layout") && p.layout != fmtd::kLayoutOmniText) {
    return Fail("--layout " + p.layout + ": the omni model's text model reads the omni_text " +
                "layout");
  }
  p.layout = fmtd::kLayoutOmniText;
  if (p.lm_flag) {
    return Fail("--lm-flag: the omni model runs its text model with two cache tensors per layer");
  }
  if (given_.count("--name")) {
    return Fail("--name: the packs of a bundle keep the model names the engine looks for");
  }
  if (!BundleSource("--bundle omni")) return false;
  // Set before Defaults. Otherwise Defaults would derive hidden / heads, such as 64 / 4 = 16,
  // instead of the 128 the omni model needs.
  if (o_->source == Source::kRandom && o_->random_shape.head_dim == 0) {
    o_->random_shape.head_dim = kOmniHeadDim;
  }
  // The encoders are random whatever the text model's source: the kinds' default shapes in the
  // text model's weight type.
  o_->omni_vision.weight_type = o_->omni_audio.weight_type = p.weight_type;
  return CheckDecoder() && Defaults();
}

// Example: int8 logits get 64 / 128 = 0.5, and int16 masks in the sliding layout get 512 / 32768 =
// 1/64. A given --ROLE-scale replaces the default as is.
bool Parser::Scale(const std::string& role, int32_t type, double range, float* scale) {
  if (IsFloat(type)) {
    // Float types are stored unscaled, so *scale is left as it was and a given scale for them is
    // refused.
    return !scales_.count(role) || Fail("--" + role + "-scale applies to integer types; --" + role +
                                        "-type is a float type");
  }
  // The unsigned check runs on the type alone, whether or not a scale was given.
  if (IsUnsigned(type)) {
    return Fail("--" + role + "-type " + TypeOf(type).name +
                " cannot hold the negative values of this tensor");
  }
  *scale = static_cast<float>(scales_.count(role) ? scales_[role] : range / SignedSpan(type));
  return true;
}

// Each call fails fast: the first foreign option stops the chain before CheckDecoder runs.
bool Parser::Check() {
  return RefuseOptionsOfOthers(kEncoderOnly, std::size(kEncoderOnly), kEncoderKinds) &&
         RefuseOptionsOfOthers(kVisionOnly, std::size(kVisionOnly), kVisionKinds) &&
         RefuseOptionsOfOthers(kInternVitOnly, std::size(kInternVitOnly), "--kind internvit") &&
         RefuseOptionsOfOthers(kOmniVisionOnly, std::size(kOmniVisionOnly), "--kind omni_vision") &&
         RefuseOptionsOfOthers(kOmniAudioOnly, std::size(kOmniAudioOnly), "--kind omni_audio") &&
         RefuseOptionsOfOthers(kBundleOnly, std::size(kBundleOnly), "--bundle internvl") &&
         RefuseOptionsOfOthers(kInternVlOnly, std::size(kInternVlOnly), "--bundle internvl") &&
         CheckDecoder();
}

// The decoder's options, of a pack of its own or of a bundle's language model.
bool Parser::CheckDecoder() {
  // The bundles call this too, after their own checks have forced or filled the layout, embeddings
  // input and random hidden size.
  const DecoderPackOptions& p = o_->pack;
  if (o_->source == Source::kNone)
    return Fail("give a source: --hf DIR, --llama2c FILE or --random");
  if (o_->output.empty()) return Fail("give the pack to write: --output PACK");
  // Options that only describe --random's generated weights; --hf and --llama2c take these values
  // from the checkpoint.
  static const char* kRandomOnly[] = {
      "--hidden", "--layers", "--heads",    "--kv-heads",    "--head-dim",   "--ffn",     "--vocab",
      "--seed",   "--tied",   "--qkv-bias", "--output-bias", "--rope-theta", "--norm-eps"};
  // A bundle's encoders are random whatever the language model's source.
  const bool seeds_vision = o_->kind == Kind::kInternVlBundle || o_->kind == Kind::kOmniBundle;
  for (const char* flag : kRandomOnly) {
    if (seeds_vision && std::string(flag) == "--seed") continue;
    if (o_->source != Source::kRandom && given_.count(flag)) {
      return Fail(std::string(flag) + " sets a dimension of --random; this source brings its own");
    }
  }
  // A stored 0 means "not given", because Integer refuses 0 for --hidden.
  if (o_->source == Source::kRandom && o_->random_shape.hidden == 0)
    return Fail("--random needs --hidden");
  const bool qwen = p.layout == fmtd::kLayoutQwen;
  const bool omni = p.layout == fmtd::kLayoutOmniText;
  if (!qwen && !omni && p.layout != fmtd::kLayoutSliding) {
    return Fail("--layout takes qwen, sliding or omni_text, not '" + p.layout + "'");
  }
  // Example: --chunk 256 with --cache 128 fails, because one prefill run's rows must fit in the
  // window it attends over.
  if (p.chunk > p.cache) {
    return Fail("--chunk " + std::to_string(p.chunk) + " exceeds --cache " +
                std::to_string(p.cache) + ": a run attends over its own rows within the window");
  }
  if (!qwen && given_.count("--logits-align")) {
    return Fail("--logits-align pads logits rows, which only the qwen layout reads padded");
  }
  if (!qwen && p.embeddings_input) {
    return Fail(
        std::string("--embeddings-input is a qwen option: ") +
        (omni ? "omni_text always takes embeddings" : "the sliding layout takes token ids"));
  }
  if (omni && p.lm_flag)
    return Fail("--lm-flag has no omni_text form: omni caches are two per layer");
  // Only qwen without --embeddings-input and sliding read token ids. omni_text always reads
  // embeddings.
  const bool ids = !omni && !p.embeddings_input;
  // Roles that don't apply to the layout must not be given a type or a scale. Mask, cache and
  // logits apply to every layout and are not checked here.
  const std::pair<const char*, bool> applies[] = {
      {"ids", ids}, {"positions", !omni}, {"embeddings", !ids}, {"rope", omni}};
  for (const auto& [role, ok] : applies) {
    if (!ok && (types_.count(role) || scales_.count(role))) {
      return Fail(std::string("--") + role + "-type and --" + role +
                  "-scale do not apply to this layout" +
                  (p.embeddings_input || omni ? "" : " without --embeddings-input"));
    }
  }
  // Ids and positions are indices, so a float type is refused even where its range would suffice.
  for (const char* role : {"ids", "positions"}) {
    if (types_.count(role) && IsFloat(types_[role])) {
      return Fail(std::string("--") + role + "-type must be an integer type");
    }
  }
  return true;
}

// Types are fixed first because each scale depends on its type. Random dimensions come last and
// depend only on given_ and the flags.
bool Parser::Defaults() {
  DecoderPackOptions& p = o_->pack;
  const bool qwen = p.layout == fmtd::kLayoutQwen;
  const bool omni = p.layout == fmtd::kLayoutOmniText;
  // A type given through --ROLE-type wins. Otherwise the layout's default applies: float32 masks
  // and logits for qwen, int16 for the others.
  auto type = [&](const char* role, int32_t fallback) {
    return types_.count(role) ? types_[role] : fallback;
  };
  using zr::pack::kFloat16, zr::pack::kFloat32, zr::pack::kInt16, zr::pack::kInt32;
  p.ids_type = type("ids", kInt32);
  p.positions_type = type("positions", kInt32);
  p.mask_type = type("mask", qwen ? kFloat32 : kInt16);
  p.cache_type = type("cache", kFloat16);
  p.logits_type = type("logits", qwen ? kFloat32 : kInt16);
  p.embeddings_type = type("embeddings", omni ? kInt16 : kFloat32);
  p.rope_type = type("rope", kInt16);
  // Scales: given ones only for integer types; defaults spread a real range over the type.
  const struct {
    const char* role;
    int32_t type;
    double range;
    float* scale;
  } scaled[] = {{"mask", p.mask_type, omni ? kClosedMaskOmni : kClosedMask, &p.mask_scale},
                {"logits", p.logits_type, kLogitsRange, &p.logits_scale},
                {"embeddings", p.embeddings_type, kEmbeddingsRange, &p.embeddings_scale},
                {"rope", p.rope_type, kEmbeddingsRange, &p.rope_scale},
                {"cache", p.cache_type, kCacheRange, &p.cache_scale}};
  // Stops at the first role whose type refuses a scale or cannot hold negative values.
  for (const auto& s : scaled) {
    if (!Scale(s.role, s.type, s.range, s.scale)) return false;
  }
  if (o_->source == Source::kRandom) {
    DecoderShape& r = o_->random_shape;
    if (!given_.count("--layers")) r.layers = 2;
    if (!given_.count("--heads")) r.heads = 4;
    // Defaults to the final query head count, so a given --heads also sets the key-value heads.
    if (!given_.count("--kv-heads")) r.kv_heads = r.heads;
    // Example: --hidden 64 with 4 heads gives 16. --hidden 100 with 3 heads fails unless
    // --head-dim is given.
    if (r.head_dim == 0) {
      if (r.hidden % r.heads != 0)
        return Fail("--hidden is not a multiple of --heads: give --head-dim");
      r.head_dim = r.hidden / r.heads;
    }
    if (!given_.count("--ffn")) r.ffn = 4 * r.hidden;
    if (!given_.count("--vocab")) r.vocab = 256;
    // The derived shape goes through the shared shape check, and its problem text is prefixed with
    // --random.
    const std::string problem = CheckShape(r);
    if (!problem.empty()) return Fail("--random: " + problem);
  }
  return true;
}

}  // namespace

// Takes the shape as an argument, not from random_shape. The largest id must be vocab - 1, and the
// largest position cache - 1. Example: int8 (largest 127) with a vocabulary of 256 fails, because
// ids reach 255.
std::string TypeRangeProblem(const DecoderPackOptions& p, const DecoderShape& shape) {
  const bool omni = p.layout == fmtd::kLayoutOmniText;
  const struct {
    const char* role;
    bool applies;
    int32_t type;
    const char* holder;
    int64_t count;
  } needs[] = {{"ids", !omni && !p.embeddings_input, p.ids_type, "the vocabulary", shape.vocab},
               {"positions", !omni, p.positions_type, "the cache window", p.cache}};
  for (const auto& n : needs) {
    const zr::pack::ElementType& type = TypeOf(n.type);
    // Roles that don't apply to the layout are skipped, so omni_text never checks ids or
    // positions.
    if (n.applies && type.largest < n.count - 1) {
      return std::string("--") + n.role + "-type " + type.name + " holds values up to " +
             std::to_string(type.largest) + ", but " + n.holder + " of " + std::to_string(n.count) +
             " needs " + n.role + " up to " + std::to_string(n.count - 1);
    }
  }
  // An empty string means every applicable type can hold its values.
  return "";
}

// Returns true with options->help set when --help was seen. Otherwise true means the options
// passed their target's checks. On false, *error holds the single message and *options may be
// partly filled.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  return Parser(args, options, error).Run();
}

// The text printed for --help; it is not changed by parsing.
const char* HelpText() { return kHelp; }

}  // namespace torv::pack
