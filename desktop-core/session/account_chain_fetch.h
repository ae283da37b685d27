#pragma once
// The account-state chain as the service holds it, fetched page by page and
// checked from the first state to the head. Nothing is kept between calls:
// every user of the chain fetches it again and so sees the current head.
#include <optional>
#include <string>
#include <string_view>

#include "account/account_chain.h"
#include "core/error_code.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

// The most revisions the service may put on one page.
inline constexpr std::size_t kRevisionsPerPage = 4;

// The totals at which a fetch stops. The program uses the chain's own
// limits; tests lower them to reach them with a few pages.
struct ChainFetchLimits {
  std::size_t states = kMaxChainStates;
  std::size_t bytes = kMaxChainBytes;
};

struct PolledChain {
  AccountChain chain;
  // Revision 0's state text exactly as the service sent it.
  std::string first_state;
};

// Fetches and checks the whole chain. With `expected_first`, revision 0 must
// carry exactly that text. Pages must be consecutive from sequence 0 and hold
// at most 4 revisions; the running totals of states and decoded bytes are
// checked after every page, so an endless or over-size chain is refused as
// soon as it passes a limit, before more is fetched. A request failure gives
// its code; anything the service sent that does not check gives Trust.
[[nodiscard]] Result<PolledChain> poll_account_state(ApiClient& client, std::string_view token,
                                                     std::optional<std::string_view> expected_first,
                                                     const ChainFetchLimits& limits = {});

}  // namespace sc
