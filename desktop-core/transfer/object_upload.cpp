#include "desktop-core/transfer/object_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/hex.h"
#include "core/object_header.h"
#include "desktop-core/transfer/checked_content.h"
#include "desktop-core/transfer/part_presealer.h"
#include "desktop-core/transfer/part_sealer.h"
#include "desktop-core/transfer/plaintext_blocks.h"
#include "desktop-core/wire/object_data.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

constexpr std::size_t kHashReadBytes = 1 << 20;
// Blocks the content check of a large file reads ahead of its hashes.
constexpr std::size_t kCheckBlocks = 4;
// An upload of a single part no larger than this runs on the calling
// thread: its content check and its sealing take less than starting the
// threads that would overlap them.
constexpr std::uint64_t kSerialUploadBytes = kObjectChunkBytes;
// Sealed parts that may exist at once, waiting or being sent: each is a
// temporary file of up to 64 MiB on the state folder's disk, and parts go
// strictly one after another.
constexpr std::size_t kSealedPartsAhead = 1;
// What a single small part is sealed for before the service has answered.
constexpr PartAction kSendTheOnePart[] = {PartAction::Send};

// What the reservation reply asks for: an action for every part up to the
// first one that ends the upload, and how it ends there.
struct ReservationPlan {
  std::vector<PartAction> actions;
  Status stop;
};

json::Value reservation_body(std::span<const Part> parts, std::string_view storage_class) {
  json::Value list = json::Value::array();
  for (const Part& part : parts) {
    json::Value item = json::Value::object();
    item.set("id", json::Value::string(part.id));
    item.set("size", json::Value::number(part.size));
    list.push(std::move(item));
  }
  json::Value body = json::Value::object();
  body.set("parts", std::move(list));
  body.set("class", json::Value::string(std::string(storage_class)));
  return body;
}

ReservationPlan plan_from_reply(std::span<const Part> parts, const std::vector<Reserved>& reply) {
  ReservationPlan plan;
  for (const Part& part : parts) {
    const Reserved* record = nullptr;
    std::size_t matches = 0;
    for (const Reserved& candidate : reply) {
      if (candidate.id != part.id) continue;
      record = &candidate;
      ++matches;
    }
    if (matches != 1) {
      plan.stop = std::unexpected(ErrorCode::Trust);
      return plan;
    }
    if (record->status == "protected") {
      plan.actions.push_back(PartAction::Count);
    } else if (record->status == "reserved") {
      plan.actions.push_back(PartAction::Send);
    } else if (record->status == "uploading") {
      plan.stop = std::unexpected(ErrorCode::Busy);
      return plan;
    } else {
      plan.stop = std::unexpected(ErrorCode::Trust);
      return plan;
    }
  }
  return plan;
}

// What a content check found: whether the file held the entry's content,
// and each part's digest as the check read it.
struct ContentCheck {
  Status outcome;
  std::vector<Digest32> part_digests;
};

// The verdict of a content check that read `read` bytes hashing to `digest`.
Status content_verdict(const UploadSource& source, std::uint64_t size, std::uint64_t read, const Digest32& digest) {
  if (read != size || hex_string(digest) != source.expected_sha256()) return std::unexpected(ErrorCode::Busy);
  return {};
}

// Whether a file of one small part holds exactly `size` bytes with the
// expected SHA-256: Busy when not, Io when it cannot be read. The file is
// read whole into `bytes`, which then hold exactly the checked content, so
// that it is sealed from them without being read and hashed a second time.
// The part's digest is the whole file's.
ContentCheck check_small_file_content(const UploadSource& source, std::uint64_t size, const std::atomic<bool>& cancel,
                                      Bytes& bytes) {
  // One byte more than the size shows a file that grew.
  bytes.assign(static_cast<std::size_t>(size + 1), 0);
  std::uint64_t offset = 0;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return {std::unexpected(ErrorCode::Io), {}};
    if (offset == bytes.size()) return {std::unexpected(ErrorCode::Busy), {}};
    auto got = source.read_at(offset, std::span(bytes).subspan(static_cast<std::size_t>(offset)));
    if (!got) return {std::unexpected(ErrorCode::Io), {}};
    if (*got == 0) break;
    offset += *got;
  }
  bytes.resize(static_cast<std::size_t>(offset));
  const Digest32 whole = sha256(bytes);
  return {content_verdict(source, size, offset, whole), {whole}};
}

// What a content check preseals the parts for.
struct PresealJob {
  TransferContext& context;
  std::span<const Part> parts;
  CheckedContent& checked;
};

// The content check of a file larger than one read, of `parts` parts:
// reading and hashing run on threads of their own, so the check takes
// about one SHA-256 pass rather than that pass plus every read. With more
// than one part, the parts' own digests are taken from the same blocks on
// one more thread; with `preseal`, the parts are presealed from the same
// blocks too (PartPresealer), each published as soon as it is done.
ContentCheck check_large_file_content(const UploadSource& source, std::uint64_t size, std::size_t parts,
                                      const std::atomic<bool>& cancel, const PresealJob* preseal) {
  PlaintextBlocks blocks(kHashReadBytes, kCheckBlocks);
  Sha256 digest;
  PartDigests part_digests(parts);
  std::uint64_t offset = 0;
  {
    // Declared before the workers that feed it, so that they stop first.
    std::optional<PartPresealer> presealer;
    if (preseal != nullptr) presealer.emplace(preseal->context, preseal->parts, preseal->checked);
    BlockDigest hashing(blocks, digest);
    std::optional<BlockWorker> part_hashing;
    if (parts > 1) part_hashing.emplace(blocks, [&part_digests](ByteView bytes) { part_digests.update(bytes); });
    std::optional<BlockWorker> presealing;
    if (presealer) presealing.emplace(blocks, [&presealer](ByteView bytes) { presealer->feed(bytes); });
    const unsigned holders = 1 + (part_hashing ? 1 : 0) + (presealing ? 1 : 0);
    for (;;) {
      if (cancel.load(std::memory_order_relaxed)) return {std::unexpected(ErrorCode::Io), {}};
      const std::size_t index = blocks.take();
      auto got = source.read_at(offset, blocks.bytes(index));
      if (!got) return {std::unexpected(ErrorCode::Io), {}};
      if (*got == 0) break;
      blocks.hold(index, holders);
      hashing.add(index, *got);
      if (part_hashing) part_hashing->add(index, *got);
      if (presealing) presealing->add(index, *got);
      offset += *got;
      // Reading past the size shows a file that grew.
      if (offset > size) return {std::unexpected(ErrorCode::Busy), {}};
    }
    hashing.finish();
    if (part_hashing) part_hashing->finish();
    if (presealing) presealing->finish();
  }
  const Digest32 whole = digest.finish();
  return {content_verdict(source, size, offset, whole),
          parts > 1 ? part_digests.finish() : std::vector<Digest32>{whole}};
}

// Hands a check's outcome to the sealer, and gives back whether it passed.
Status publish_check(ContentCheck check, CheckedContent& checked) {
  Status outcome = check.outcome;
  checked.publish(std::move(check.outcome), std::move(check.part_digests));
  return outcome;
}

Status check_parts(std::uint64_t size, std::span<const Part> parts) {
  if (size > kMaxFileBytes || parts.size() != part_count(size)) return std::unexpected(ErrorCode::Invalid);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto id = parse_hex_id(parts[i].id); !id) return std::unexpected(id.error());
    if (parts[i].size != part_size(size, i)) return std::unexpected(ErrorCode::Invalid);
  }
  return {};
}

void report(UploadProgress& progress, FileState state) {
  if (progress.report) progress.report(SyncProgress{progress.entry, state});
}

// Records and reports one more stored part of a file.
Status count_stored_part(UploadProgress& progress, std::string_view part_id, const Digest32& plaintext_sha256) {
  if (auto recorded = record_receipt(progress.receipts, part_id, plaintext_sha256); !recorded) return recorded;
  const std::uint64_t k = progress.stored_parts++;
  const auto& entry_parts = progress.entry.parts;
  report(progress, FileState::sent(k < entry_parts.size() ? entry_parts[k].size : 0));
  report(progress, FileState::uploading(upload_percent(k + 1, entry_parts.size())));
  return {};
}

// A small part, sealed whole before it is sent, goes from memory: its
// request then leaves in one write, head and body together, instead of the
// head first and the body read from the file after it.
Status send_sealed_part(TransferContext& context, std::string_view id, GrowingPartFile& part) {
  Bytes body(static_cast<std::size_t>(part.length()));
  std::size_t filled = 0;
  while (filled < body.size()) {
    const auto got = part.read(std::span(body).subspan(filled));
    if (!got || *got == 0) return std::unexpected(ErrorCode::Io);
    filled += *got;
  }
  return put_object_data(context.client, context.token, id, body);
}

// The threads of one upload, stopped and joined on every way out. It must be
// declared after everything the threads read, so that it is destroyed (and
// the threads joined) before any of that goes.
class UploadThreads {
 public:
  UploadThreads(std::atomic<bool>& cancel, SealedPartQueue& queue) : cancel_(cancel), queue_(queue) {}
  ~UploadThreads() {
    cancel_.store(true);
    queue_.cancel();
    join();
  }
  UploadThreads(const UploadThreads&) = delete;
  UploadThreads& operator=(const UploadThreads&) = delete;
  void join() {
    if (reservation.joinable()) reservation.join();
    if (content_check.joinable()) content_check.join();
    if (sealer.joinable()) sealer.join();
  }

  std::thread reservation;
  std::thread content_check;
  std::thread sealer;

 private:
  std::atomic<bool>& cancel_;
  SealedPartQueue& queue_;
};

}  // namespace

Status upload_object_parts(TransferContext& context, const UploadSource& source, std::uint64_t size,
                           std::span<const Part> parts, std::string_view storage_class, UploadProgress* progress) {
  if (auto checked = check_parts(size, parts); !checked) return checked;
  const bool check_content = source.is_file() && !source.expected_sha256().empty();
  const bool serial = parts.size() == 1 && size <= kSerialUploadBytes;

  // Everything the content check and the sealer read lives here, before
  // the threads: every return below stops and joins them first.
  std::atomic<bool> cancel{false};
  SealedPartQueue queue(kSealedPartsAhead);
  CheckedContent checked;
  // Per part, the digest the receipts record for a part the service holds.
  std::vector<std::optional<Digest32>> stored_digests;
  Status content_before;
  ReservationPlan plan;
  std::optional<SealingJob> job;
  std::optional<SameBytesKey> preseal_key;
  std::optional<PresealJob> preseal;
  // A small checked file's bytes as the check read them, and the source
  // that lends them to the sealer.
  Bytes small_file;
  std::optional<UploadSource> small_source;
  // The reservation request and its reply.
  const json::Value body = reservation_body(parts, storage_class);
  const auto ask_for_reservation = [&] {
    return post_object_reservations(context.client, context.token, body, read_reserved);
  };
  std::optional<decltype(ask_for_reservation())> asked;
  UploadThreads threads(cancel, queue);
  // The file is hashed and its parts presealed while the reservation is
  // asked for and the first part is sealed; nothing is recorded or sent
  // before it matched.
  if (check_content && !serial) {
    preseal_key = SameBytesKey::generate(context.random);
    if (!preseal_key) return std::unexpected(ErrorCode::Io);
    checked.expect_preseals(parts.size(), *preseal_key);
    preseal.emplace(PresealJob{.context = context, .parts = parts, .checked = checked});
    const std::size_t part_count = parts.size();
    const PresealJob* job_of_check = &*preseal;
    try {
      threads.content_check =
          std::thread([&content_before, &checked, &source, size, part_count, &cancel, job_of_check] {
            content_before =
                publish_check(check_large_file_content(source, size, part_count, cancel, job_of_check), checked);
          });
    } catch (const std::system_error&) {
      // No thread: checked first, here.
      content_before =
          publish_check(check_large_file_content(source, size, part_count, cancel, job_of_check), checked);
    }
  }

  // A single small part is checked and sealed here while its reservation is
  // asked for on a thread that mostly waits for the service: both take about
  // one round trip. It is sealed as if the service wanted it, only from a
  // file that matched, and it is sent only when the service does want it.
  if (serial) {
    try {
      threads.reservation = std::thread([&asked, &ask_for_reservation] { asked.emplace(ask_for_reservation()); });
    } catch (const std::system_error&) {
      // No thread: asked for after the sealing, here.
    }
    if (check_content) {
      content_before = publish_check(check_small_file_content(source, size, cancel, small_file), checked);
      if (content_before) small_source.emplace(UploadSource::memory(small_file));
    }
    if (content_before) {
      job.emplace(SealingJob{.context = context,
                             .source = check_content ? *small_source : source,
                             .parts = parts,
                             .actions = kSendTheOnePart,
                             .digest_parts = progress != nullptr || check_content,
                             .checked = check_content ? &checked : nullptr,
                             .source_is_checked = check_content,
                             .cancel = cancel,
                             .queue = queue});
      run_part_sealer(*job);  // one part: pushed into the empty queue without waiting
    }
    if (threads.reservation.joinable()) threads.reservation.join();
  }
  if (!asked) asked.emplace(ask_for_reservation());
  auto& reply = *asked;
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != parts.size()) return std::unexpected(ErrorCode::Trust);
  plan = plan_from_reply(parts, *reply);

  // A part of a file that the service already holds is published only when
  // it was sealed from the bytes the entry describes: the receipts must say
  // what was sealed into it, and that must be what the check read there.
  if (progress != nullptr && check_content) {
    stored_digests.resize(plan.actions.size());
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
      if (plan.actions[i] != PartAction::Count) continue;
      const Digest32* sealed = progress->receipts.sealed_digest(*parse_hex_id(parts[i].id));
      if (sealed == nullptr) {
        progress->stale_parts = true;
        return std::unexpected(ErrorCode::Busy);
      }
      stored_digests[i] = *sealed;
    }
  }

  if (!serial) {
    job.emplace(SealingJob{.context = context,
                           .source = source,
                           .parts = parts,
                           .actions = plan.actions,
                           .digest_parts = progress != nullptr || check_content,
                           .checked = check_content ? &checked : nullptr,
                           .cancel = cancel,
                           .queue = queue});
    try {
      threads.sealer = std::thread([&job] { run_part_sealer(*job); });
    } catch (const std::system_error&) {
      return std::unexpected(ErrorCode::Io);  // sealing and sending need a thread each
    }
  }

  if (threads.content_check.joinable()) threads.content_check.join();
  if (!content_before) return content_before;
  // The parts the service holds were sealed from what the check read there.
  for (std::size_t i = 0; i < stored_digests.size(); ++i) {
    if (!stored_digests[i]) continue;
    auto checked_digest = checked.part_digest(i);
    if (!checked_digest) return std::unexpected(checked_digest.error());
    if (*checked_digest != *stored_digests[i]) {
      progress->stale_parts = true;
      return std::unexpected(ErrorCode::Busy);
    }
  }

  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    Digest32 sealed_digest{};
    if (plan.actions[i] == PartAction::Send) {
      auto popped = queue.pop();
      if (!popped) return std::unexpected(popped.error());
      // The part is sent while it is sealed: the request reads its file
      // behind the sealer.
      std::shared_ptr<GrowingPartFile> part = std::move(*popped);
      // A part whose sealing already failed (always so for a small file,
      // sealed before it is sent) is not sent at all: a request cut off
      // at once would leave the part "uploading" on the service until it
      // notices, and the next upload's reservation would find it busy.
      if (const std::optional<ErrorCode> failure = part->sealing_failure()) {
        part.reset();
        queue.release();
        return std::unexpected(*failure);
      }
      const Status sent = serial ? send_sealed_part(context, parts[i].id, *part)
                                 : put_object_data(context.client, context.token, parts[i].id, *part, part->length());
      // A send that failed on its own stops the sealing of this part at once.
      if (!sent && !part->cut_off()) cancel.store(true);
      const Result<Digest32> sealed = part->wait_sealed();
      const bool cut_off = part->cut_off();
      // The file is closed, and so removed, by whichever side lets go last;
      // the sealer lets go before it waits for room for the next part.
      part.reset();
      queue.release();
      // A part whose sealing failed (or whose bytes were not the checked
      // ones) was cut off before the service had all of it: the sealing's
      // failure is the upload's.
      if (!sent) return std::unexpected(cut_off && !sealed ? sealed.error() : sent.error());
      if (!sealed) return std::unexpected(sealed.error());
      sealed_digest = *sealed;
    } else if (i < stored_digests.size() && stored_digests[i]) {
      sealed_digest = *stored_digests[i];
    }
    // Recorded only now that the service acknowledged the part as stored.
    if (progress != nullptr) {
      if (auto counted = count_stored_part(*progress, parts[i].id, sealed_digest); !counted) return counted;
    }
  }
  if (!plan.stop) return plan.stop;

  threads.join();
  if (!check_content) return {};
  // Every part holds the checked bytes; the file must not have grown since.
  struct stat info{};
  if (::fstat(source.fd(), &info) != 0) return std::unexpected(ErrorCode::Io);
  if (static_cast<std::uint64_t>(info.st_size) != size) return std::unexpected(ErrorCode::Busy);
  return {};
}

}  // namespace sc
