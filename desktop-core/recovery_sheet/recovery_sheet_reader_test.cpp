/*
 * Checks that a recovery sheet can be read back from its file bytes, and that whatever cannot be
 * read gives the File error. Most tests draw a QR symbol into a grey image in memory, turn it into
 * PNG or BMP bytes and hand those to read_recovery_sheet; others build PDF text or damaged headers
 * by hand. The steps below the reader are also tested alone: the decoders' size limits, the
 * integer scaling, and the two-step search with a recording function in place of the QR decoder.
 * Tests that need ImageMagick or pdftoppm skip themselves when the tool is absent.
 */
#include "desktop-core/recovery_sheet/recovery_sheet_reader.h"

#include <gtest/gtest.h>
#include <qrencode.h>

// Has to stand before the ZXing header: it makes text() give a UTF-8 std::string, which the
// comparison with a narrow literal further down relies on.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <string>
#include <vector>

#include "desktop-core/recovery_sheet/image_scale.h"
#include "desktop-core/recovery_sheet/jpeg_decoder.h"
#include "desktop-core/recovery_sheet/png_codec.h"
#include "desktop-core/recovery_sheet/recovery_pdf.h"
#include "desktop-core/recovery_sheet/recovery_png.h"
#include "desktop-core/recovery_sheet/sheet_qr.h"
#include "desktop-core/recovery_sheet/sheet_qr_reader.h"
#include "desktop-core/recovery_sheet/sheet_test_fixtures.h"

namespace sc {
namespace {

using sheet_test::counting_secret;
using sheet_test::kCountingCode;
using sheet_test::same_secret;

// Equality of errors covers the group number too, so a result matches this only with kind File and
// group 0.
const SheetCodeError kFile = SheetCodeError::file_error();

// An all-white image, the background that other drawings are pasted onto.
GrayImage blank_image(std::uint32_t width, std::uint32_t height) {
  GrayImage image;
  image.width = width;
  image.height = height;
  // Widened before the multiplication, so the product is not computed in 32 bits.
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = 255;
  return image;
}

// Copies source into target with its top left corner at (left, top). Nothing is clipped: the
// caller must make target large enough, or the index runs into the next row or past the end.
void paste(GrayImage& target, const GrayImage& source, std::uint32_t left, std::uint32_t top) {
  for (std::uint32_t y = 0; y < source.height; ++y) {
    for (std::uint32_t x = 0; x < source.width; ++x) {
      target.pixels[static_cast<std::size_t>(top + y) * target.width + left + x] = source.at(x, y);
    }
  }
}

GrayImage sheet_image(std::uint32_t scale) {
  auto symbol = sheet_qr(kCountingCode);
  // Eight modules more than the symbol itself, which leaves room for the four-module quiet zone
  // that QR readers expect on every side. A symbol 41 modules wide at scale 6 gives (41 + 8) * 6 =
  // 294 pixels.
  const std::uint32_t side = (symbol->width + 8) * scale;
  return qr_to_gray_image(side, side, scale, *symbol);
}

// Any QR symbol, straight from the encoder, drawn like the sheet's.
GrayImage foreign_qr_image(const char* text, std::uint32_t scale) {
  // Version 0 lets libqrencode pick the smallest symbol that holds the text. The returned code
  // belongs to the caller, so its modules are copied out before QRcode_free.
  QRcode* code = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  QrSymbol symbol;
  symbol.version = code->version;
  symbol.width = static_cast<std::uint32_t>(code->width);
  // Only the lowest bit of a libqrencode module says dark or light; the higher bits describe what
  // the module is for and must be masked off.
  for (int i = 0; i < code->width * code->width; ++i) symbol.modules.push_back(code->data[i] & 1);
  QRcode_free(code);
  const std::uint32_t side = (symbol.width + 8) * scale;
  return qr_to_gray_image(side, side, scale, symbol);
}

// Gives empty bytes when encoding fails. The reader answers empty input with File as well, so a
// test that expects File has to rule out an empty PNG first if it is to prove anything.
Bytes png_of(const GrayImage& image) {
  auto png = encode_gray_png(image);
  return png ? Bytes(png->view().begin(), png->view().end()) : Bytes{};
}

// 24-bit BMP, rows bottom-up and padded to four bytes.
Bytes bmp_of(const GrayImage& image) {
  // Rounds a row up to a multiple of four: 5 pixels take 15 bytes, and (15 + 3) / 4 * 4 = 16, so
  // one padding byte follows.
  const std::uint32_t row_bytes = (image.width * 3 + 3) / 4 * 4;
  const std::uint32_t data_bytes = row_bytes * image.height;
  Bytes out = {'B', 'M'};
  // 54 is the 14-byte file header plus the 40-byte info header; the pixels start right behind
  // them, hence the same number again as their offset.
  append_u32le(out, 54 + data_bytes);
  append_u32le(out, 0);
  append_u32le(out, 54);
  append_u32le(out, 40);
  append_u32le(out, image.width);
  append_u32le(out, image.height);
  append_u16le(out, 1);
  append_u16le(out, 24);
  // Six zero fields fill the info header up to its 40 bytes; the first of them, compression, says
  // the pixels are stored plain.
  for (int i = 0; i < 6; ++i) append_u32le(out, 0);
  for (std::uint32_t y = image.height; y-- > 0;) {
    // One grey value written three times, as blue, green and red.
    for (std::uint32_t x = 0; x < image.width; ++x) out.insert(out.end(), 3, image.at(x, y));
    out.insert(out.end(), row_bytes - image.width * 3, 0);
  }
  return out;
}

std::uint32_t crc32_of(ByteView bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    // Bitwise CRC-32 in its reflected form. 0u - (crc & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its integers with the high byte first: 13 becomes 00 00 00 0d.
void append_u32be(Bytes& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A PNG that is only a signature and a header: the size it claims is all it has.
Bytes png_header_only(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t color_type) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  append_u32be(chunk, width);
  append_u32be(chunk, height);
  chunk.insert(chunk.end(), {bit_depth, color_type, 0, 0, 0});
  // The length counts only the chunk's data: 4 + 4 bytes for the size and 5 for the rest. The CRC
  // below also covers the type name IHDR, which is why both are gathered in one buffer.
  append_u32be(out, 13);
  append_bytes(out, chunk);
  append_u32be(out, crc32_of(chunk));
  return out;
}

void expect_counting_secret(const SheetResult<SecretKey32>& result) {
  // A fatal assertion leaves only this helper, not the test that called it. The streamed error()
  // is evaluated only on failure, which matters because a result holding a value has no error to
  // read.
  ASSERT_TRUE(result.has_value()) << "error: " << testing::PrintToString(result.error());
  EXPECT_TRUE(same_secret(*result, counting_secret()));
}

TEST(RecoverySheetReaderTest, ReadsTheSheetPng) { expect_counting_secret(read_recovery_sheet(png_of(sheet_image(9)))); }

TEST(RecoverySheetReaderTest, ReadsARotatedSheet) {
  const GrayImage upright = sheet_image(6);
  GrayImage turned = blank_image(upright.height, upright.width);
  for (std::uint32_t y = 0; y < upright.height; ++y) {
    for (std::uint32_t x = 0; x < upright.width; ++x) {
      // A quarter turn clockwise: column x becomes row x, and the top row becomes the last column.
      // The top left pixel (0, 0) lands in row 0 at column height - 1.
      turned.pixels[static_cast<std::size_t>(x) * turned.width + (upright.height - 1 - y)] = upright.at(x, y);
    }
  }
  expect_counting_secret(read_recovery_sheet(png_of(turned)));
}

TEST(RecoverySheetReaderTest, TakesTheFirstSymbolThatIsASheetCode) {
  const GrayImage other = foreign_qr_image("HELLO FROM ANOTHER PROGRAM", 6);
  const GrayImage sheet = sheet_image(6);
  // Wide enough for both drawings side by side and as tall as the taller one; what neither covers
  // stays white.
  GrayImage both = blank_image(other.width + sheet.width, std::max(other.height, sheet.height));
  paste(both, other, 0, 0);
  paste(both, sheet, other.width, 0);

  // The QR reader finds the other program's symbol first; it is skipped.
  const ZXing::ImageView view(both.pixels.data(), static_cast<int>(both.width), static_cast<int>(both.height),
                              ZXing::ImageFormat::Lum);
  const ZXing::Results found = ZXing::ReadBarcodes(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
  // Fatal, because the next line indexes the list. It also proves that both symbols are readable,
  // so the test cannot pass merely because the foreign one was missed.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text(), "HELLO FROM ANOTHER PROGRAM");

  expect_counting_secret(read_recovery_sheet(png_of(both)));
  EXPECT_EQ(read_recovery_sheet(png_of(other)).error(), kFile);
}

TEST(RecoverySheetReaderTest, SymbolOfANonSheetTextIsSkipped) {
  std::string broken(kCountingCode);
  // Group 2 starts at index 4 + 11 + 1 = 16, so index 20 is its fifth character.
  broken[20] = broken[20] == '0' ? '1' : '0';  // fails its group check
  for (char& c : broken) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(decode_sheet_qr(foreign_qr_image(broken.c_str(), 6)).has_value());
}

TEST(RecoverySheetReaderTest, OtherImageFormatsAreFileErrorsEvenShowingASheet) {
  // The drawing holds a real sheet code, so the refusal is about the file format and not about an
  // unreadable picture.
  EXPECT_EQ(read_recovery_sheet(bmp_of(sheet_image(4))).error(), kFile);
  // The smallest GIF: one white pixel.
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0,
                     ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
  EXPECT_EQ(read_recovery_sheet(gif).error(), kFile);
  EXPECT_EQ(read_recovery_sheet(Bytes{}).error(), kFile);
  EXPECT_EQ(read_recovery_sheet(as_bytes(kCountingCode)).error(), kFile);  // a text file holding the code
}

TEST(RecoverySheetReaderTest, GifOfTheSheetIsAFileError) {
  if (!sheet_test::imagemagick_available()) GTEST_SKIP() << "ImageMagick convert is not installed";
  sheet_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(sheet_test::write_file(dir.file("sheet.png"), png_of(sheet_image(6))));
  if (!sheet_test::run_tool("convert " + sheet_test::quoted(dir.file("sheet.png")) + " " +
                            sheet_test::quoted(dir.file("sheet.gif")))) {
    GTEST_SKIP() << "ImageMagick convert could not write a GIF here";
  }
  EXPECT_EQ(read_recovery_sheet(sheet_test::read_file(dir.file("sheet.gif"))).error(), kFile);
}

TEST(RecoverySheetReaderTest, PdfFromAnotherProgramIsAFileError) {
  // The two foreign PDFs differ only in their version. The second carries the same version line as
  // a saved sheet, so that line alone must not be enough to be taken for one.
  const std::string newer = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  EXPECT_EQ(read_recovery_sheet(as_bytes(newer)).error(), kFile);
  const std::string same_version = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  EXPECT_EQ(read_recovery_sheet(as_bytes(same_version)).error(), kFile);
  // A sheet PDF saved with line ends converted is no longer this program's file either.
  auto pdf = write_recovery_pdf(kCountingCode);
  ASSERT_TRUE(pdf.has_value());
  // Drops the 9 bytes of "%PDF-1.4\n" and puts the same line back with CR LF; everything behind it
  // is unchanged.
  std::string crlf = "%PDF-1.4\r\n" + std::string(pdf->text().substr(9));
  EXPECT_EQ(read_recovery_sheet(as_bytes(crlf)).error(), kFile);
  EXPECT_EQ(read_recovery_sheet(as_bytes(std::string_view("%PDF-1.4\n"))).error(), kFile);
}

TEST(RecoverySheetReaderTest, FilesOver16MiBAreRefusedUnread) {
  auto pdf = write_recovery_pdf(kCountingCode);
  ASSERT_TRUE(pdf.has_value());
  Bytes big(pdf->view().begin(), pdf->view().end());
  // Pads to exactly 16 MiB with spaces. The limit is inclusive, and trailing bytes behind the PDF
  // do not stop its code from being read; one byte more, 16777217, is refused.
  big.resize(16u * 1024 * 1024, ' ');
  expect_counting_secret(read_recovery_sheet(big));
  big.push_back(' ');
  EXPECT_EQ(read_recovery_sheet(big).error(), kFile);
}

TEST(RecoverySheetReaderTest, ImagesBeyondTheSizeLimitsAreFileErrors) {
  const Bytes wide = png_of(blank_image(9000, 2));
  // Makes sure there is a PNG to refuse, since empty bytes would give the same File error.
  ASSERT_FALSE(wide.empty());
  EXPECT_FALSE(decode_png_gray(wide).has_value());
  EXPECT_EQ(read_recovery_sheet(wide).error(), kFile);
  // 8192 is still accepted and 8193 is not; the limit holds for the height as for the width.
  EXPECT_TRUE(decode_png_gray(png_of(blank_image(8192, 2))).has_value());
  EXPECT_FALSE(decode_png_gray(png_of(blank_image(2, 8193))).has_value());

  // Headers alone: refused by their size before any pixel is read.
  EXPECT_FALSE(decode_png_gray(png_header_only(8192, 8192, 8, 6)).has_value());   // 256 MiB RGBA
  EXPECT_FALSE(decode_png_gray(png_header_only(5000, 5000, 16, 2)).has_value());  // 143 MiB, 16-bit RGB
  EXPECT_FALSE(decode_png_gray(png_header_only(100000, 1, 8, 0)).has_value());
}

TEST(RecoverySheetReaderTest, WideJpegIsAFileError) {
  if (!sheet_test::imagemagick_available()) GTEST_SKIP() << "ImageMagick convert is not installed";
  sheet_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const auto path = dir.file("wide.jpg");
  // Only 8 rows high, so the file stays small and it is the width of 9000 that passes the 8192
  // limit.
  if (!sheet_test::run_tool("convert -size 9000x8 xc:white " + sheet_test::quoted(path))) {
    GTEST_SKIP() << "ImageMagick convert could not write a JPEG here";
  }
  EXPECT_FALSE(decode_jpeg_gray(sheet_test::read_file(path)).has_value());
  EXPECT_EQ(read_recovery_sheet(sheet_test::read_file(path)).error(), kFile);
}

TEST(RecoverySheetReaderTest, DamagedImagesAreFileErrors) {
  const Bytes png = png_of(sheet_image(9));
  // Cuts at telling places: 8 bytes are the signature alone, 20 end inside the header chunk, 33 (8
  // + 4 + 4 + 13 + 4) end right behind it, and 60 and 200 lie further in. The PNG has to be longer
  // than the largest cut.
  for (const std::size_t keep : {8u, 20u, 33u, 60u, 200u}) {
    const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(keep));
    EXPECT_EQ(read_recovery_sheet(cut).error(), kFile) << keep;
  }
  Bytes flipped = png;
  flipped[flipped.size() / 2] ^= 0xff;  // breaks the deflate stream or its checksum
  EXPECT_EQ(read_recovery_sheet(flipped).error(), kFile);

  // Starts like a JPEG but ends inside its first segment: the length 0x0010 counts its own two
  // bytes, so 14 more are due and only five are there.
  const Bytes jpeg_start = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
  EXPECT_EQ(read_recovery_sheet(jpeg_start).error(), kFile);
}

TEST(RecoverySheetReaderTest, LargePhotosAreSearchedAt1600OnTheLongerSide) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<ImageSize> searched;
  };
  // Covers both sides of each threshold. 3000 x 2000 shrinks to 2000 * 1600 / 3000 = 1066, rounded
  // down; 1601 x 1 would round to a height of 0 and is held at 1. An image 501 wide is searched
  // once, one 500 wide a second time at 1000 x 400.
  const std::vector<Case> cases = {
      {3000, 2000, {{1600, 1066}}},
      {2000, 3000, {{1066, 1600}}},
      {1601, 1, {{1600, 1}}},
      {1600, 1200, {{1600, 1200}}},
      {600, 600, {{600, 600}}},
      {501, 200, {{501, 200}}},
      {500, 200, {{500, 200}, {1000, 400}}},
      {400, 300, {{400, 300}, {800, 600}}},
      {1, 1, {{1, 1}, {2, 2}}},
  };
  for (const Case& c : cases) {
    std::vector<ImageSize> searched;
    // Notes each size and reports nothing found, so the search goes through every attempt it would
    // make.
    const SheetImageSearch record = [&](const GrayImage& image) -> std::optional<SecretKey32> {
      searched.push_back({image.width, image.height});
      return std::nullopt;
    };
    EXPECT_FALSE(search_sheet_image(blank_image(c.width, c.height), record).has_value());
    EXPECT_EQ(searched, c.searched) << c.width << "x" << c.height;
  }
}

TEST(RecoverySheetReaderTest, SmallImageIsNotSearchedAgainOnceFound) {
  int calls = 0;
  // 400 x 300 is small enough for a second search, so a count of one shows that a success ends it.
  const SheetImageSearch found = [&](const GrayImage&) -> std::optional<SecretKey32> {
    ++calls;
    return counting_secret();
  };
  EXPECT_TRUE(search_sheet_image(blank_image(400, 300), found).has_value());
  EXPECT_EQ(calls, 1);
}

TEST(RecoverySheetReaderTest, TinySheetIsReadOnlyAtTwiceItsSize) {
  // At 64 pixels a module is about 1.3 pixels wide, too narrow for the QR
  // reader; doubled it reads.
  const GrayImage tiny = scale_gray_image(sheet_image(9), 64, 64);
  // Shows that the image is unreadable as it is; the success below can then come only from the
  // second search, at 128 x 128.
  ASSERT_FALSE(decode_sheet_qr(tiny).has_value());
  expect_counting_secret(read_recovery_sheet(png_of(tiny)));
}

// The shorter side is rounded down but never below 1: 8191 * 1600 / 8192 is 1599.8 and gives 1599,
// while 1 * 1600 / 8192 would give 0. An image already at the limit keeps its size.
TEST(RecoverySheetReaderTest, FitKeepsProportionsInIntegers) {
  EXPECT_EQ(fit_longer_side(3000, 2000, 1600), (ImageSize{1600, 1066}));
  EXPECT_EQ(fit_longer_side(8192, 8191, 1600), (ImageSize{1600, 1599}));
  EXPECT_EQ(fit_longer_side(8192, 1, 1600), (ImageSize{1600, 1}));
  EXPECT_EQ(fit_longer_side(1600, 1600, 1600), (ImageSize{1600, 1600}));
}

TEST(RecoverySheetReaderTest, ScalingKeepsFlatAreasFlat) {
  GrayImage grey = blank_image(300, 200);
  for (std::size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = 77;
  // Half, double and an uneven reduction (300 / 7 is no whole number). Any loss in the scaler's
  // rounding would show as a value other than 77.
  for (const ImageSize size : {ImageSize{150, 100}, ImageSize{600, 400}, ImageSize{7, 3}}) {
    const GrayImage scaled = scale_gray_image(grey, size.width, size.height);
    ASSERT_EQ(scaled.pixels.size(), static_cast<std::size_t>(size.width) * size.height);
    for (std::size_t i = 0; i < scaled.pixels.size(); ++i) ASSERT_EQ(scaled.pixels[i], 77);
  }
}

// The road a user takes: print the saved PDF, photograph it, pick the photo.
TEST(RecoverySheetReaderTest, ReadsAPhotoOfThePrintedSheet) {
  if (!sheet_test::tool_available("pdftoppm")) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  if (!sheet_test::imagemagick_available()) GTEST_SKIP() << "ImageMagick convert is not installed";
  sheet_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  auto pdf = write_recovery_pdf(kCountingCode);
  ASSERT_TRUE(pdf.has_value());
  ASSERT_TRUE(sheet_test::write_file(dir.file("sheet.pdf"), pdf->view()));
  // With -singlefile pdftoppm adds no page number, so the output is exactly page.png, the name the
  // next command reads.
  ASSERT_TRUE(sheet_test::run_tool("pdftoppm -r 200 -png -singlefile " + sheet_test::quoted(dir.file("sheet.pdf")) +
                                   " " + sheet_test::quoted(dir.file("page"))));
  const auto photo = dir.file("photo.jpg");
  // Tilt, blur, noise and strong JPEG compression imitate a hand-held shot; the white background
  // fills the corners that the rotation opens.
  if (!sheet_test::run_tool("convert " + sheet_test::quoted(dir.file("page.png")) +
                            " -background white -rotate 7 -blur 0x2 -attenuate 0.5 +noise Gaussian -quality 50 " +
                            sheet_test::quoted(photo))) {
    GTEST_SKIP() << "ImageMagick convert could not make the photo here";
  }
  const Bytes jpeg = sheet_test::read_file(photo);
  auto image = decode_jpeg_gray(jpeg);
  ASSERT_TRUE(image.has_value());
  EXPECT_GT(std::max(image->width, image->height), 1600u);  // so the search runs on a reduced copy
  expect_counting_secret(read_recovery_sheet(jpeg));
}

}  // namespace
}  // namespace sc
