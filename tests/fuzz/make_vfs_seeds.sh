#!/bin/sh
# Makes the vfs target's seeds in tests/fuzz/seeds/vfs with GNU tar (kept in
# the repository; run again only to change them): an ordinary tree with
# "./" names as the default-files archive has (an empty directory, an empty
# file, one that may not be read), long names, and a header whose checksum
# does not match.
set -eu
out=$(cd "$(dirname "$0")" && pwd)/seeds/vfs
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
gnutar() { tar -b 1 --format=gnu --owner=0 --group=0 --numeric-owner --mtime=@1500000000 --sort=name "$@"; }

cd "$tmp"
mkdir -p tree/icons tree/empty
printf 'a=1\n' >tree/default_conf.txt
printf 'x%.0s' $(seq 1 700) >tree/icons/i16.ico
: >tree/icons/none
printf 'locked' >tree/locked.txt
chmod 000 tree/locked.txt
(cd tree && gnutar -cf "$out/ordinary.tar" ./default_conf.txt ./empty ./icons ./locked.txt)

long=$(printf 'd%.0s' $(seq 1 120))
mkdir -p "lng/$long"
printf 'deep' >"lng/$long/$(printf 'f%.0s' $(seq 1 110)).txt"
gnutar -cf "$out/long_names.tar" lng

# The checksum field of the header of ./icons/i16.ico, one digit changed:
# what comes before it is mounted, then the mount fails.
cp "$out/ordinary.tar" bad.tar
at=$(grep -a -b -o './icons/i16.ico' bad.tar | head -1 | cut -d: -f1)
printf '9' | dd of=bad.tar bs=1 seek=$((at + 148)) conv=notrunc 2>/dev/null
cp bad.tar "$out/bad_checksum.tar"
