# A patch release from the previous one: the same tree as a full publish, and
# a tree of its own (writing into the previous release's objects in place
# changes nothing); --previous inside --out is refused.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 20 --size 1M --seed 4 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
key=$($QUORL pubkey)

$QUORL publish --client client --out v1 >/dev/null
echo "exit $?"
file=$(find client -type f | sort | head -n 1)
# Nothing in common with what it was: no patch is worth keeping, so the
# release is the full publish's.
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(5).randbytes(30000))' >"$file"
$QUORL publish --client client --out v2 --previous v1 | grep -v -e '^time:' -e '^public key:'
echo "exit ${PIPESTATUS[0]}"
$QUORL publish --client client --out full >/dev/null
diff -r -x files.txt -x files.txt.sig v2 full && echo "same tree as a full publish"
diff <(grep -v build_id v2/files.txt) <(grep -v build_id full/files.txt) && echo "same index but for build_id"

for object in v1/versionado/*/*.zst; do
    cp /dev/null "$object"
done
diff -r -x files.txt -x files.txt.sig v2 full && echo "still the same after the previous objects were emptied in place"
$QUORL verify-release --dir v2 --public-key "$key"

$QUORL publish --client client --out v1/.. --previous v1
echo "exit $?"
