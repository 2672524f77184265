#!/usr/bin/env bash
# Builds korvud, makes a demo site and serves it on 127.0.0.1:2121 under a
# real super-server (systemd-socket-activate in inetd mode).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
KV_WITH_FUZZ=0 "$here/scripts/deps.sh"
# a build folder of its own, so the test command's folder keeps its tests
build="$here/build-demo"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=OFF >/dev/null
ninja -C "$build" korvud kvsite kvstrings
site="${KV_DEMO_SITE:-$here/demo-site}"
port="${KV_DEMO_PORT:-2121}"
if [ ! -d "$site" ]; then
  "$build/kvsite" init "$site" | tee "$here/demo-credentials.txt"
fi
conf="$site/etc/korvud.conf"
if [ -f "$here/demo.pid" ] && kill -0 "$(cat "$here/demo.pid")" 2>/dev/null; then
  kill "$(cat "$here/demo.pid")" || true; sleep 0.5
fi
nohup systemd-socket-activate --inetd -a -l "127.0.0.1:$port" "$build/korvud" -l -r "$conf" \
  >"$here/demo.log" 2>&1 &
pid=$!
echo $pid >"$here/demo.pid"
# up only when the super-server still runs and answers with a greeting
up=0
for _ in $(seq 1 50); do
  kill -0 "$pid" 2>/dev/null || break
  if python3 - "$port" <<'PY' 2>/dev/null
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
sys.exit(0 if s.recv(4).startswith(b"220") else 1)
PY
  then up=1; break; fi
  sleep 0.2
done
if [ "$up" != 1 ]; then
  kill "$pid" 2>/dev/null || true
  rm -f "$here/demo.pid"
  echo "korvud demo failed to start on 127.0.0.1:$port (port taken?); see $here/demo.log:" >&2
  tail -n 5 "$here/demo.log" >&2 || true
  exit 1
fi
cat <<MSG

korvud demo site is up on 127.0.0.1:$port (site tree: $site)
Credentials were printed above and are kept in $here/demo-credentials.txt.
Connect with, for example:
  curl --ssl-reqd -k -u USER:PASS ftp://127.0.0.1:$port/
  lftp -u USER -p $port -e 'set ssl:verify-certificate no' 127.0.0.1
  python3 -c "import ftplib; f=ftplib.FTP(); f.connect('127.0.0.1',$port); print(f.getwelcome())"
Stop it with: kill \$(cat $here/demo.pid)
MSG
