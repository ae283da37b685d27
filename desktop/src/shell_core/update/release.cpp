/*
 * Decides whether a release JSON is an update for this build and converts the record of a
 * downloaded one to and from JSON. prepare_update runs read_release, which validates the version
 * and picks the installer's address and signature, then orders that version against the running
 * one with compare_versions. Both rest on parse_semver, which turns text into numbers and
 * identifiers or refuses it. The functions share no state, and failures come back as values.
 */
#include "desktop/src/shell_core/update/release.h"

#include <array>
#include <charconv>
#include <vector>

namespace sc::shell::update {
namespace {

// The identifiers are views into the text given to parse_semver, so that text must outlive this
// object.
struct SemVer {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string_view> pre;  // dot-separated identifiers
};

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros and values beyond 64 bits: "0" gives 0, while "01" and
// "18446744073709551616" give none.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifier(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// Keeps empty pieces and returns at least one part, so "1..2" gives three parts and a stray
// separator is caught by the caller's check of each part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first because it may contain hyphens: in "1.0.0+a-b" the hyphen must
  // not start a pre-release. It is validated and then dropped, so it has no effect on order.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!valid_identifier(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      // An all-digit identifier must also pass numeric(), so "1.2.3-01" is refused while
      // "1.2.3-01a" is allowed.
      if (!valid_identifier(id) || (is_digits(id) && !numeric(id))) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = numeric(parts[i]);
    if (!n) return std::nullopt;
    v.core[i] = *n;
  }
  return v;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = is_digits(a);
  const bool bn = is_digits(b);
  if (an && bn) {
    // parse_semver has refused leading zeros, so the longer number is the larger one: "2" orders
    // before "10" without converting either.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (an != bn) {
    return an ? -1 : 1;  // numeric identifiers order first
  }
  // Digit strings of equal length order the same as text and as numbers; other identifiers order
  // by character code.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Result<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_string()) return std::unexpected(ErrorCode::Invalid);
  return std::string(v->string_value());
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  if (!va || !vb) return std::nullopt;
  // Arrays compare element by element from the left, which gives major, minor, patch order: 0.2.0
  // is before 0.10.0.
  if (va->core != vb->core) return va->core < vb->core ? -1 : 1;
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;  // a pre-release orders before its release
  }
  const std::size_t n = std::min(va->pre.size(), vb->pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = compare_identifiers(va->pre[i], vb->pre[i]);
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the version with fewer of them orders first:
  // 1.0.0-alpha is before 1.0.0-alpha.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<ReleaseUpdate> read_release(const json::Value& manifest, const SitePlaceholders& platform) {
  if (!manifest.is_object()) return std::unexpected(ErrorCode::Invalid);
  ReleaseUpdate update;
  auto version = string_member(manifest, "version");
  if (!version || !parse_semver(*version)) return std::unexpected(ErrorCode::Invalid);
  update.version = std::move(*version);
  // A null "notes" counts as missing and leaves the text empty; another non-string type fails the
  // whole release.
  if (const json::Value* notes = manifest.find("notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(ErrorCode::Invalid);
    update.notes = notes->string_value();
  }
  const json::Value* source = &manifest;
  // Once "platforms" is an object, this build's entry must be in it, with no fallback to the
  // direct fields. A "platforms" of another type is ignored and the direct fields are used.
  if (const json::Value* platforms = manifest.find("platforms"); platforms != nullptr && platforms->is_object()) {
    const json::Value* entry = platforms->find(platform_key(platform));
    if (entry == nullptr || !entry->is_object()) return std::unexpected(ErrorCode::Invalid);
    source = entry;
  }
  auto url = string_member(*source, "url");
  auto signature = string_member(*source, "signature");
  if (!url || !signature) return std::unexpected(ErrorCode::Invalid);
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  update.manifest = manifest;
  return update;
}

Result<std::optional<ReleaseUpdate>> prepare_update(const json::Value& manifest, const SitePlaceholders& platform) {
  auto update = read_release(manifest, platform);
  if (!update) return std::unexpected(update.error());
  auto order = compare_versions(update->version, platform.current_version);
  // read_release has already validated the release's version, so no order here means that the
  // running version is not a semantic version.
  if (!order) return std::unexpected(ErrorCode::Invalid);
  // The same or an older version is a success holding an empty optional, which callers must tell
  // apart from an error.
  if (*order <= 0) return std::optional<ReleaseUpdate>();
  return std::optional<ReleaseUpdate>(std::move(*update));
}

bool is_important(const json::Value& manifest) {
  if (!manifest.is_object()) return false;
  const json::Value* v = manifest.find("important");
  return v != nullptr && v->is_bool() && v->bool_value();
}

std::string write_pending(const Pending& pending) {
  json::Writer writer;
  writer.begin_object()
      .key("manifest")
      .value(pending.manifest)
      .key("version")
      .string(pending.version)
      .key("ready_at")
      .u64(pending.ready_at)
      .end_object();
  return writer.take();
}

json::JsonResult<Pending> read_pending(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error());
  // The positions in this table are the indexes used below and the element order of the array
  // form, so the three must change together.
  static constexpr std::array<json::Field, 3> kFields{
      {{"manifest"}, {"version"}, {"ready_at", json::Presence::Trailing}}};
  auto record = json::bind_record(document->root(), kFields, json::UnknownMembers::Skip);
  if (!record) return std::unexpected(record.error());
  Pending pending;
  pending.manifest = record->at(0);
  auto version = json::read_string(record->at(1));
  if (!version) return std::unexpected(version.error());
  pending.version = std::move(*version);
  // A null pointer means that the member was absent, which leaves ready_at at 0.
  if (const json::Value* ready = record->raw(2); ready != nullptr) {
    auto ready_at = json::read_u64(*ready);
    if (!ready_at) return std::unexpected(ready_at.error());
    pending.ready_at = *ready_at;
  }
  return pending;
}

}  // namespace sc::shell::update
