# A release made by `quorl publish`, verified from its folder: sound, then
# with a manifest that breaks its pin (whose entries then name no object to
# read), a missing object and a flipped byte.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 20 --size 1M --seed 5 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
$QUORL publish --client client --out release --base-url https://updates.example.net/ >/dev/null 2>&1 || exit 1
key=$($QUORL pubkey)
unset QUORL_SIGNING_SEED_HEX

$QUORL verify-release --dir release --public-key "$key"
echo "exit $?"

python3 - <<'PY'
import json, os
entries = [json.loads(line) for line in open("release/files_client.txt")]
first, last = entries[0], entries[-1]
os.remove("release/" + first["object"])
with open("release/" + last["object"], "r+b") as f:
    f.seek(5)
    byte = f.read(1)
    f.seek(5)
    f.write(bytes([byte[0] ^ 0xff]))
# The manifest the index names, under its content name.
with open("release/" + json.load(open("release/files.txt"))["manifests"]["system"], "a") as f:
    f.write("\n")
print(first["path"], last["path"])
PY
$QUORL verify-release --dir release --public-key "$key"
echo "exit $?"

$QUORL verify-release --public-key "$key"
echo "exit $? without a release"
