#pragma once
// Resampling of greyscale images with the triangle (bilinear) filter. When
// shrinking, the filter widens with the factor, so every source pixel counts.
#include <cstdint>

#include "desktop-core/recovery_sheet/gray_image.h"

namespace sc {

// The image resampled to new_width × new_height (both at least 1).
[[nodiscard]] GrayImage scale_gray_image(const GrayImage& source, std::uint32_t new_width,
                                         std::uint32_t new_height);

// The size that brings the longer side down to `longest` when it is longer:
// each side × longest / longer side in integers, at least 1. Smaller images
// keep their size.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
[[nodiscard]] ImageSize fit_longer_side(std::uint32_t width, std::uint32_t height, std::uint32_t longest);

}  // namespace sc
