# A release from a sample client: the summary, the tree, objects that the zstd
# tool decodes to the manifest's BLAKE3; the seed appears nowhere.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 40 --size 2M --seed 3 --extras >/dev/null
seed=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60

$QUORL publish --client client --out release
echo "exit $?"
[ -e release ] || echo "nothing written without a seed"

export QUORL_SIGNING_SEED_HEX=$seed
$QUORL publish --client client --out release --base-url https://cdn.example/r
echo "exit $?"
ls -A release
grep -c . release/files_client.txt
grep '"base_url"' release/files.txt
python3 - <<'PY'
import json, subprocess
for line in open("release/files_client.txt"):
    entry = json.loads(line)
    decoded = subprocess.run(f"zstd -dc release/{entry['object']} | b3sum --no-names", shell=True,
                             capture_output=True, text=True, check=True).stdout.strip()
    assert decoded == entry["hash"], entry["path"]
print("every object decodes to its file")
PY
grep -rqF "$seed" release . 2>/dev/null && echo "seed leaked" || echo "seed written nowhere"

$QUORL publish --client client --out .
echo "exit $?"
