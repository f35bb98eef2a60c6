#!/usr/bin/env bash
# A private headless desktop for tests: Xvfb, a session bus, an unlocked Secret Service
# (gnome-keyring), a notification server, a status-notifier watcher and PulseAudio with a null
# sink as speaker and another's monitor as a quiet microphone. Source it; an EXIT trap stops
# everything.
#   source scripts/desktop-env.sh && ctest ...
# Services that are already reachable (a real desktop) are left alone unless VELTO_FORCE_ENV=1.

velto_env_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
velto_env_made_dir=
if [ -z "${VELTO_ENV_DIR:-}" ]; then
  VELTO_ENV_DIR=$(mktemp -d /tmp/velto-desktop.XXXXXX)
  velto_env_made_dir=$VELTO_ENV_DIR
fi
export VELTO_ENV_DIR
velto_env_pids=()
velto_env_stop() {
  for p in "${velto_env_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${velto_env_pids[@]}" 2>/dev/null || true
  # Only a directory made here is removed; one that was passed in belongs to the caller.
  if [ -n "$velto_env_made_dir" ]; then rm -rf "$velto_env_made_dir"; fi
}
trap velto_env_stop EXIT
velto_waitfor() {
  for _ in $(seq 100); do eval "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "desktop-env: timed out waiting for: $1" >&2
  return 1
}
velto_bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

export XDG_RUNTIME_DIR=$VELTO_ENV_DIR/run XDG_CONFIG_HOME=$VELTO_ENV_DIR/config
export XDG_DATA_HOME=$VELTO_ENV_DIR/data XDG_CACHE_HOME=$VELTO_ENV_DIR/cache
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

# 1. X server (a display number nobody uses yet)
if [ -z "${DISPLAY:-}" ] || [ "${VELTO_FORCE_ENV:-0}" = 1 ]; then
  for n in $(seq 90 140); do [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || break; done
  export DISPLAY=:$n
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >"$VELTO_ENV_DIR/xvfb.log" 2>&1 &
  velto_env_pids+=($!)
  velto_waitfor "xdpyinfo -display $DISPLAY"
fi

# 2. Session bus of our own (stops X11 autolaunch of a stray one)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ "${VELTO_FORCE_ENV:-0}" = 1 ]; then
  read -r velto_bus_addr velto_bus_pid < <(dbus-daemon --session --fork --print-address=1 \
    --print-pid=1 | tr '\n' ' '; echo)
  export DBUS_SESSION_BUS_ADDRESS=$velto_bus_addr
  velto_env_pids+=("$velto_bus_pid")
  dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME \
    XDG_CACHE_HOME >/dev/null 2>&1 || true
fi

# 3. Secret Service, unlocked (stdin = keyring password; creates the default 'login' keyring)
if ! velto_bus_has org.freedesktop.secrets; then
  printf '%s' "${VELTO_KEYRING_PASSWORD:-velto-test-keyring}" |
    gnome-keyring-daemon --unlock --daemonize --components=secrets >/dev/null
  velto_waitfor "velto_bus_has org.freedesktop.secrets"
  velto_env_pids+=("$(gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
    tr -dc 0-9)")
fi

# 4. Notifications and a status-notifier watcher, so the tray and notifications use D-Bus
if ! velto_bus_has org.freedesktop.Notifications; then
  dunst >"$VELTO_ENV_DIR/dunst.log" 2>&1 &
  velto_env_pids+=($!)
  velto_waitfor "velto_bus_has org.freedesktop.Notifications"
fi
if ! velto_bus_has org.kde.StatusNotifierWatcher; then
  /usr/bin/python3 "$velto_env_here/sni_watcher.py" >"$VELTO_ENV_DIR/sni.log" 2>&1 &
  velto_env_pids+=($!)
  velto_waitfor "velto_bus_has org.kde.StatusNotifierWatcher"
fi

# 5. PulseAudio with a null sink "velto_sink" as speaker and the monitor of a second, quiet null
# sink "velto_mic_feed" remapped as microphone "velto_mic". The microphone must not hear the
# speaker: a record stream whose source goes away is moved to the default source, and tests that
# unplug a microphone expect silence there, not other tests' sounds.
if [ -z "${PULSE_SERVER:-}" ] || [ "${VELTO_FORCE_ENV:-0}" = 1 ]; then
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pa-native
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=stderr \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pa-native" \
    -L "module-null-sink sink_name=velto_sink rate=48000 sink_properties=device.description=Test-Speaker" \
    -L "module-null-sink sink_name=velto_mic_feed rate=48000 sink_properties=device.description=Test-Mic-Feed" \
    -L "module-remap-source master=velto_mic_feed.monitor source_name=velto_mic source_properties=device.description=Test-Mic" \
    >"$VELTO_ENV_DIR/pulse.log" 2>&1 &
  velto_env_pids+=($!)
  velto_waitfor "pactl info"
  pactl set-default-sink velto_sink
  pactl set-default-source velto_mic
fi
echo "desktop-env ready: DISPLAY=$DISPLAY PULSE_SERVER=$PULSE_SERVER DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
