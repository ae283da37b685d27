#pragma once
// Reading a recovery sheet back: from the PDF this program saved (through
// the code in its second line) or from a PNG or JPEG photo of the printed
// sheet (through its QR code).
#include <functional>
#include <optional>

#include "core/bytes.h"
#include "core/secret.h"
#include "desktop-core/recovery_sheet/gray_image.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

// The recovery secret on the sheet in `file`. A saved sheet PDF with a bad
// code gives the parser's error for that code; every other file that cannot
// be read as a sheet gives File: over 16 MiB, neither such a PDF nor a PNG
// or JPEG, an image beyond 8192 pixels on a side or 192 MiB decoded, or an
// image without a readable sheet code. Nothing is kept; every decoded text
// and image is wiped.
[[nodiscard]] SheetResult<SecretKey32> read_recovery_sheet(ByteView file);

// How a grey image is searched for the code; decode_sheet_qr in use.
using SheetImageSearch = std::function<std::optional<SecretKey32>(const GrayImage&)>;

// The search of a decoded photo: an image longer than 1600 pixels is first
// brought down to 1600 on its longer side; when nothing is found and the
// searched image is at most 500 pixels on its longer side, it is searched
// once more at twice its width and height.
[[nodiscard]] std::optional<SecretKey32> search_sheet_image(const GrayImage& image, const SheetImageSearch& search);

}  // namespace sc
