#!/usr/bin/env bash
# A local Vuruz cluster to try several nodes on one machine: one nats-server, one PostgreSQL
# cluster and three vuruz nodes on ws://localhost:8080, :8081 and :8082, all on loopback. Runs in
# the foreground; Ctrl-C stops everything. Data (database, logs, mail outboxes) stays in
# $VURUZ_CLUSTER_DIR (default ~/.local/share/vuruz-cluster), so a second start finds the accounts
# again. The database password, the bus key and each node's NATS password are made at the first
# start and kept there, readable only by you.
#
# The bus is closed to everyone but the nodes: NATS admits only the users n0, n1, ... (one per
# node, each with its own password), each may publish only the subjects that end with its own
# id, and every message is sealed with the bus key, which a node must hold to be believed.
#
#   bash scripts/cluster.sh              build (servers only) and start
#   VURUZ_NODES=2 bash scripts/cluster.sh
#   VURUZ_NATS_TLS=1 bash scripts/cluster.sh   the nodes speak TLS to NATS (a CA made for it)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

nodes=${VURUZ_NODES:-3}
first_port=${VURUZ_FIRST_PORT:-8080}
nats_port=${VURUZ_NATS_PORT:-4222}
nats_tls=${VURUZ_NATS_TLS:-0}
# The name in the NATS server's certificate, which the nodes check.
nats_host=127.0.0.1
[ "$nats_tls" = 1 ] && nats_host=localhost
pg_port=${VURUZ_PG_PORT:-5433}
data=${VURUZ_CLUSTER_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/vuruz-cluster}
pgbin=${VELTO_PG_BINDIR:-/usr/lib/postgresql/15/bin}

for tool in nats-server openssl "$pgbin/initdb" "$pgbin/pg_ctl"; do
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

secret() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }
[ -f "$data/bus.key" ] || secret >"$data/bus.key"
chmod 600 "$data/bus.key"

# One NATS user per node: it publishes only under its own id, reads the shared subjects, takes
# answers only on its own reply subjects and may answer the requests it gets.
{
  printf 'listen: 127.0.0.1:%s\n' "$nats_port"
  if [ "$nats_tls" = 1 ]; then
    if [ ! -f "$data/nats-tls/server.pem" ]; then
      mkdir -p "$data/nats-tls"
      (
        cd "$data/nats-tls"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
          -subj "/CN=vuruz cluster CA" -keyout ca.key -out ca.pem 2>/dev/null
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
          -keyout server.key -out server.csr 2>/dev/null
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
          -extfile san.ext -out server.pem 2>/dev/null
      )
    fi
    printf 'tls {\n  cert_file: "%s"\n  key_file: "%s"\n}\n' \
      "$data/nats-tls/server.pem" "$data/nats-tls/server.key"
  fi
  printf 'authorization {\n  users = [\n'
  for ((i = 0; i < nodes; i++)); do
    [ -f "$data/n$i/nats-password" ] || { mkdir -p "$data/n$i"; secret >"$data/n$i/nats-password"; }
    printf '    {user: "n%s", password: "%s", permissions: {\n' "$i" "$(cat "$data/n$i/nats-password")"
    printf '      publish: {allow: ["vuruz.user.*.n%s", "vuruz.sessions.n%s", "vuruz.nodes.n%s", "vuruz.sync.n%s", "vuruz.changed.n%s"]}\n' "$i" "$i" "$i" "$i" "$i"
    printf '      subscribe: {allow: ["vuruz.user.*.*", "vuruz.sessions.*", "vuruz.nodes.*", "vuruz.sync.*", "vuruz.changed.*", "vuruz.reply.n%s.>"]}\n' "$i"
    printf '      allow_responses: true}}\n'
  done
  printf '  ]\n}\n'
} >"$data/nats.conf"
nats-server -c "$data/nats.conf" >>"$data/nats.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$nats_port") 2>/dev/null && break; sleep 0.1; done

for ((i = 0; i < nodes; i++)); do
  port=$((first_port + i))
  mkdir -p "$data/n$i/outbox"
  [ -f "$data/n$i/vuruz.log" ] && mv "$data/n$i/vuruz.log" "$data/n$i/vuruz.log.1"
  # The secrets go in a config file, not on the command line where anyone may read them.
  {
    echo "nats-user = n$i"
    echo "nats-password = $(cat "$data/n$i/nats-password")"
    echo "bus-key-file = $data/bus.key"
    [ "$nats_tls" = 1 ] && echo "nats-ca = $data/nats-tls/ca.pem"
  } >"$data/n$i/vuruz.conf"
  "$vuruz" --config "$data/n$i/vuruz.conf" --listen 127.0.0.1 --port "$port" --node-id "n$i" \
    --db "$url" --nats "nats://$nats_host:$nats_port" --outbox "$data/n$i/outbox" \
    2>>"$data/n$i/vuruz.log" &
  pids+=($!)
done
for ((i = 0; i < nodes; i++)); do
  port=$((first_port + i))
  for _ in $(seq 100); do grep -q "listening on" "$data/n$i/vuruz.log" 2>/dev/null && break; sleep 0.1; done
  echo "node n$i on ws://localhost:$port/ws (log $data/n$i/vuruz.log, mail $data/n$i/outbox)"
done
echo "NATS on nats://$nats_host:$nats_port$([ "$nats_tls" = 1 ] && echo ' (TLS)'), PostgreSQL $url; Ctrl-C stops the cluster"
wait -n "${pids[@]}" || true
echo "cluster.sh: a process ended; see the logs in $data" >&2
