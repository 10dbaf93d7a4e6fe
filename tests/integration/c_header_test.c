/* The public header as a C99 application sees it: it compiles without extensions, and a handle
 * goes through its life against the shared library. */
#include <stdio.h>
#include <string.h>

#include <torv.h>

/* Failures are counted rather than stopping the run, so every check executes and main reports the
   total through its exit status. */
static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* Counts callbacks through userdata, which main points at calls; result and state are ignored. */
static void on_result(torv_result_s* result, torv_state_e state, void* userdata) {
  (void)result;
  (void)state;
  ++*(int*)userdata;
}

int main(void) {
  torv_common_params_s params = torv_create_default_param();
  torv_handle_t handle = NULL;
  torv_request_s request;
  torv_input_s input;
  int calls = 0;

  CHECK(params.model_type == TORV_MODEL_DEEPSEEK);
  CHECK(params.top_k == 10);
  /* A null params pointer must be refused with -1 and must leave handle null. */
  CHECK(torv_init(NULL, on_result, &handle) == -1);
  CHECK(handle == NULL);

  params.model_type = TORV_MODEL_RESERVED;
  /* With the reserved model type, init returns 1 yet still hands back a handle, which infer and
     destroy below then use. */
  CHECK(torv_init(&params, on_result, &handle) == 1);
  CHECK(handle != NULL);

  memset(&request, 0, sizeof(request));
  request.prompt = "hello";
  input.request_num = 1;
  input.requests = &request;
  CHECK(torv_infer(handle, &input, &calls) == 1);
  CHECK(torv_infer(NULL, &input, &calls) == -1);
  /* Neither infer call may invoke the callback. */
  CHECK(calls == 0);

  CHECK(torv_destroy(&handle) == 0);
  CHECK(handle == NULL);
  /* Destroy nulls the handle, so a second destroy sees null and returns -1. */
  CHECK(torv_destroy(&handle) == -1);
  return failures == 0 ? 0 : 1;
}
