/*
 * Shows GTK's native file chooser and turns its answer into a list of paths or nothing.
 * open_file_dialog sets up the chooser and hands a heap-allocated Pending to the response signal;
 * answered takes it back, reads the paths, destroys the dialog and calls the callback.
 * run_file_dialog_blocking wraps this for other threads: it sends the request to the main loop and
 * waits on a future.
 */
#include "desktop/src/platform/file_dialog.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace sc::platform {

namespace {

// "pdf" as the glob "*.[pP][dD][fF]", so the filter ignores letter case.
std::string case_free_glob(const std::string& extension) {
  std::string glob = "*.";
  for (char c : extension) {
    const char lower = g_ascii_tolower(c);
    const char upper = g_ascii_toupper(c);
    // Digits and non-ASCII bytes have no ASCII case pair and go in bare: "mp3" becomes
    // "*.[mM][pP]3".
    if (lower == upper) {
      glob += c;
    } else {
      glob += '[';
      glob += lower;
      glob += upper;
      glob += ']';
    }
  }
  return glob;
}

struct Pending {
  GtkFileChooserNative* dialog;
  std::function<void(DialogResult)> done;
};

// Owns Pending from its first line, so it may run only once per dialog.
void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  DialogResult result;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it != nullptr; it = it->next) {
      paths.emplace_back(static_cast<const char*>(it->data));
    }
    g_slist_free_full(files, g_free);
    // An accept without any path stays nullopt, the same as a cancel.
    if (!paths.empty()) result = std::move(paths);
  }
  // Disconnected before the destroy, so no later response can reach the Pending that is freed on
  // return. The destroy does not drop the reference from creation; the unref does. The callback
  // runs last, when the dialog is already gone.
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  pending->done(std::move(result));
}

}  // namespace

void open_file_dialog(const DialogRequest& request, std::function<void(DialogResult)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.kind == DialogKind::PickFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (request.kind == DialogKind::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* title = request.title ? request.title->c_str() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, nullptr, action, nullptr, nullptr);
  if (dialog == nullptr) {
    // The callback runs here before the function returns, unlike in the normal case.
    done(std::nullopt);
    return;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.kind == DialogKind::OpenFiles) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request.kind == DialogKind::SaveFile && request.default_name) {
    gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
  for (const auto& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, case_free_glob(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the filter
  }
  auto* pending = new Pending{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(answered), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Must not be called on the main thread: the wait would block the loop that has to deliver the
// answer.
DialogResult run_file_dialog_blocking(const DialogRequest& request) {
  struct Job {
    DialogRequest request;
    std::promise<DialogResult> answer;
  };
  // Shared with the callback, because this function can return as soon as the answer is set, while
  // set_value is still finishing on the main thread.
  auto job = std::make_shared<Job>();
  job->request = request;
  auto future = job->answer.get_future();
  // GLib carries one plain pointer, so the shared_ptr itself goes on the heap; the last argument
  // deletes it after the lambda has taken its copy.
  auto* held = new std::shared_ptr<Job>(job);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto job = *static_cast<std::shared_ptr<Job>*>(data);
        open_file_dialog(job->request, [job](DialogResult result) { job->answer.set_value(std::move(result)); });
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  return future.get();
}

}  // namespace sc::platform
