#pragma once
// The one window "main" with the embedded page: a GTK window holding a
// WebKit view that is locked to the embedded site (served from a custom
// secure scheme under the content-security policy), opens no new windows,
// grants no permission, has no context menu, saves no download, answers the
// page's script dialogs with the program's own dialog, and carries the page
// bridge.
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/program/embedded_site.h"
#include "desktop/src/program/page_commands.h"

typedef struct _GtkWidget GtkWidget;

namespace sc::program {

// The global object the page calls: window.sorelindBridge.invoke(name, args).
inline constexpr std::string_view kBridgeGlobal = "sorelindBridge";
// The script-message handler behind it.
inline constexpr std::string_view kBridgeHandler = "sorelindBridge";

struct PageHostOptions {
  const EmbeddedSite* site = nullptr;   // required
  PageCommands* commands = nullptr;     // required; outlives the host
  std::string title = "Сорелинд облако";
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  std::string data_dir;                 // web storage folder; empty: kept in memory only
  // Called on the main thread when the user asks to close the window; true
  // keeps the window (the caller hides it), false lets the close go on.
  std::function<bool()> on_close_requested;
  std::function<void()> on_page_loaded;  // each finished load of the page
};

// The bridge's document-start script (exposed for tests).
[[nodiscard]] std::string bridge_script();

class PageHost {
 public:
  // Must be called on the main thread after gtk_init. Shows the window.
  explicit PageHost(PageHostOptions options);
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  void show();     // shows and gives the focus
  void hide();
  void minimise();  // asks the window manager to iconify the window; it stays shown
  [[nodiscard]] bool visible() const;
  [[nodiscard]] GtkWidget* window() const;
  [[nodiscard]] GtkWidget* web_view() const;

  // Saves the view's visible area as a PNG; `done` gets whether it worked.
  void snapshot_png(std::string path, std::function<void(bool)> done);
  // Runs script in the page (tests and tools); `done` gets the result as JSON text or "".
  void run_script(std::string script, std::function<void(std::string)> done);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace sc::program
