/*
 * Accelerator runtime interface: memory and tasks (zrDTX*, libzrdtx) and model packs (zrDNN*,
 * libdnn).
 *
 * The host edition implements it with a CPU executor; a device build links the vendor's runtime,
 * which keeps these calls, orders and effects. Every function returns ZR_OK (0) on success and
 * one of the zrStatus codes on failure, after one log line (module "zrdtx" or "dnn") naming the
 * problem; none throws and none crashes on a bad handle or record.
 *
 * Threads: every function may be called from any thread. Completion callbacks run on a runtime
 * thread, never on the thread that submitted the task; a callback may release its own task.
 *
 * Usual order: zrDNNInitializeFromFiles, zrDNNGetModelNameList, zrDNNGetModelHandle, the counts
 * and tensor properties, zrDTXMallocCached; per run zrDNNInferV2, then either zrDTXSubmitTask and
 * zrDTXWaitTaskDone, or zrDTXSetTaskDoneCb and zrDTXSubmitTask; zrDTXReleaseTask; finally
 * zrDTXFree and zrDNNRelease. Inputs are flushed with ZRDTX_FLUSH_TO_DEVICE before a run, outputs
 * with ZRDTX_FLUSH_TO_CPU before the CPU reads them.
 */
#ifndef ZR_RUNTIME_H_
#define ZR_RUNTIME_H_

#include <stdint.h>

#if defined(__GNUC__)
#define ZR_API __attribute__((visibility("default")))
#else
#define ZR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZRDNN_MAX_DIMS 6
#define ZRDNN_MAX_QUANT 8
#define ZRDNN_MAX_NAME 128

/* Backend bits of zrDTXTaskSchedule.backend_mask: one per accelerator core, or any core. A mask
 * that names no core (neither a core bit nor ZRDTX_BACKEND_ANY) is refused by zrDTXSubmitTask. */
#define ZRDTX_BACKEND_CORE0 1u
#define ZRDTX_BACKEND_CORE1 2u
#define ZRDTX_BACKEND_CORE2 4u
#define ZRDTX_BACKEND_CORE3 8u
#define ZRDTX_BACKEND_ANY 128u
#define ZRDTX_CORE_COUNT 4

/* zrDTXMemFlush flags. */
#define ZRDTX_FLUSH_TO_CPU 1    /* make accelerator writes visible to the CPU */
#define ZRDTX_FLUSH_TO_DEVICE 2 /* make CPU writes visible to the accelerator */

/* Return codes. */
typedef enum zrStatus {
  ZR_OK = 0,
  ZR_ERR_INVALID_ARGUMENT = 1, /* null pointer, bad flag, size or count */
  ZR_ERR_UNKNOWN_HANDLE = 2,   /* pack, model or task handle unknown or released; memory record
                                  that names no live allocation */
  ZR_ERR_OUT_OF_MEMORY = 3,
  ZR_ERR_IO = 4,         /* a pack file cannot be opened or read */
  ZR_ERR_BAD_PACK = 5,   /* a pack file is malformed */
  ZR_ERR_BAD_TENSOR = 6, /* a tensor descriptor does not fit the model or its memory */
  ZR_ERR_BAD_STATE = 7,  /* the task is in the wrong state for the call */
  ZR_ERR_TIMEOUT = 8,
  ZR_ERR_NO_BACKEND = 9, /* the backend mask names no core */
  ZR_ERR_EXECUTION = 10, /* the model failed while running */
  ZR_ERR_CANCELLED = 11  /* the task was released before it started */
} zrStatus;

/* A block of accelerator-visible memory. The CPU reads and writes it through virt_addr; the
 * accelerator runs tasks on the virtual addresses their tensor descriptors carry, so a caller may
 * move a descriptor's virt_addr inside its allocation between runs. */
typedef struct zrDTXSysMem {
  uint64_t phy_addr; /* device address: unique, non-zero, fixed for the allocation's life */
  void* virt_addr;   /* CPU address, 64-byte aligned at allocation */
  uint64_t size;     /* bytes */
} zrDTXSysMem;

/* What a model declares about one of its tensors. */
typedef struct zrDNNTensorProperties {
  int32_t data_type;                    /* element-type code: 2 int8, 3 uint8, 4 float16, 5 int16,
                                           6 uint16, 7 float32, 8 int32, 11 int64 */
  uint64_t aligned_size;                /* bytes the tensor occupies in memory */
  uint32_t valid_shape_num;             /* dimensions in valid_shape */
  uint32_t valid_shape[ZRDNN_MAX_DIMS]; /* logical shape, outermost first */
  uint32_t scale_num;                   /* quantisation entries in use (at least 1) */
  float scales[ZRDNN_MAX_QUANT];        /* real value = (stored - zero_point) * scale */
  int32_t zero_points[ZRDNN_MAX_QUANT];
  char name[ZRDNN_MAX_NAME]; /* zero-terminated */
} zrDNNTensorProperties;

/* A tensor as a task sees it: where it lives and what it is. */
typedef struct zrDNNTensor {
  zrDTXSysMem mem;
  zrDNNTensorProperties props;
} zrDNNTensor;

/* When and where a task runs. */
typedef struct zrDTXTaskSchedule {
  int32_t priority;      /* higher runs first; equal priorities run in submission order */
  uint64_t id;           /* caller's tag, carried along */
  uint64_t backend_mask; /* ZRDTX_BACKEND_* bits: the cores the task may run on */
  int32_t device;        /* device number, carried along */
} zrDTXTaskSchedule;

typedef void* zrDNNPackHandle;
typedef void* zrDNNModelHandle;
typedef void* zrDTXTaskHandle;

/* Called once per run, after the model ran, with the task's status (0 or a zrStatus code). */
typedef void (*zrDTXTaskDoneCb)(zrDTXTaskHandle task, int status, void* user);

/* ---- Packs and models (libdnn) ---- */

/* Loads count pack files (count >= 1) into one pack handle. Model names must be unique across
 * the files. Files are mapped read-only and shared with every other handle of the same file. */
ZR_API int zrDNNInitializeFromFiles(zrDNNPackHandle* pack, const char* const* paths, int count);
/* The pack's model names in pack order; the strings and the array stay valid until zrDNNRelease
 * of the pack. */
ZR_API int zrDNNGetModelNameList(const char* const** names, int* count, zrDNNPackHandle pack);
/* The handle of one model; the same name always gives the same handle until zrDNNRelease. */
ZR_API int zrDNNGetModelHandle(zrDNNModelHandle* model, zrDNNPackHandle pack, const char* name);
ZR_API int zrDNNGetInputCount(int* count, zrDNNModelHandle model);
ZR_API int zrDNNGetOutputCount(int* count, zrDNNModelHandle model);
ZR_API int zrDNNGetInputTensorProperties(zrDNNTensorProperties* props, zrDNNModelHandle model,
                                         int index);
ZR_API int zrDNNGetOutputTensorProperties(zrDNNTensorProperties* props, zrDNNModelHandle model,
                                          int index);
/* Releases the pack and all its model handles. Tasks already created keep what they run on. */
ZR_API int zrDNNRelease(zrDNNPackHandle pack);

/* ---- Memory (libzrdtx) ---- */

/* Allocates size bytes (size > 0) of zeroed memory on device (>= 0) and fills the record. */
ZR_API int zrDTXMallocCached(zrDTXSysMem* mem, uint64_t size, int device);
/* Frees the allocation whose start the record names (virt_addr and phy_addr as allocated). A
 * record of memory that is not the start of a live allocation is refused. Tasks that still use
 * the memory keep it alive until they finish. */
ZR_API int zrDTXFree(zrDTXSysMem* mem);
/* Makes [virt_addr, virt_addr + size) coherent in the direction of flag (ZRDTX_FLUSH_*). The
 * range must lie inside one live allocation. */
ZR_API int zrDTXMemFlush(zrDTXSysMem* mem, int flag);

/* ---- Tasks ---- */

/* Creates a task that runs model once on the given tensors (arrays of the model's output and
 * input counts). The descriptors are copied and checked now: each tensor's memory, from its
 * virt_addr, must hold the model's aligned size and lie inside one live allocation. If *task names
 * a live task that is not queued or running (a task is running until its callback has returned),
 * that task is re-armed with the new tensors; otherwise a new task is created. The task does not
 * start until zrDTXSubmitTask. */
ZR_API int zrDNNInferV2(zrDTXTaskHandle* task, zrDNNTensor* outputs, zrDNNTensor* inputs,
                        zrDNNModelHandle model);
/* Queues a created task with the schedule's priority on the cores of its backend mask. */
ZR_API int zrDTXSubmitTask(zrDTXTaskHandle task, const zrDTXTaskSchedule* schedule);
/* Waits until the submitted task has run and its callback (if any) has returned. timeout_ms < 0
 * waits without limit. Returns the task's status, or ZR_ERR_TIMEOUT; the task stays allocated
 * either way. */
ZR_API int zrDTXWaitTaskDone(zrDTXTaskHandle task, int timeout_ms);
/* Sets (or, with a null callback, clears) the completion callback of a task not yet submitted. */
ZR_API int zrDTXSetTaskDoneCb(zrDTXTaskHandle task, zrDTXTaskDoneCb callback, void* user);
/* Releases the task; the handle is invalid afterwards. A queued task is cancelled (its callback
 * never runs, waiters get ZR_ERR_CANCELLED); a running task finishes first. */
ZR_API int zrDTXReleaseTask(zrDTXTaskHandle task);

#ifdef __cplusplus
}
#endif

#endif /* ZR_RUNTIME_H_ */
