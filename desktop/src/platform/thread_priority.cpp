#include "desktop/src/platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sc::platform {
namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kLowestCpuPriority = 19;

}  // namespace

bool lower_current_thread_priority() {
  // On Linux both calls take a thread id and change that thread alone.
  const auto thread = static_cast<id_t>(::gettid());
  const bool cpu = ::setpriority(PRIO_PROCESS, thread, kLowestCpuPriority) == 0;
  const bool io = ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(thread),
                            kIoprioClassIdle << kIoprioClassShift) == 0;
  return cpu && io;
}

}  // namespace sc::platform
