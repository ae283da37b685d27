#pragma once
// The recovery sheet as a one-page A4 PDF (version 1.4, uncompressed, the
// standard Courier font): a title, three lines of advice, the QR symbol
// drawn as filled squares and the sheet code as text. Its second line is a
// comment carrying the sheet code, by which the program reads the file back
// without looking at the page.
#include <string_view>

#include "core/secret.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

inline constexpr std::string_view kSheetPdfHeader = "%PDF-1.4\n";
inline constexpr std::string_view kSheetPdfMarker = "%SC-recovery-sheet-v1 ";

// The PDF bytes for a sheet code, always written with its canonical
// lower-case text whatever form was given. A text that is not a sheet code
// gives the parser's error.
[[nodiscard]] SheetResult<SecretBytes> write_recovery_pdf(std::string_view sheet_code);

}  // namespace sc
