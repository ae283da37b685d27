#pragma once
// Greyscale PNG in memory through libpng. Neither direction can end the
// process or throw: libpng's errors return here, and every buffer libpng and
// its deflate stream allocate is wiped when freed, since the pixels show a
// recovery code.
#include <optional>

#include "core/bytes.h"
#include "core/secret.h"
#include "desktop-core/recovery_sheet/gray_image.h"

namespace sc {

// 8-bit greyscale PNG with the encoder's default compression and filtering.
[[nodiscard]] std::optional<SecretBytes> encode_gray_png(const GrayImage& image);

// Any PNG within the limits of image_limits.h, converted to 8-bit grey
// (palette and low bit depths expanded, 16-bit samples cut to 8, alpha
// dropped, colour turned to luminance). None when it cannot be read or is too
// large; the size is checked from the header before the pixels are allocated.
[[nodiscard]] std::optional<GrayImage> decode_png_gray(ByteView file);

}  // namespace sc
