# Run-time options of the sanitizer build (QUORVEL_SANITIZE=ON). Sourced by
# scripts/test.sh; to run tests of that build by hand:
#   . scripts/sanitizer-env.sh && ctest --test-dir build-san -R <name>
# Every finding ends the program with its report; leaks are findings except
# the third-party ones listed in tests/sanitizers/lsan.supp.
quorvel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# detect_stack_use_after_return: a coroutine that keeps a reference to a
# caller's local across a suspension reads a dead stack frame.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$quorvel_root/tests/sanitizers/lsan.supp:print_suppressions=0"
unset quorvel_root
