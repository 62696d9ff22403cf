# A patch starts from a copy of the player's file, which needs room of its
# own. On a small disk (a tmpfs of its own, in a mount namespace of its own)
# that holds the whole object's repair but not the copy too, the patch is
# left out and the object fetched, and the summary says why; with room for
# both, the patch is used.
set -u
[ -x "$(command -v nginx || echo /usr/sbin/nginx)" ] || { echo "nginx is not installed"; exit 77; }
unshare --mount --propagation private true 2>/dev/null || { echo "no mount namespace for a small disk"; exit 77; }

python3 "$REPO/scripts/make_sample_client.py" client --files 5 --size 200k --seed 8 >/dev/null
# 8 MB that compress to almost nothing: the object is small, the copy is not.
mkdir -p client/Maps
python3 -c 'import sys; sys.stdout.write("".join(f"line {i:07d} of the map\n" for i in range(350000)))' \
    >client/Maps/large.unr
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
key=$($QUORL pubkey)
$QUORL publish --client client --out v1 --base-url "" >/dev/null 2>&1 || exit 1
cp -a client game-v1
printf 'second' | dd of=client/Maps/large.unr bs=1 seek=1000 conv=notrunc status=none
$QUORL publish --client client --out site --base-url "" --previous v1 2>/dev/null | grep -c '^patches: 1 '
unset QUORL_SIGNING_SEED_HEX
cp -rn v1/versionado/. site/versionado/

read -r port pid < <("$REPO/scripts/serve_release.sh" site nginx)
[ -n "${pid:-}" ] || exit 1
trap 'kill "$pid"; while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done' EXIT

check_on_disk() { # MEGABYTES
    mkdir -p "disk-$1"
    unshare --mount --propagation private bash -c '
        mount -t tmpfs -o "size=$1m" tmpfs "$2" || exit 1
        cp -a game-v1/. "$2/"
        $QUORL check --root "$2" --base-url "$3" --public-key "$4" >out.txt 2>&1
        echo "exit $? on a disk of $1 MB"
        grep -e "downloaded" -e "patch" out.txt
        diff -r --exclude=".quorl_*" client "$2" >/dev/null && echo "the copy equals the client"
    ' - "$1" "disk-$1" "http://127.0.0.1:$port/" "$key"
}

# The game takes about 9 MB; the object's repair about 8 MB more, the copy 8 MB again.
check_on_disk 21
check_on_disk 40
