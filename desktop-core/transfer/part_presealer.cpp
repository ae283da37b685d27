#include "desktop-core/transfer/part_presealer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/object_container.h"
#include "desktop-core/transfer/part_plan.h"

namespace sc {
namespace {

// Threads besides the presealing one: one takes the container's digest,
// one seals chunks, which is faster than the digest.
constexpr unsigned kPresealHelpers = 2;

ErrorCode preseal_error(ObjectError error) {
  // A file that ended early or went on has changed since it was listed.
  if (error == ObjectError::ShortInput || error == ObjectError::LongInput) return ErrorCode::Busy;
  return ErrorCode::Io;
}

}  // namespace

// One part's bytes out of the file's stream: exactly the part's size, then
// the end.
class PartPresealer::PartSource final : public ObjectSource {
 public:
  PartSource(PartPresealer& presealer, std::uint64_t size) : presealer_(presealer), remaining_(size) {}
  std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
    if (remaining_ == 0 || out.empty()) return 0;
    const std::size_t got =
        presealer_.take(out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_))));
    remaining_ -= got;
    return got;
  }

 private:
  PartPresealer& presealer_;
  std::uint64_t remaining_;
};

PartPresealer::PartPresealer(TransferContext& context, std::span<const Part> parts, CheckedContent& checked)
    : context_(context), parts_(parts), checked_(checked) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    stop_taking();  // no preseal: each part is found missing when the check ends
  }
}

PartPresealer::~PartPresealer() {
  end();
  if (thread_.joinable()) thread_.join();
}

void PartPresealer::feed(ByteView bytes) {
  std::unique_lock lock(mutex_);
  if (stopped_ || ended_) return;
  offered_ = bytes;
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopped_ || offered_.empty(); });
  offered_ = {};
}

void PartPresealer::end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::size_t PartPresealer::take(std::span<std::uint8_t> out) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !offered_.empty() || ended_; });
  if (offered_.empty()) return 0;
  const std::size_t count = std::min(out.size(), offered_.size());
  std::memcpy(out.data(), offered_.data(), count);
  offered_ = offered_.subspan(count);
  if (offered_.empty()) changed_.notify_all();
  return count;
}

void PartPresealer::stop_taking() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

void PartPresealer::run() {
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const Part& part = parts_[i];
    auto key = part_key_context(part.id, context_);
    if (!key) {
      checked_.publish_preseal(i, std::unexpected(key.error()));
      break;
    }
    PartSource source(*this, part.size);
    auto presealed = preseal_object(*key, context_.master_key, context_.signing_key, source, part.size,
                                    context_.random, checked_.preseal_key(),
                                    ObjectThreads{.helpers = kPresealHelpers, .buffers = &buffers_});
    if (!presealed) {
      checked_.publish_preseal(i, std::unexpected(preseal_error(presealed.error())));
      break;
    }
    checked_.publish_preseal(i, std::move(*presealed));
  }
  stop_taking();
}

}  // namespace sc
