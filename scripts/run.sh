#!/usr/bin/env bash
# Builds Velto, starts a local Vuruz on ws://localhost:8080 (its own SQLite file, mail written
# to an outbox folder so sign-up codes can be read without a mail server) and opens the client.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/build.sh
bin=$PWD/build/release/bin
data=${VELTO_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/vuruz}
mkdir -p "$data/outbox"
server_pid=""
if ! (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
  "$bin/vuruz" --listen 127.0.0.1 --port 8080 --db "$data/vuruz.db" --outbox "$data/outbox" \
    2>>"$data/vuruz.log" &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null' EXIT
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.1; done
fi
echo "Local Vuruz on ws://localhost:8080/ws; verification mails land in $data/outbox"
"$bin/velto"
