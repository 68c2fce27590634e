#!/usr/bin/env bash
# The program never writes its environment (setenv while another thread calls getenv is
# undefined): outside tests, test support and benchmarks no source under the given folders calls
# setenv, unsetenv or putenv, or includes the test-only environment writer.
set -euo pipefail
status=0
for root in "$@"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    case "$file" in
      *_test.cpp|*_test_support.hpp|*/testing/*|*/test_*.hpp) continue ;;
    esac
    echo "environment written outside tests: $hit"
    status=1
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' \
             '\b(setenv|unsetenv|putenv)[[:space:]]*\(|base/env_test_support\.hpp' "$root" || true)
done
exit $status
