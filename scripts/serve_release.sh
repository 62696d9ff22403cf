#!/usr/bin/env bash
# Serves a release folder with nginx on 127.0.0.1, on a free port, for the
# demo and the tests. Everything nginx writes (configuration, pid file, logs,
# temporary folders) goes into STATE_DIR; nothing of the system's nginx is
# used or touched.
#
# Usage: scripts/serve_release.sh ROOT STATE_DIR [--tls CERT KEY]
# With --tls it speaks HTTPS, and offers HTTP/2 there as sites do.
# Prints "PORT PID" once the server answers. Stop it with: kill PID
# (the PID is also in STATE_DIR/nginx.pid).
set -euo pipefail

if [ $# -ne 2 ] && [ $# -ne 5 ]; then
    echo "usage: $0 ROOT STATE_DIR [--tls CERT KEY]" >&2
    exit 2
fi
root=$(cd "$1" && pwd)
mkdir -p "$2"
state=$(cd "$2" && pwd)
tls=
if [ $# -eq 5 ]; then
    [ "$3" = --tls ] || { echo "unknown option $3" >&2; exit 2; }
    cert=$(realpath "$4")
    key=$(realpath "$5")
    tls=1
fi
# A path in nginx.conf, quoted so that a space in it stays inside the path.
# nginx reads $ as a variable even in quotes, and the other three would end
# or escape the quoted string: such paths are refused rather than escaped.
conf_path() {
    case $1 in
        *'"'* | *\\* | *'$'* | *$'\n'*)
            echo "serve_release.sh: nginx cannot be given the path $1" >&2
            exit 2
            ;;
    esac
    printf '"%s"' "$1"
}
for path in "$root" "$state" ${tls:+"$cert" "$key"}; do conf_path "$path" >/dev/null; done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx not found (scripts/setup installs nginx-light)" >&2; exit 1; }

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

answers() {
    python3 - "$1" <<'PY'
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.2).close()
except OSError:
    sys.exit(1)
PY
}

for attempt in 1 2 3 4 5; do
    port=$(free_port)
    {
        # As root, nginx would hand its workers to "nobody", who may not be
        # able to read a private temporary folder.
        [ "$(id -u)" -eq 0 ] && echo "user root;"
        cat <<CONF
worker_processes 1;
pid $(conf_path "$state/nginx.pid");
error_log $(conf_path "$state/error.log") warn;
events { worker_connections 64; }
http {
    access_log $(conf_path "$state/access.log");
    client_body_temp_path $(conf_path "$state/body");
    proxy_temp_path $(conf_path "$state/proxy");
    fastcgi_temp_path $(conf_path "$state/fastcgi");
    uwsgi_temp_path $(conf_path "$state/uwsgi");
    scgi_temp_path $(conf_path "$state/scgi");
    default_type application/octet-stream;
    types { text/plain txt sig; }
    server {
        listen 127.0.0.1:$port${tls:+ ssl http2};
        ${tls:+ssl_certificate $(conf_path "$cert");}
        ${tls:+ssl_certificate_key $(conf_path "$key");}
        root $(conf_path "$root");
        location / { }
    }
}
CONF
    } >"$state/nginx.conf"

    rm -f "$state/nginx.pid"
    "$nginx" -p "$state" -e "$state/error.log" -c "$state/nginx.conf" -g 'daemon off;' \
        </dev/null >>"$state/nginx.out" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
        if ! kill -0 "$pid" 2>/dev/null; then
            break # lost the port to someone else: try another
        fi
        if answers "$port"; then
            echo "$port $pid"
            exit 0
        fi
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
echo "nginx did not start; see $state/error.log" >&2
cat "$state/error.log" >&2 2>/dev/null || true
exit 1
