#pragma once
// The QR image of the recovery sheet that the page shows beside the code.
#include <cstdint>
#include <string_view>

#include "core/secret.h"
#include "desktop-core/recovery_sheet/sheet_code_error.h"

namespace sc {

inline constexpr std::uint32_t kSheetPngPixelsPerModule = 9;

// An 8-bit greyscale PNG of (W + 8) × 9 pixels square for a symbol of W
// modules: 9 × 9 pixels per module inside a quiet zone of four modules.
// A text that is not a sheet code gives the parser's error; an encoder
// failure gives File.
[[nodiscard]] SheetResult<SecretBytes> render_recovery_png(std::string_view sheet_code);

}  // namespace sc
