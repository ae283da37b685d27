/*
 * Finds the secret of a recovery sheet in a file, choosing the way by its first bytes. A PDF is
 * read from its marker line alone, while PNG and JPEG files are decoded to grey and searched for
 * the QR symbol. search_sheet_image shrinks large images first and tries small ones again at twice
 * the size. An unusable file, a missing symbol or an exception comes back as a file error; only
 * the PDF path passes on the parser's own errors.
 */
#include "desktop-core/recovery_sheet/recovery_sheet_reader.h"

#include <algorithm>
#include <array>

#include "desktop-core/recovery_sheet/image_limits.h"
#include "desktop-core/recovery_sheet/image_scale.h"
#include "desktop-core/recovery_sheet/jpeg_decoder.h"
#include "desktop-core/recovery_sheet/png_codec.h"
#include "desktop-core/recovery_sheet/recovery_pdf.h"
#include "desktop-core/recovery_sheet/sheet_code.h"
#include "desktop-core/recovery_sheet/sheet_qr_reader.h"

namespace sc {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 3> kJpegSignature = {0xff, 0xd8, 0xff};

bool starts_with(ByteView bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t low = 0;
    std::uint32_t value = 0;
    // 0xc0 and 0xc1 are left out, since they could only start overlong forms of ASCII. For the
    // bytes d1 91 the value becomes (0x11 << 6) | 0x11 = 0x451.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2, low = 0x80, value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3, low = 0x800, value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4, low = 0x10000, value = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      value = (value << 6) | (next & 0x3f);
    }
    // low catches the remaining overlong forms: e0 80 80 gives 0, below 0x800.
    if (value < low || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

// A sheet PDF of this program: the code stands in its second line.
SheetResult<SecretKey32> read_sheet_pdf(ByteView file) {
  // Relies on the caller having matched the header, since substr throws when the file is shorter
  // than that.
  const std::string_view text = as_text(file).substr(kSheetPdfHeader.size());
  // Without a line feed, find gives npos and the whole rest of the file is the line.
  const std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < kSheetPdfMarker.size() || line.substr(0, kSheetPdfMarker.size()) != kSheetPdfMarker) {
    return std::unexpected(SheetCodeError::file_error());
  }
  const std::string_view code = line.substr(kSheetPdfMarker.size());
  if (!is_utf8(code)) return std::unexpected(SheetCodeError::file_error());
  return parse_sheet_code(code);
}

SheetResult<SecretKey32> read_sheet_photo(ByteView file) {
  std::optional<GrayImage> image;
  if (starts_with(file, kPngSignature)) {
    image = decode_png_gray(file);
  } else if (starts_with(file, kJpegSignature)) {
    image = decode_jpeg_gray(file);
  } else {
    return std::unexpected(SheetCodeError::file_error());
  }
  if (!image) return std::unexpected(SheetCodeError::file_error());
  auto secret = search_sheet_image(*image, decode_sheet_qr);
  if (!secret) return std::unexpected(SheetCodeError::file_error());
  return std::move(*secret);
}

}  // namespace

std::optional<SecretKey32> search_sheet_image(const GrayImage& image, const SheetImageSearch& search) {
  std::optional<GrayImage> reduced;
  const ImageSize fitted = fit_longer_side(image.width, image.height, kQrSearchSide);
  if (fitted.width != image.width || fitted.height != image.height) {
    reduced = scale_gray_image(image, fitted.width, fitted.height);
  }
  // Refers to one of two images that both outlive the search, so the pixels are not copied.
  const GrayImage& searched = reduced ? *reduced : image;

  if (auto found = search(searched)) return found;
  // The size tested is the one after shrinking. A small image gets a second search in which each
  // QR module covers twice as many pixels per side.
  if (std::max(searched.width, searched.height) > kSmallImageSide) return std::nullopt;
  const GrayImage doubled = scale_gray_image(searched, searched.width * 2, searched.height * 2);
  return search(doubled);
}

SheetResult<SecretKey32> read_recovery_sheet(ByteView file) {
  if (file.size() > kMaxSheetFileBytes) return std::unexpected(SheetCodeError::file_error());
  try {
    if (starts_with(file, as_bytes(kSheetPdfHeader))) return read_sheet_pdf(file);
    return read_sheet_photo(file);
  } catch (...) {
    // Out of memory in a decoder or the QR reader: the file is not readable here.
    return std::unexpected(SheetCodeError::file_error());
  }
}

}  // namespace sc
