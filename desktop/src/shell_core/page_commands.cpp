/*
 * Turns commands from the page, a name plus JSON arguments, into a reply. invoke_dispatch_text
 * parses the text, and invoke_dispatch reads the arguments through Arguments and picks the
 * handler. Handlers either answer from the shared view under its lock or queue an action with
 * send_action, whose result is not part of the reply. A resolved reply holds JSON, a rejected one
 * plain text for the user, and an unknown command gives a default-constructed outcome. Rows are
 * copied out under the lock and turned into JSON after it is released.
 */
#include "desktop/src/shell_core/page_commands.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/secret.h"

namespace sc::shell {
namespace {

constexpr std::string_view kNull = "null";

// ---- Reading arguments ------------------------------------------------------

struct ArgumentError {
  // Both fields are views, so they must outlive the error; the callers here pass string literals.
  std::string_view key;
  std::string_view reason;
};

template <typename T>
using Arg = std::expected<T, ArgumentError>;

// Typed access to the arguments by key. The plain readers demand the key, while the optional ones
// treat an absent key and an explicit null alike. A value of the wrong type is an error in both.
// It keeps a pointer into the JSON value, which must outlive it.
class Arguments {
 public:
  // Arguments that are not an object act like an empty object: required keys are then reported as
  // missing, and optional ones come back unset.
  explicit Arguments(const json::Value& value) : object_(value.is_object() ? &value : nullptr) {}

  Arg<std::string> string(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return std::unexpected(ArgumentError{key, "missing required key"});
    if (!value->is_string()) return std::unexpected(ArgumentError{key, "expected a string"});
    return std::string(value->string_value());
  }
  Arg<std::optional<std::string>> optional_string(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(ArgumentError{key, "expected a string"});
    return std::optional<std::string>(std::string(value->string_value()));
  }
  Arg<bool> boolean(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return std::unexpected(ArgumentError{key, "missing required key"});
    if (!value->is_bool()) return std::unexpected(ArgumentError{key, "expected a boolean"});
    return value->bool_value();
  }
  Arg<std::optional<bool>> optional_boolean(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<bool>{};
    if (!value->is_bool()) return std::unexpected(ArgumentError{key, "expected a boolean"});
    return std::optional<bool>(value->bool_value());
  }
  Arg<std::uint64_t> count(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return std::unexpected(ArgumentError{key, "missing required key"});
    if (!value->is_number()) return std::unexpected(ArgumentError{key, "expected an unsigned 64-bit integer"});
    // A number that read_u64 does not take gets the same message as a value that is no number.
    auto number = json::read_u64(*value);
    if (!number) return std::unexpected(ArgumentError{key, "expected an unsigned 64-bit integer"});
    return *number;
  }
  Arg<std::vector<std::string>> strings(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr) return std::unexpected(ArgumentError{key, "missing required key"});
    return string_list(key, *value);
  }
  // Unset and an empty list stay distinct here; trash_change gives them different meanings.
  Arg<std::optional<std::vector<std::string>>> optional_strings(std::string_view key) const {
    const json::Value* value = find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>{};
    auto list = string_list(key, *value);
    if (!list) return std::unexpected(list.error());
    return std::optional<std::vector<std::string>>(std::move(*list));
  }

 private:
  const json::Value* find(std::string_view key) const { return object_ == nullptr ? nullptr : object_->find(key); }
  // One item that is not a string fails the whole list; nothing is skipped or converted.
  static Arg<std::vector<std::string>> string_list(std::string_view key, const json::Value& value) {
    if (!value.is_array()) return std::unexpected(ArgumentError{key, "expected a list of strings"});
    std::vector<std::string> out;
    out.reserve(value.items().size());
    for (const auto& item : value.items()) {
      if (!item.is_string()) return std::unexpected(ArgumentError{key, "expected a list of strings"});
      out.emplace_back(item.string_value());
    }
    return out;
  }
  const json::Value* object_;
};

// A secret argument: copied straight into a wiped buffer.
Arg<SecretText> secret_string(const Arguments& args, std::string_view key) {
  auto text = args.string(key);
  if (!text) return std::unexpected(text.error());
  return SecretText(std::move(*text));
}
Arg<SecretText> optional_secret_string(const Arguments& args, std::string_view key) {
  auto text = args.optional_string(key);
  if (!text) return std::unexpected(text.error());
  // Absent and null become an empty secret, so later code cannot tell them from an empty string.
  if (!*text) return SecretText{};
  return SecretText(std::move(**text));
}

// ---- Outcomes ------------------------------------------------------------

CommandOutcome resolved(std::string json) { return {CommandStatus::Resolved, SecretText(std::move(json))}; }
CommandOutcome resolved(SecretText json) { return {CommandStatus::Resolved, std::move(json)}; }
CommandOutcome rejected(std::string_view text) { return {CommandStatus::Rejected, SecretText::copy_of(text)}; }
// Example: trash_change without its flag gives "invalid args `restore` for command `trash_change`:
// missing required key". Only the first bad argument is named, in the order invoke_dispatch reads
// them.
CommandOutcome argument_error(std::string_view command, const ArgumentError& error) {
  return {CommandStatus::Rejected,
          SecretText("invalid args `" + std::string(error.key) + "` for command `" + std::string(command) + "`: " +
                     std::string(error.reason))};
}
// A null reply says only that the action was accepted for sending. How the action itself ends does
// not show here.
CommandOutcome sent(const Ui& ui, Action action) {
  auto result = send_action(ui.sender, std::move(action));
  if (!result) return rejected(result.error());
  return resolved(std::string(kNull));
}

// ---- The commands ---------------------------------------------------------

void write_file_row(json::Writer& out, const FileRow& row) {
  out.begin_object();
  out.key("name").string(row.name);
  out.key("size").u64(row.size);
  out.key("date").u64(row.date);
  out.key("state").string(row.state);
  out.key("hint").string(row.hint);
  out.end_object();
}

void write_trash_row(json::Writer& out, const TrashRow& row) {
  out.begin_object();
  out.key("id").string(row.id);
  out.key("path").string(row.path);
  out.key("size").u64(row.size);
  out.key("deleted").u64(row.deleted);
  out.end_object();
}

// Shared by file and trash rows; `write_row` writes one complete object per row, and no rows give
// an empty array.
template <typename Row, typename WriteRow>
std::string rows_json(const std::vector<Row>& rows, WriteRow write_row) {
  json::Writer out;
  out.begin_array();
  for (const auto& row : rows) write_row(out, row);
  out.end_array();
  return out.take();
}

// Replies with the whole view as JSON. The version and the file count are refreshed first, under
// the same lock, so the count agrees with the rows at that moment.
CommandOutcome model(const Ui& ui) {
  auto locked = ui.view->lock();
  locked->version.assign(kProgramVersion);
  locked->file_count = locked->file_rows.size();
  return resolved(view_to_json(*locked));
}

// One list of rows serves two commands: `issues` picks either the rows with an issue or those
// without.
CommandOutcome file_rows(const Ui& ui, bool issues) {
  std::vector<FileRow> rows;
  {
    auto locked = ui.view->lock();
    for (const auto& row : locked->file_rows) {
      if (row.is_issue() != issues) continue;
      rows.push_back(row);
      // Only the issue list is cut at kRowsPerReply; the other list is returned in full.
      if (issues && rows.size() == kRowsPerReply) break;
    }
  }
  return resolved(rows_json(rows, write_file_row));
}

// Gives one page of the trash. A `first` beyond the end gives an empty list, not an error.
CommandOutcome trash_rows(const Ui& ui, std::uint64_t first, std::uint64_t count) {
  std::vector<TrashRow> rows;
  {
    auto locked = ui.view->lock();
    const std::uint64_t n = locked->trash_rows.size();
    const std::uint64_t start = std::min(first, n);
    // `start` is at most n and the page is capped before the addition, so a huge `count` cannot
    // overflow the sum. With 120 rows, first 100 and a page of 50, start is 100 and end is
    // min(120, 150) = 120, which gives 20 rows.
    const std::uint64_t end = std::min(n, start + std::min<std::uint64_t>(count, kRowsPerReply));
    rows.assign(locked->trash_rows.begin() + static_cast<std::ptrdiff_t>(start),
                locked->trash_rows.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return resolved(rows_json(rows, write_trash_row));
}

// Chooses ids from the trash rows in the view. Given ids are matched against those rows, so
// unknown ids are dropped, repeated ones count once, and the view's order is kept. Without ids, a
// restore takes every row. Without ids and without restore nothing is chosen, but the action is
// still sent: run_trash_change then makes no change_trash call and sets mass_count to zero.
CommandOutcome trash_change(const Ui& ui, const std::optional<std::vector<std::string>>& ids, bool restore) {
  std::vector<std::string> chosen;
  {
    auto locked = ui.view->lock();
    if (ids) {
      // Views into `ids`, which outlives the set, spare a copy of each id.
      const std::set<std::string_view> wanted(ids->begin(), ids->end());
      for (const auto& row : locked->trash_rows) {
        if (wanted.contains(row.id)) chosen.push_back(row.id);
      }
    } else if (restore) {
      for (const auto& row : locked->trash_rows) chosen.push_back(row.id);
    }
  }
  // The lock is already released here, so it is not held while the action is sent.
  return sent(ui, actions::TrashChange{.ids = std::move(chosen), .restore = restore});
}

// The `act` names: what each sends, and whether it needs `name`.
CommandOutcome act(const Ui& ui, std::string_view action, std::optional<std::string> name) {
  const auto invalid = [] { return rejected(error_message(ErrorCode::Invalid)); };
  if (action == "update_now") {
    // The one name that queues no action: it raises a flag in the view.
    auto locked = ui.view->lock();
    locked->update_requested = true;
    return resolved(std::string(kNull));
  }
  if (action == "open") return sent(ui, actions::OpenFolder{});
  if (action == "finish") return sent(ui, actions::Finish{.saved = false});
  if (action == "finish_saved") return sent(ui, actions::Finish{.saved = true});
  if (action == "logout") return sent(ui, actions::Logout{});
  if (action == "pair_yes") return sent(ui, actions::PairYes{});
  if (action == "pair_no") return sent(ui, actions::PairNo{});
  if (action == "hide_sheet") return sent(ui, actions::HideSheet{});
  if (action == "invite_list") return sent(ui, actions::ListInvites{});
  if (action == "invite_create") return sent(ui, actions::CreateInvite{});
  if (action == "invite_hide") return sent(ui, actions::HideInvite{});
  if (action == "retry") return sent(ui, actions::Retry{});
  if (action == "invite_revoke") {
    // The three kinds that work on one item refuse a missing name; an empty name is passed on.
    if (!name) return invalid();
    return sent(ui, actions::RevokeInvite{.id = std::move(*name)});
  }
  if (action == "revoke") {
    if (!name) return invalid();
    return sent(ui, actions::RevokeDevice{.id = std::move(*name)});
  }
  if (action == "open_item" || action == "reveal_item") {
    if (!name) return invalid();
    // Both names share one action, and only the flag tells showing from opening.
    return sent(ui, actions::OpenItem{.name = std::move(*name), .reveal = action == "reveal_item"});
  }
  // A name not matched above gets the same text as a missing `name`.
  return invalid();
}

// `choose`: at most one action, after a dialog or straight from the values.
// The secrets that no action takes are wiped when they go out of scope.
std::expected<void, std::string> run_ui_action(const CommandContext& context, std::string_view action,
                                               std::string email, SecretText password, SecretText code) {
  // The pointer is not checked here: invoke_dispatch has already refused a context without a Ui.
  const Ui& ui = *context.ui;
  FileDialogs* dialogs = context.dialogs;
  const auto send = [&](Action a) { return send_action(ui.sender, std::move(a)); };
  // Unset both when there are no dialogs and when no folder was picked. The callers treat either
  // as success with nothing sent, so cancelling a dialog shows no error.
  const auto folder = [&](std::string_view title) -> std::optional<std::filesystem::path> {
    if (dialogs == nullptr) return std::nullopt;
    return dialogs->pick_folder(DialogOptions{.title = std::string(title)});
  };
  const std::string invalid(error_message(ErrorCode::Invalid));

  if (action == "add") {
    if (dialogs == nullptr) return {};
    auto files = dialogs->open_files(DialogOptions{.title = "Добавить файлы"});
    // An empty choice means the dialog was cancelled, so no empty AddFiles is queued.
    if (files.empty()) return {};
    return send(actions::AddFiles{.files = std::move(files)});
  }
  if (action == "disk") {
    auto path = folder("Выберите папку на диске для резерва");
    return path ? send(actions::Disk{.path = std::move(*path)}) : std::expected<void, std::string>{};
  }
  if (action == "folder") {
    auto path = folder("Выберите папку для облака");
    return path ? send(actions::Folder{.path = std::move(*path)}) : std::expected<void, std::string>{};
  }
  if (action == "change_copy") {
    auto path = folder("Выберите папку с копией файлов");
    return path ? send(actions::ChangeCopy{.path = std::move(*path)}) : std::expected<void, std::string>{};
  }
  if (action == "save_sheet") {
    if (dialogs == nullptr) return {};
    // The name is only a suggestion in the dialog; the action gets the path that the dialog
    // returned.
    auto path = dialogs->save_file(DialogOptions{.file_name = "Sorelind-recovery.pdf", .filters = {{"PDF", {"pdf"}}}});
    return path ? send(actions::SaveSheet{.path = std::move(*path)}) : std::expected<void, std::string>{};
  }
  if (action == "recover_file") {
    if (dialogs == nullptr) return {};
    auto path = dialogs->open_file(DialogOptions{.filters = {{"Фото или PDF листа", {"png", "jpg", "jpeg", "pdf"}}}});
    if (!path) return {};
    // Recovery from a file carries the email, password and code along with the chosen path;
    // recover_code sends the same action without a file.
    return send(actions::Recover{
        .email = std::move(email), .password = std::move(password), .code = std::move(code), .file = std::move(path)});
  }
  if (action == "recover_code") {
    return send(actions::Recover{.email = std::move(email), .password = std::move(password), .code = std::move(code)});
  }
  if (action == "show_sheet") return send(actions::ShowSheet{.password = std::move(password)});
  // Here the `code` argument carries a disk's path, not a code. It is accepted only if it equals
  // the path of a disk listed in the view at this moment, so the page cannot name an arbitrary
  // folder this way.
  if (action == "listed_disk") {
    bool listed = false;
    {
      // The lock covers just the search and is released before the action is sent.
      auto locked = ui.view->lock();
      listed = std::any_of(locked->disks.begin(), locked->disks.end(),
                           [&](const DiskChoice& disk) { return disk.path == code.view(); });
    }
    if (!listed) return std::unexpected(invalid);
    return send(actions::Disk{.path = std::filesystem::path(code.text())});
  }
  if (action == "default_folder") {
    // The path is worked out here from the context's folders; nothing from the page goes into it.
    auto path = default_sync_folder(context.folders);
    if (!path) return std::unexpected(std::string(error_message(ErrorCode::Io)));
    return send(actions::DefaultFolder{.path = std::move(*path)});
  }
  // Reached when no branch matched `action`; an unknown name is an error, unlike a cancelled
  // dialog.
  return std::unexpected(invalid);
}

// Saves both settings together, so the page must send both even when one has changed.
CommandOutcome preferences(const CommandContext& context, bool night_updates, bool close_to_tray) {
  const auto data_dir = local_data_dir(context.folders);
  if (!data_dir) return rejected(error_message(ErrorCode::Io));
  const Preferences values{.night_updates = night_updates, .close_to_tray = close_to_tray};
  // Saved before the view is touched: if saving fails, the view goes on showing the old values.
  if (!save_preferences(*data_dir, values, context.write_fault)) return rejected(error_message(ErrorCode::Io));
  auto locked = context.ui->view->lock();
  locked->night_updates = night_updates;
  locked->close_to_tray = close_to_tray;
  return resolved(std::string(kNull));
}

// An absent `enabled` is handed on as unset. The reply is the state that the callback reports, not
// the value asked for, so the page can see when the two differ.
CommandOutcome startup(const CommandContext& context, std::optional<bool> enabled) {
  // With no callback set, the page gets the same text as for a failed call.
  if (!context.autostart) return rejected(kAutostartFailure);
  auto state = context.autostart(enabled);
  if (!state) return rejected(kAutostartFailure);
  return resolved(std::string(*state ? "true" : "false"));
}

bool is_command(std::string_view command) {
  // Must agree with the branches of invoke_dispatch. A name missing here never reaches its branch,
  // and a name without a branch falls through to the empty outcome at the end. The array's size
  // has to grow with the list.
  static constexpr std::array<std::string_view, 11> kCommands = {
      "model", "protected_rows", "issue_rows", "trash_rows", "trash_change", "delete_rows",
      "login", "act",            "choose",     "preferences", "startup"};
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end();
}

}  // namespace

CommandOutcome invoke_dispatch_text(const CommandContext& context, std::string_view command,
                                    std::string_view arguments_json) {
  // Checked before parsing, so an unknown command gives the empty outcome even when its arguments
  // are not valid JSON.
  if (!is_command(command)) return {};
  // The text may hold a password or a code, hence the wipe option.
  auto arguments = json::parse(arguments_json, json::ParseOptions{.wipe = true});
  if (!arguments) return rejected(error_message(ErrorCode::Invalid));
  return invoke_dispatch(context, command, arguments->root());
}

// Reads the arguments one by one and runs the handler only when all of them are good, so a bad
// argument never leaves a command half done.
CommandOutcome invoke_dispatch(const CommandContext& context, std::string_view command,
                               const json::Value& arguments) {
  if (!is_command(command)) return {};
  const Arguments args(arguments);
  // Handled before the check for a Ui because it needs none: autostart can be read or set while
  // the shell's state is not there yet.
  if (command == "startup") {
    auto enabled = args.optional_boolean("enabled");
    if (!enabled) return argument_error(command, enabled.error());
    return startup(context, *enabled);
  }
  if (context.ui == nullptr) return rejected("state not managed");
  const Ui& ui = *context.ui;

  if (command == "model") return model(ui);
  if (command == "protected_rows") return file_rows(ui, false);
  if (command == "issue_rows") return file_rows(ui, true);
  if (command == "trash_rows") {
    auto first = args.count("first");
    if (!first) return argument_error(command, first.error());
    auto count = args.count("count");
    if (!count) return argument_error(command, count.error());
    return trash_rows(ui, *first, *count);
  }
  if (command == "trash_change") {
    // Null or absent ids mean no selection; an empty list is a selection of no rows.
    auto ids = args.optional_strings("ids");
    if (!ids) return argument_error(command, ids.error());
    auto restore = args.boolean("restore");
    if (!restore) return argument_error(command, restore.error());
    return trash_change(ui, *ids, *restore);
  }
  if (command == "delete_rows") {
    auto names = args.strings("names");
    if (!names) return argument_error(command, names.error());
    return sent(ui, actions::DeleteFiles{.names = std::move(*names)});
  }
  if (command == "login") {
    auto email = args.string("email");
    if (!email) return argument_error(command, email.error());
    auto password = secret_string(args, "password");
    if (!password) return argument_error(command, password.error());
    auto transfer = args.boolean("transfer");
    if (!transfer) return argument_error(command, transfer.error());
    // `transfer` only decides which action carries the same two values. The password is moved into
    // it, so no further copy is made here.
    if (*transfer) return sent(ui, actions::Transfer{.email = std::move(*email), .password = std::move(*password)});
    return sent(ui, actions::SignIn{.email = std::move(*email), .password = std::move(*password)});
  }
  if (command == "act") {
    auto action = args.string("action");
    if (!action) return argument_error(command, action.error());
    // Read as optional because most actions take no name; act() itself refuses where one is
    // needed.
    auto name = args.optional_string("name");
    if (!name) return argument_error(command, name.error());
    return act(ui, *action, std::move(*name));
  }
  if (command == "choose") {
    auto action = args.string("action");
    if (!action) return argument_error(command, action.error());
    auto email = args.optional_string("email");
    if (!email) return argument_error(command, email.error());
    auto password = optional_secret_string(args, "password");
    if (!password) return argument_error(command, password.error());
    auto code = optional_secret_string(args, "code");
    if (!code) return argument_error(command, code.error());
    // All actions of `choose` share one set of values, so an absent email becomes an empty string
    // and is not reported as missing.
    auto result = run_ui_action(context, *action, email->value_or(""), std::move(*password), std::move(*code));
    if (!result) return rejected(result.error());
    return resolved(std::string(kNull));
  }
  if (command == "preferences") {
    // The page's keys are in camel case, and an error message names them in that form.
    auto night = args.boolean("nightUpdates");
    if (!night) return argument_error(command, night.error());
    auto tray = args.boolean("closeToTray");
    if (!tray) return argument_error(command, tray.error());
    return preferences(context, *night, *tray);
  }
  return {};
}

}  // namespace sc::shell
