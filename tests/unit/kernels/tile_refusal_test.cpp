// The AMX unit when the kernel refuses the process the tile state: the VNNI unit serves instead.
// A program of its own, because the permission is asked once per process: the child that
// refuses it must be the first to ask.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#endif

#include "kernels/kernels.h"

namespace {

using zr::kernels::Isa;

#if defined(__x86_64__) && defined(__linux__)
// Makes every later arch_prctl of this process fail with EPERM, as a kernel that grants no tile
// state answers.
bool RefuseArchPrctl() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_arch_prctl, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The child's findings, as its exit status.
enum Outcome : int { kVnniServes = 0, kNoFilter = 2, kAmxOffered = 3, kOtherUnitServes = 4 };

TEST(TileRefusalTest, RefusedTileStateHidesTheAmxUnitAndTheVnniUnitServes) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!RefuseArchPrctl()) _exit(kNoFilter);
    if (zr::kernels::ForIsa(Isa::kAmx) != nullptr) _exit(kAmxOffered);
    const bool vnni = zr::kernels::ForIsa(Isa::kAvx512Vnni) != nullptr;
    _exit(!vnni || zr::kernels::Active().isa == Isa::kAvx512Vnni ? kVnniServes : kOtherUnitServes);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kVnniServes)
      << "2: no seccomp filter, 3: AMX offered without tile state, 4: another unit chosen";
  // Only a machine that offers the unit when asked shows that the refusal hid it.
  if (zr::kernels::ForIsa(Isa::kAmx) == nullptr) {
    GTEST_SKIP() << "this machine (or its kernel) offers no AMX tiles";
  }
}
#else
TEST(TileRefusalTest, RefusedTileStateHidesTheAmxUnitAndTheVnniUnitServes) {
  GTEST_SKIP() << "tile state is asked for from Linux on x86-64";
}
#endif

}  // namespace
