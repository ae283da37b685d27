#pragma once
// Bounds on sheet photos, checked before any work that grows with their size.
#include <cstddef>
#include <cstdint>

namespace sc {

inline constexpr std::size_t kMaxSheetFileBytes = 16u * 1024 * 1024;
inline constexpr std::uint32_t kMaxImageSide = 8192;
// The decoded image as the file stores it (every channel and sample byte),
// counted before the pixel buffer is allocated.
inline constexpr std::size_t kMaxDecodedImageBytes = 192u * 1024 * 1024;
// The QR search runs on at most this many pixels along the longer side.
inline constexpr std::uint32_t kQrSearchSide = 1600;
// Images whose longer side is at most this are searched again at twice the size.
inline constexpr std::uint32_t kSmallImageSide = 500;

}  // namespace sc
