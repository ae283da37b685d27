/*
 * Tests the path from sheet code to QR symbol, to pixels, to PNG and back to the secret. One known
 * code serves throughout, and expected pixels are recomputed from the symbol with literal sizes
 * instead of the shared constant. Reading back is tried both with ZXing directly and with the
 * program's own sheet reader, so writer and reader cannot merely agree with each other.
 */
#include "desktop-core/recovery_sheet/sheet_qr.h"

#include <gtest/gtest.h>

// Has to precede the ZXing header, which reads it; text() then gives a std::string that compares
// directly with the expected code.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "desktop-core/recovery_sheet/png_codec.h"
#include "desktop-core/recovery_sheet/recovery_png.h"
#include "desktop-core/recovery_sheet/recovery_sheet_reader.h"
#include "desktop-core/recovery_sheet/sheet_qr_reader.h"
#include "desktop-core/recovery_sheet/sheet_test_fixtures.h"

namespace sc {
namespace {

using sheet_test::counting_secret;
using sheet_test::kCountingCode;
using sheet_test::same_secret;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A QR symbol has 17 + 4 × version modules on each side, so version 6 gives 41 and the last index
// is 40. The fourth corner, (40, 40), has no finder pattern and is left out.
TEST(SheetQrTest, CodeNeedsVersionSixAtLevelQ) {
  auto symbol = sheet_qr(kCountingCode);
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(symbol->version, 6);
  EXPECT_EQ(symbol->width, 41u);
  // Finder pattern corners are dark in every symbol.
  EXPECT_TRUE(symbol->dark(0, 0));
  EXPECT_TRUE(symbol->dark(40, 0));
  EXPECT_TRUE(symbol->dark(0, 40));
}

TEST(SheetQrTest, RefusesTextThatIsNotASheetCode) {
  EXPECT_EQ(sheet_qr("hello").error(), SheetCodeError::format_error());
  std::string code(kCountingCode);
  // Index 5 is the first character after "SC2S-". 'f' is still a hex digit, so the shape stays
  // right and the error names group 1 instead of the format.
  code[5] = 'f';
  EXPECT_EQ(sheet_qr(code).error(), SheetCodeError::group_error(1));
}

TEST(SheetQrTest, GrayImageMapsModulesInsideTheQuietZone) {
  auto symbol = sheet_qr(kCountingCode);
  ASSERT_TRUE(symbol.has_value());
  // The symbol with its border needs 49 modules, or 98 pixels at scale 2. Width 100 therefore
  // leaves two white columns on the right, while height 60 cuts the symbol off after module row
  // 29, which covers padding and cropping in one image.
  const GrayImage image = qr_to_gray_image(100, 60, 2, *symbol);
  ASSERT_EQ(image.width, 100u);
  ASSERT_EQ(image.height, 60u);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint32_t m = x / 2;
      const std::uint32_t n = y / 2;
      const bool inside = m >= 4 && m < 45 && n >= 4 && n < 45;
      const std::uint8_t expected = inside && symbol->dark(m - 4, n - 4) ? 0 : 255;
      ASSERT_EQ(image.at(x, y), expected) << x << "," << y;
    }
  }
}

TEST(SheetPngTest, IsGreyscale441PixelsWithWhiteBorders) {
  auto png = render_recovery_png(kCountingCode);
  ASSERT_TRUE(png.has_value());
  // IHDR: width, height, bit depth 8, colour type 0 (grey).
  const ByteView bytes = png->view();
  // 33 bytes are the 8-byte PNG signature plus the whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. The type therefore starts at 12 and the big-endian width at 16.
  ASSERT_GT(bytes.size(), 33u);
  EXPECT_EQ(as_text(bytes.subspan(12, 4)), "IHDR");
  EXPECT_EQ(bytes[16] << 24 | bytes[17] << 16 | bytes[18] << 8 | bytes[19], 441);
  EXPECT_EQ(bytes[20] << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23], 441);
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 0);

  auto image = decode_png_gray(bytes);
  ASSERT_TRUE(image.has_value());
  auto symbol = sheet_qr(kCountingCode);
  ASSERT_TRUE(symbol.has_value());
  for (std::uint32_t y = 0; y < 441; ++y) {
    for (std::uint32_t x = 0; x < 441; ++x) {
      // At 9 pixels per module, 441 is 49 modules, the border ends at 4 × 9 = 36 and the symbol at
      // 45 × 9 = 405.
      const bool border = x < 36 || y < 36 || x >= 405 || y >= 405;
      // The border test must come first: at x = 35 the column 35 / 9 - 4 would wrap around, being
      // unsigned.
      const bool dark = !border && symbol->dark(x / 9 - 4, y / 9 - 4);
      ASSERT_EQ(image->at(x, y), dark ? 0 : 255) << x << "," << y;
    }
  }
}

TEST(SheetPngTest, QrReaderFindsTheUpperCaseCode) {
  auto png = render_recovery_png(kCountingCode);
  ASSERT_TRUE(png.has_value());
  auto image = decode_png_gray(png->view());
  ASSERT_TRUE(image.has_value());
  const ZXing::ImageView view(image->pixels.data(), static_cast<int>(image->width), static_cast<int>(image->height),
                              ZXing::ImageFormat::Lum);
  const ZXing::Results results = ZXing::ReadBarcodes(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text(), upper(kCountingCode));
  EXPECT_EQ(results[0].ecLevel(), "Q");

  auto secret = read_recovery_sheet(png->view());
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(same_secret(*secret, counting_secret()));
}

TEST(SheetPngTest, UpperCaseInputGivesTheSameSymbol) {
  auto lower = sheet_qr(kCountingCode);
  auto upper_symbol = sheet_qr(upper(kCountingCode));
  ASSERT_TRUE(lower.has_value());
  ASSERT_TRUE(upper_symbol.has_value());
  EXPECT_EQ(lower->modules.text(), upper_symbol->modules.text());
}

TEST(SheetPngTest, RefusesTextThatIsNotASheetCode) {
  EXPECT_EQ(render_recovery_png("SC2S").error(), SheetCodeError::format_error());
}

}  // namespace
}  // namespace sc
