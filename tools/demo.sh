#!/usr/bin/env bash
# The demo: starts the sample directory (tools/sample/sample.ldif) in a slapd of its own, in a
# temporary directory on a free loopback port, searches it with korvldapsearch and prints the
# entries as LDIF, then stops the server by its process id.
#   tools/demo.sh [filter [attribute ...]]     default: every entry, every attribute
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORV_BUILD_DIR:-build}
cli=$build/tools/korvldapsearch/korvldapsearch
base=dc=example,dc=com
PATH=$PATH:/usr/sbin

for tool in slapd slapadd ldapsearch python3; do
  command -v $tool >/dev/null || { echo "demo: $tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done

dir=$(mktemp -d /tmp/korv-demo-XXXXXX) # short: the ldapi socket path must stay under 100 bytes
pid=
stop() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM

mkdir "$dir/db"
cat > "$dir/slapd.conf" <<CONF
modulepath /usr/lib/ldap
moduleload back_mdb
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $dir/slapd.pid
argsfile $dir/slapd.args
sizelimit unlimited
database mdb
maxsize 104857600
suffix "$base"
directory $dir/db
CONF
slapadd -q -f "$dir/slapd.conf" -l tools/sample/sample.ldif

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Ports are picked by binding port 0; another program may take one first, so retry.
url=
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  port=$(free_port)
  slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/" -d none >"$dir/slapd.log" 2>&1 &
  pid=$!
  for i in $(seq 1000); do # answers within a few tens of milliseconds; bounded at 10 s
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true
      pid=
      break
    fi
    if ldapsearch -x -H "ldap://127.0.0.1:$port" -b "" -s base 1.1 >/dev/null 2>&1; then
      url=ldap://127.0.0.1:$port
      break
    fi
    sleep 0.01
  done
  [ -n "$url" ] && break
  if [ -n "$pid" ]; then
    echo "demo: slapd did not answer in time:" >&2; cat "$dir/slapd.log" >&2; exit 1
  fi
  grep -q "Address already in use" "$dir/slapd.log" || { cat "$dir/slapd.log" >&2; exit 1; }
done
[ -n "$url" ] || { echo "demo: no free port for slapd" >&2; exit 1; }
echo "# Sample directory $base on $url (slapd pid $pid)" >&2

if [ ! -x "$cli" ] && [ -f tools/korvldapsearch/CMakeLists.txt ]; then
  echo "# Building korvldapsearch..." >&2
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --target korvldapsearch >/dev/null
fi
if [ ! -x "$cli" ]; then
  echo "demo: the search command korvldapsearch is not built yet ($cli): it arrives with" >&2
  echo "      the library's search path. The sample directory started and stopped; no search ran." >&2
  exit 1
fi

filter=${1:-(objectClass=*)}
shift || true
echo "# $cli -H $url -b $base -s sub '$filter' $*" >&2
set +e
"$cli" -H "$url" -b "$base" -s sub "$filter" "$@"
status=$?
set -e
exit $status
