#pragma once
// Test fixture: runs a check in a forked child process as an ordinary user.
// When the test runs as root (as it does in CI), the child first drops to
// uid and gid 65534 with no supplementary groups, so what an ordinary user
// meets (file permissions, process limits) holds there too.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace sc::unprivileged_fixture {

inline constexpr uid_t kUnprivilegedId = 65534;

// `check` returns its findings, one text each (none: all well); they come
// back to the caller, followed by a finding of its own when the child did not
// end normally (a crash, an abort, an exit of its own) or `check` threw.
inline std::vector<std::string> run_unprivileged(const std::function<std::vector<std::string>()>& check) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"no pipe to the child"};
  const pid_t pid = ::fork();
  if (pid < 0) return {"no child process"};
  if (pid == 0) {
    ::close(pipe_ends[0]);
    std::vector<std::string> findings;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId,
                                                                          kUnprivilegedId) != 0 ||
                             ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      findings.push_back("the child could not drop root's privileges");
    } else {
      // Nothing may leave the child but its findings: not even an exception
      // back into the test runner, which would go on running tests there.
      try {
        findings = check();
      } catch (const std::exception& error) {
        findings.push_back(std::string("the check threw: ") + error.what());
      } catch (...) {
        findings.push_back("the check threw");
      }
    }
    std::string text;
    for (const auto& finding : findings) text += finding + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(pipe_ends[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> findings;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    findings.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  if (WIFSIGNALED(status)) findings.push_back("the child ended by signal " + std::to_string(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    findings.push_back("the child ended with status " + std::to_string(WEXITSTATUS(status)));
  return findings;
}

}  // namespace sc::unprivileged_fixture
