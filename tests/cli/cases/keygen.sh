# A new seed in an owner-only file, its public key as the only output line;
# an existing file is never overwritten.
set -u
key=$($QUORL keygen --seed-file seed.hex)
echo "exit $?"
stat -c '%a %s' seed.hex
grep -Eqx '[0-9a-f]{64}' seed.hex && echo "seed is 64 lowercase hex digits"
echo "$key" | grep -Eqx '[0-9a-f]{64}' && echo "key is 64 lowercase hex digits"
[ "$(QUORL_SIGNING_SEED_HEX=$(cat seed.hex) $QUORL pubkey)" = "$key" ] && echo "key belongs to the seed"
cp seed.hex before.hex
$QUORL keygen --seed-file seed.hex
echo "exit $?"
cmp -s seed.hex before.hex && echo "seed kept"
$QUORL keygen --seed-file other.hex >/dev/null
cmp -s seed.hex other.hex || echo "seeds differ"
