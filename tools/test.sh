#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
#
#   ./tools/test.sh [ctest options]          g++, every test (build/test)
#   ./tools/test.sh --tsan [ctest options]   g++ with ThreadSanitizer, the
#                                            tests of the modules that start
#                                            threads (build/tsan)
#   ./tools/test.sh --clang [ctest options]  clang 16 (installed when missing),
#                                            every test (build/clang)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mode=default
case "${1:-}" in
  --tsan) mode=tsan; shift ;;
  --clang) mode=clang; shift ;;
esac

./tools/setup-debian.sh --tests
./tools/setup-page-tests.sh

case "$mode" in
  default)
    build="$root/build/test"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSC_SANITIZE=ON -DSC_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" -j "$(nproc)"
    ;;
  tsan)
    build="$root/build/tsan"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSC_SANITIZE_THREAD=ON -DSC_BUILD_TESTS=ON \
      >/dev/null
    # The modules whose code or tests start threads: the sync pass, scan and
    # folder walker; transfers, the catalogue store and the hashing helpers;
    # the session heartbeat; the loopback test service; the Secret Service
    # store (its library talks to D-Bus on a thread of its own); the shell's
    # worker, cycle and heartbeat threads and the update task.
    targets=(sc_core_tests sc_transfer_tests sc_sync_tests sc_session_tests sc_testing_tests sc_platform_tests
             sc_shell_core_tests sc_shell_update_tests)
    labels='^(core|transfer|sync|session|testing|platform|shell_core|shell_update)$'
    cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
    # Left out: tests whose point is sheer volume (catalogues and journals
    # near the 16 MiB limit, a backlog over several passes, a 200 MiB file
    # uploaded and downloaded). They run the same threaded code as the
    # smaller tests, many times slower.
    volume='^(SyncPassTest\.ChangeOverTheCatalogueSizeLimitIsRefusedBeforeTheWriteAhead'
    volume+='|TransferTest\.LargeFileUploadsResumesAfterACutAndDownloadsOnTheOtherComputer'
    volume+='|SyncPassTest\.BacklogLargerThanTheBudgetTakesSeveralPasses'
    volume+='|JournalFile\.OversizedJournalIsQuotaAndWritesNothing|CatalogStoreTest\.CatalogueAbove16MiBIsQuota)$'
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp}
    ctest --test-dir "$build" -L "$labels" -E "$volume" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
    exit
    ;;
  clang)
    # The compiler and its sanitizer runtimes; only this build needs them.
    clang_packages=(clang-16 libclang-rt-16-dev)
    missing=()
    for p in "${clang_packages[@]}"; do
      status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
      [[ "$status" == "install ok installed" ]] || missing+=("$p")
    done
    if [[ ${#missing[@]} -gt 0 ]]; then
      sudo=()
      [[ $(id -u) -eq 0 ]] || sudo=(sudo)
      export DEBIAN_FRONTEND=noninteractive
      "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q
      "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}"
    fi
    build="$root/build/clang"
    CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSC_SANITIZE=ON \
      -DSC_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" -j "$(nproc)"
    ;;
esac

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
