/*
 * Keeps device records in the user's keyring through libsecret's blocking calls. Both methods
 * first turn the account id into a target name, whose error is passed on before the keyring is
 * touched, and that name is the attribute an item is saved and found by. The class holds no state
 * of its own. A missing record is a success with an empty optional, while keyring failures come
 * back as Io.
 */
#include "desktop/src/platform/secret_service_store.h"

#include <libsecret/secret.h>

namespace sc {
namespace {

// Lookups compare the attribute alone, not the schema name. The null entry ends the attribute
// list, and the schema is static so the pointer stays valid.
const SecretSchema* record_schema() {
  static const SecretSchema schema = {
      "org.sorelind.Cloud.DeviceRecord",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

}  // namespace

Result<std::optional<SecretBytes>> SecretServiceStore::load(std::string_view account_id) {
  auto target = secret_target_name(account_id);
  if (!target) return std::unexpected(target.error());

  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(record_schema(), nullptr, &error, "target", target->c_str(), nullptr);
  // A null value means either failure or no such item; only the error tells them apart, so it is
  // checked first.
  if (error != nullptr) {
    g_error_free(error);
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(ErrorCode::Io);
  }
  if (value == nullptr) return std::optional<SecretBytes>();

  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // An item that exists but holds no bytes is reported as Trust, not as a missing record: store()
  // checks the size before it writes.
  if (bytes == nullptr || length == 0) {
    secret_value_unref(value);
    return std::unexpected(ErrorCode::Trust);
  }
  SecretBytes out(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  // libsecret keeps the value in non-pageable memory and clears it when freed.
  secret_value_unref(value);
  return std::optional<SecretBytes>(std::move(out));
}

Status SecretServiceStore::store(std::string_view account_id, ByteView bytes) {
  auto target = secret_target_name(account_id);
  if (!target) return std::unexpected(target.error());
  if (!secret_record_size_ok(bytes.size())) return std::unexpected(ErrorCode::Io);

  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                        static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  const std::string label = "Сорелинд облако " + *target;
  // An item with the same target in the collection is replaced, so an account keeps a single
  // record.
  const gboolean stored = secret_password_store_binary_sync(record_schema(), SECRET_COLLECTION_DEFAULT,
                                                            label.c_str(), value, nullptr, &error, "target",
                                                            target->c_str(), nullptr);
  // Released on success and failure alike, before the result is looked at.
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);
  if (!stored) return std::unexpected(ErrorCode::Io);
  return {};
}

}  // namespace sc
