/*
 * Turns a sheet code into a PNG of its QR symbol; the quiet zone counts on both edges, so a
 * 41-module symbol gives (41 + 8) × 9 = 441 pixels a side.
 */
#include "desktop-core/recovery_sheet/recovery_png.h"

#include "desktop-core/recovery_sheet/png_codec.h"
#include "desktop-core/recovery_sheet/sheet_qr.h"

namespace sc {

SheetResult<SecretBytes> render_recovery_png(std::string_view sheet_code) {
  auto symbol = sheet_qr(sheet_code);
  if (!symbol) return std::unexpected(symbol.error());
  const std::uint32_t side = (symbol->width + 2 * kQrQuietModules) * kSheetPngPixelsPerModule;
  const GrayImage image = qr_to_gray_image(side, side, kSheetPngPixelsPerModule, *symbol);
  auto png = encode_gray_png(image);
  if (!png) return std::unexpected(SheetCodeError::file_error());
  return std::move(*png);
}

}  // namespace sc
