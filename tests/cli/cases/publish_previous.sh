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
$QUORL publish --client client --out v2 --previous v1 | grep -v -e '^time:' -e '^release:' -e '^public key:'
echo "exit ${PIPESTATUS[0]}"
$QUORL publish --client client --out full >/dev/null
diff -r -x files.txt -x files.txt.sig -x files.txt.signatures v2 full && echo "same tree as a full publish"
# The stamp, the release number made of it and the expiry tell the time of the run.
run_time='"(build_id|release|expires)"'
diff <(grep -Ev "$run_time" v2/files.txt) <(grep -Ev "$run_time" full/files.txt) &&
    echo "same index but for the time of the run"

for object in v1/versionado/*/*.zst; do
    cp /dev/null "$object"
done
diff -r -x files.txt -x files.txt.sig -x files.txt.signatures v2 full && echo "still the same after the previous objects were emptied in place"
$QUORL verify-release --dir v2 --public-key "$key"

$QUORL publish --client client --out v1/.. --previous v1
echo "exit $?"
