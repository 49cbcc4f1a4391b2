# Private test services: an X server, a PulseAudio daemon with null sinks and a D-Bus
# session, all under one temporary folder and stopped when the calling shell exits.
# Usage: source scripts/lib/services.sh; start_services
rv_service_pids=()
rv_services_dir=""

stop_services() {
  local pid
  for pid in "${rv_service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${rv_service_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rv_service_pids=()
  [ -n "$rv_services_dir" ] && rm -rf "$rv_services_dir"
  rv_services_dir=""
}

# wait_for TEST-COMMAND...: up to 10 s.
wait_for() {
  local i
  for i in $(seq 1 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "services: timed out waiting for: $*" >&2
  return 1
}

start_services() {
  rv_services_dir=$(mktemp -d /tmp/rv-services.XXXXXX)
  trap stop_services EXIT

  # X server for window capture and Qt windows.
  local display=:$(( 90 + RANDOM % 400 ))
  Xvfb "$display" -screen 0 1920x1080x24 +extension Composite -nolisten tcp -noreset >"$rv_services_dir/xvfb.log" 2>&1 &
  rv_service_pids+=($!)
  export DISPLAY=$display

  # A private D-Bus session bus (MPRIS players, secret service).
  dbus-daemon --session --nofork --address="unix:path=$rv_services_dir/bus" >"$rv_services_dir/dbus.log" 2>&1 &
  rv_service_pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$rv_services_dir/bus"

  # PulseAudio without a sound card: a studio sink at 48 kHz and a sink for voices.
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -L "module-native-protocol-unix socket=$rv_services_dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=studio rate=48000" \
    -L "module-null-sink sink_name=voices" >"$rv_services_dir/pulse.log" 2>&1 &
  rv_service_pids+=($!)
  export PULSE_SERVER="unix:$rv_services_dir/native"

  wait_for xdpyinfo -display "$display" || wait_for test -S "/tmp/.X11-unix/X${display#:}"
  wait_for test -S "$rv_services_dir/bus"
  wait_for pactl info
  export RV_SERVICES_DIR=$rv_services_dir
}
