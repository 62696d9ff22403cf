# Mistakes on the command line: "Error: ", a hint, exit status 1, nothing on stdout.
# The --max-rate and --min-rate rows name a site on the loopback: a value let through by
# mistake would otherwise send the check to the build's site.
run() { "$@"; echo "exit $?"; }
run $QUORL
run $QUORL check
run $QUORL check --root . --concurrency 0
run $QUORL check --root . --path a b
run $QUORL check --root . --base-url http://127.0.0.1:9/ --max-rate -5
run $QUORL check --root . --base-url http://127.0.0.1:9/ --max-rate 0
run $QUORL check --root . --base-url http://127.0.0.1:9/ --max-rate 0k
run $QUORL check --root . --base-url http://127.0.0.1:9/ --min-rate -5
run $QUORL publish --client c
run $QUORL keygen
run $QUORL keys
run $QUORL keys new-root
run $QUORL publish --client c --out o --expires-in 0
run $QUORL publish --client c --out o --expires-in -3
run $QUORL resign --dir . --expires-in 1.5
run $QUORL resign --dir . --release 9223372036854775808
run $QUORL resign --dir . --release -1
run $QUORL keys sign --dir k --root-seed s --release-key k --threshold 0
run $QUORL keys sign --dir k --root-seed s --release-key k --release-reset -1
