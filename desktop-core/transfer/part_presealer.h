#pragma once
// Presealing of a file's parts from the bytes its content check reads, on a
// thread of its own: each part's container is sealed once, in part order,
// into nothing but its SHA-256 (for the signature) and a same-bytes check,
// and handed to the sealer through CheckedContent. The sealer then writes
// each part's container into its temporary file again with the same
// randomness and the known signature, checking only that it wrote the same
// bytes; so no part's sealing waits for a SHA-256 pass once the check is
// over, and no temporary file is made for a preseal.
//
// The check hands its bytes over in file order (feed); the presealing
// copies them out, so the check's blocks go back as soon as they were
// copied. Memory: one sealing's chunks in flight (two helper threads).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "core/object_chunk_pipeline.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/transfer/checked_content.h"

namespace sc {

class PartPresealer {
 public:
  // Starts presealing `parts` (the file's whole list) into `checked`, which
  // must expect their preseals. Without a thread nothing is presealed.
  PartPresealer(TransferContext& context, std::span<const Part> parts, CheckedContent& checked);
  // Ends the bytes and waits for the thread.
  ~PartPresealer();
  PartPresealer(const PartPresealer&) = delete;
  PartPresealer& operator=(const PartPresealer&) = delete;

  // The checking side: the file's next bytes. Returns once they were
  // copied, or at once when presealing stopped.
  void feed(ByteView bytes);
  // The checking side: the file has no more bytes.
  void end();

 private:
  class PartSource;
  void run();
  // The presealing side: copies up to out.size() of the bytes fed; 0 once
  // the bytes ended.
  std::size_t take(std::span<std::uint8_t> out);
  // The presealing side: no more bytes are taken.
  void stop_taking();

  TransferContext& context_;
  std::span<const Part> parts_;
  CheckedContent& checked_;
  ChunkBuffers buffers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  ByteView offered_;
  bool ended_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace sc
