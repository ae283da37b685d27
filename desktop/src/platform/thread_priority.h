#pragma once
// Background priority for the calling thread: the lowest CPU priority
// (nice 19) and the idle I/O class. An unprivileged process cannot raise
// either back, so this is for a thread that stays in the background for good.
namespace sc::platform {

// Lowers the calling thread only; gives whether both changes took.
[[nodiscard]] bool lower_current_thread_priority();

}  // namespace sc::platform
