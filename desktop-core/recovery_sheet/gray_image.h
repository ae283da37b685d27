#pragma once
// An 8-bit greyscale image held as a secret: a sheet image or a photo of the
// printed sheet shows the recovery code.
#include <cstdint>

#include "core/secret.h"

namespace sc {

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SecretBytes pixels;  // row after row, one byte per pixel, 0 black to 255 white

  [[nodiscard]] std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
};

}  // namespace sc
