# Mistakes on the command line: "Error: ", a hint, exit status 1, nothing on stdout.
run() { "$@"; echo "exit $?"; }
run $QUORL
run $QUORL check
run $QUORL check --root . --concurrency 0
run $QUORL check --root . --path a b
run $QUORL publish --client c
run $QUORL keygen
