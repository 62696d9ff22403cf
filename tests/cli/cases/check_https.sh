# A release made by `quorl publish`, served by nginx over HTTPS with a test CA,
# repairs a damaged copy of the client; later checks reuse the hash cache.
set -u
[ -x "$(command -v nginx || echo /usr/sbin/nginx)" ] || { echo "nginx is not installed"; exit 77; }

python3 "$REPO/scripts/make_sample_client.py" client --files 60 --size 3M --seed 5 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
$QUORL publish --client client --out release --base-url "" >/dev/null 2>&1 || exit 1
key=$($QUORL pubkey)
unset QUORL_SIGNING_SEED_HEX

# A CA of our own and a certificate for 127.0.0.1 signed by it.
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quorl test CA" 2>/dev/null
openssl req $ec -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
    -out server.pem 2>/dev/null

read -r port pid < <("$REPO/scripts/serve_release.sh" release nginx --tls server.pem server.key)
[ -n "${pid:-}" ] || exit 1
trap 'kill "$pid"; while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done' EXIT
url=https://127.0.0.1:$port/

check() {
    $QUORL check --root game --base-url "$url" --public-key "$key" --ca-file ca.pem "$@" >out.txt 2>err.txt
    echo "exit $? with $*"
    cat err.txt out.txt
}

# Missing, truncated and altered files; what the repair should download.
cp -a client game
python3 - <<'PY' >expected.txt
import json
entries = {e["path"]: e for e in map(json.loads, open("release/files_client.txt"))}
damaged = [sorted(p for p in entries if p.startswith("Maps/"))[0], "system_en/l2.exe", "Launcher-Secundario.exe"]
import os
os.remove("game/" + damaged[0])
os.truncate("game/" + damaged[1], 100)
with open("game/" + damaged[2], "r+b") as f:
    first = f.read(1)
    f.seek(0)
    f.write(bytes([first[0] ^ 0xff]))
downloaded = sum(entries[p]["object_size"] for p in damaged)
print(f"{len(entries)} files checked, 3 repaired, {downloaded / 2**20:.2f} MB downloaded")
PY

check
cmp -s expected.txt out.txt && echo "summary as the manifest says"
diff -r --exclude=".quorl_*" client game && echo "game matches the client"
# nginx offers HTTP/2 over TLS: every request of the run took it.
echo "requests over HTTP/1: $(grep -c ' HTTP/1\.[01]" ' nginx/access.log), over HTTP/2: $(grep -c ' HTTP/2\.0" ' nginx/access.log)"

check
check --quick
grep -c . release/files_system.txt
echo "tail" >>game/system_en/l2.exe
check --path system_en/l2.exe
check --fresh --path system_en/l2.exe

$QUORL check --root game --base-url "$url" --public-key "$key"
echo "exit $? without the CA"
$QUORL check --root game --base-url "$url" --public-key "${key%?}0" --ca-file ca.pem
echo "exit $? with another key"
