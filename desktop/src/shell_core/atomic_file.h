#pragma once
// Replacing a whole file so that a reader sees either the old or the new
// content, never a mix, and an interrupted write leaves the old file.
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/bytes.h"

namespace sc::shell {

// The steps at which a test can make the write fail.
enum class AtomicWriteStep { Create, Write, Flush, Rename, FlushFolder };

// Returns an error to fail the named step as if the system had; a default
// (empty) error lets the step run. Only for tests.
using AtomicWriteFault = std::function<std::error_code(AtomicWriteStep)>;

// Writes `bytes` to a new temporary file ".tmp" plus six random letters or
// digits in the target's own folder (created O_EXCL, mode 0600), flushes it,
// renames it over the target and flushes the folder. On failure the target is
// untouched and no temporary file is left. After 65,536 names that were all
// taken the error is "too many temporary files exist" (errc::file_exists).
[[nodiscard]] std::expected<void, std::error_code> write_file_atomic(
    const std::filesystem::path& target, ByteView bytes, const AtomicWriteFault& fault = {});

}  // namespace sc::shell
