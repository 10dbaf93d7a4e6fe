// A double-precision real-to-complex FFTW transform of one fixed length, planned once and then
// run on as many threads as like, each with its own scratch buffers.
//
// Threads: FFTW's planner keeps global state and is not thread-safe, so every plan is made and
// destroyed under one process-wide lock (two omni handles may plan at once); running a plan is
// thread-safe and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

struct fftw_plan_s;  // FFTW's plan, kept out of this header

namespace torv::lm_model::omni {

class RealFft {
 public:
  // One thread's input and output: FFTW runs a plan on new arrays only when they are aligned as
  // the planning arrays were, so scratch buffers come from FFTW's own allocator.
  class Scratch {
   public:
    Scratch() = default;
    double* input() { return input_.get(); }
    // bins() complex values, each a (real, imaginary) pair of doubles.
    double* output() { return output_.get(); }
    bool valid() const { return input_ && output_; }

   private:
    friend class RealFft;
    struct Free {
      void operator()(double* p) const;
    };
    std::unique_ptr<double, Free> input_;
    std::unique_ptr<double, Free> output_;
  };

  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // Plans a transform of `size` points (FFTW_MEASURE). 0, or -1 after one error line when size
  // is not positive or FFTW cannot plan or allocate it.
  static int32_t Create(int32_t size, std::unique_ptr<RealFft>& out);

  int32_t size() const { return size_; }
  int32_t bins() const { return size_ / 2 + 1; }

  // Buffers for one thread; invalid when memory runs out (the caller reports it). Never throws, so
  // that worker threads may call it.
  Scratch NewScratch() const noexcept;
  // Transforms the size() values of scratch.input() into the bins() of scratch.output(); a valid
  // scratch only.
  void Run(Scratch& scratch) const;

 private:
  struct DestroyPlan {
    void operator()(fftw_plan_s* plan) const;
  };
  using OwnedPlan = std::unique_ptr<fftw_plan_s, DestroyPlan>;
  RealFft(int32_t size, OwnedPlan plan) : size_(size), plan_(std::move(plan)) {}
  int32_t size_;
  OwnedPlan plan_;
};

}  // namespace torv::lm_model::omni
