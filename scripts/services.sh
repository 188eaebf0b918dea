#!/usr/bin/env bash
# Starts the services the tests need, private to this run, and prints the environment to use:
#   eval "$(scripts/services.sh start /tmp/some-folder)"   ...   scripts/services.sh stop /tmp/some-folder
# - a PulseAudio daemon with two null sinks: "spk" (default sink: system audio is its monitor)
#   and "micsink", remapped as the source "mic" (default source: the microphone);
# - an X server (Xvfb) and a D-Bus session bus.
set -euo pipefail
action=${1:?start or stop}
dir=${2:?folder for the services state}

stop_all() {
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
}

if [ "$action" = stop ]; then
  stop_all
  exit 0
fi

mkdir -p "$dir/runtime" "$dir/home"
chmod 700 "$dir/runtime"
export XDG_RUNTIME_DIR="$dir/runtime"
export HOME="$dir/home"

# PulseAudio
pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/pulse-native" \
  --load="module-null-sink sink_name=spk sink_properties=device.description=Speakers" \
  --load="module-null-sink sink_name=micsink sink_properties=device.description=MicSink" \
  --load="module-remap-source source_name=mic master=micsink.monitor source_properties=device.description=Microphone" \
  >"$dir/pulseaudio.log" 2>&1 &
echo $! >"$dir/pulseaudio.pid"
export PULSE_SERVER="unix:$dir/runtime/pulse-native"
for _ in $(seq 1 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl set-default-sink spk >/dev/null
pactl set-default-source mic >/dev/null

# X server: it picks a free display number itself and writes it to the file, so runs started
# side by side never race for the same one.
Xvfb -displayfd 5 -screen 0 1600x1200x24 -nolisten tcp 5>"$dir/display" >"$dir/xvfb.log" 2>&1 &
echo $! >"$dir/xvfb.pid"
display=""
for _ in $(seq 1 100); do
  if grep -q '[0-9]' "$dir/display" 2>/dev/null; then display=":$(tr -dc 0-9 <"$dir/display")"; break; fi
  sleep 0.1
done
[ -n "$display" ] || { echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2; exit 1; }

# D-Bus session bus
bus_address=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$dir/dbus.pid")

cat <<ENV
export PULSE_SERVER='$PULSE_SERVER'
export DISPLAY='$display'
export DBUS_SESSION_BUS_ADDRESS='$bus_address'
export QUORVANE_SERVICES_DIR='$dir'
ENV
