#pragma once
// JPEG to 8-bit grey through libjpeg-turbo. Decoder errors return here
// instead of ending the process; the size is checked from the header before
// any pixel memory is taken, and the decoder's own working memory is capped.
#include <optional>

#include "core/bytes.h"
#include "desktop-core/recovery_sheet/gray_image.h"

namespace sc {

[[nodiscard]] std::optional<GrayImage> decode_jpeg_gray(ByteView file);

}  // namespace sc
