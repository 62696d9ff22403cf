# A site switched back and forth between two clients, each switch a new
# release published after the last (a run that fails reads the index again
# and goes on only with a later release), each upload in the order the README
# gives (the objects stay; the manifests, then the signature and the index,
# each file renamed into place), while checks of separate copies run in a
# loop on it: no check fails, and every copy ends whole on one of the two
# clients.
set -u
[ -x "$(command -v nginx || echo /usr/sbin/nginx)" ] || { echo "nginx is not installed"; exit 77; }

python3 "$REPO/scripts/make_sample_client.py" client-a --files 30 --size 1M --seed 6 >/dev/null
cp -a client-a client-b
for file in $(find client-b -type f | sort | head -n 3); do
    printf 'release b' | dd of="$file" bs=1 seek=100 conv=notrunc status=none
done
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60
# A Windows build under Wine ends its lines with a carriage return.
key=$($QUORL pubkey | tr -d '\r')
$QUORL publish --client client-a --out release-0 --base-url "" >/dev/null 2>&1 || exit 1
cp -a release-0 site

read -r port pid < <("$REPO/scripts/serve_release.sh" site nginx)
[ -n "${pid:-}" ] || exit 1
switcher=
trap '[ -z "$switcher" ] || kill "$switcher"; kill "$pid"; while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done' EXIT

upload() { # RELEASE FILE...
    local release=$1 name
    shift
    for name in "$@"; do
        cp "$release/$name" "site/.$name.part" && mv "site/.$name.part" "site/$name"
    done
}
(
    number=0
    while :; do
        for client in client-b client-a; do
            # Build stamps count whole seconds: each release is a later one.
            sleep 1
            number=$((number + 1))
            release=release-$number
            $QUORL publish --client "$client" --out "$release" --base-url "" >/dev/null 2>&1 || exit 1
            cp -rn "$release/versionado/." site/versionado/
            upload "$release" files_client.txt files_system.txt
            sleep 0.3
            upload "$release" files.txt.sig files.txt.signatures
            sleep 0.1
            upload "$release" files.txt
        done
    done
) &
switcher=$!
unset QUORL_SIGNING_SEED_HEX

checks() { # WORKER
    local round game
    for round in 1 2 3 4 5 6; do
        game=game-$1-$round
        cp -a client-a "$game"
        rm "$game/$(cd client-a && find . -type f | sort | sed -n "$((round + 3))p")"
        if ! $QUORL check --root "$game" --base-url "http://127.0.0.1:$port/" --public-key "$key" \
            >"$game.out" 2>&1; then
            echo "check $game failed:"; cat "$game.out"
        elif ! diff -r --exclude='.quorl_*' client-a "$game" >/dev/null &&
            ! diff -r --exclude='.quorl_*' client-b "$game" >/dev/null; then
            echo "$game is whole on neither release"
        fi
    done
}
checks 1 & first=$!
checks 2 & second=$!
checks 3 & third=$!
wait "$first" "$second" "$third"
ls -d game-*-? | wc -l | sed 's/^/copies checked: /'
echo "done"
