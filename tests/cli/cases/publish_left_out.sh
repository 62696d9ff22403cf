# Links and other entries that are not regular files are left out of a
# release; the summary counts them by kind and names the first five. Entries
# the rules skip by name anyway are not mentioned, and nothing is added to the
# summary of a client without any.
set -u
python3 "$REPO/scripts/make_sample_client.py" client --files 6 --size 100K --seed 6 >/dev/null
export QUORL_SIGNING_SEED_HEX=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60

$QUORL publish --client client --out plain | grep -v -e '^time:' -e '^release:' -e '^public key:'
echo "exit ${PIPESTATUS[0]}"

mkdir -p client/Maps client/Logs
for name in b a g f e d c; do
    ln -s ../system_en/l2.exe "client/Maps/$name.unr"
done
ln -s /etc client/Textures
ln -s system_en/l2.exe client/QuorlLauncher.exe
mkfifo client/Maps/pipe.unr
ln -s ../system_en/l2.exe client/Maps/old.bak
ln -s ../system_en/l2.exe client/readme.txt
ln -s /etc client/Logs/etc
$QUORL publish --client client --out release | grep -v -e '^time:' -e '^release:' -e '^public key:'
echo "exit ${PIPESTATUS[0]}"
grep -c . release/files_client.txt
