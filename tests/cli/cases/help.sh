# Every command explains itself and exits 0.
for command in "" keygen pubkey keys "keys new-root" "keys new-release" "keys sign" publish resign check verify-release; do
    $QUORL $command --help | grep '^Usage'
done
$QUORL check --help | grep -c -e '--root' -e '--base-url' -e '--public-key' -e '--ca-file' -e '--quick' \
    -e '--path' -e '--concurrency' -e '--max-attempts' -e '--stall-timeout' -e '--fresh' -e '--product' -e '--channel'
$QUORL --version
