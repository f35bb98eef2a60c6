#!/usr/bin/env bash
# A local Vuruz cluster to try several nodes on one machine: one nats-server, one PostgreSQL
# cluster and three vuruz nodes on ws://localhost:8080, :8081 and :8082, all on loopback. Runs in
# the foreground; Ctrl-C stops everything. Data (database, logs, mail outboxes) stays in
# $VURUZ_CLUSTER_DIR (default ~/.local/share/vuruz-cluster), so a second start finds the accounts
# again. The database password is made at the first start and kept there, readable only by you.
#
#   bash scripts/cluster.sh              build (servers only) and start
#   VURUZ_NODES=2 bash scripts/cluster.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

nodes=${VURUZ_NODES:-3}
first_port=${VURUZ_FIRST_PORT:-8080}
nats_port=${VURUZ_NATS_PORT:-4222}
pg_port=${VURUZ_PG_PORT:-5433}
data=${VURUZ_CLUSTER_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/vuruz-cluster}
pgbin=${VELTO_PG_BINDIR:-/usr/lib/postgresql/15/bin}

for tool in nats-server "$pgbin/initdb" "$pgbin/pg_ctl"; do
  command -v "$tool" >/dev/null || {
    echo "cluster.sh: $tool is missing (apt-get install nats-server postgresql-15)" >&2
    exit 1
  }
done

if [ ! -x build/release/bin/vuruz ]; then
  CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache cmake --preset release >/dev/null
fi
cmake --build build/release --target vuruz
vuruz=$PWD/build/release/bin/vuruz

umask 077
mkdir -p "$data"
# PostgreSQL refuses to run as root: then it runs as the unprivileged user "nobody".
as_db_user=()
if [ "$(id -u)" = 0 ]; then
  as_db_user=(runuser -u nobody --)
  chown nobody "$data"
fi

if [ ! -f "$data/pg/PG_VERSION" ]; then
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$data/pg-password"
  cp "$data/pg-password" "$data/pwfile"
  [ "$(id -u)" = 0 ] && chown nobody "$data/pwfile"
  "${as_db_user[@]}" "$pgbin/initdb" -D "$data/pg" -U vuruz --pwfile "$data/pwfile" \
    --auth-host=scram-sha-256 --auth-local=peer -E UTF8 >"$data/initdb.log"
  rm -f "$data/pwfile"
fi
PGPASSWORD=$(cat "$data/pg-password")
export PGPASSWORD

pids=()
stop() {
  trap - EXIT INT TERM
  echo "cluster.sh: stopping"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "${as_db_user[@]}" "$pgbin/pg_ctl" -D "$data/pg" -m fast -w stop >/dev/null 2>&1 || true
  exit 0
}
trap stop EXIT INT TERM

"${as_db_user[@]}" "$pgbin/pg_ctl" -D "$data/pg" -l "$data/postgresql.log" -w \
  -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $data" start >/dev/null
url="postgresql://vuruz@127.0.0.1:$pg_port/vuruz"
if ! "$pgbin/psql" "postgresql://vuruz@127.0.0.1:$pg_port/postgres" -tAc \
  "SELECT 1 FROM pg_database WHERE datname = 'vuruz'" | grep -q 1; then
  "$pgbin/psql" "postgresql://vuruz@127.0.0.1:$pg_port/postgres" -qc "CREATE DATABASE vuruz"
fi

printf 'listen: 127.0.0.1:%s\n' "$nats_port" >"$data/nats.conf"
nats-server -c "$data/nats.conf" >>"$data/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$nats_port") 2>/dev/null && break; sleep 0.1; done

for ((i = 0; i < nodes; i++)); do
  port=$((first_port + i))
  mkdir -p "$data/n$i/outbox"
  [ -f "$data/n$i/vuruz.log" ] && mv "$data/n$i/vuruz.log" "$data/n$i/vuruz.log.1"
  "$vuruz" --listen 127.0.0.1 --port "$port" --node-id "n$i" --db "$url" \
    --nats "nats://127.0.0.1:$nats_port" --outbox "$data/n$i/outbox" 2>>"$data/n$i/vuruz.log" &
  pids+=($!)
done
for ((i = 0; i < nodes; i++)); do
  port=$((first_port + i))
  for _ in $(seq 100); do grep -q "listening on" "$data/n$i/vuruz.log" 2>/dev/null && break; sleep 0.1; done
  echo "node n$i on ws://localhost:$port/ws (log $data/n$i/vuruz.log, mail $data/n$i/outbox)"
done
echo "NATS on nats://127.0.0.1:$nats_port, PostgreSQL $url; Ctrl-C stops the cluster"
wait -n "${pids[@]}" || true
echo "cluster.sh: a process ended; see the logs in $data" >&2
