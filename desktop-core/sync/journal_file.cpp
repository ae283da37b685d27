#include "desktop-core/sync/journal_file.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "account/ed25519.h"
#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "core/object_header.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/unicode_text.h"
#include "desktop-core/paths/temp_file.h"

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

Result<Journal> load_journal(const SyncRoot& root, const SealingKeys& keys, RandomSource& random,
                             FileSystem& fs) {
  auto dir = fs.open_at(AT_FDCWD, root.journal.parent_path().string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  auto file = fs.open_at(dir->get(), root.journal.filename().string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) {
    if (file.error() == ENOENT) return Journal{};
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
  // keeps both passes on the same bytes.
  auto temp = create_temp_file(keys.state_dir, random, fs);
  if (!temp) return std::unexpected(ErrorCode::Io);
  std::vector<std::uint8_t> buffer(kCopyBufferBytes);
  std::uint64_t copied = 0;
  while (copied < kMaxJournalContainerBytes) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kMaxJournalContainerBytes - copied));
    auto read = fs.read(file->get(), std::span(buffer.data(), want));
    if (!read) return std::unexpected(ErrorCode::Io);
    if (*read == 0) break;
    if (!write_all(fs, temp->fd(), std::span(buffer.data(), *read))) return std::unexpected(ErrorCode::Io);
    copied += *read;
  }
  file->reset();
  if (!fs.seek(temp->fd(), 0, SEEK_SET)) return std::unexpected(ErrorCode::Io);
  // A container too short to hold its header is damaged, not unreadable.
  if (copied < kObjectHeaderBytes) return std::unexpected(ErrorCode::Trust);

  const ObjectKeyContext expected{keys.context_id, *object_id, kJournalKeyNumber};
  FdObjectInput input(temp->fd(), 0, copied);
  SecretBytes plaintext;
  SecretObjectOutput output(plaintext);
  if (auto opened = open_object(input, expected, keys.master_key, kMaxJournalJsonBytes, keys.signing_public, output);
      !opened) {
    return std::unexpected(opened.error() == ObjectError::Read ? ErrorCode::Io : ErrorCode::Trust);
  }
  auto journal = parse_journal(plaintext.text());
  if (!journal) return std::unexpected(ErrorCode::Trust);
  return std::move(*journal);
}

Status save_journal(const SyncRoot& root, const TransferContext& context, const Journal& journal) {
  const SealingKeys keys{context.master_key, context.context_id, context.signing_key,
                         ed25519_public_key(context.signing_key), context.state_dir};
  return save_journal(root, keys, journal, context.random, context.fs);
}

Result<Journal> load_journal(const SyncRoot& root, const TransferContext& context) {
  const SealingKeys keys{context.master_key, context.context_id, context.signing_key,
                         ed25519_public_key(context.signing_key), context.state_dir};
  return load_journal(root, keys, context.random, context.fs);
}

}  // namespace sc
