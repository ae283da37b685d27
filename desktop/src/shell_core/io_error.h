#pragma once
// Every failed file write, read or removal of the shell and of the self-update
// becomes Io through drop_io_error: the system's details are dropped here, in
// one place, so no path or system text leaks into what the user sees or the
// log holds.
#include <system_error>

#include "core/error_code.h"

namespace sc::shell {

[[nodiscard]] inline ErrorCode drop_io_error(const std::error_code&) { return ErrorCode::Io; }

}  // namespace sc::shell
