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
constexpr std::size_t kCopyBufferBytes = 65'536;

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

  // The container is read twice (signature, then decryption); a private copy
  // in memory keeps both passes on the same bytes whatever happens to the
  // file meanwhile. It holds only sealed bytes, so it needs no wiping. It
  // has room for the size the file had when opened plus one byte, so that
  // the end is seen without growing it; it grows only when the file did.
  ObjectBuffers own_buffers;
  ObjectBuffers& memory = buffers != nullptr ? *buffers : own_buffers;
  const std::uint64_t expected_bytes =
      std::min<std::uint64_t>((stat->size > kJournalIdChars ? stat->size - kJournalIdChars : 0) + 1,
                              kMaxJournalContainerBytes);
  std::span<std::uint8_t> container =
      memory.sealed(static_cast<std::size_t>(std::max<std::uint64_t>(expected_bytes, kCopyBufferBytes)));
  std::uint64_t copied = 0;
  while (copied < kMaxJournalContainerBytes) {
    if (copied == container.size()) {
      const std::size_t larger = static_cast<std::size_t>(std::min<std::uint64_t>(
          container.size() + container.size() / 2 + kCopyBufferBytes, kMaxJournalContainerBytes));
      container = memory.sealed(larger);  // keeps what was copied
    }
    const auto at = static_cast<std::size_t>(copied);
    auto read = fs.read(file->get(), container.subspan(at));
    if (!read) return std::unexpected(ErrorCode::Io);
    if (*read == 0) break;
    copied += *read;
  }
  file->reset();
  // A container too short to hold its header is damaged, not unreadable.
  if (copied < kObjectHeaderBytes) return std::unexpected(ErrorCode::Trust);

  const ObjectKeyContext expected{keys.context_id, *object_id, kJournalKeyNumber};
  MemoryObjectInput input(ByteView(container.data(), static_cast<std::size_t>(copied)));
  // The plaintext is never longer than its container; whatever was written
  // is wiped on every way out.
  PlaintextSpan plaintext(memory.plaintext(static_cast<std::size_t>(copied)));
  const WipePlaintextOnExit wipe_plaintext(memory, plaintext);
  if (auto opened = open_object(input, expected, keys.master_key, kMaxJournalJsonBytes, keys.signing_public,
                                plaintext, ObjectThreads{.buffers = &memory.chunks()});
      !opened) {
    return std::unexpected(opened.error() == ObjectError::Read ? ErrorCode::Io : ErrorCode::Trust);
  }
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
