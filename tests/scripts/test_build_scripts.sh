#!/usr/bin/env bash
# scripts/build and scripts/run against a stand-in cmake in a copy of the scripts: configuring
# again exactly when the options change, and a failed build shown instead of hidden.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$src/scripts/build" "$src/scripts/run" "$work/repo/scripts/"
calls="$work/cmake-calls"
cat > "$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "$*" >> "$CMAKE_CALLS"
if [ "$1" = "--build" ]; then
  if [ -n "${STUB_BUILD_FAILS:-}" ]; then
    echo "FAILED: src/broken.cpp.o"
    echo "../src/broken.cpp:3:1: error: expected ';' before '}' token"
    exit 1
  fi
  exit 0
fi
mkdir -p build && touch build/build.ninja
EOF
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH" CMAKE_CALLS="$calls"
cd "$work/repo"

fail() { echo "FAIL: $*" >&2; echo "cmake calls:" >&2; cat "$calls" >&2; exit 1; }
configures() { grep -c -- '-S \.' "$calls" || true; }
reset_calls() { : > "$calls"; }

reset_calls
bash scripts/build
bash scripts/build
[ "$(configures)" = 1 ] || fail "same options configured more than once"

reset_calls
bash scripts/build -DMIRUN_SANITIZE=ON
bash scripts/build -DMIRUN_SANITIZE=ON
[ "$(configures)" = 1 ] || fail "a new option did not configure exactly once"
grep -q -- '-DMIRUN_SANITIZE=ON' "$calls" || fail "the new option did not reach cmake"

reset_calls
bash scripts/build
[ "$(configures)" = 1 ] || fail "dropping an option did not configure again"
grep -q -- '-U MIRUN_SANITIZE' "$calls" || fail "the dropped option stays in the cache"

# A build configured by hand (no remembered options) is configured once with the script's own.
reset_calls
rm build/.configure-args
bash scripts/build
[ "$(configures)" = 1 ] || fail "a hand-configured build was not configured with the script's options"

# scripts/run: a failed build shows the compiler's error and starts nothing.
cat > build/mirun <<EOF
#!/usr/bin/env bash
echo "started \$*" > "$work/started"
EOF
chmod +x build/mirun
export MIRUN_SIGNAL_BASE=http://127.0.0.1:9
if STUB_BUILD_FAILS=1 bash scripts/run --x > "$work/out" 2> "$work/err"; then fail "run succeeded over a failed build"; fi
grep -q "broken.cpp:3:1: error: expected ';'" "$work/err" || fail "the compiler error was hidden: $(cat "$work/err")"
[ ! -e "$work/started" ] || fail "the program started after a failed build"

bash scripts/run --x > "$work/out" 2> "$work/err"
[ "$(cat "$work/started")" = "started --x" ] || fail "the program did not start with its arguments"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "a good build was not quiet: $(cat "$work/out" "$work/err")"
echo "ok"
