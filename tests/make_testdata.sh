#!/bin/sh
# Makes the GNU tar fixtures of the unit suites in directory $1.
set -e
out=$1
rm -rf "$out/src"
mkdir -p "$out/src/d"
cd "$out/src"
tar_gnu() { tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1500000000 "$@"; }

printf hello > d/f.txt
head -c 1000 /dev/zero | tr '\000' x > top.bin
printf tail > z.txt
tar_gnu --no-recursion -cf "$out/simple.tar" d d/f.txt top.bin z.txt

long=lng/$(printf 'a%.0s' $(seq 120))
mkdir -p "$long"
printf deep > "$long/x.txt"
tar_gnu -cf "$out/long.tar" ./lng
