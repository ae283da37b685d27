// File dialogs on the virtual display; the user's answer is given to the
// dialog window that GTK opened.
#include "desktop/src/platform/file_dialog.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace sc::platform {
namespace {

// Runs the main loop by hand without blocking, for at most 4000 turns of 2 ms, so at least 8
// seconds before it gives up. It returns silently either way, so callers must check the condition
// again.
void spin_until(const std::function<bool()>& done) {
  for (int turn = 0; turn < 4000 && !done(); ++turn) {
    gtk_main_iteration_do(FALSE);
    ::usleep(2000);
  }
}

// Finds the choosers that GTK draws in this process; a dialog shown by a portal would not be among
// its windows. Hidden ones are left out.
std::vector<GtkDialog*> open_chooser_dialogs() {
  std::vector<GtkDialog*> dialogs;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      dialogs.push_back(GTK_DIALOG(it->data));
    }
  }
  // Frees only the list; the windows still belong to GTK.
  g_list_free(windows);
  return dialogs;
}

class FileDialog : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display as FALSE, where gtk_init would end the program.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(FileDialog, CancelGivesNoResult) {
  // Two layers: the outer optional is set once the callback has run, the inner one is empty for a
  // cancel.
  std::optional<DialogResult> answer;
  open_file_dialog({DialogKind::SaveFile, std::nullopt, "Sorelind-recovery.pdf", {{"PDF", {"pdf"}}}},
                   [&](DialogResult result) { answer = std::move(result); });
  spin_until([] { return !open_chooser_dialogs().empty(); });
  auto dialogs = open_chooser_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialogs[0]));
  EXPECT_STREQ(proposed, "Sorelind-recovery.pdf");
  g_free(proposed);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialogs[0])), nullptr) << "no owner window";
  gtk_dialog_response(dialogs[0], GTK_RESPONSE_CANCEL);
  spin_until([&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

TEST_F(FileDialog, AnyAnswerButAcceptCountsAsCancel) {
  for (int response : {GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_CLOSE, GTK_RESPONSE_NONE, GTK_RESPONSE_REJECT}) {
    std::optional<DialogResult> answer;
    open_file_dialog({DialogKind::PickFolder, "Выберите папку для облака", std::nullopt, {}},
                     [&](DialogResult result) { answer = std::move(result); });
    spin_until([] { return !open_chooser_dialogs().empty(); });
    auto dialogs = open_chooser_dialogs();
    // Exactly one dialog also shows that the one from the previous round is gone, since answered
    // destroys it before it reports.
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialogs[0])), "Выберите папку для облака");
    gtk_dialog_response(dialogs[0], response);
    spin_until([&] { return answer.has_value(); });
    ASSERT_TRUE(answer.has_value()) << response;
    EXPECT_FALSE(answer->has_value()) << response;
  }
}

// The main thread has to keep turning the loop while both threads wait, as the dialogs are opened
// and answered there.
TEST_F(FileDialog, TwoDialogsOpenAtOnceFromOtherThreadsAnswerSeparately) {
  std::optional<DialogResult> first;
  std::optional<DialogResult> second;
  std::thread one([&] { first = run_file_dialog_blocking({DialogKind::OpenFiles, "Добавить файлы", std::nullopt, {}}); });
  std::thread two([&] {
    second = run_file_dialog_blocking({DialogKind::OpenFile, std::nullopt, std::nullopt,
                                       {{"Фото или PDF листа", {"png", "jpg", "jpeg", "pdf"}}}});
  });
  spin_until([] { return open_chooser_dialogs().size() == 2; });
  auto dialogs = open_chooser_dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  GtkDialog* files = nullptr;
  GtkDialog* sheet = nullptr;
  // The order of the windows is not fixed, so the dialogs are told apart by multiple selection,
  // which is set for OpenFiles only. Two of the same sort would leave one pointer null.
  for (auto* dialog : dialogs) {
    (gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)) ? files : sheet) = dialog;
  }
  ASSERT_NE(files, nullptr);
  ASSERT_NE(sheet, nullptr);
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(sheet));
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Фото или PDF листа");
  g_slist_free(filters);
  // Choose a real file in the one and cancel the other.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(files), "/etc/hostname");
  // The chooser selects the file only after loading its folder. An accept before that could find
  // no path and would count as a cancel.
  spin_until([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(files));
    const bool selected = name != nullptr;
    g_free(name);
    return selected;
  });
  gtk_dialog_response(files, GTK_RESPONSE_ACCEPT);
  gtk_dialog_response(sheet, GTK_RESPONSE_CANCEL);
  // Both answers must be in before the joins, because a blocked main thread could no longer turn
  // the loop that delivers them.
  spin_until([&] { return first.has_value() && second.has_value(); });
  one.join();
  two.join();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, std::vector<std::string>{"/etc/hostname"});
  EXPECT_FALSE(second->has_value());
}

}  // namespace
}  // namespace sc::platform
