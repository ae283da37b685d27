#include "desktop/src/program/program_app.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "desktop/src/platform/notification.h"
#include "desktop/src/platform/tray.h"
#include "desktop/src/program/page_host.h"
#include "desktop/src/program/program_icon.h"

namespace sc::program {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr guint kTrayRefreshMs = 2000;

// What the start-up thread builds: the embedded site checked whole, so a
// damaged table stops the program before any window opens.
struct Context {
  const EmbeddedSite* site = nullptr;
  bool built = false;
  std::string failure;
};

void* build_context(void* data) {
  auto* context = static_cast<Context*>(data);
  if (context->site == nullptr || find_asset(*context->site, "/index.html") == nullptr) {
    context->failure = "the embedded page has no /index.html";
    return nullptr;
  }
  for (const auto& asset : context->site->assets) {
    if (!unpack_asset(asset)) {
      context->failure = "the embedded page file " + std::string(asset.key) + " is damaged";
      return nullptr;
    }
  }
  context->built = true;
  return nullptr;
}

void build_context_or_exit(Context& context) {
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attributes, build_context, &context) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    exit_program_now(101);
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!context.built) {
    std::fprintf(stderr, "cannot build the application context: %s\n", context.failure.c_str());
    exit_program_now(101);
  }
}

// The last mass-deletion notification, kept so its clicks are answered.
struct NotificationSlot {
  std::mutex mu;
  std::unique_ptr<platform::Notification> shown;
};

class RunningProgram final : public Program, public ProgramHooks {
 public:
  explicit RunningProgram(ProgramOptions options) : options_(std::move(options)) {}

  void start(GtkApplication* application) {
    // The program's icon for its window and every dialog.
    const std::string icon(kIconName);
    gtk_window_set_default_icon_name(icon.c_str());
    // The window "main" exists before set-up, as the page's host.
    PageHostOptions page;
    page.site = options_.site;
    page.title = std::string(kProductName);
    const auto data_dir = local_data_folder();
    if (!data_dir.empty()) page.data_dir = (data_dir / "webview").string();
    page.on_close_requested = [this] { return on_close_requested(); };
    page.on_page_loaded = [this] {
      if (options_.on_page_loaded) options_.on_page_loaded(*this);
    };
    page.commands = &commands_proxy_;
    page_ = std::make_unique<PageHost>(std::move(page));
    gtk_window_set_application(GTK_WINDOW(page_->window()), application);
    // No page call is delivered before the main loop runs, so the shell's
    // dispatcher exists by the first one.
    set_up();
  }

  // --- Program ---
  PageHost& page() override { return *page_; }
  platform::Tray& tray() override { return *tray_; }
  ShellWiring& shell() override { return *options_.shell; }

  void handle_tray_menu(std::string_view id) override {
    if (id == kTrayUpdateNow) {
      options_.shell->request_update();
    } else if (id == kTrayOpen) {
      show_main_window_here();
    } else if (id == kTrayExit) {
      exit_program(0);
    }
  }

  void show_trash_notification(std::uint64_t count, std::uint64_t days) override {
    platform::NotificationContent content;
    content.title = std::string(kProductName);
    content.body = trash_notification_text(count, days);
    content.button = platform::NotificationButton{"restore", "Восстановить всё"};
    auto shown = platform::show_notification(content, [this](std::string_view action) {
      show_main_window_here();
      if (action == "restore") options_.shell->restore_all_trash();
    });
    if (!shown) return;  // failures of the notification are dropped
    std::lock_guard lock(slot_.mu);
    slot_.shown = std::move(shown);
  }

  // On the main thread: shows the window and gives it the focus.
  void show_main_window_here() {
    if (page_) page_->show();
  }

  // --- ProgramHooks (any thread) ---
  void show_main_window() override {
    on_main_loop([this] { show_main_window_here(); });
  }
  void post_trash_notification(std::uint64_t count, std::uint64_t days) override {
    on_main_loop([this, count, days] { show_trash_notification(count, days); });
  }
  void exit_program(int code) override { exit_program_now(code); }

 private:
  // Forwards the page's calls to the shell's dispatcher.
  class CommandsProxy final : public PageCommands {
   public:
    explicit CommandsProxy(RunningProgram& program) : program_(program) {}
    std::optional<CommandReply> invoke(std::string_view name, std::string_view args,
                                       CommandResponder later) override {
      return program_.options_.shell->commands().invoke(name, args, std::move(later));
    }

   private:
    RunningProgram& program_;
  };

  void set_up() {
    // 1-3: the tray menu and icon.
    platform::TrayOptions tray;
    tray.id = std::string(kApplicationId);
    tray.tooltip = std::string(kProductName);
    tray.icon_name = std::string(kIconName);
    // Without the folder the host finds no icon of that name; the tray still
    // works, with the host's placeholder image.
    tray.icon_theme_path = write_icon_folder().value_or("");
    tray.items = {{std::string(kTrayOpen), "Открыть", true},
                  {std::string(kTrayUpdateNow), "Обновить и перезапустить", false},
                  {std::string(kTrayExit), "Выход", true}};
    tray.on_activate = [this](std::string_view id) { handle_tray_menu(id); };
    tray_ = std::make_unique<platform::Tray>(std::move(tray));
    // 4-9: the action channel, preferences, folders, View and Ui.
    const auto data_dir = local_data_folder();
    options_.shell->create_state(load_server_settings(data_dir), *this);
    // 10: the tray refresher enables "update_now" while an update is ready.
    g_timeout_add(kTrayRefreshMs, [](gpointer data) -> gboolean {
      auto* self = static_cast<RunningProgram*>(data);
      self->tray_->set_enabled(kTrayUpdateNow, self->options_.shell->update_ready());
      return G_SOURCE_CONTINUE;
    }, this);
    // 11: the notification slot (a member, empty), and the service connection.
    platform::init_notifications(kApplicationId);
    // 12-13: the update task, then the worker.
    options_.shell->start_update_task();
    options_.shell->start_worker();
  }

  bool on_close_requested() {
    if (!options_.shell->close_to_tray()) exit_program(0);
    // A hidden window comes back only through the tray: where no tray host
    // runs, the window is minimised instead, so it can always be found.
    if (platform::tray_host_present()) {
      page_->hide();
    } else {
      page_->minimise();
    }
    return true;
  }

  template <typename F>
  static void on_main_loop(F task) {
    auto* boxed = new F(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<F*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<F*>(p); });
  }

  ProgramOptions options_;
  CommandsProxy commands_proxy_{*this};
  std::unique_ptr<platform::Tray> tray_;
  std::unique_ptr<PageHost> page_;
  NotificationSlot slot_;
};

}  // namespace

std::string trash_notification_text(std::uint64_t count, std::uint64_t days) {
  return "Вы удалили " + std::to_string(count) + " файлов — они " + std::to_string(days) + " дней в корзине";
}

void exit_program_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

namespace {

[[noreturn]] void cannot_open(GError* error, const char* fallback) {
  std::fprintf(stderr, "Не удалось открыть Сорелинд облако: %s\n",
               error != nullptr && error->message != nullptr ? error->message : fallback);
  if (error != nullptr) g_error_free(error);
  exit_program_now(101);
}

// The program as the application's primary instance sees it: created at the
// first activation, shown again at every later one (a second start).
struct Instance {
  ProgramOptions options;
  RunningProgram* program = nullptr;
};

void activated(GApplication* application, gpointer data) {
  auto* instance = static_cast<Instance*>(data);
  if (instance->program != nullptr) {
    instance->program->show_main_window_here();
    return;
  }
  // Runs while the window is hidden too; ends only through exit_program.
  g_application_hold(application);
  // Lives until the process ends: nothing is torn down in order.
  instance->program = new RunningProgram(std::move(instance->options));
  instance->program->start(GTK_APPLICATION(application));
}

}  // namespace

void run_program(ProgramOptions options) {
  Context context;
  context.site = options.site;
  build_context_or_exit(context);

  const std::string application_id(kApplicationId);
  g_set_prgname(application_id.c_str());
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    cannot_open(error, "cannot open the display");
  }
  g_set_application_name(std::string(kProductName).c_str());
  register_program_resources();

  // One copy per user session: the application's identifier is its name on
  // the session bus. A second start finds the first there, asks it to show
  // its window and ends with 0; without a session bus every copy runs alone.
  GtkApplication* application = gtk_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    cannot_open(error, "cannot register the application");
  }
  auto* instance = new Instance{std::move(options), nullptr};
  g_signal_connect(application, "activate", G_CALLBACK(activated), instance);
  // The primary instance runs its loop here until the program ends; a second
  // instance hands the activation over, flushes it and returns.
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  exit_program_now(status);
}

}  // namespace sc::program
