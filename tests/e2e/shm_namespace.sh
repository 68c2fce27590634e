# Sourced by the shell tests that run programs in a shared-memory namespace of their own.

# SIGTERM, so the processes let go of their shared memory and sender names; SIGKILL for any still
# there 5 s later.
end_processes() {
  local p alive
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=""
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && return 0
    sleep 0.1
  done
  for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; done
}

# For the EXIT trap, once every process is gone: removes what is left in namespace $1, and fails a
# test that was passing ($2, its status) when there was anything, since what ends by itself or on
# SIGTERM takes its objects with it.
clear_namespace() {
  local left
  left=$(cd /dev/shm && ls -d -- "$1".* "sem.$1".* 2>/dev/null || true)
  [ -z "$left" ] && return 0
  (cd /dev/shm && rm -f -- $left)
  if [ "$2" -eq 0 ]; then
    echo "FAIL: shared-memory objects left behind: $(echo $left)"
    exit 1
  fi
}
