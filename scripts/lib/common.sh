# Shared by scripts/run and scripts/test.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}

# configure_build DIR [cmake args...]: configures once (Ninja), later calls only build.
configure_build() {
  local dir=$1; shift
  if [ ! -f "$top/$dir/build.ninja" ]; then
    cmake -S "$top" -B "$top/$dir" -G Ninja "$@" >/dev/null
  fi
}
