# Root and release keys, the key statements between them, and a release
# published with them: a new seed never replaces a file, a statement that
# moves to a new root needs the seeds of both roots, and a check from the
# root takes the release, also once re-signed, while a check from any other
# key, or for another game, refuses it.
set -u
[ -x "$(command -v nginx || echo /usr/sbin/nginx)" ] || { echo "nginx is not installed"; exit 77; }
run() { "$@"; echo "exit $?"; }

# The root of test builds (RFC 8032's second test vector), whose seed is public.
echo 4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb >root-1.hex
root1=$(QUORL_SIGNING_SEED_HEX=$(cat root-1.hex) $QUORL pubkey)
root2=$($QUORL keys new-root --out root-2.hex)
release=$($QUORL keys new-release --out release.hex)
stranger=$($QUORL keys new-root --out stranger.hex)
stat -c '%a %s' root-2.hex release.hex
[ "$(QUORL_SIGNING_SEED_HEX=$(cat release.hex) $QUORL pubkey)" = "$release" ] && echo "release key belongs to its seed"
cp root-2.hex root-2.before
cp release.hex release.before
run $QUORL keys new-root --out root-2.hex
run $QUORL keys new-release --out release.hex
cmp -s root-2.hex root-2.before && cmp -s release.hex release.before && echo "seeds kept"

run $QUORL keys sign --dir keys --root-seed root-1.hex --release-key "$release"
# To the second root: neither root alone may do it.
run $QUORL keys sign --dir keys --root-seed root-2.hex --root "$root2" --release-key "$release"
run $QUORL keys sign --dir keys --root-seed root-1.hex --root "$root2" --release-key "$release"
ls keys
run $QUORL keys sign --dir keys --root-seed root-1.hex --root-seed root-2.hex --root "$root2" --release-key "$release"
# From then on the second root's own, whose roots it keeps.
run $QUORL keys sign --dir keys --root-seed root-1.hex --release-key "$release"
run $QUORL keys sign --dir keys --root-seed root-2.hex --release-key "$release"
ls keys
grep -qF "$(cat root-2.hex)" keys/* || echo "no seed in the statements"

python3 "$REPO/scripts/make_sample_client.py" client --files 12 --size 300K --seed 9 >/dev/null
export QUORL_SIGNING_SEED_HEX=$(cat release.hex)
$QUORL publish --client client --out site --base-url "" --keys keys >publish.out 2>/dev/null
echo "exit $? from publish"
grep '^key statement' publish.out
[ "$(sed -n 's/^public key: //p' publish.out)" = "$release" ] && echo "signed by the release key"
ls site/keys
cmp -s keys/3.txt site/keys/3.txt && echo "statements served as signed"
unset QUORL_SIGNING_SEED_HEX

read -r port pid < <("$REPO/scripts/serve_release.sh" site nginx)
[ -n "${pid:-}" ] || exit 1
trap 'kill "$pid"; while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done' EXIT
check() { # GAME KEY [OPTION...]
    local game=$1 key=$2
    shift 2
    mkdir -p "$game"
    $QUORL check --root "$game" --base-url "http://127.0.0.1:$port/" --public-key "$key" "$@" >check.out 2>&1
    echo "exit $?"
    tail -n 1 check.out | sed 's/, [0-9.]* MB downloaded$//'
}
check game "$root1"
check other "$stranger"
check other "$root1" --product another-game

QUORL_SIGNING_SEED_HEX=$(cat release.hex) $QUORL resign --dir site --expires-in 90 | grep -c '^release: [0-9]*, expires '
rm game/system_en/l2.exe
check game "$root1"
