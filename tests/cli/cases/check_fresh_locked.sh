# `check --fresh` clears the hash cache and the download folder only once it
# holds the game folder: while another check holds it, they are that check's.
set -u
command -v flock >/dev/null || { echo "flock is not installed"; exit 77; }

mkdir -p game/.quorl_tmp
echo "half an object" >game/.quorl_tmp/partial.zst.download
echo "rows" >game/.quorl_cache.sqlite

# This shell holds the lock as a running check would (flock on the folder).
exec 9<game
flock -n 9 || exit 1
$QUORL check --root game --base-url http://127.0.0.1:9/ --fresh
echo "exit $? while another check runs"
find game | sort

exec 9<&-
$QUORL check --root game --base-url http://127.0.0.1:9/ --fresh
echo "exit $? once it has ended"
find game | sort
