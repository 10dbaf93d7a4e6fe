/*
 * Accelerator runtime interface: memory (zrDTX*) and model packs and tasks (zrDNN*).
 *
 * The host edition implements it with a CPU executor; a device build links the vendor's runtime,
 * which keeps these calls, orders and effects. Every function returns 0 on success and a
 * non-zero code on failure (after one log line naming the problem); none throws.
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

/* Backend bits of zrDTXTaskSchedule.backend_mask: one per accelerator core. */
#define ZRDTX_BACKEND_CORE0 1u
#define ZRDTX_BACKEND_CORE1 2u
#define ZRDTX_BACKEND_CORE2 4u
#define ZRDTX_BACKEND_CORE3 8u
#define ZRDTX_BACKEND_ANY 128u

/* zrDTXMemFlush flags. */
#define ZRDTX_FLUSH_TO_CPU 1    /* make accelerator writes visible to the CPU */
#define ZRDTX_FLUSH_TO_DEVICE 2 /* make CPU writes visible to the accelerator */

/* A block of accelerator-visible memory. */
typedef struct zrDTXSysMem {
  uint64_t phy_addr; /* device address */
  void* virt_addr;   /* CPU address */
  uint64_t size;     /* bytes */
} zrDTXSysMem;

/* What a model declares about one of its tensors. */
typedef struct zrDNNTensorProperties {
  int32_t data_type;                    /* element-type code: 2 int8 ... 11 int64 */
  uint64_t aligned_size;                /* bytes the tensor occupies */
  uint32_t valid_shape_num;             /* dimensions in valid_shape */
  uint32_t valid_shape[ZRDNN_MAX_DIMS]; /* logical shape, outermost first */
  uint32_t scale_num;                   /* quantisation entries in use (at least 1) */
  float scales[ZRDNN_MAX_QUANT];        /* dequantised = (q - zero_point) * scale */
  int32_t zero_points[ZRDNN_MAX_QUANT];
  char name[ZRDNN_MAX_NAME];
} zrDNNTensorProperties;

/* A tensor as a task sees it: where it lives and what it is. */
typedef struct zrDNNTensor {
  zrDTXSysMem mem;
  zrDNNTensorProperties props;
} zrDNNTensor;

/* When and where a task runs. */
typedef struct zrDTXTaskSchedule {
  int32_t priority; /* 0..255, higher first */
  uint64_t id;
  uint64_t backend_mask; /* ZRDTX_BACKEND_* bits */
  int32_t device;
} zrDTXTaskSchedule;

typedef void* zrDNNPackHandle;
typedef void* zrDNNModelHandle;
typedef void* zrDTXTaskHandle;

typedef void (*zrDTXTaskDoneCb)(zrDTXTaskHandle task, int status, void* user);

/* Packs and models. Name strings stay valid until zrDNNRelease of their pack. */
ZR_API int zrDNNInitializeFromFiles(zrDNNPackHandle* pack, const char* const* paths, int count);
ZR_API int zrDNNGetModelNameList(const char* const** names, int* count, zrDNNPackHandle pack);
ZR_API int zrDNNGetModelHandle(zrDNNModelHandle* model, zrDNNPackHandle pack, const char* name);
ZR_API int zrDNNGetInputCount(int* count, zrDNNModelHandle model);
ZR_API int zrDNNGetOutputCount(int* count, zrDNNModelHandle model);
ZR_API int zrDNNGetInputTensorProperties(zrDNNTensorProperties* props, zrDNNModelHandle model,
                                         int index);
ZR_API int zrDNNGetOutputTensorProperties(zrDNNTensorProperties* props, zrDNNModelHandle model,
                                          int index);
ZR_API int zrDNNRelease(zrDNNPackHandle pack);

/* Memory. */
ZR_API int zrDTXMallocCached(zrDTXSysMem* mem, uint64_t size, int device);
ZR_API int zrDTXFree(zrDTXSysMem* mem);
ZR_API int zrDTXMemFlush(zrDTXSysMem* mem, int flag);

/* Tasks: create (not started), optionally set a completion callback, submit, wait, release. */
ZR_API int zrDNNInferV2(zrDTXTaskHandle* task, zrDNNTensor* outputs, zrDNNTensor* inputs,
                        zrDNNModelHandle model);
ZR_API int zrDTXSubmitTask(zrDTXTaskHandle task, const zrDTXTaskSchedule* schedule);
ZR_API int zrDTXWaitTaskDone(zrDTXTaskHandle task, int timeout_ms);
ZR_API int zrDTXSetTaskDoneCb(zrDTXTaskHandle task, zrDTXTaskDoneCb callback, void* user);
ZR_API int zrDTXReleaseTask(zrDTXTaskHandle task);

#ifdef __cplusplus
}
#endif

#endif /* ZR_RUNTIME_H_ */
