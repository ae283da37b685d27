#pragma once
// The page's script dialogs (alert, confirm, prompt, the leave-page question)
// answered with the program's own dialog: titled with the product name, with
// Russian buttons whatever the system's language, modal over the window.
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitScriptDialog WebKitScriptDialog;
typedef struct _GtkWidget GtkWidget;

namespace sc::program {

// The dialog's texts.
inline constexpr const char* kDialogTitle = "Сорелинд облако";
inline constexpr const char* kDialogOk = "ОК";
inline constexpr const char* kDialogCancel = "Отмена";

// The web view's "script-dialog" handler: shows the dialog over `window`
// (the user data) and answers the page when it is closed; always handled.
int answer_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, GtkWidget* window);

}  // namespace sc::program
