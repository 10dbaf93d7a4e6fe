// Small kinds that move real data through every runtime road: "noop" (does nothing, for
// measuring the task road), "copy" (each output is a byte copy of the input of the same index)
// and "eltwise" (float32 addition or multiplication of two operands, the second an input or a
// weight).
#pragma once

#include "dnn/kinds/executor.h"

namespace zr::host {

std::unique_ptr<Executor> MakeNoopExecutor(const ModelDesc& model, std::string* error);
std::unique_ptr<Executor> MakeCopyExecutor(const ModelDesc& model, std::string* error);
std::unique_ptr<Executor> MakeEltwiseExecutor(const ModelDesc& model, std::string* error);

}  // namespace zr::host
