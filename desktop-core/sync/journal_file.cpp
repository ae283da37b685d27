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
constexpr std::uint64_t kJournalKeyNumber = 1;

// Sealed bytes go through the file-system layer, so tests can fail them.
class LayerOutput final : public ObjectOutput {
 public:
  LayerOutput(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  bool write(ByteView bytes) override { return write_all(fs_, fd_, bytes).has_value(); }

 private:
  FileSystem& fs_;
  int fd_;
};

// The journal's writer puts the baseline first: {"baseline":{...},...}. When
// those catalogue bytes are exactly the known text, the '{' written over the
// ',' after them turns the rest into a journal object of its own, given here.
std::optional<std::string_view> rest_after_known_baseline(std::span<char> plaintext, const KnownCatalogSource& known) {
  constexpr std::string_view kBaselineStart = R"({"baseline":{)";
  const std::string_view text(plaintext.data(), plaintext.size());
  if (!known || !text.starts_with(kBaselineStart)) return std::nullopt;
  const auto catalog = known();
  const std::size_t begin = kBaselineStart.size() - 1;
  if (!catalog || text.size() - begin <= catalog->size || text[begin + catalog->size] != ',') return std::nullopt;
  if (sha256(as_bytes(text.substr(begin, catalog->size))) != catalog->sha256) return std::nullopt;
  const std::size_t comma = begin + catalog->size;
  plaintext[comma] = '{';
  return text.substr(comma);
}

// A sealed container that starts at `start` in an open file, read through the
// file-system layer; reads that follow one another need no seek.
class LayerObjectInput final : public ObjectInput {
 public:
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
    for (std::size_t done = 0; done < out.size();) {
      auto got = fs_.read(fd_, out.subspan(done));
      if (!got || *got == 0) {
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

SealingKeys sealing_keys(const TransferContext& context) {
  return SealingKeys{context.master_key, context.context_id, context.signing_key,
                     ed25519_public_key(context.signing_key), context.state_dir};
}

}  // namespace

std::filesystem::path journal_sibling(const SyncRoot& root, std::string_view extension) {
  std::filesystem::path sibling = root.journal;
  sibling.replace_extension(std::string(extension));
  return sibling;
}

Status save_journal(const SyncRoot& root, const SealingKeys& keys, const Journal& journal, RandomSource& random,
                    FileSystem& fs) {
  Id16 object_id{};
  if (!random.fill(object_id)) return std::unexpected(ErrorCode::Io);
  const std::string id_text = hex_string(object_id);

  std::string text = write_journal_json(journal);
  WipeStringOnExit wipe_text(text);
  if (text.size() > kMaxJournalJsonBytes) return std::unexpected(ErrorCode::Quota);

  auto dir = fs.open_at(AT_FDCWD, root.journal.parent_path().string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  const std::string next_name = journal_sibling(root, "new").filename().string();
  const std::string journal_name = root.journal.filename().string();
  auto file = fs.open_at(dir->get(), next_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kJournalMode);
  if (!file) return std::unexpected(ErrorCode::Io);
  if (!write_all(fs, file->get(), as_bytes(id_text))) return std::unexpected(ErrorCode::Io);

  const ObjectKeyContext context{keys.context_id, object_id, kJournalKeyNumber};
  LayerOutput output(fs, file->get());
  MemoryObjectSource source(as_bytes(text));
  if (!seal_object(output, context, keys.master_key, keys.signing_seed, source, text.size(), random))
    return std::unexpected(ErrorCode::Io);
  if (!fs.sync(file->get())) return std::unexpected(ErrorCode::Io);
  file->reset();
  if (!replace_durably(fs, dir->get(), next_name, journal_name)) return std::unexpected(ErrorCode::Io);
  return {};
}

Result<Journal> load_journal(const SyncRoot& root, const SealingKeys& keys, FileSystem& fs) {
  auto loaded = load_journal_beside(root, keys, {}, fs);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->journal);
}

Result<LoadedJournal> load_journal_beside(const SyncRoot& root, const SealingKeys& keys,
                                          const KnownCatalogSource& known, FileSystem& fs, ObjectBuffers* buffers) {
  auto dir = fs.open_at(AT_FDCWD, root.journal.parent_path().string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  auto file = fs.open_at(dir->get(), root.journal.filename().string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) {
    if (file.error() == ENOENT) return LoadedJournal{};
    return std::unexpected(ErrorCode::Io);
  }
  auto stat = fs.stat_fd(file->get());
  if (!stat) return std::unexpected(ErrorCode::Io);
  if (stat->kind != FileKind::Regular) return std::unexpected(ErrorCode::Trust);

  std::array<std::uint8_t, kJournalIdChars> id_bytes{};
  auto got = read_full(fs, file->get(), id_bytes);
  if (!got) return std::unexpected(ErrorCode::Io);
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
  ObjectBuffers own_buffers;
  ObjectBuffers& memory = buffers != nullptr ? *buffers : own_buffers;

  const ObjectKeyContext expected{keys.context_id, *object_id, kJournalKeyNumber};
  LayerObjectInput input(fs, file->get(), kJournalIdChars, stored);
  // The plaintext is never longer than its container; whatever was written
  // is wiped on every way out.
  PlaintextSpan plaintext(memory.plaintext(static_cast<std::size_t>(stored)));
  const WipePlaintextOnExit wipe_plaintext(memory, plaintext);
  if (auto opened = open_object(input, expected, keys.master_key, kMaxJournalJsonBytes, keys.signing_public,
                                plaintext, ObjectThreads{.buffers = &memory.chunks()});
      !opened) {
    return std::unexpected(opened.error() == ObjectError::Read ? ErrorCode::Io : ErrorCode::Trust);
  }
  file->reset();
  if (auto rest = rest_after_known_baseline(plaintext.text(), known)) {
    auto journal = parse_journal_after_baseline(*rest, &memory.parse_blocks());
    if (!journal) return std::unexpected(ErrorCode::Trust);
    return LoadedJournal{std::move(*journal), true};
  }
  const std::span<char> text = plaintext.text();
  auto journal = parse_journal(std::string_view(text.data(), text.size()), &memory.parse_blocks());
  if (!journal) return std::unexpected(ErrorCode::Trust);
  return LoadedJournal{std::move(*journal), false};
}

Status save_journal(const SyncRoot& root, const TransferContext& context, const Journal& journal) {
  return save_journal(root, sealing_keys(context), journal, context.random, context.fs);
}

Result<Journal> load_journal(const SyncRoot& root, const TransferContext& context) {
  return load_journal(root, sealing_keys(context), context.fs);
}

Result<LoadedJournal> load_journal_beside(const SyncRoot& root, const TransferContext& context,
                                          const KnownCatalogSource& known, ObjectBuffers* buffers) {
  return load_journal_beside(root, sealing_keys(context), known, context.fs, buffers);
}

}  // namespace sc
