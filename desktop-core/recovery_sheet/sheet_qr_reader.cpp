/*
 * Looks for a recovery secret in a greyscale image by letting ZXing decode its QR symbols and
 * parsing each decoded text as a sheet code. The image's dimensions are checked first, then the
 * results are searched, and last their buffers are wiped. That order matters because the search
 * reads the same buffers.
 */
#include "desktop-core/recovery_sheet/sheet_qr_reader.h"

#define ZX_USE_UTF8 1
#include <ReadBarcode.h>

#include <climits>

#include "desktop-core/recovery_sheet/sheet_code.h"

namespace sc {
namespace {

void wipe_byte_array(const ZXing::ByteArray& bytes) {
  // The results belong to this module; their buffers are wiped in place.
  auto& owned = const_cast<ZXing::ByteArray&>(bytes);
  wipe_vector(owned);
}

// Wipes what the reader kept of every symbol: the decoded content and the
// raw codewords.
void wipe_results(ZXing::Results& results) {
  for (ZXing::Result& result : results) {
    wipe_byte_array(result.bytes());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    wipe_byte_array(result.rawBytes());
#pragma GCC diagnostic pop
  }
}

std::optional<SecretKey32> first_sheet_code(const ZXing::Results& results) {
  for (const ZXing::Result& result : results) {
    if (!result.isValid()) continue;
    const ZXing::ByteArray& bytes = result.bytes();
    // A view of the result's own buffer, so no second copy of the text is made here.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto secret = parse_sheet_code(text);
    if (secret) return std::move(*secret);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SecretKey32> decode_sheet_qr(const GrayImage& image) {
  // The zero tests come first because the height is a divisor. Dividing avoids an overflowing
  // product: at height 441 the widest image accepted is 4869577. The bound also makes both int
  // casts below lossless.
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / image.height ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    return std::nullopt;
  }
  try {
    const ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                ZXing::ImageFormat::Lum);
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    ZXing::Results results = ZXing::ReadBarcodes(view, hints);
    std::optional<SecretKey32> found = first_sheet_code(results);
    // The secret has already been moved into found, so wiping the results leaves it intact.
    wipe_results(results);
    return found;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace sc
