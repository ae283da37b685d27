/*
 * Checks the bytes write_recovery_pdf gives for a fixed sheet code, and their round trip through
 * read_recovery_sheet. Several tests take the file as text from pdf_text and look up positions in
 * it. One test damages the marker line to show that the reader goes by that line, and another lets
 * pdfinfo judge the whole file when it is installed.
 */
#include "desktop-core/recovery_sheet/recovery_pdf.h"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "desktop-core/recovery_sheet/recovery_sheet_reader.h"
#include "desktop-core/recovery_sheet/sheet_test_fixtures.h"

namespace sc {
namespace {

using sheet_test::counting_secret;
using sheet_test::kCountingCode;
using sheet_test::same_secret;

// Gives an empty string when the PDF cannot be written, so the searches in the tests fail instead
// of reading a missing value.
std::string pdf_text(std::string_view code) {
  auto pdf = write_recovery_pdf(code);
  if (!pdf) return {};
  return std::string(pdf->text());
}

std::size_t number_at(const std::string& text, std::size_t position) {
  std::size_t value = 0;
  std::from_chars(text.data() + position, text.data() + text.size(), value);
  return value;
}

TEST(RecoveryPdfTest, OpeningBytesAreFixed) {
  const std::string pdf = pdf_text(kCountingCode);
  // Spelled out here and not taken from kSheetPdfHeader and kSheetPdfMarker, so changing those
  // constants fails the test.
  const std::string expected = "%PDF-1.4\n%SC-recovery-sheet-v1 " + std::string(kCountingCode) +
                               "\n"
                               "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                               "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                               "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << "
                               "/F1 4 0 R >> >> /Contents 5 0 R >>\nendobj\n"
                               "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n"
                               "5 0 obj\n<< /Length ";
  ASSERT_GE(pdf.size(), expected.size());
  EXPECT_EQ(pdf.substr(0, expected.size()), expected);
}

TEST(RecoveryPdfTest, StreamLengthAndCrossReferenceOffsetsAreExact) {
  const std::string pdf = pdf_text(kCountingCode);
  // Both search texts are 11 characters long, so the sums point at the first digit of the length
  // and the first byte of the stream.
  const std::size_t length_at = pdf.find("<< /Length ") + 11;
  const std::size_t stream_start = pdf.find(" >>\nstream\n", length_at) + 11;
  const std::size_t stream_end = pdf.find("endstream\nendobj\n", stream_start);
  ASSERT_NE(stream_end, std::string::npos);
  EXPECT_EQ(number_at(pdf, length_at), stream_end - stream_start);
  EXPECT_EQ(pdf[stream_end - 1], '\n');

  const std::size_t xref = pdf.find("xref\n0 6\n0000000000 65535 f \n");
  ASSERT_NE(xref, std::string::npos);
  EXPECT_EQ(xref, stream_end + std::string_view("endstream\nendobj\n").size());
  for (std::size_t object = 1; object <= 5; ++object) {
    // The lines up to the free entry take 5 + 4 + 20 = 29 bytes and each entry 20, so the entry of
    // object 3 is at xref + 69.
    const std::size_t entry = xref + 29 + (object - 1) * 20;
    EXPECT_EQ(pdf.substr(entry + 10, 10), " 00000 n \n");
    const std::size_t offset = number_at(pdf, entry);
    EXPECT_EQ(pdf.substr(offset, 8), std::to_string(object) + " 0 obj\n") << object;
  }
  const std::string trailer = "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  // Five entries of 20 bytes lie between the free entry and the trailer. Comparing the whole rest
  // of the file also rules out bytes after %%EOF.
  EXPECT_EQ(pdf.substr(xref + 29 + 100), trailer);
}

TEST(RecoveryPdfTest, ContentDrawsTitleSymbolAndCodeLines) {
  const std::string pdf = pdf_text(kCountingCode);
  const std::string opening =
      "stream\n"
      "BT /F1 22 Tf 48 780 Td (Sorelind Cloud - Recovery sheet) Tj ET\n"
      "BT /F1 12 Tf 48 748 Td (This sheet and your password unlock your files.) Tj 0 -18 Td "
      "(Keep this sheet away from your computer.) Tj 0 -18 Td (Do not photograph it into cloud storage.) Tj ET\n"
      "72 655 6 6 re f\n";  // row 0, column 0: dark in every symbol
  EXPECT_NE(pdf.find(opening), std::string::npos);
  const std::string code(kCountingCode);
  const std::string lines = "BT /F1 13 Tf 48 310 Td (" + code.substr(0, 48) + ") Tj ET\n" +
                            "BT /F1 13 Tf 48 290 Td (" + code.substr(48, 48) + ") Tj ET\n" +
                            "BT /F1 13 Tf 48 270 Td (" + code.substr(96) + ") Tj ET\nendstream\n";
  EXPECT_EQ(code.substr(96).size(), 7u);
  EXPECT_NE(pdf.find(lines), std::string::npos);
  // The finder pattern's top row is seven dark modules; the bottom-left one ends at row 40.
  EXPECT_NE(pdf.find("108 655 6 6 re f\n"), std::string::npos);
  // Row 40 is at 655 - 6 × 40 = 415; a row 41 would be at 409, so finding none there shows that
  // the symbol ends at 41 rows.
  EXPECT_NE(pdf.find("72 415 6 6 re f\n"), std::string::npos);
  EXPECT_EQ(pdf.find(" 409 6 6 re f\n"), std::string::npos);
}

TEST(RecoveryPdfTest, UpperCaseAndSpacedInputIsWrittenCanonically) {
  // The first five characters are replaced by a spaced prefix, hyphens become line feeds and
  // letters go to upper case, all of which the parser must undo.
  std::string typed = " sc2s ";
  for (const char c : std::string(kCountingCode).substr(5)) {
    typed.push_back(c == '-' ? '\n' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  EXPECT_EQ(pdf_text(typed), pdf_text(kCountingCode));
  // Two failures would both give empty text and compare equal, so the marker line is looked for
  // too.
  EXPECT_NE(pdf_text(typed).find("%SC-recovery-sheet-v1 " + std::string(kCountingCode) + "\n"), std::string::npos);
}

TEST(RecoveryPdfTest, RefusesTextThatIsNotASheetCode) {
  std::string code(kCountingCode);
  // After the five-character prefix each group takes 11 characters with its separator: index 40 is
  // 35 past the prefix, 3 × 11 + 2, and so in group 4.
  code[40] = code[40] == '0' ? '1' : '0';
  EXPECT_EQ(write_recovery_pdf(code).error(), SheetCodeError::group_error(4));
  EXPECT_EQ(write_recovery_pdf("").error(), SheetCodeError::format_error());
}

TEST(RecoveryPdfTest, ReadsBackFromItsMarkerLine) {
  auto pdf = write_recovery_pdf(kCountingCode);
  ASSERT_TRUE(pdf.has_value());
  auto secret = read_recovery_sheet(pdf->view());
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(same_secret(*secret, counting_secret()));
}

TEST(RecoveryPdfTest, MarkerLineDecidesTheResult) {
  const std::string pdf = pdf_text(kCountingCode);
  const std::size_t marker_end = pdf.find('\n', 9);

  std::string changed_group = pdf;
  // 9 header bytes, 22 marker bytes, 5 prefix characters and six groups of 11 come before group 7.
  // The page still shows the right code, but the reader reports the damaged line.
  changed_group[9 + 22 + 5 + 11 * 6] = changed_group[9 + 22 + 5 + 11 * 6] == 'a' ? 'b' : 'a';  // group 7
  EXPECT_EQ(read_recovery_sheet(as_bytes(changed_group)).error(), SheetCodeError::group_error(7));

  const std::string without_marker = pdf.substr(0, 9) + pdf.substr(marker_end + 1);
  EXPECT_EQ(read_recovery_sheet(as_bytes(without_marker)).error(), SheetCodeError::file_error());

  const std::string only_marker = pdf.substr(0, marker_end);  // no line feed after the code
  EXPECT_TRUE(read_recovery_sheet(as_bytes(only_marker)).has_value());

  // The letter is valid UTF-8, so it passes the reader's check and it is the parser that refuses
  // it.
  const std::string non_ascii = pdf.substr(0, 9) + "%SC-recovery-sheet-v1 ё" + pdf.substr(marker_end);
  EXPECT_EQ(read_recovery_sheet(as_bytes(non_ascii)).error(), SheetCodeError::format_error());

  // 0xc3 announces a second byte, and the parenthesis is not a continuation byte, so the reader
  // refuses the line before parsing.
  const std::string not_utf8 = pdf.substr(0, 9) + "%SC-recovery-sheet-v1 \xc3(" + pdf.substr(marker_end);
  EXPECT_EQ(read_recovery_sheet(as_bytes(not_utf8)).error(), SheetCodeError::file_error());
}

TEST(RecoveryPdfTest, OpensAsOneA4PageOfVersion14) {
  if (!sheet_test::tool_available("pdfinfo")) GTEST_SKIP() << "pdfinfo (poppler-utils) is not installed";
  sheet_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  auto pdf = write_recovery_pdf(kCountingCode);
  ASSERT_TRUE(pdf.has_value());
  const auto path = dir.file("Sorelind-recovery.pdf");
  ASSERT_TRUE(sheet_test::write_file(path, pdf->view()));
  const auto report = dir.file("pdfinfo.txt");
  ASSERT_TRUE(sheet_test::run_tool("pdfinfo " + sheet_test::quoted(path) + " > " + sheet_test::quoted(report) +
                                   " 2> " + sheet_test::quoted(dir.file("pdfinfo.err"))));
  const Bytes text = sheet_test::read_file(report);
  const std::string info(text.begin(), text.end());
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       595 x 842 pts (A4)\n"), std::string::npos) << info;
  EXPECT_NE(info.find("PDF version:     1.4\n"), std::string::npos) << info;
  // A repaired file would still open; poppler says nothing on stderr for a sound one.
  EXPECT_TRUE(sheet_test::read_file(dir.file("pdfinfo.err")).empty());
}

}  // namespace
}  // namespace sc
