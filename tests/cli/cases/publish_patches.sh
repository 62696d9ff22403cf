# Patches from two earlier releases, named by --previous given twice: a file
# changed in each release gets a patch from each of its earlier contents, one
# changed only in the last from the one content both earlier releases held,
# and the release verifies, patches included.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 20 --size 2M --seed 5 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
key=$($QUORL pubkey)
# Overwrites bytes of a file in place.
change() { printf '%s' "$2" | dd of="client/$1" bs=1 seek="$3" conv=notrunc status=none; }

$QUORL publish --client client --out v1 >/dev/null || exit 1
change Textures/f00008.utx second 1000
$QUORL publish --client client --out v2 --previous v1 | grep -e '^reused:' -e '^patches:'
change Textures/f00008.utx third 200000
change system_en/f00014.dat third 5000
$QUORL publish --client client --out v3 --previous v2 --previous v1 | grep -e '^reused:' -e '^patches:'
echo "exit ${PIPESTATUS[0]}"

python3 - <<'PY'
import json, os, re
lines = [json.loads(line) for line in open("v3/files_patches.txt")]
for line in lines:
    print(line["path"], "from", line["from_hash"][:8], "patch", line["patch_size"], "bytes")
pin = json.load(open("v3/files.txt"))["patches"]
served = open("v3/" + pin["list"], "rb").read() == open("v3/files_patches.txt", "rb").read()
print("pinned:", re.fullmatch(r"versionado/(..)/\1[0-9a-f]{62}\.txt", pin["list"]) is not None, served,
      pin["size"] == os.path.getsize("v3/files_patches.txt"))
PY
# Alone, the release cannot show its patches' bases; with the earlier
# objects beside it, every patch is applied to its base and checked.
$QUORL verify-release --dir v3 --public-key "$key"
echo "exit $?"
cp -r v3 beside
cp -r v1/versionado/. v2/versionado/. beside/versionado/
$QUORL verify-release --dir beside --public-key "$key"
echo "exit $?"
