/*
 * Collects the pack's weights as entries, each a WeightEntry header plus a source closure that
 * fills that weight's bytes when PackWriter calls it, and hands them to PackWriter together with
 * the models. Add keeps names_, entries_ and total_ in step, so Names() matches the pack order and
 * total_ sizes the progress bar. The closures capture this and share progress_ and error_:
 * progress_ points at a live Progress only during Stream's Write, and error_ keeps a source's
 * message, which Stream appends to the writer's error. An int8 matrix's scale entry depends on the
 * matrix closure having run first.
 */
#include "targets/weight_plan.h"

#include <cstring>
#include <memory>

#include "atomic_file.h"
#include "dnn/pack_format.h"
#include "dnn/transformer_format.h"

namespace torv::pack {

namespace fmtt = zr::pack::transformer;

void WeightPlan::Add(Entry entry) {
  names_.push_back(entry.weight.name);
  total_ += entry.bytes;
  entries_.push_back(std::move(entry));
}

void WeightPlan::Floats(const std::string& name, std::vector<uint64_t> shape, TensorDims dims,
                        RowReader read) {
  // A weight takes rows × cols float32 values, four bytes each.
  const auto bytes = static_cast<uint64_t>(dims.rows * dims.cols) * sizeof(float);
  Add({{name, zr::pack::kFloat32, std::move(shape)},
       [this, name, dims, read](uint8_t* out, uint64_t size) {
         // The whole weight is read in one call straight into the writer's buffer, and progress
         // advances even when the read fails.
         const bool ok = read(0, dims.rows, reinterpret_cast<float*>(out), &error_);
         if (progress_ != nullptr) progress_->Advance(size, name);
         return ok;
       },
       bytes});
}

void WeightPlan::Vector(const std::string& name, int64_t n, RowReader read) {
  Floats(name, {static_cast<uint64_t>(n)}, {n, 1}, std::move(read));
}

void WeightPlan::Matrix(const std::string& name, TensorDims dims, int32_t type, bool panels,
                        RowReader read) {
  std::vector<uint64_t> shape;
  // Panels round the rows up to whole groups of kPanel; for example, 100 rows with kPanel 32 give
  // 4 panels, padded to 128 rows.
  if (panels) {
    shape = {static_cast<uint64_t>((dims.rows + fmtt::kPanel - 1) / fmtt::kPanel),
             static_cast<uint64_t>(dims.cols), static_cast<uint64_t>(fmtt::kPanel)};
  } else {
    shape = {static_cast<uint64_t>(dims.rows), static_cast<uint64_t>(dims.cols)};
  }
  // The byte count comes from the stored shape, so it includes any panel padding.
  uint64_t bytes = zr::pack::ElementSize(type);
  for (const uint64_t dim : shape) bytes *= dim;
  // The scales come out of the matrix's own pass, which the writer runs first.
  auto scales = std::make_shared<std::vector<float>>();
  Add({{name, type, shape},
       [this, name, dims, read, type, panels, scales](uint8_t* out, uint64_t) {
         return EncodeMatrix(
             dims, read, type, panels, out, scales.get(),
             [this, &name](uint64_t done) {
               if (progress_ != nullptr) progress_->Advance(done, name);
             },
             &error_);
       },
       bytes});
  // Only int8 matrices get a scale tensor, one float per output row.
  if (type != zr::pack::kInt8) return;
  const auto n = static_cast<uint64_t>(dims.rows);
  Add({{name + fmtt::kScaleSuffix, zr::pack::kFloat32, {n}},
       [scales](uint8_t* out, uint64_t size) {
         // If the matrix pass has not filled the scales, or the sizes differ, the copy is refused.
         if (scales->size() * 4 != size) return false;
         std::memcpy(out, scales->data(), size);
         return true;
       },
       n * 4});
}

bool WeightPlan::Stream(const std::vector<zr::pack::ModelEntry>& models,
                        const zr::pack::ByteSink& sink, bool show_progress, std::string* error) {
  zr::pack::PackWriter writer;
  for (const Entry& entry : entries_) {
    if (!writer.AddWeight(entry.weight, entry.source, error)) return false;
  }
  for (const zr::pack::ModelEntry& model : models) {
    if (!writer.AddModel(model, error)) return false;
  }
  // The Progress object lives on this stack frame, and progress_ is cleared right after Write so
  // that no closure keeps a dangling pointer.
  Progress progress(total_, show_progress);
  progress_ = &progress;
  const bool ok = writer.Write(sink, error);
  progress_ = nullptr;
  if (!ok) {
    // A source failure leaves its detail in error_, which is appended after the writer's message.
    if (!error_.empty()) *error += ": " + error_;
    return false;
  }
  progress.Finish();
  return true;
}

bool WritePackFile(const std::string& path,
                   const std::function<bool(const zr::pack::ByteSink&, std::string*)>& stream,
                   std::string* error) {
  const std::unique_ptr<torv_tools::AtomicFile> file = torv_tools::AtomicFile::Create(path, error);
  if (file == nullptr) return false;
  const auto sink = [&file](const uint8_t* data, uint64_t size, std::string* failure) {
    return file->Write(data, size, failure);
  };
  // Commit runs only when the stream succeeded, so a failed write never replaces the file at path.
  return stream(sink, error) && file->Commit(error);
}

}  // namespace torv::pack
