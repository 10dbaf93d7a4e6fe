/*
 * Three small executor kinds: one that does nothing, one that copies each input to its matching
 * output, and an elementwise add or multiply of two float32 operands. Each factory checks the
 * model description up front and, when it does not fit, returns null with *error set through
 * Refuse. Run itself does no checks, and the executors keep only what their factories computed.
 */
#include "dnn/kinds/test_kinds.h"

#include <cstring>

#include "dnn/pack_format.h"
#include "dnn/zr_runtime.h"
#include "host/host_api.h"
#include "host/log.h"

namespace zr::host {
namespace {

// Elements per range of the shared pool: large enough that a hand-off pays for itself.
constexpr size_t kEltwiseGrain = 1 << 14;

// These are the bytes a tensor's elements take: 1000 float32 elements give 4000 bytes.
uint64_t ValidBytes(const zrDNNTensorProperties& props) {
  return ElementCount(props) * pack::ElementSize(props.data_type);
}

std::unique_ptr<Executor> Refuse(std::string* error, std::string text) {
  *error = std::move(text);
  return nullptr;
}

class NoopExecutor final : public Executor {
 public:
  int32_t Run(const std::vector<Buffer>&, const std::vector<Buffer>&) const override {
    return ZR_OK;
  }
};

class CopyExecutor final : public Executor {
 public:
  explicit CopyExecutor(std::vector<uint64_t> bytes) : bytes_(std::move(bytes)) {}
  int32_t Run(const std::vector<Buffer>& inputs,
              const std::vector<Buffer>& outputs) const override {
    // memmove: a caller may point an output window into the region its input reads.
    for (size_t i = 0; i < bytes_.size(); ++i)
      std::memmove(outputs[i].data, inputs[i].data, bytes_[i]);
    return ZR_OK;
  }

 private:
  const std::vector<uint64_t> bytes_;  // valid bytes of tensor i
};

enum class EltwiseOp { kAdd, kMul };

class EltwiseExecutor final : public Executor {
 public:
  EltwiseExecutor(std::string model, EltwiseOp op, size_t count, const float* weight)
      : model_(std::move(model)), op_(op), count_(count), weight_(weight) {}

  int32_t Run(const std::vector<Buffer>& inputs,
              const std::vector<Buffer>& outputs) const override {
    const auto* a = reinterpret_cast<const float*>(inputs[0].data);
    // With a weight, the second operand comes from the pack and inputs[1] is never read, since the
    // factory then allows only one input.
    const float* b = weight_ != nullptr ? weight_ : reinterpret_cast<const float*>(inputs[1].data);
    auto* out = reinterpret_cast<float*>(outputs[0].data);
    // ParallelFor hands out ranges of the count_ elements, each writing only its own out[begin,
    // end); ok is false when it reports a failure.
    const bool ok = ParallelFor(count_, kEltwiseGrain, [&](size_t begin, size_t end) {
      if (op_ == EltwiseOp::kAdd) {
        for (size_t i = begin; i < end; ++i) out[i] = a[i] + b[i];
      } else {
        for (size_t i = begin; i < end; ++i) out[i] = a[i] * b[i];
      }
    });
    if (!ok) {
      ZR_LOG_ERROR(kDnnTag, "model '{}': eltwise run failed", model_);
      return ZR_ERR_EXECUTION;
    }
    return ZR_OK;
  }

 private:
  const std::string model_;
  const EltwiseOp op_;
  const size_t count_;
  const float* const weight_;  // in the pack's mapping, or null when both operands are inputs
};

}  // namespace

std::unique_ptr<Executor> MakeNoopExecutor(const ModelDesc&, std::string*) {
  return std::make_unique<NoopExecutor>();
}

std::unique_ptr<Executor> MakeCopyExecutor(const ModelDesc& model, std::string* error) {
  // Input i pairs with output i, so the two counts must match and be at least one.
  if (model.inputs.empty() || model.inputs.size() != model.outputs.size()) {
    return Refuse(error, "copy needs as many outputs as inputs, at least one");
  }
  std::vector<uint64_t> bytes;
  for (size_t i = 0; i < model.inputs.size(); ++i) {
    const zrDNNTensorProperties& in = model.inputs[i];
    const zrDNNTensorProperties& out = model.outputs[i];
    // A matching type and element count mean the input's valid bytes also fit the output; the
    // shapes themselves are not compared.
    if (in.data_type != out.data_type || ElementCount(in) != ElementCount(out)) {
      return Refuse(error, "copy input " + std::to_string(i) +
                               " and its output differ in dtype or element count");
    }
    bytes.push_back(ValidBytes(in));
  }
  return std::make_unique<CopyExecutor>(std::move(bytes));
}

std::unique_ptr<Executor> MakeEltwiseExecutor(const ModelDesc& model, std::string* error) {
  const auto op_entry = model.params.find("op");
  // A missing or non-string op becomes the empty string and is refused below.
  const std::string op =
      op_entry != model.params.end() && op_entry->is_string() ? op_entry->get<std::string>() : "";
  if (op != "add" && op != "mul") {
    return Refuse(error, "eltwise params.op must be \"add\" or \"mul\"");
  }
  const size_t operands = model.inputs.size() + model.weights.size();
  // Inputs plus weights must be exactly two: either two inputs and no weight, or one input and one
  // weight. Two inputs with a weight make three and are refused.
  if (model.inputs.empty() || model.inputs.size() > 2 || operands != 2 ||
      model.outputs.size() != 1) {
    return Refuse(error,
                  "eltwise needs two operands (two inputs, or one input and one weight) "
                  "and one output");
  }
  const uint64_t count = ElementCount(model.outputs[0]);
  // front and back are the same tensor when there is only one input, so that tensor is checked
  // twice.
  for (const zrDNNTensorProperties* t :
       {&model.inputs.front(), &model.inputs.back(), &model.outputs[0]}) {
    if (t->data_type != pack::kFloat32 || ElementCount(*t) != count) {
      return Refuse(error, std::string("eltwise tensor '") + t->name +
                               "' must be float32 with the output's element count");
    }
  }
  const float* weight = nullptr;
  if (!model.weights.empty()) {
    const WeightView& w = *model.weights[0];
    // The weight is checked by its bytes: a count of 1000 needs exactly 4000 bytes of float32.
    if (w.data_type != pack::kFloat32 || w.size != count * sizeof(float)) {
      return Refuse(error, "eltwise weight '" + w.name + "' must be float32 with " +
                               std::to_string(count) + " elements");
    }
    weight = reinterpret_cast<const float*>(w.data);
  }
  return std::make_unique<EltwiseExecutor>(model.name,
                                           op == "add" ? EltwiseOp::kAdd : EltwiseOp::kMul,
                                           static_cast<size_t>(count), weight);
}

}  // namespace zr::host
