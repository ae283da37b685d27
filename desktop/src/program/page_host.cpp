/*
 * Shows the embedded page in a WebKit view inside a GTK window and carries the page's command
 * calls to the shell. The constructor sets up the web context, the injected script, the view and
 * the window, and starts loading last; the handlers it connects share one State. Page files are
 * answered from the embedded table, while a command call goes through bridge_message to
 * PageCommands and is answered at once or later on the main loop. The destructor marks the host as
 * gone and disconnects the handlers before it destroys the window.
 */
#include "desktop/src/program/page_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/secret.h"
#include "desktop/src/program/page_dialogs.h"
#include "desktop/src/program/site_policy.h"

namespace sc::program {

namespace {

// Lets unique_ptr release text that GLib allocated, which has to go back through g_free.
template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

}  // namespace

// An exact, case-sensitive match. bridge_message asks this as well, although the injected script
// has its own set of names, because a message can be posted to the handler without going through
// that script.
bool is_page_command(std::string_view name) {
  for (auto command : kPageCommands) {
    if (command == name) return true;
  }
  return false;
}

// Writes the names from kPageCommands into the script, so both sides accept the same set: the text
// begins "model","protected_rows" and lands inside new Set([...]). The names are quoted but not
// escaped, so a command name must hold no quote or backslash. Arguments travel as JSON text, with
// undefined or null sent as {}, and the reply text is parsed back into a value.
std::string bridge_script() {
  std::string names;
  for (auto command : kPageCommands) {
    if (!names.empty()) names += ',';
    names += '"';
    names += command;
    names += '"';
  }
  // Captured at document start, before any page script runs, so the page
  // cannot replace the channel underneath the bridge. A rejection reaches the
  // page as the plain text: WebKit hands the native side's message over as an
  // Error, whose message is taken out here.
  return std::string(R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers[")JS") +
         std::string(kBridgeHandler) + R"JS("];
  const post = handler.postMessage.bind(handler);
  const names = new Set([)JS" + names + R"JS(]);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const text = (error) => (error !== null && typeof error === 'object' && typeof error.message === 'string')
      ? error.message : String(error);
  const invoke = (name, args) => {
    if (typeof name !== 'string' || !names.has(name)) {
      return Promise.reject('unknown command: ' + String(name));
    }
    let body;
    try {
      body = stringify(args === undefined || args === null ? {} : args);
    } catch (error) {
      return Promise.reject(text(error));
    }
    return post({name, args: body}).then((reply) => parse(reply), (error) => { throw text(error); });
  };
  Object.defineProperty(window, ")JS" + std::string(kBridgeGlobal) + R"JS(", {
    value: Object.freeze({invoke}), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
}

// Handlers get a raw pointer to this, so it lives on the heap behind state_ and keeps its address
// until the host is destroyed.
struct PageHost::State {
  PageHostOptions options;
  // Built once from the site's script hash and sent with each file served.
  std::string policy;
  GtkWidget* window = nullptr;
  // Owned by the window it is added to; the host holds no reference of its own, unlike for the
  // window, the context and the content manager.
  GtkWidget* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Replies that arrive after the host is gone are dropped; the flag is
  // shared with every pending reply.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

namespace {

// Answers one request for a page file. The URI must belong to the site and its path must be a key
// of the table, so "/index.html" is looked up as it stands. An unknown path and an entry that does
// not unpack end in the same not-found error.
void serve_site(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<PageHost::State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = nullptr;
  if (uri != nullptr && path != nullptr && is_site_uri(uri)) asset = find_asset(*state->options.site, path);
  std::optional<std::string> content;
  if (asset != nullptr) content = unpack_asset(*asset);
  if (!content) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not part of the page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Taken before the move below, after which `content` no longer has a dependable size.
  const gsize size = content->size();
  auto* owned = new std::string(std::move(*content));
  // The stream may be read after this function has returned, so the text moves to the heap and is
  // deleted when the last reference to the bytes goes. The stream holds its own reference, which
  // is why `bytes` can be released right after it is made.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type(media_type(asset->key));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", state->policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. Requests for a new
// window are ignored whatever their address; a navigation goes on only to a URI of the site, and
// one without a URI counts as foreign.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !is_site_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show itself it would save as a download: refused.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: use the response
}

// No browser menu (Back, Forward, Reload, "Save image as"): the page is the
// program's interface, not a web page.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// Nothing the view would save (a link with "download", a response it cannot
// show, the QR image of the recovery sheet) ever reaches the disk: every
// download is cancelled as it starts and never given a destination.
gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

// The destination handler is connected before the cancel, so a download that still gets as far as
// asking where to save is cancelled there as well.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

// Reads the window from State when a dialog comes up. The signal is connected before the window is
// created, so passing the window itself as user data would have passed null.
gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* state = static_cast<PageHost::State*>(data);
  return answer_script_dialog(view, dialog, state->window) != 0 ? TRUE : FALSE;
}

// Null tells WebKit that no view was made, so the page's attempt to open a window comes to
// nothing.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// TRUE keeps the window open, since it stops GTK's default handling of the close; FALSE, also the
// result without a callback, lets GTK destroy the window.
gboolean close_requested(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<PageHost::State*>(data);
  if (state->options.on_close_requested) return state->options.on_close_requested() ? TRUE : FALSE;
  return FALSE;
}

// Runs at the end of each load, so the callback can come more than once. WebKit reports a load as
// finished after an error too.
void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<PageHost::State*>(data);
  if (event == WEBKIT_LOAD_FINISHED && state->options.on_page_loaded) state->options.on_page_loaded();
}

// A pending reply to one page call, answered on the main thread.
struct PendingReply {
  // This and the context are counted references taken in bridge_message; `finish` gives them back,
  // as the struct has no destructor to do it.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<std::atomic<bool>> alive;
  // Lets the first answer win: a second one, or one through `later` on top of a returned reply,
  // does nothing.
  std::once_flag once;
};

// A good result goes over as a JavaScript string that holds JSON, not as an object; the injected
// script parses it. A rejection arrives there as an Error.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const CommandReply& result) {
  if (result.ok) {
    JSCValue* value = jsc_value_new_string(context, result.text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.text.c_str());
  }
}

// Takes one call from the page: reads its name and arguments, checks the name and hands both to
// the shell. It returns TRUE on each path, because the reply is either given here or kept for
// later.
gboolean bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* state = static_cast<PageHost::State*>(data);
  JSCContext* context = jsc_value_get_context(message);
  std::string name;
  std::string args;
  bool well_formed = false;
  if (jsc_value_is_object(message)) {
    JSCValue* name_value = jsc_value_object_get_property(message, "name");
    JSCValue* args_value = jsc_value_object_get_property(message, "args");
    // Both properties must be strings. A message {name: "model"} without args is not well formed:
    // `name` stays empty and the page gets "unknown command: " with nothing after it.
    if (jsc_value_is_string(name_value) && jsc_value_is_string(args_value)) {
      GText name_text(jsc_value_to_string(name_value));
      GText args_text(jsc_value_to_string(args_value));
      name = name_text.get();
      args = args_text.get();
      // The arguments may hold a password, the replies the recovery sheet:
      // every copy here is wiped once used.
      wipe_memory(args_text.get(), std::strlen(args_text.get()));
      well_formed = true;
    }
    g_object_unref(name_value);
    g_object_unref(args_value);
  }
  if (!well_formed || !is_page_command(name)) {
    answer(reply, context, CommandReply::reject("unknown command: " + name));
    return TRUE;
  }
  // Shared, because `finish` is copied into `later` and again into the boxed pair, while a
  // once_flag can be neither copied nor moved.
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(context));
  // The reply keeps the flag and not the State, which may be gone by the time a dialog or other
  // slow work answers.
  pending->alive = state->alive;
  auto finish = [pending](const CommandReply& result) {
    std::call_once(pending->once, [&] {
      // With the host gone the answer is dropped, but both references are still released below.
      if (pending->alive->load()) answer(pending->reply, pending->context, result);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    });
  };
  CommandResponder later = [finish](CommandReply result) {
    // From any thread: the reply goes back on the main loop.
    auto* boxed = new std::pair<decltype(finish), CommandReply>(finish, std::move(result));
    // The null context is the default one, run by the main loop. When the calling thread already
    // owns it, GLib runs the function at once instead of queueing it, so a command that calls
    // `later` inside invoke is answered before invoke returns.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* item = static_cast<std::pair<decltype(finish), CommandReply>*>(p);
          item->first(item->second);
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) {
          // GLib calls this when it is done with the boxed pair, so the wipe and the delete come
          // after the reply has been handed over.
          auto* item = static_cast<std::pair<decltype(finish), CommandReply>*>(p);
          wipe_string(item->second.text);
          delete item;
        });
  };
  // The name and arguments are passed as views of local strings, and the arguments are wiped on
  // the next line. A command that goes on working after it returns must copy what it needs first.
  auto now = state->options.commands->invoke(name, args, std::move(later));
  wipe_string(args);
  if (now) {
    // Answered directly, since invoke runs on the main thread; the reply text is wiped only after
    // WebKit has been given it.
    finish(*now);
    wipe_string(now->text);
  }
  return TRUE;
}

}  // namespace

// Order matters here: the scheme, the bridge and the signal handlers must be in place before the
// first load, which therefore comes at the end. The window is shown as part of construction.
PageHost::PageHost(PageHostOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.policy = content_security_policy(s.options.site->script_hash);

  // With no data folder the site data stays in memory and ends with the host; otherwise it is kept
  // in that folder, with the cache in its "cache" subfolder.
  WebKitWebsiteDataManager* data =
      s.options.data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", s.options.data_dir.c_str(),
                                            "base-cache-directory", (s.options.data_dir + "/cache").c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kSiteScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), serve_site, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  g_signal_connect(s.context, "download-started", G_CALLBACK(refuse_download), &s);

  s.content = webkit_user_content_manager_new();
  const std::string handler(kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(s.content, handler.c_str(), nullptr);
  // The part after "::" limits the signal to messages for this one handler.
  g_signal_connect(s.content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(bridge_message), &s);
  const std::string script = bridge_script();
  // Injected into the top frame only, so a frame inside the page gets no bridge object. The two
  // null lists set no limit by address.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, user_script);
  webkit_user_script_unref(user_script);

  // Both properties can be set only while the view is being constructed, hence g_object_new with
  // the two objects made above.
  s.view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                   s.content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(s.view));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Being set is enough: even an empty value turns the page's console output on.
  if (g_getenv("SC_PAGE_CONSOLE") != nullptr) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(decide_policy), &s);
  g_signal_connect(s.view, "create", G_CALLBACK(refuse_new_window), &s);
  g_signal_connect(s.view, "permission-request", G_CALLBACK(refuse_permission), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(load_changed), &s);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(refuse_context_menu), &s);
  g_signal_connect(s.view, "script-dialog", G_CALLBACK(script_dialog), &s);

  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A reference of the host's own, so the pointer stays valid even when GTK destroys the window
  // after a close; the destructor gives it back.
  g_object_ref_sink(s.window);
  gtk_window_set_title(GTK_WINDOW(s.window), s.options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), s.options.width, s.options.height);
  GdkGeometry limits{};
  limits.min_width = s.options.min_width;
  limits.min_height = s.options.min_height;
  // Only the minimum size is applied, as the flag names no other field of the zeroed struct.
  gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(close_requested), &s);
  gtk_container_add(GTK_CONTAINER(s.window), s.view);

  const std::string start = std::string(kSiteOrigin) + "/index.html";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(s.view), start.c_str());
  gtk_widget_show_all(s.window);
}

// The flag is cleared first, so replies still under way are dropped. The handlers are then
// disconnected by their user data, because destroying the window can emit signals that would reach
// a State being torn down. The view is destroyed along with the window that contains it.
PageHost::~PageHost() {
  State& s = *state_;
  s.alive->store(false);
  g_signal_handlers_disconnect_by_data(s.content, &s);
  g_signal_handlers_disconnect_by_data(s.view, &s);
  g_signal_handlers_disconnect_by_data(s.window, &s);
  g_signal_handlers_disconnect_by_data(s.context, &s);
  gtk_widget_destroy(s.window);
  g_object_unref(s.window);
  g_object_unref(s.content);
  g_object_unref(s.context);
}

// Showing is not enough for a window that is already visible but covered or iconified; presenting
// also asks for it to be brought forward.
void PageHost::show() {
  gtk_widget_show(state_->window);
  gtk_window_present(GTK_WINDOW(state_->window));
}

void PageHost::hide() { gtk_widget_hide(state_->window); }

void PageHost::minimise() { gtk_window_iconify(GTK_WINDOW(state_->window)); }

// Tells whether the window is shown or hidden in GTK's sense: a minimised window still counts as
// visible.
bool PageHost::visible() const { return gtk_widget_get_visible(state_->window) != FALSE; }

GtkWidget* PageHost::window() const { return state_->window; }

GtkWidget* PageHost::web_view() const { return state_->view; }

// Returns at once and calls `done` later from the main loop, with false when either the snapshot
// or the writing of the file fails. The picture covers the visible part of the page only.
void PageHost::snapshot_png(std::string path, std::function<void(bool)> done) {
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  auto* job = new Job{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(state_->view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the job back from the raw pointer, so it is freed on return whatever the outcome.
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = false;
        if (surface != nullptr) {
          ok = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        job->done(ok);
      },
      job);
}

// Runs the script in the page and hands its result to `done` as JSON text: 1 + 1 gives 2, and a
// string comes back with its quotes. An empty text stands for a script that failed as well as for
// a result without a JSON form, such as undefined.
void PageHost::run_script(std::string script, std::function<void(std::string)> done) {
  auto* job = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(state_->view), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> job(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value != nullptr) {
          GText json(jsc_value_to_json(value, 0));
          if (json) text = json.get();
          g_object_unref(value);
        }
        // The error's details are dropped; the caller sees only the empty text.
        if (error != nullptr) g_error_free(error);
        (*job)(std::move(text));
      },
      job);
}

}  // namespace sc::program
