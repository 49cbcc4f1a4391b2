# Shared by scripts/run and scripts/test.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=${RV_JOBS:-$(nproc 2>/dev/null || echo 2)}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
# CI builds a fresh clone in a new folder each time: hash paths relative to the clone so a
# warm cache still hits.
export CCACHE_BASEDIR=$top
export CCACHE_NOHASHDIR=true
# The relay's precompiled header: without these ccache refuses every unit that uses it.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# configure_build DIR [cmake args...]: configures (Ninja) when DIR is new or was configured
# with other arguments (a stale cache would silently ignore flags such as -DRV_WERROR=ON);
# otherwise later calls only build.
configure_build() {
  local dir=$1; shift
  local stamp="$top/$dir/.rv-configure-args" want
  want=$(printf '%s\n' "CC=${CC:-}" "CXX=${CXX:-}" "$@")
  if [ ! -f "$top/$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    rm -f "$top/$dir/CMakeCache.txt"
    cmake -S "$top" -B "$top/$dir" -G Ninja "$@" >/dev/null
    printf '%s\n' "$want" > "$stamp"
  fi
}
