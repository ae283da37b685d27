/*
 * Turns a script dialog request from the page into a GTK message dialog and sends the user's
 * answer back. answer_script_dialog builds and shows the dialog and returns without waiting;
 * `answered` runs on the dialog's response, fills in the result and closes the request. An
 * OpenDialog on the heap links the two and is freed with the answer.
 */
#include "desktop/src/program/page_dialogs.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace sc::program {

namespace {

// One open dialog: the page's request, kept until the dialog answers it.
struct OpenDialog {
  // A counted reference, taken when the dialog opens and given back in `answered`.
  WebKitScriptDialog* request;
  GtkWidget* entry;  // the prompt's text field; null for the others
};

// Any response other than OK counts as a refusal, including the one GTK sends when the dialog is
// closed by its window button.
void answered(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  const bool ok = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(open->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(open->request, ok ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A cancelled prompt answers null: no text is set.
      if (ok) webkit_script_dialog_prompt_set_text(open->request, gtk_entry_get_text(GTK_ENTRY(open->entry)));
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  // Closing the request lets the page's script go on, so the result must be set before this. The
  // widget is destroyed last because the prompt's text is read from its entry.
  webkit_script_dialog_close(open->request);
  webkit_script_dialog_unref(open->request);
  delete open;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

int answer_script_dialog(WebKitWebView*, WebKitScriptDialog* request, GtkWidget* window) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's message is passed as an argument to "%s", so a percent sign in it is shown as it is
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(dialog), kDialogTitle);
  if (!alert) gtk_dialog_add_button(GTK_DIALOG(dialog), kDialogCancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), kDialogOk, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // The reference keeps the request open after this handler returns; without it WebKit would
  // finish the dialog before the user has answered.
  auto* open = new OpenDialog{webkit_script_dialog_ref(request), nullptr};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    open->entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(open->entry), text != nullptr ? text : "");
    // Enter in the text field triggers the default response, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(open->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_container_add(GTK_CONTAINER(area), open->entry);
    gtk_widget_show(open->entry);
  }
  // Closing the dialog any other way (Escape, the close button) answers as
  // "Отмена" would.
  g_signal_connect(dialog, "response", G_CALLBACK(answered), open);
  gtk_widget_show(dialog);
  return TRUE;
}

}  // namespace sc::program
