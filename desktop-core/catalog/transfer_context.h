#pragma once
// The sync engine's handle on the service and the keys, built by the shell
// from the signed-in session for one pass or action and lent to the engine,
// which never keeps it.
#include <filesystem>
#include <string_view>

#include "core/bytes.h"
#include "core/random_source.h"
#include "core/secret.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/wire/api_client.h"

namespace sc {

struct TransferContext {
  ApiClient& client;
  // The session's bearer token.
  std::string_view token;
  // The account's first key: the input of every object key the engine derives.
  const SecretKey32& master_key;
  // The account id: the context id of every object key.
  Id16 context_id{};
  // This computer's Ed25519 signing seed; its public half signs every object
  // and entry this computer writes.
  const SecretKey32& signing_key;
  // The account's state folder, where every temporary file is created.
  std::filesystem::path state_dir;
  // Fresh object ids, temporary names and container nonces.
  RandomSource& random;
  FileSystem& fs = system_file_system();
  // Set for a sync pass: where its temporary files are taken from and given
  // back to, so that its many transfers reuse one.
  TempFileShelf* temp_files = nullptr;
};

// A temporary file in the state folder for one sealed object: from the
// pass's shelf when there is one.
[[nodiscard]] inline Result<TempFile> take_temp_file(const TransferContext& context) {
  if (context.temp_files != nullptr) return context.temp_files->take();
  return create_temp_file(context.state_dir, context.random, context.fs);
}

}  // namespace sc
