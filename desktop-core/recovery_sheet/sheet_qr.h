#pragma once
// The QR symbol of a sheet code and its rendering as a greyscale image.
#include <cstdint>
#include <string_view>

#include "core/secret.h"
#include "desktop-core/recovery_sheet/gray_image.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

// Modules of light border drawn around the symbol in images.
inline constexpr std::uint32_t kQrQuietModules = 4;

struct QrSymbol {
  int version = 0;          // 1 to 40
  std::uint32_t width = 0;  // modules on each side
  SecretBytes modules;      // width × width, row after row; 1 dark, 0 light

  [[nodiscard]] bool dark(std::uint32_t column, std::uint32_t row) const {
    return modules[static_cast<std::size_t>(row) * width + column] != 0;
  }
};

// The QR symbol (error correction level Q, smallest version, the encoder's own
// segmentation) of the text upper-cased, so the whole code fits the
// alphanumeric mode. The text must parse as a sheet code; its parse error is
// returned otherwise, and an encoder failure is Format.
[[nodiscard]] SheetResult<QrSymbol> sheet_qr(std::string_view sheet_code);

// A width × height image, `scale` pixels per module and a quiet zone of four
// modules: pixel (x, y) shows module (x / scale − 4, y / scale − 4); dark
// modules are 0, light modules and everything outside the symbol 255.
[[nodiscard]] GrayImage qr_to_gray_image(std::uint32_t width, std::uint32_t height, std::uint32_t scale,
                                         const QrSymbol& symbol);

}  // namespace sc
