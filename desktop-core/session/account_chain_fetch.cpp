/*
 * Fetches an account's state chain page by page and hands it on only after the whole chain has
 * verified. Sequence numbers, the expected first text and the size limits are checked while pages
 * arrive; parsing and chain verification wait until an empty page ends the fetch. Request errors
 * keep their code, and all other refusals become Trust.
 */
#include "desktop-core/session/account_chain_fetch.h"

#include <vector>

#include "core/base64.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

// The identity a chain is checked against, as its first state names it. A
// first state signed by any other key fails the chain check.
AccountIdentity identity_of_first(const AccountState& first) {
  AccountIdentity identity;
  identity.sign_public = first.recovery_sign_public;
  identity.wrap_public = first.recovery_wrap_public;
  // The identity comes from the chain itself, so only expected_first ties the chain to an account
  // known beforehand.
  identity.account_id = account_id_of(first.recovery_sign_public);
  return identity;
}

}  // namespace

Result<PolledChain> poll_account_state(ApiClient& client, std::string_view token,
                                       std::optional<std::string_view> expected_first,
                                       const ChainFetchLimits& limits) {
  std::vector<Bytes> encodings;
  std::size_t total_bytes = 0;
  std::string first_state;

  // Every accepted page adds at least one state, so the state limit also bounds the number of
  // requests.
  for (;;) {
    std::optional<std::uint64_t> after;
    // Sequences start at 0, so with four states held the next request asks for what follows 3.
    if (!encodings.empty()) after = encodings.size() - 1;
    auto page = get_account_state(client, token, after);
    if (!page) return std::unexpected(page.error());
    // A short page does not end the fetch, only an empty one does; four states on one page still
    // take two requests.
    if (page->empty()) break;

    if (page->size() > kRevisionsPerPage) return std::unexpected(ErrorCode::Trust);
    if (encodings.size() + page->size() > limits.states) return std::unexpected(ErrorCode::Trust);
    for (std::size_t i = 0; i < page->size(); ++i) {
      const Revision& revision = (*page)[i];
      // The count of states held is the next sequence due. After 0 it is 1, so a page {0, 2} or
      // {0, 0} fails at its second entry.
      if (revision.sequence != encodings.size()) return std::unexpected(ErrorCode::Trust);
      if (revision.sequence == 0) {
        if (expected_first && revision.state != *expected_first) return std::unexpected(ErrorCode::Trust);
        first_state = revision.state;
      }
      auto decoded = base64_decode(revision.state);
      if (!decoded) return std::unexpected(ErrorCode::Trust);
      total_bytes += decoded->size();
      if (total_bytes > limits.bytes) return std::unexpected(ErrorCode::Trust);
      encodings.push_back(std::move(*decoded));
    }
  }
  if (encodings.empty()) return std::unexpected(ErrorCode::Trust);

  std::vector<AccountState> states;
  states.reserve(encodings.size());
  for (const Bytes& encoding : encodings) {
    auto state = parse_account_state(encoding);
    if (!state) return std::unexpected(ErrorCode::Trust);
    states.push_back(std::move(*state));
  }
  encodings.clear();
  // Must be taken before the states are moved into the check below.
  const AccountIdentity identity = identity_of_first(states.front());
  auto chain = verify_state_chain(std::move(states), identity);
  if (!chain) return std::unexpected(ErrorCode::Trust);
  return PolledChain{std::move(*chain), std::move(first_state)};
}

}  // namespace sc
