#pragma once
// The pairing poll, run by the worker every 2 s. On a computer that is
// joining it follows this computer's own request until it is approved,
// refused or fails; on a signed-in computer it answers the first request of
// a new computer with a challenge and then follows that one. Its progress
// goes to the view's pair_side, pair_text and pair_code.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/shell_core/worker.h"

namespace sc::shell {

inline constexpr std::string_view kPairCompareText = "Сравните код на обоих компьютерах";
inline constexpr std::string_view kPairConfirmedText = "Компьютер подтверждён";
inline constexpr std::string_view kPairRefusedText = "Запрос отклонён";
inline constexpr std::string_view kPairFailedText = "Не удалось завершить подключение";
inline constexpr std::string_view kPairEndedText = "Запрос отклонён или истёк";

// The approving prompt "Новый компьютер просит доступ: {name} · {kind} ·
// {created}". The name comes from the other computer and is cleaned like a
// device name (control characters dropped, at most 64 characters); the kind
// is "Компьютер" for exactly "computer" and "Телефон" for anything else.
[[nodiscard]] std::string approving_prompt(std::string_view name, std::string_view kind, std::uint64_t created);

// One poll. No failure is logged except a session that could not be started
// after an approval, which also shows in `error`.
void run_pairing_poll(WorkerContext& context);

}  // namespace sc::shell
