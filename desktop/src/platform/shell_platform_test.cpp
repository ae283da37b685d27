/*
 * Checks the thread priority change and the path encoding, neither of which needs a session bus.
 * The priority test compares a worker thread with the main thread before and after the change.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "desktop/src/platform/open_item.h"
#include "desktop/src/platform/thread_priority.h"

namespace sc::platform {
namespace {

// Called by number since glibc has no wrapper; the 1 says that the id names a single process or
// thread.
int io_priority_of(pid_t thread) { return static_cast<int>(::syscall(SYS_ioprio_get, 1, static_cast<int>(thread))); }

TEST(ThreadPriority, LowersOnlyTheCallingThread) {
  const pid_t main_thread = ::gettid();
  errno = 0;
  const int main_before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread));
  const int main_io_before = io_priority_of(main_thread);
  int lowered_nice = 0;
  int lowered_io = 0;
  bool ok = false;
  // The change is made on a short-lived thread, because an unprivileged process could not undo it
  // on the main one.
  std::thread worker([&] {
    ok = lower_current_thread_priority();
    lowered_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    lowered_io = io_priority_of(::gettid());
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(lowered_nice, 19);
  // The class sits above the low 13 bits: 3 << 13 is 24576, and shifting back gives 3.
  EXPECT_EQ(lowered_io >> 13, 3);  // the idle class
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread)), main_before);
  EXPECT_EQ(io_priority_of(main_thread), main_io_before);
}

TEST(OpenItem, FileUriEncodesEveryUnsafeByte) {
  struct Case {
    const char* path;
    const char* uri;
  };
  // Non-ASCII letters are encoded byte by byte, so "С" becomes %D0%A1. Left as they are, "#" and
  // "?" would start a fragment or a query, and "%" would read as an escape.
  const Case cases[] = {
      {"/home/u/Сорелинд облако/a b.txt", "file:///home/u/%D0%A1%D0%BE%D1%80%D0%B5%D0%BB%D0%B8%D0%BD%D0%B4%20"
                                          "%D0%BE%D0%B1%D0%BB%D0%B0%D0%BA%D0%BE/a%20b.txt"},
      {"/tmp/x#y?z", "file:///tmp/x%23y%3Fz"},
      {"/tmp/100%", "file:///tmp/100%25"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
  EXPECT_EQ(file_uri("relative/path"), "");
}

}  // namespace
}  // namespace sc::platform
