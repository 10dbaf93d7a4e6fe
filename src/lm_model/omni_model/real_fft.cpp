/*
 * Wraps FFTW one-dimensional real-to-complex transforms. Create plans a transform of a given size
 * with FFTW_MEASURE on temporary buffers while holding a process-wide lock. NewScratch gives each
 * caller its own input and output buffers, and Run executes the shared plan on them through FFTW's
 * new-array interface, so one plan serves several scratches. Plans are destroyed under the same
 * lock.
 */
#include "lm_model/omni_model/real_fft.h"

#include <fftw3.h>

#include <mutex>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// Guards FFTW's planner, whose wisdom and allocation tables are global: plans are made and
// destroyed under it, while runs of finished plans need no lock.
std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

double* AllocateDoubles(int32_t count) {
  return static_cast<double*>(fftw_malloc(sizeof(double) * static_cast<size_t>(count)));
}

}  // namespace

void RealFft::Scratch::Free::operator()(double* p) const { fftw_free(p); }

void RealFft::DestroyPlan::operator()(fftw_plan_s* plan) const {
  std::lock_guard<std::mutex> guard(PlannerLock());
  fftw_destroy_plan(plan);
}

int32_t RealFft::Create(int32_t size, std::unique_ptr<RealFft>& out) {
  if (size <= 0) {
    TORV_LOG_ERROR(kTag, "cannot plan a transform of {} points", size);
    return -1;
  }
  Scratch planning;
  planning.input_.reset(AllocateDoubles(size));
  // The output holds size / 2 + 1 complex bins of two doubles each; 400 points give 201 bins, that
  // is 402 doubles.
  planning.output_.reset(AllocateDoubles(2 * (size / 2 + 1)));
  if (!planning.valid()) {
    TORV_LOG_ERROR(kTag, "no memory to plan a transform of {} points", size);
    return -1;
  }
  OwnedPlan plan;
  {
    std::lock_guard<std::mutex> guard(PlannerLock());
    // FFTW_MEASURE overwrites its arrays while planning, which is why throwaway buffers are used
    // here.
    plan.reset(fftw_plan_dft_r2c_1d(
        size, planning.input(), reinterpret_cast<fftw_complex*>(planning.output()), FFTW_MEASURE));
  }
  if (!plan) {
    TORV_LOG_ERROR(kTag, "FFTW could not plan a transform of {} points", size);
    return -1;
  }
  out.reset(new RealFft(size, std::move(plan)));
  return 0;
}

RealFft::Scratch RealFft::NewScratch() const noexcept {
  Scratch scratch;
  scratch.input_.reset(AllocateDoubles(size_));
  scratch.output_.reset(AllocateDoubles(2 * bins()));
  return scratch;
}

void RealFft::Run(Scratch& scratch) const {
  // FFTW's new-array execute needs arrays aligned like the planning ones, which is why both are
  // taken from fftw_malloc.
  fftw_execute_dft_r2c(plan_.get(), scratch.input(),
                       reinterpret_cast<fftw_complex*>(scratch.output()));
}

}  // namespace torv::lm_model::omni
