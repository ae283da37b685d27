#pragma once
// Installing a ready update on the worker thread: the install action, the
// install step, the runner that starts the verified bytes themselves and the
// restart of the program.
#include <filesystem>
#include <string>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop/src/shell_core/update/minisign.h"
#include "desktop/src/shell_core/update/release.h"
#include "desktop/src/shell_core/update/update_seams.h"

namespace sc::shell::update {

// The payload of the worker's install action.
struct InstallUpdate {
  ReleaseUpdate update;
  Bytes installer;  // already checked against update.signature
  std::filesystem::path updater_dir;
};

// What the install step uses besides the action: the update key, the runner
// and the restart.
struct InstallSeams {
  UpdatePublicKey key;
  InstallerRunner* runner = nullptr;
  Restarter* restarter = nullptr;
};

// In this order: writes "installed" with the version, removes "pending.json"
// (a failure, also a missing file, ends here), removes "pending.bin", checks
// the signature again, runs the installer and restarts the program. A failed
// check or run removes "installed" again. A restart that could not start the
// program is Io too, with "installed" kept: the update is in place and the
// next start reports it. Every failure is Io.
[[nodiscard]] Status install_pending_update(InstallUpdate action, const InstallSeams& seams);

// The flag that asks the installer to run without a window.
inline constexpr std::string_view kQuietFlag = "--quiet";

// Copies the bytes into a sealed memory file and runs exactly that file with
// the quiet flag, without a shell, waiting for it to end; success when it
// exits with 0.
class MemfdInstallerRunner final : public InstallerRunner {
 public:
  Status run(ByteView installer) override;
};

// The running program's own path, read once at start so that a restart
// starts the installed program even after the installer replaced the file.
[[nodiscard]] Result<std::filesystem::path> record_program_path();

// Starts the recorded program path and ends this process with 0; when the
// program cannot be started, returns Io and this process goes on.
class ProgramRestarter final : public Restarter {
 public:
  explicit ProgramRestarter(std::filesystem::path program) : program_(std::move(program)) {}
  [[nodiscard]] Status restart() override;

 private:
  std::filesystem::path program_;
};

}  // namespace sc::shell::update
