/*
 * torv — on-device inference engine for large language models.
 *
 * The only header an application needs. It compiles as C99 and as C++.
 *
 * Life of a handle:
 *   1. fill a torv_common_params_s (start from torv_create_default_param());
 *   2. torv_init() creates the engine and loads the model packs;
 *   3. submit requests: torv_infer() / torv_infer_async() (generation), torv_omni() with the
 *      feed functions (omni model), torv_ppl() (perplexity);
 *   4. text arrives through the callback given to torv_init();
 *   5. torv_destroy().
 *
 * Return codes of every function: 0 success; -1 a null handle or parameter pointer (nothing
 * else happens); 1 the engine rejected or failed the call (the reason is logged on standard
 * error, and failures inside a running request also reach the callback as TORV_STATE_ERROR).
 *
 * Threads: any function may be called from any thread, also while other calls on the same handle
 * run. A request holds its model instance from its prefill to its last callback, so requests for
 * one instance run one after the other (a second one waits); torv_infer_async() and
 * torv_destroy() also wait for the previous asynchronous request of the handle. Different handles
 * are independent (they share loaded model packs internally). No function throws.
 *
 * From inside the callback, only torv_abort() (of any handle) and torv_create_default_param() may
 * be called on the handle that is calling back: every other function of that handle would wait
 * for the request that is calling, and returns 1 instead. Functions of other handles may be
 * called, as long as no two handles' callbacks end up waiting for each other.
 *
 * Logging goes to standard error; set MLOG_LEVEL=debug (or e.g. MLOG_LEVEL=QwenModel=debug)
 * to see more without recompiling.
 */
#ifndef TORV_H_
#define TORV_H_

#include <stdbool.h>
#include <stdint.h>

/* Version of this header and of the library built from it. */
#define TORV_VERSION_MAJOR 0
#define TORV_VERSION_MINOR 1
#define TORV_VERSION_PATCH 0
#define TORV_VERSION_STRING "0.1.0"

#if defined(_WIN32)
#define TORV_API __declspec(dllexport)
#else
#define TORV_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__)
#define TORV_EXTENSION __extension__
#else
#define TORV_EXTENSION
#endif

/* Enumerations are 32-bit signed integers. C++ sees the fixed type, so any value a C caller
 * stores (including ones outside the list) is a valid value to inspect. The formatter does not
 * know this macro, hence the clang-format fences around the enumerations. */
#ifdef __cplusplus
#define TORV_ENUM(name) enum name : int32_t
#else
#define TORV_ENUM(name) enum name
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Parameters
 * ------------------------------------------------------------------------------------------- */

/* Opaque engine handle; valid from torv_init() until torv_destroy(). */
typedef void* torv_handle_t;

/* Which model family the engine instantiates. */
/* clang-format off */
typedef TORV_ENUM(torv_model_type_e) {
  TORV_MODEL_INTERNVL = 0, /* vision-language model, configured by config_path; 4 instances */
  TORV_MODEL_DEEPSEEK = 1, /* decoder with its own chat template (default) */
  TORV_MODEL_QWEN = 2,     /* decoder with a shared KV cache; prompts get the ChatML wrapping */
  TORV_MODEL_RESERVED = 3, /* no model: torv_init() fails */
  TORV_MODEL_INTERNLM = 4, /* decoder with a sliding cache and repetition penalties */
  TORV_MODEL_OMNI = 5      /* audio, image, video and text model */
} torv_model_type_e;
/* clang-format on */

/* Accelerator core a request's tasks may run on. Any other value means TORV_BACKEND_NONE. */
/* clang-format off */
typedef TORV_ENUM(torv_infer_backend_e) {
  TORV_BACKEND_NONE = 0,
  TORV_BACKEND_DEFAULT = 1, /* any core */
  TORV_BACKEND_CORE0 = 2,
  TORV_BACKEND_CORE1 = 3,
  TORV_BACKEND_CORE2 = 4,
  TORV_BACKEND_CORE3 = 5
} torv_infer_backend_e;
/* clang-format on */

/* Kinds of torv_priority_s.type. */
enum {
  TORV_PRIORITY_CUSTOM = 0, /* use value as it is */
  TORV_PRIORITY_HIGH = 1,   /* 254 */
  TORV_PRIORITY_HIGHEST = 2 /* 255; any other type gives 0 */
};

/* Task priority of a request (higher runs first on a busy core). */
typedef struct {
  int32_t type;  /* TORV_PRIORITY_* */
  int32_t value; /* read only with TORV_PRIORITY_CUSTOM */
} torv_priority_s;

/* Initialisation parameters. Paths are read during torv_init() only; the engine keeps copies. */
typedef struct {
  const char* zrm_path;          /* DeepSeek, Qwen, InternLM: model pack file */
  const char* vit_zrm_path;      /* omni: vision encoder pack */
  const char* audio_zrm_path;    /* omni: audio encoder pack */
  const char* text_zrm_path;     /* omni: text decoder pack */
  bool online_mode;              /* omni: media come through the feed functions */
  const char* embed_tokens_path; /* omni: token embedding table file */
  const char* tokenizer_path;    /* decoders: tokenizer location; omni: resource directory */
  const char* config_path;       /* InternVL: JSON configuration file */
  bool lm_flag;                  /* decoders: the pack has the three-tensor cache layout */
  torv_model_type_e model_type;  /* default TORV_MODEL_DEEPSEEK */
  int32_t reserved_int;          /* unused; default 1024 */
  int32_t top_k;                 /* candidates kept, 0 keeps all; default 10 */
  float top_p;                   /* nucleus mass, >= 1 disables; default 0.95 */
  float min_p;                   /* minimum probability relative to the best; default 0.05 */
  float temperature;             /* default 0.8 */
  float typical_p;               /* locally typical mass, >= 1 disables; default 1.0 */
  int32_t min_keep;              /* truncating steps keep at least this many; default 10 */
  int32_t penalty_last_n;        /* window of recent tokens for penalties (only the InternLM
                                    model type applies the penalties); default 32 */
  float repeat_penalty;          /* default 1.0 (off) */
  float frequency_penalty;       /* default 0.0 */
  float presence_penalty;        /* default 0.0 */
  int64_t reserved[2];           /* unused; default 0 */
} torv_common_params_s;

/* One image of an image request. */
typedef struct {
  const char* images_path; /* image file to read; when null or empty, images is used */
  const uint8_t* images;   /* an encoded image file (JPEG, PNG, ...) of width * height * 3 bytes */
  int32_t width;
  int32_t height;
  int32_t image_reserved; /* copied, never read */
} torv_image_s;

/* Perplexity parameters of torv_ppl(). The text scored is the request's prompt (InternLM's in
   its prompt template). Qwen scores it as given, every window from a clean conversation (after
   the preloaded prefix of its KV-cache file, when one is configured). */
typedef struct {
  bool resume;              /* continue from ppl_ckpt.json in the working directory, left by an
                               interrupted run with the same text_data_num, max_length, stride */
  int32_t text_data_num;    /* score the text's first text_data_num bytes; 0 or less: all */
  int32_t max_length;       /* window length in tokens, below the model's cache window */
  int32_t stride;           /* step between windows in tokens */
  const char* ppl_testcase; /* names the run: the result goes to <ppl_testcase>.ppl.json */
  const char* zrm_path;     /* recorded in the result file */
} torv_ppl_params_s;

/* Kinds of torv_request_s.input_type. */
enum {
  TORV_INPUT_PROMPT = 0,    /* text prompt (InternVL: ends in TORV_STATE_ERROR, as its model
                               reads the question of an image request; see TORV_INPUT_IMAGE) */
  TORV_INPUT_TOKEN_IDS = 1, /* token ids: carried by the record, refused by every request road */
  TORV_INPUT_IMAGE = 2      /* image with a prompt (InternVL only). An image that is empty or
                               cannot be read (a warning says so) leaves the prompt alone: this
                               is how InternVL answers a question without a picture */
};

/* One request. Request i of a call must carry request_id i; it runs on model instance i. */
typedef struct {
  int32_t request_id;
  int32_t input_type;            /* TORV_INPUT_* */
  bool clear_history;            /* reset the instance's conversation and KV cache first */
  const char* conversation_path; /* omni: conversation file; null means " " */
  TORV_EXTENSION union {
    const char* prompt;       /* TORV_INPUT_PROMPT, TORV_INPUT_IMAGE */
    const int32_t* token_ids; /* TORV_INPUT_TOKEN_IDS */
  };
  int32_t count;                /* token ids, or images (only the first image is used) */
  const torv_image_s* images;   /* TORV_INPUT_IMAGE: array of count images */
  const char* system_prompt;    /* DeepSeek: system message of its chat template */
  const char* chat_template;    /* DeepSeek: chat template text (required) */
  torv_infer_backend_e backend; /* core of this request's tasks; with several requests in one
                                   call, request i is moved to core i (written back here) */
  torv_priority_s priority;
  const torv_ppl_params_s* ppl; /* torv_ppl() only */
} torv_request_s;

/* One call's batch of requests: up to 4 for InternVL (one per instance), otherwise 1. */
typedef struct {
  int32_t request_num;
  torv_request_s* requests;
} torv_input_s;

/* One NV12 frame for torv_omni_feed_video_online(). */
typedef struct {
  const uint8_t* y_data;  /* width * height luma bytes */
  const uint8_t* uv_data; /* width * height / 2 interleaved chroma bytes */
  int32_t width;
  int32_t height;
} torv_video_frame_s;

/* ---------------------------------------------------------------------------------------------
 * Results
 * ------------------------------------------------------------------------------------------- */

/* clang-format off */
typedef TORV_ENUM(torv_state_e) {
  TORV_STATE_START = 0,   /* prefill done; text is the first generated piece */
  TORV_STATE_FINISH = 1,  /* the answer ended; text is empty; performance is filled */
  TORV_STATE_RUNNING = 2, /* one more piece; text is that piece only */
  TORV_STATE_ERROR = 3    /* the request failed; text is empty */
} torv_state_e;
/* clang-format on */

typedef struct {
  double vit_cost_ms; /* vision encoder time, 0 for text models */
  int64_t prefill_token_num;
  double prefill_speed; /* tokens per second */
  int64_t decode_token_num;
  double decode_speed; /* tokens per second */
  double prefill_cost_ms;
  double decode_cost_per_token_ms;
} torv_model_performance_s;

typedef struct {
  const char* text;                     /* valid only during the callback */
  int32_t request_id;                   /* the request's request_id */
  torv_model_performance_s performance; /* meaningful with TORV_STATE_FINISH only */
} torv_result_s;

/*
 * Result callback. Called on the thread that runs the request: a worker thread of torv_infer()
 * (concurrently when several requests run, so it must be thread-safe), the engine's thread of
 * torv_infer_async(), or the caller's thread for torv_omni() and torv_ppl(). userdata is the
 * pointer given to the submitting call. Every request that a call accepted gives one START, any
 * number of RUNNING and one FINISH, or ends with one ERROR (the reason is logged); a request that
 * is refused makes the call return 1 and is never called back. See the note on threads at the
 * top for what the callback may call.
 */
typedef void (*torv_callback_t)(torv_result_s* result, torv_state_e state, void* userdata);

/* ---------------------------------------------------------------------------------------------
 * Initialisation
 * ------------------------------------------------------------------------------------------- */

/* Parameters with the defaults documented above; every other field is zero or null. */
TORV_API torv_common_params_s torv_create_default_param(void);

/*
 * Creates an engine and loads its models. *handle is set before loading starts, so after a
 * failure (return 1) it must still be released with torv_destroy(). callback may be null (the
 * requests then run without reporting). Returns 0, -1 (param or handle null) or 1.
 */
TORV_API int32_t torv_init(const torv_common_params_s* param, torv_callback_t callback,
                           torv_handle_t* handle);

/* ---------------------------------------------------------------------------------------------
 * Requests
 * ------------------------------------------------------------------------------------------- */

/*
 * Runs every request of input, each on a thread of its own, and returns when all have
 * finished. The input is read during the call only. Returns 0 (the requests ran; each one's
 * outcome went to the callback), -1 (null handle) or 1 (the batch was rejected: bad request
 * ids or count, missing prompt, an input type the model type does not serve, wrong model type,
 * called from the handle's own callback, handle being destroyed; nothing ran). A prompt that does
 * not fit into what is left of the model's cache window ends its request with ERROR; reset the
 * conversation with clear_history to go on.
 */
TORV_API int32_t torv_infer(torv_handle_t handle, const torv_input_s* input, const void* userdata);

/*
 * Like torv_infer(), but returns at once: the input is deep-copied (the caller may free its
 * strings and images right away) and runs on the handle's engine thread, after the previous
 * asynchronous request of the handle has finished. Returns 0, -1 or 1 (batch rejected).
 */
TORV_API int32_t torv_infer_async(torv_handle_t handle, const torv_input_s* input,
                                  const void* userdata);

/*
 * Scores the corpus named by requests[0].ppl on the caller's thread; results go to files (see
 * the documentation of the perplexity files). The callback is called only on failure. Served by
 * the DeepSeek, InternLM and InternVL model types; any other is refused. Returns 0, -1 or 1.
 */
TORV_API int32_t torv_ppl(torv_handle_t handle, const torv_input_s* input, const void* userdata);

/*
 * Omni model: answers the conversation of requests[0] (from its conversation file, or from what
 * the feed functions delivered in online mode) on the caller's thread, then resets the
 * conversation. Returns 0, -1 or 1.
 */
TORV_API int32_t torv_omni(torv_handle_t handle, const torv_input_s* input, const void* userdata);

/* ---------------------------------------------------------------------------------------------
 * Omni feeds (online mode). The buffers are read during the call only.
 * ------------------------------------------------------------------------------------------- */

/* Feeds one NV12 frame. Returns 0, -1 (null handle or frame) or 1. */
TORV_API int32_t torv_omni_feed_video_online(torv_handle_t handle, const torv_video_frame_s* frame);

/* Feeds count mono samples at 16 kHz. Returns 0, -1 or 1. */
TORV_API int32_t torv_omni_feed_audio_online(torv_handle_t handle, const float* samples,
                                             int32_t count);

/* Sets the turn's system and user text (either may be null). Returns 0, -1 or 1. */
TORV_API int32_t torv_omni_feed_text_online(torv_handle_t handle, const char* system_text,
                                            const char* user_text);

/* ---------------------------------------------------------------------------------------------
 * Teardown
 * ------------------------------------------------------------------------------------------- */

/*
 * Refuses new calls on the handle, waits for the calls in progress on other threads and for the
 * handle's asynchronous request, releases the models and sets *handle to null. Returns 0; -1 when
 * handle or *handle is null; 1 when called from the handle's own callback (nothing is released).
 */
TORV_API int32_t torv_destroy(torv_handle_t* handle);

/* ---------------------------------------------------------------------------------------------
 * Extensions of this library
 * ------------------------------------------------------------------------------------------- */

/*
 * Asks every generation or omni answer submitted to the handle before the call (running, or
 * waiting for its model instance) to stop at its next token boundary (or between prefill chunks).
 * Each such request ends with TORV_STATE_FINISH and the performance figures of what it did; the
 * conversation keeps what was processed. Requests submitted after the call are not affected, and
 * nothing happens when no request runs. Safe to call from the callback and from any thread (it
 * only raises a flag). Returns 0, or -1 for a null handle.
 */
TORV_API int32_t torv_abort(torv_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* TORV_H_ */
