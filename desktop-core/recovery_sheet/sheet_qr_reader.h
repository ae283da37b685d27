#pragma once
// Finding the sheet code in a greyscale image.
#include <optional>

#include "core/secret.h"
#include "desktop-core/recovery_sheet/gray_image.h"

namespace sc {

// Finds every QR symbol in the image (rotated ones too), decodes them in the
// order found and gives the recovery secret of the first whose text parses as
// a sheet code; symbols that do not decode or do not parse are skipped. None
// when there is no such symbol. Every decoded text is wiped; the QR reader's
// failures, thrown or not, end up as none.
[[nodiscard]] std::optional<SecretKey32> decode_sheet_qr(const GrayImage& image);

}  // namespace sc
