/*
 * Turns a sheet code into a QR symbol, and a symbol into greyscale pixels. Only text that parses
 * as a sheet code reaches libqrencode, whose modules are copied into a QrSymbol. Drawing works
 * from that symbol alone, cropping it or padding with white to fill the requested size.
 */
#include "desktop-core/recovery_sheet/sheet_qr.h"

#include <qrencode.h>

#include "desktop-core/recovery_sheet/sheet_code.h"

namespace sc {

SheetResult<QrSymbol> sheet_qr(std::string_view sheet_code) {
  {
    auto parsed = parse_sheet_code(sheet_code);  // only the check matters; the secret wipes itself here
    if (!parsed) return std::unexpected(parsed.error());
  }

  // A NUL-terminated upper-case copy for the encoder.
  SecretBytes upper;
  upper.reserve(sheet_code.size() + 1);
  upper.append(sheet_code);
  // Alphanumeric mode has no lower-case letters. A 103-character code fits version 6 at level Q in
  // that mode (108 characters), but not in byte mode (74).
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<std::uint8_t>(upper[i] - 'a' + 'A');
  }
  upper.push_back(0);

  QRcode* code = QRcode_encodeString(reinterpret_cast<const char*>(upper.data()), 0, QR_ECLEVEL_Q, QR_MODE_8, 1);
  if (code == nullptr) return std::unexpected(SheetCodeError::format_error());

  QrSymbol symbol;
  symbol.version = code->version;
  symbol.width = static_cast<std::uint32_t>(code->width);
  const std::size_t count = static_cast<std::size_t>(symbol.width) * symbol.width;
  symbol.modules.resize(count);
  // libqrencode keeps the colour in the lowest bit; the other bits are flags about the module's
  // role.
  for (std::size_t i = 0; i < count; ++i) symbol.modules[i] = code->data[i] & 1;
  wipe_memory(code->data, count);
  QRcode_free(code);
  return symbol;
}

GrayImage qr_to_gray_image(std::uint32_t width, std::uint32_t height, std::uint32_t scale, const QrSymbol& symbol) {
  GrayImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t value = 255;
      // Scale 0 would divide by zero, so it gives an all-white image.
      if (scale != 0) {
        // With scale 9, x = 35 gives m = 3, still border; x = 36 gives m = 4, symbol column 0.
        const std::uint32_t m = x / scale;
        const std::uint32_t n = y / scale;
        const bool inside = m >= kQrQuietModules && m < kQrQuietModules + symbol.width && n >= kQrQuietModules &&
                            n < kQrQuietModules + symbol.width;
        if (inside && symbol.dark(m - kQrQuietModules, n - kQrQuietModules)) value = 0;
      }
      image.pixels[static_cast<std::size_t>(y) * width + x] = value;
    }
  }
  return image;
}

}  // namespace sc
