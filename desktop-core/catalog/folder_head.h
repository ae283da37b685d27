#pragma once
// The folder head: which catalogue object is the account's current
// catalogue. Reading it and moving it are the only ways the engine learns
// of and changes the server catalogue; a move names the previous head
// version, so two computers cannot both move the head from one version.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_code.h"
#include "core/json.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"

namespace sc {

// The six lists of one publication: which part objects the service keeps,
// moves to the trash, deletes, reclassifies, restores from the trash and
// deletes from the trash. Object ids are 32 lower-case hex characters.
struct HeadChange {
  std::vector<std::string> protect;
  std::vector<std::string> trash;
  std::vector<std::string> purge;
  std::vector<Mark> reclassify;
  std::vector<std::string> restore;
  std::vector<std::string> purge_trash;
};

// GET /v1/folder-head: the head, the request's error, or Trust when the
// reply is not a head.
[[nodiscard]] Result<Head> fetch_head(TransferContext& context);

// The body of PUT /v1/folder-head: "previous", "object", the lists
// "protect", "trash", "purge" and "reclassify" always, "restore" and
// "purge_trash" only when not empty; keys written in ascending byte order.
[[nodiscard]] json::Value head_publication(std::uint64_t previous, std::string_view catalog_id,
                                           const HeadChange& change);

// Moves the head from `previous` to the catalogue object `catalog_id`
// (canonical 32-hex, else Trust and nothing is sent). Refusals come mapped
// (Conflict when the head has moved on, Quota, AlwaysFull,
// ReserveRequired). The reply must be version previous + 1 naming exactly
// this object, else Trust.
[[nodiscard]] Result<Head> publish_head(TransferContext& context, std::uint64_t previous,
                                        std::string_view catalog_id, const HeadChange& change);

}  // namespace sc
