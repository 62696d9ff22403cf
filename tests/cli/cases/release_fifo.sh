# A FIFO in a release tree, where a file is expected, is reported as such by
# verify-release --dir and passed over by publish --previous, neither waiting
# on it for a writer. `timeout` turns a wait into a failure instead of a hang.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 8 --size 200K --seed 8 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
key=$($QUORL pubkey)
$QUORL publish --client client --out release >/dev/null 2>&1 || exit 1
object=$(python3 -c 'import json; print(json.loads(open("release/files_client.txt").readline())["object"])')
manifest=$(python3 -c 'import json; print(json.load(open("release/files.txt"))["manifests"]["client"])')

for name in files.txt files.txt.signatures "$manifest" "$object"; do
    rm -rf damaged
    cp -r release damaged
    rm "damaged/$name"
    mkfifo "damaged/$name"
    echo "== $name"
    timeout 60 $QUORL verify-release --dir damaged --public-key "$key" 2>&1
    echo "exit $?"
done

echo "== publish --previous"
timeout 60 $QUORL publish --client client --out patch --previous damaged | grep '^reused:'
echo "exit ${PIPESTATUS[0]}"
