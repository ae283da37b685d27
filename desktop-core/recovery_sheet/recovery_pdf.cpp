/*
 * Builds the recovery PDF as raw bytes, front to back. The given code is parsed and formatted
 * again, and that canonical text goes to the marker line, the QR symbol and the printed lines. The
 * content stream is built before the file, because its length stands in front of its data. Each
 * object's byte offset is noted as it is written, for the cross-reference table near the end.
 */
#include "desktop-core/recovery_sheet/recovery_pdf.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "desktop-core/recovery_sheet/sheet_code.h"
#include "desktop-core/recovery_sheet/sheet_qr.h"

namespace sc {
namespace {

// Entry i is object i + 1, and references such as 2 0 R rely on this order. Object 5, the content
// stream, is written separately.
constexpr std::string_view kObjectBodies[4] = {
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
    "/Contents 5 0 R >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
};

constexpr std::string_view kTitle = "BT /F1 22 Tf 48 780 Td (Sorelind Cloud - Recovery sheet) Tj ET\n";
constexpr std::string_view kAdvice =
    "BT /F1 12 Tf 48 748 Td (This sheet and your password unlock your files.) Tj 0 -18 Td "
    "(Keep this sheet away from your computer.) Tj 0 -18 Td (Do not photograph it into cloud storage.) Tj ET\n";

// The symbol's top-left module has its lower-left corner here; each module is
// a square of this many points.
constexpr std::int64_t kQrLeft = 72;
constexpr std::int64_t kQrTop = 655;
// The literal 6 6 in content_stream repeats this value and must change with it.
constexpr std::int64_t kModulePoints = 6;
// Courier characters are 0.6 of the font size wide, so 48 of them at 13 points take 374.4 points
// and end at x = 422.4 on the 595-point page.
constexpr std::size_t kCodeLineChars = 48;
constexpr std::int64_t kCodeFirstLineY = 310;
constexpr std::int64_t kCodeLineStep = 20;
constexpr std::size_t kPdfObjectCount = 5;

void append_number(SecretBytes& out, std::int64_t value) {
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(std::string_view(digits.data(), static_cast<std::size_t>(result.ptr - digits.data())));
}

// Ten digits with leading zeros, as a cross-reference entry needs.
void append_offset(SecretBytes& out, std::size_t offset) {
  std::array<char, 10> digits{};
  // Filled from the last digit: 135 becomes 0000000135.
  for (std::size_t i = digits.size(); i-- > 0;) {
    digits[i] = static_cast<char>('0' + offset % 10);
    offset /= 10;
  }
  out.append(std::string_view(digits.data(), digits.size()));
}

SecretBytes content_stream(std::string_view code, const QrSymbol& symbol) {
  SecretBytes content;
  content.reserve(64 * 1024);
  content.append(kTitle);
  content.append(kAdvice);
  for (std::uint32_t row = 0; row < symbol.width; ++row) {
    for (std::uint32_t column = 0; column < symbol.width; ++column) {
      if (!symbol.dark(column, row)) continue;
      append_number(content, kQrLeft + kModulePoints * column);
      content.push_back(' ');
      // PDF y grows upwards, so rows go down by subtraction: row 40 lies at 655 - 240 = 415.
      append_number(content, kQrTop - kModulePoints * row);
      content.append(" 6 6 re f\n");
    }
  }
  std::int64_t y = kCodeFirstLineY;
  for (std::size_t start = 0; start < code.size(); start += kCodeLineChars) {
    content.append("BT /F1 13 Tf 48 ");
    append_number(content, y);
    content.append(" Td (");
    // The text goes in unescaped, so it must not hold parentheses or backslashes. A code of 103
    // characters gives lines of 48, 48 and 7 at y = 310, 290 and 270.
    content.append(code.substr(start, kCodeLineChars));
    content.append(") Tj ET\n");
    y -= kCodeLineStep;
  }
  return content;
}

}  // namespace

SheetResult<SecretBytes> write_recovery_pdf(std::string_view sheet_code) {
  auto secret = parse_sheet_code(sheet_code);
  if (!secret) return std::unexpected(secret.error());
  const SecretBytes canonical = format_recovery_code(*secret);
  secret->wipe();

  auto symbol = sheet_qr(canonical.text());
  if (!symbol) return std::unexpected(symbol.error());
  const SecretBytes content = content_stream(canonical.text(), *symbol);

  SecretBytes pdf;
  pdf.reserve(content.size() + 2048);
  pdf.append(kSheetPdfHeader);
  pdf.append(kSheetPdfMarker);
  pdf.append(canonical.text());
  pdf.push_back('\n');

  std::array<std::size_t, kPdfObjectCount> offsets{};
  for (std::size_t i = 0; i < 4; ++i) {
    offsets[i] = pdf.size();
    append_number(pdf, static_cast<std::int64_t>(i + 1));
    pdf.append(" 0 obj\n");
    pdf.append(kObjectBodies[i]);
    pdf.append("\nendobj\n");
  }
  offsets[4] = pdf.size();
  pdf.append("5 0 obj\n<< /Length ");
  append_number(pdf, static_cast<std::int64_t>(content.size()));
  pdf.append(" >>\nstream\n");
  pdf.append(content.view());
  // The content ends with a line feed, which /Length counts, so endstream starts on its own line.
  pdf.append("endstream\nendobj\n");

  const std::size_t xref_offset = pdf.size();
  pdf.append("xref\n0 6\n0000000000 65535 f \n");
  for (const std::size_t offset : offsets) {
    append_offset(pdf, offset);
    // An entry must be exactly 20 bytes: ten digits and these ten characters, the space before the
    // line feed included.
    pdf.append(" 00000 n \n");
  }
  pdf.append("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n");
  append_number(pdf, static_cast<std::int64_t>(xref_offset));
  pdf.append("\n%%EOF\n");
  return pdf;
}

}  // namespace sc
