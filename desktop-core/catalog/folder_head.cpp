/*
 * Reads the folder head and moves it to another catalogue object through the service's routes. A
 * move checks the object id, builds the request body from the change lists, sends it, and then
 * holds the returned head against what was asked for.
 */
#include "desktop-core/catalog/folder_head.h"

#include "core/hex.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

json::Value id_list(const std::vector<std::string>& ids) {
  json::Value list = json::Value::array();
  for (const std::string& id : ids) list.push(json::Value::string(id));
  return list;
}

}  // namespace

Result<Head> fetch_head(TransferContext& context) {
  return get_folder_head(context.client, context.token, read_head);
}

json::Value head_publication(std::uint64_t previous, std::string_view catalog_id, const HeadChange& change) {
  json::Value marks = json::Value::array();
  for (const Mark& mark : change.reclassify) marks.push(mark_to_value(mark));
  json::Value body = json::Value::object();
  body.set("previous", json::Value::number(previous));
  body.set("object", json::Value::string(std::string(catalog_id)));
  body.set("protect", id_list(change.protect));
  body.set("trash", id_list(change.trash));
  body.set("purge", id_list(change.purge));
  body.set("reclassify", std::move(marks));
  // An empty list is left out here, key and all, while the four lists above are sent even as [].
  if (!change.restore.empty()) body.set("restore", id_list(change.restore));
  if (!change.purge_trash.empty()) body.set("purge_trash", id_list(change.purge_trash));
  return body;
}

Result<Head> publish_head(TransferContext& context, std::uint64_t previous, std::string_view catalog_id,
                          const HeadChange& change) {
  // Comes before the body is built, so a malformed id costs no request.
  if (auto id = parse_hex_id(catalog_id); !id) return std::unexpected(id.error());
  const json::Value body = head_publication(previous, catalog_id, change);
  auto head = put_folder_head(context.client, context.token, body, read_head);
  if (!head) return std::unexpected(head.error());
  // A well-formed head is not enough: moving from version 4 must give version 5 with this id. The
  // object may be absent, so that is tested before it is dereferenced.
  if (head->version != previous + 1 || !head->object || *head->object != catalog_id) {
    return std::unexpected(ErrorCode::Trust);
  }
  return head;
}

}  // namespace sc
