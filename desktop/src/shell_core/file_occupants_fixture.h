#pragma once
// Test fixture: what can lie at the name of a file the shell reads or appends
// to, besides the small regular file it expects. Each of these would stall a
// plain open or read: a named pipe until someone opens its other end,
// /dev/zero for ever, a huge sparse file for as long as it takes to read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace sc::occupants_fixture {

enum class Occupant : std::uint8_t {
  NamedPipe,    // a FIFO that nobody has open
  DevZeroLink,  // a symbolic link to /dev/zero
  DevZeroNode,  // a device node of /dev/zero itself (needs the right to make one)
  SparseFile,   // a regular file of 128 MiB that holds no data blocks
};

inline constexpr Occupant kOccupants[] = {Occupant::NamedPipe, Occupant::DevZeroLink, Occupant::DevZeroNode,
                                          Occupant::SparseFile};
inline constexpr std::uint64_t kSparseFileBytes = 128ull << 20;

inline std::string_view occupant_name(Occupant occupant) {
  switch (occupant) {
    case Occupant::NamedPipe: return "named pipe";
    case Occupant::DevZeroLink: return "link to /dev/zero";
    case Occupant::DevZeroNode: return "/dev/zero device node";
    case Occupant::SparseFile: return "128 MiB sparse file";
  }
  return "?";
}

// Puts `occupant` at `path` (whose folder exists); false when this user may
// not make it, which only a device node can meet.
inline bool place_occupant(const std::filesystem::path& path, Occupant occupant) {
  switch (occupant) {
    case Occupant::NamedPipe: return ::mkfifo(path.c_str(), 0600) == 0;
    case Occupant::DevZeroLink: return ::symlink("/dev/zero", path.c_str()) == 0;
    case Occupant::DevZeroNode: {
      struct stat zero {};
      if (::stat("/dev/zero", &zero) != 0) return false;
      return ::mknod(path.c_str(), S_IFCHR | 0600, zero.st_rdev) == 0;
    }
    case Occupant::SparseFile: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const bool sized = ::ftruncate(fd, static_cast<off_t>(kSparseFileBytes)) == 0;
      ::close(fd);
      return sized;
    }
  }
  return false;
}

}  // namespace sc::occupants_fixture
