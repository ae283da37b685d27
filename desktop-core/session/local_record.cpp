/*
 * Converts the device record to and from compact JSON and saves it through the secret store.
 * Writing goes through one presized buffer that is wiped once its text has been copied out.
 * Reading parses with wiping on, binds the members to a fixed field table and then converts them
 * one by one; the first that does not fit ends the read with Trust.
 */
#include "desktop-core/session/local_record.h"

#include "core/json.h"

namespace sc {
namespace {

// The order here is also the order of values in the array form. There, "rules" needs its place
// even when null, while "paired" may be left off the end.
constexpr json::Field kLocalFields[] = {
    {"device"},
    {"master"},
    {"recovery"},
    {"signed_create"},
    {"rules", json::Presence::Optional},
    {"paired", json::Presence::Trailing},
};
// Indexes into kLocalFields, so both lists must change together.
enum LocalField : std::size_t { kDevice, kMaster, kRecovery, kSignedCreate, kRules, kPaired };

// The longest JSON escape of one byte is six characters (\u00XX); a byte
// written as a decimal array element takes at most four ("255,").
std::size_t json_size_bound(const Local& local, std::size_t rules_bytes) {
  // The 128 covers the braces, names, brackets and commas, 82 characters at most. A 64-byte device
  // key adds up to 256 and the master key 128. The rules are already JSON text and count at their
  // real size.
  return 128 + 4 * local.device.size() + 4 * local.master.size() + 6 * local.recovery.size() +
         6 * local.signed_create.size() + rules_bytes;
}

}  // namespace

SecretBytes write_local_json(const Local& local) {
  std::string rules_text = local.rules ? signed_rules_json(*local.rules) : std::string("null");
  json::Writer writer(json_size_bound(local, rules_text.size()));
  writer.begin_object();
  writer.key("device").byte_array(local.device.view());
  writer.key("master").byte_array(local.master.view());
  writer.key("recovery").string(local.recovery.text());
  writer.key("signed_create").string(local.signed_create);
  writer.key("rules").raw(rules_text);
  writer.key("paired").boolean(local.paired);
  writer.end_object();
  // The text must be copied out before the writer is wiped, as the wipe destroys the source.
  SecretBytes out = SecretBytes::from_text(writer.text());
  writer.wipe();
  return out;
}

Result<Local> read_local_json(ByteView text) {
  json::ParseOptions options;
  options.wipe = true;
  options.max_bytes = kSecretRecordMaxBytes;
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(ErrorCode::Trust);
  auto record = json::bind_record(doc->root(), kLocalFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(ErrorCode::Trust);

  Local local;
  const json::Value& device = record->at(kDevice);
  if (!device.is_array()) return std::unexpected(ErrorCode::Trust);
  // The array decides the size of the device secret, so any length is accepted here; the master
  // key has a fixed size, and an array of 31 numbers fails.
  local.device.resize(device.items().size());
  if (!json::read_byte_array_into(device, local.device.mutable_view())) return std::unexpected(ErrorCode::Trust);
  if (!json::read_byte_array_into(record->at(kMaster), local.master.mutable_view()))
    return std::unexpected(ErrorCode::Trust);
  // Read as a view and appended straight to the secret buffer, so the recovery code never passes
  // through an ordinary string.
  auto recovery = json::read_string_view(record->at(kRecovery));
  if (!recovery) return std::unexpected(ErrorCode::Trust);
  local.recovery.append(*recovery);
  auto signed_create = json::read_string(record->at(kSignedCreate));
  if (!signed_create) return std::unexpected(ErrorCode::Trust);
  local.signed_create = std::move(*signed_create);
  // Rules that are absent or null leave `local.rules` empty; anything else must parse as signed
  // rules.
  if (const json::Value* rules = record->get(kRules)) {
    auto signed_rules = read_signed_rules(*rules);
    if (!signed_rules) return std::unexpected(ErrorCode::Trust);
    local.rules = std::move(*signed_rules);
  }
  if (const json::Value* paired = record->get(kPaired)) {
    auto flag = json::read_bool(*paired);
    if (!flag) return std::unexpected(ErrorCode::Trust);
    local.paired = *flag;
  }
  return local;
}

Status save_local(SecretStore& store, std::string_view account_id, const Local& local) {
  SecretBytes text = write_local_json(local);
  return store.store(account_id, text.view());
}

}  // namespace sc
