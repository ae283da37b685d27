#pragma once
// Native file and folder dialogs (GTK's native file chooser, which uses the
// desktop portal where one is in use). No owner window and no starting
// folder; any answer but accept counts as a cancel, and a dialog that cannot
// be shown gives no result like a cancelled one. Several may be open at once.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sc::platform {

enum class DialogKind { OpenFiles, OpenFile, PickFolder, SaveFile };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched without regard to case
};

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::optional<std::string> title;
  std::optional<std::string> default_name;  // SaveFile only
  std::vector<DialogFilter> filters;
};

// The chosen paths (one for every kind but OpenFiles), or nullopt for a cancel.
using DialogResult = std::optional<std::vector<std::string>>;

// Opens the dialog and returns at once; `done` runs on the main thread when it
// is answered. Main thread only.
void open_file_dialog(const DialogRequest& request, std::function<void(DialogResult)> done);

// From a thread other than the main one: opens the dialog on the main loop and
// waits for its answer.
[[nodiscard]] DialogResult run_file_dialog_blocking(const DialogRequest& request);

}  // namespace sc::platform
