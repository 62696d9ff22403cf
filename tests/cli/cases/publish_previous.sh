# A patch release from the previous one: the same tree as a full publish, the
# unchanged objects taken as links; --previous inside --out is refused.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 20 --size 1M --seed 4 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60

$QUORL publish --client client --out v1 >/dev/null
echo "exit $?"
file=$(find client -type f | sort | head -n 1)
echo "patched" >>"$file"
$QUORL publish --client client --out v2 --previous v1 | grep -v -e '^time:' -e '^public key:'
echo "exit ${PIPESTATUS[0]}"
$QUORL publish --client client --out full >/dev/null
diff -r -x files.txt -x files.txt.sig v2 full && echo "same tree as a full publish"
diff <(grep -v build_id v2/files.txt) <(grep -v build_id full/files.txt) && echo "same index but for build_id"
linked=0
for object in v2/versionado/*/*.zst; do
    [ "$(stat -c %i "$object")" = "$(stat -c %i "v1/${object#v2/}" 2>/dev/null)" ] && linked=$((linked + 1))
done
echo "linked: $linked"

$QUORL publish --client client --out v1/.. --previous v1
echo "exit $?"
