// torv-cli: the engine from the command line. A client of the public C interface only.
#include <torv.h>

#include <cstdio>
#include <cstring>

namespace {

struct ModelTypeName {
  torv_model_type_e type;
  const char* name;
};

constexpr ModelTypeName kModelTypes[] = {
    {TORV_MODEL_INTERNVL, "internvl"}, {TORV_MODEL_DEEPSEEK, "deepseek"}, {TORV_MODEL_QWEN, "qwen"},
    {TORV_MODEL_RESERVED, "reserved"}, {TORV_MODEL_INTERNLM, "internlm"}, {TORV_MODEL_OMNI, "omni"},
};

void PrintUsage() {
  std::printf(
      "usage: torv-cli --self-check\n"
      "\n"
      "  --self-check   initialise the library, print its version and the model types it\n"
      "                 knows, and check that a handle goes through init and destroy\n"
      "  --help         this text\n");
}

// Goes once through the life of a handle: the reserved model type must be refused at
// initialisation and the handle must still be released cleanly.
int SelfCheck() {
  std::printf("torv %s\n", TORV_VERSION_STRING);
  std::printf("model types:\n");
  for (const auto& model : kModelTypes) std::printf("  %d %s\n", model.type, model.name);

  torv_common_params_s params = torv_create_default_param();
  if (params.model_type != TORV_MODEL_DEEPSEEK || params.top_k != 10) {
    std::fprintf(stderr, "self-check: unexpected default parameters\n");
    return 1;
  }
  params.model_type = TORV_MODEL_RESERVED;
  torv_handle_t handle = nullptr;
  const int32_t init_rc = torv_init(&params, nullptr, &handle);
  const int32_t destroy_rc = torv_destroy(&handle);
  if (init_rc != 1 || destroy_rc != 0 || handle != nullptr) {
    std::fprintf(stderr, "self-check: handle life cycle failed (init %d, destroy %d)\n", init_rc,
                 destroy_rc);
    return 1;
  }
  std::printf("self-check: ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--self-check") == 0) return SelfCheck();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    PrintUsage();
    return 0;
  }
  PrintUsage();
  return 2;
}
