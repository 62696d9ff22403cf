# A player one release behind: `quorl check` brings the copy to the new
# release through its patches, downloading only them; with --no-patches the
# same copy comes through whole objects and the patch list is never asked for.
set -u
[ -x "$(command -v nginx || echo /usr/sbin/nginx)" ] || { echo "nginx is not installed"; exit 77; }

python3 "$REPO/scripts/make_sample_client.py" client --files 20 --size 2M --seed 5 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
key=$($QUORL pubkey)
$QUORL publish --client client --out v1 --base-url "" >/dev/null 2>&1 || exit 1
cp -a client game-v1
printf 'second' | dd of=client/Textures/f00008.utx bs=1 seek=1000 conv=notrunc status=none
$QUORL publish --client client --out site --base-url "" --previous v1 2>/dev/null | grep '^patches:'
unset QUORL_SIGNING_SEED_HEX
patch_list=$(python3 -c 'import json; print(json.load(open("site/files.txt"))["patches"]["list"])')
# The site holds every object both releases name, as an operator's does.
cp -rn v1/versionado/. site/versionado/

read -r port pid < <("$REPO/scripts/serve_release.sh" site nginx)
[ -n "${pid:-}" ] || exit 1
trap 'kill "$pid"; while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done' EXIT

check() {
    local game=$1
    shift
    cp -a game-v1 "$game"
    : >nginx/access.log 2>/dev/null
    $QUORL check --root "$game" --base-url "http://127.0.0.1:$port/" --public-key "$key" "$@" >out.txt 2>&1
    echo "exit $? with ${*:-patches}"
    grep -e 'downloaded' -e 'patch' out.txt
    diff -r --exclude='.quorl_*' client "$game" >/dev/null && echo "the copy equals the client"
    echo "patch list requests: $(grep -cF "/$patch_list " nginx/access.log)"
}

check game-patched
check game-whole --no-patches
