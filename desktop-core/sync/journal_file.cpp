/*
 * Stores the journal and the intake as sealed files in the journal's folder and reads them back. A
 * save draws a random object id, turns the records into JSON, seals that under the id into a
 * temporary sibling and moves the sibling over the real name. A load reads the id from the front
 * of the file, because the container can be opened only with the id in its key context, then
 * parses the plaintext before it is wiped. Journal and intake share both paths; the overloads on a
 * TransferContext build the keys from it and forward.
 */
#include "desktop-core/sync/journal_file.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "account/ed25519.h"
#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_header.h"
#include "core/object_stream.h"
#include "core/sha256.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/unicode_text.h"

namespace sc {
namespace {

constexpr mode_t kJournalMode = 0600;
// Part of the key context for sealing and for opening, so both sides must use the same number or a
// saved file no longer opens.
constexpr std::uint64_t kJournalKeyNumber = 1;

// Sealed bytes go through the file-system layer, so tests can fail them.
class LayerOutput final : public ObjectOutput {
 public:
  LayerOutput(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  bool write(ByteView bytes) override {
    // The base interface reports success only as a bool, so the errno is kept here for
    // write_sealed to pick up once seal_object has failed.
    auto written = write_all(fs_, fd_, bytes);
    if (!written) error_ = written.error();
    return written.has_value();
  }
  // The errno of the failed write, or 0.
  [[nodiscard]] int error() const { return error_; }

 private:
  FileSystem& fs_;
  int fd_;
  int error_ = 0;
};

// The journal's writer puts the baseline first: {"baseline":{...},...}. When
// those catalogue bytes are exactly the known text, the '{' written over the
// ',' after them turns the rest into a journal object of its own, given here.
std::optional<std::span<char>> rest_after_known_baseline(std::span<char> plaintext, const KnownCatalogSource& known) {
  // Ends with the catalogue's own '{', which is why `begin` is the length less one: 13 characters,
  // so the catalogue starts at index 12. With a known size of 40 the ',' must stand at index 52,
  // and the rest starts there.
  constexpr std::string_view kBaselineStart = R"({"baseline":{)";
  const std::string_view text(plaintext.data(), plaintext.size());
  // The source may wait for another thread, so it is asked only after the text is seen to start
  // with a baseline.
  if (!known || !text.starts_with(kBaselineStart)) return std::nullopt;
  const auto catalog = known();
  const std::size_t begin = kBaselineStart.size() - 1;
  // Comparing the remaining length first keeps the index inside the text, even for a huge known
  // size; the subtraction cannot wrap because the text holds at least the 13 matched characters.
  if (!catalog || text.size() - begin <= catalog->size || text[begin + catalog->size] != ',') return std::nullopt;
  if (sha256(as_bytes(text.substr(begin, catalog->size))) != catalog->sha256) return std::nullopt;
  const std::size_t comma = begin + catalog->size;
  // The buffer is changed only after every check has passed, because on nullopt the caller parses
  // the same bytes as a whole journal.
  plaintext[comma] = '{';
  return plaintext.subspan(comma);
}

// A sealed container that starts at `start` in an open file, read through the
// file-system layer; reads that follow one another need no seek.
class LayerObjectInput final : public ObjectInput {
 public:
  // The caller has just read the id, so the descriptor already stands at `start` and a first read
  // from offset 0 needs no seek.
  LayerObjectInput(FileSystem& fs, int fd, std::uint64_t start, std::uint64_t length)
      : fs_(fs), fd_(fd), start_(start), length_(length), position_(start) {}
  std::uint64_t size() const override { return length_; }
  bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset > length_ || out.size() > length_ - offset) return false;
    const std::uint64_t at = start_ + offset;
    if (at != position_) {
      if (!fs_.seek(fd_, static_cast<std::int64_t>(at), SEEK_SET)) return false;
      position_ = at;
    }
    // A read may return fewer bytes than asked for, so it goes on until the span is full; zero
    // bytes means the file ended early and counts as a failure.
    for (std::size_t done = 0; done < out.size();) {
      auto got = fs_.read(fd_, out.subspan(done));
      if (!got || *got == 0) {
        // Part of the span may have been consumed, so the next read must seek instead of relying
        // on the old position.
        position_ = kPositionUnknown;
        return false;
      }
      done += *got;
      position_ += *got;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kPositionUnknown = UINT64_MAX;
  FileSystem& fs_;
  int fd_;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t position_;
};

// The result refers to the context's two secret keys instead of copying them, so it must not
// outlive the context; the forwarding overloads use it within one call.
SealingKeys sealing_keys(const TransferContext& context) {
  return SealingKeys{context.master_key, context.context_id, context.signing_key,
                     ed25519_public_key(context.signing_key), context.state_dir};
}

// Writes `text` sealed under `object_id` to `temp_name` in `folder`, flushes
// it and moves it over `name` durably. The errno of the first failure (EIO
// when the failing step gives none).
SysResult<void> write_sealed(FileSystem& fs, const std::filesystem::path& folder, const std::string& temp_name,
                             const std::string& name, const SealingKeys& keys, const Id16& object_id,
                             std::string_view text, RandomSource& random) {
  auto dir = fs.open_at(AT_FDCWD, folder.string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(dir.error());
  // A leftover from an interrupted save is emptied and used again, while a symbolic link at that
  // name makes the open fail.
  auto file = fs.open_at(dir->get(), temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kJournalMode);
  if (!file) return std::unexpected(file.error());
  const std::string id_text = hex_string(object_id);
  // The id stays readable in front of the container because a load needs it before it can decrypt.
  if (auto written = write_all(fs, file->get(), as_bytes(id_text)); !written) return written;

  const ObjectKeyContext context{keys.context_id, object_id, kJournalKeyNumber};
  LayerOutput output(fs, file->get());
  MemoryObjectSource source(as_bytes(text));
  if (!seal_object(output, context, keys.master_key, keys.signing_seed, source, text.size(), random))
    return std::unexpected(output.error() != 0 ? output.error() : EIO);
  // The contents must reach the disk before the rename does, or a crash could leave the real name
  // on an incomplete file.
  if (auto flushed = fs.sync(file->get()); !flushed) return flushed;
  file->reset();
  return replace_durably(fs, dir->get(), temp_name, name);
}

// Opens the sealed file `name` of `folder` into `memory` and hands its
// object id and plaintext to `use`, whose result is given; nothing when the
// file does not exist. Io when it cannot be read, Trust when it is not a file
// this computer sealed for this account.
template <typename T, typename Use>
Result<std::optional<T>> read_sealed(FileSystem& fs, const std::filesystem::path& folder, const std::string& name,
                                     const SealingKeys& keys, ObjectBuffers& memory, const Use& use) {
  auto dir = fs.open_at(AT_FDCWD, folder.string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; the kind check below
  // then turns away whatever is not a regular file.
  auto file = fs.open_at(dir->get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) {
    if (file.error() == ENOENT) return std::optional<T>{};
    return std::unexpected(ErrorCode::Io);
  }
  auto stat = fs.stat_fd(file->get());
  if (!stat) return std::unexpected(ErrorCode::Io);
  if (stat->kind != FileKind::Regular) return std::unexpected(ErrorCode::Trust);

  std::array<std::uint8_t, kJournalIdChars> id_bytes{};
  auto got = read_full(fs, file->get(), id_bytes);
  if (!got) return std::unexpected(ErrorCode::Io);
  // A file shorter than 32 bytes was read without error, so it is damaged rather than unreadable.
  if (*got < id_bytes.size()) return std::unexpected(ErrorCode::Trust);
  const std::string_view id_text = as_text(id_bytes);
  if (!is_valid_utf8(id_text)) return std::unexpected(ErrorCode::Trust);
  auto object_id = parse_hex_id(id_text);
  if (!object_id) return std::unexpected(ErrorCode::Trust);

  // The container is read twice where it lies (signature, then decryption);
  // the second reading must hash to what the first did, so a file changed in
  // between is refused like a damaged one. A container too short to hold its
  // header is damaged, not unreadable.
  const std::uint64_t stored = stat->size > kJournalIdChars ? stat->size - kJournalIdChars : 0;
  if (stored < kObjectHeaderBytes || stored > kMaxJournalContainerBytes) return std::unexpected(ErrorCode::Trust);

  const ObjectKeyContext expected{keys.context_id, *object_id, kJournalKeyNumber};
  LayerObjectInput input(fs, file->get(), kJournalIdChars, stored);
  // The plaintext is never longer than its container; whatever was written
  // is wiped on every way out.
  PlaintextSpan plaintext(memory.plaintext(static_cast<std::size_t>(stored)));
  // The wipe runs after `use` has returned, so `use` must copy out what it keeps and never hand
  // back a view into the plaintext.
  const WipePlaintextOnExit wipe_plaintext(memory, plaintext);
  if (auto opened = open_object(input, expected, keys.master_key, kMaxJournalJsonBytes, keys.signing_public,
                                plaintext, ObjectThreads{.buffers = &memory.chunks()});
      !opened) {
    return std::unexpected(opened.error() == ObjectError::Read ? ErrorCode::Io : ErrorCode::Trust);
  }
  file->reset();
  auto used = use(std::string(id_text), plaintext.text());
  if (!used) return std::unexpected(used.error());
  return std::optional<T>(std::move(*used));
}

}  // namespace

// For "sync.e1" and "new" this gives "sync.new": replace_extension swaps the last extension and
// adds the missing dot.
std::filesystem::path journal_sibling(const SyncRoot& root, std::string_view extension) {
  std::filesystem::path sibling = root.journal;
  sibling.replace_extension(std::string(extension));
  return sibling;
}

Status save_journal(const SyncRoot& root, const SealingKeys& keys, const Journal& journal, RandomSource& random,
                    FileSystem& fs, std::string* saved_id) {
  Id16 object_id{};
  // A new id for each save gives it its own key context, and lets an intake name the exact save it
  // belongs to.
  if (!random.fill(object_id)) return std::unexpected(ErrorCode::Io);

  std::string text = write_journal_json(journal);
  WipeStringOnExit wipe_text(text);
  // Checked before any file is opened, so a refused save leaves not even the temporary file.
  if (text.size() > kMaxJournalJsonBytes) return std::unexpected(ErrorCode::Quota);

  const std::string next_name = journal_sibling(root, "new").filename().string();
  const std::string journal_name = root.journal.filename().string();
  if (!write_sealed(fs, root.journal.parent_path(), next_name, journal_name, keys, object_id, text, random))
    return std::unexpected(ErrorCode::Io);
  // Set only once the new journal is in place, so a failed save leaves the caller's string alone.
  if (saved_id != nullptr) *saved_id = hex_string(object_id);
  return {};
}

Result<Journal> load_journal(const SyncRoot& root, const SealingKeys& keys, FileSystem& fs) {
  auto loaded = load_journal_beside(root, keys, {}, fs);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->journal);
}

Result<LoadedJournal> load_journal_beside(const SyncRoot& root, const SealingKeys& keys,
                                          const KnownCatalogSource& known, FileSystem& fs, ObjectBuffers* buffers) {
  ObjectBuffers own_buffers;
  ObjectBuffers& memory = buffers != nullptr ? *buffers : own_buffers;
  const auto parse = [&](std::string id, std::span<char> text) -> Result<LoadedJournal> {
    if (auto rest = rest_after_known_baseline(text, known)) {
      auto journal = parse_journal_after_baseline(*rest, &memory.parse_blocks());
      if (!journal) return std::unexpected(ErrorCode::Trust);
      return LoadedJournal{std::move(*journal), true, std::move(id)};
    }
    auto journal = parse_journal(text, &memory.parse_blocks());
    if (!journal) return std::unexpected(ErrorCode::Trust);
    return LoadedJournal{std::move(*journal), false, std::move(id)};
  };
  auto loaded = read_sealed<LoadedJournal>(fs, root.journal.parent_path(), root.journal.filename().string(), keys,
                                           memory, parse);
  if (!loaded) return std::unexpected(loaded.error());
  // No file gives an empty journal without an id, which sets it apart from a saved journal that
  // happens to be empty.
  if (!*loaded) return LoadedJournal{};
  return std::move(**loaded);
}

Status save_intake(const SyncRoot& root, const SealingKeys& keys, const Intake& intake, RandomSource& random,
                   FileSystem& fs) {
  Id16 object_id{};
  if (!random.fill(object_id)) return std::unexpected(ErrorCode::Io);
  std::string text = write_intake_json(intake);
  WipeStringOnExit wipe_text(text);
  if (text.size() > kMaxJournalJsonBytes) return std::unexpected(ErrorCode::Quota);
  const std::string next_name = journal_sibling(root, "intake-new").filename().string();
  const std::string name = journal_sibling(root, "intake").filename().string();
  if (auto written = write_sealed(fs, root.journal.parent_path(), next_name, name, keys, object_id, text, random);
      !written) {
    // Unlike in save_journal, the errno is passed on, so a full disk or quota (ENOSPC, EDQUOT)
    // comes out as LocalSpace.
    return std::unexpected(local_write_error(written.error()));
  }
  return {};
}

Result<std::optional<Intake>> load_intake(const SyncRoot& root, const SealingKeys& keys, FileSystem& fs) {
  ObjectBuffers memory;
  const auto parse = [](const std::string&, std::span<char> text) -> Result<Intake> {
    auto intake = parse_intake(std::string_view(text.data(), text.size()));
    if (!intake) return std::unexpected(ErrorCode::Trust);
    return std::move(*intake);
  };
  return read_sealed<Intake>(fs, root.journal.parent_path(), journal_sibling(root, "intake").filename().string(),
                             keys, memory, parse);
}

void remove_intake(const SyncRoot& root, FileSystem& fs) {
  auto dir = fs.open_at(AT_FDCWD, root.journal.parent_path().string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return;
  (void)fs.unlink_at(dir->get(), journal_sibling(root, "intake").filename().string(), false);
}

Status save_journal(const SyncRoot& root, const TransferContext& context, const Journal& journal,
                    std::string* saved_id) {
  return save_journal(root, sealing_keys(context), journal, context.random, context.fs, saved_id);
}

Result<Journal> load_journal(const SyncRoot& root, const TransferContext& context) {
  return load_journal(root, sealing_keys(context), context.fs);
}

Result<LoadedJournal> load_journal_beside(const SyncRoot& root, const TransferContext& context,
                                          const KnownCatalogSource& known, ObjectBuffers* buffers) {
  return load_journal_beside(root, sealing_keys(context), known, context.fs, buffers);
}

Status save_intake(const SyncRoot& root, const TransferContext& context, const Intake& intake) {
  return save_intake(root, sealing_keys(context), intake, context.random, context.fs);
}

Result<std::optional<Intake>> load_intake(const SyncRoot& root, const TransferContext& context) {
  return load_intake(root, sealing_keys(context), context.fs);
}

}  // namespace sc
