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
