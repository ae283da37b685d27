// The loopback test service as a program for manual runs: it creates one
// account, prints the base URL, the service key and the account, and serves
// until it is interrupted.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/loopback_service.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const std::string email = argc > 1 ? argv[1] : "user@example.org";
  const std::string password = argc > 2 ? argv[2] : "password";
  sc::testing::LoopbackService service;
  if (!service.start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::string user_id = service.create_account(email, password);
  std::printf("base_url=%s\nservice_key=%s\nemail=%s\npassword=%s\nuser_id=%s\nobject_dir=%s\n",
              service.base_url().c_str(), service.service_key_hex().c_str(), email.c_str(), password.c_str(),
              user_id.c_str(), service.object_dir().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service.stop();
  return 0;
}
