#!/usr/bin/env bash
# make_default_files.sh OUT.tar SRC_DIR WORK_DIR
# The default-files archive linked into setup.exe: the default configuration
# text and the product icon at 16, 24, 32 and 48 pixels, named "./...", with
# fixed owners and modes and, with SOURCE_DATE_EPOCH set, times no later.
set -euo pipefail
out=$1 src=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"; mkdir -p "$work"
cp "$src/default_conf.txt" "$work/default_conf.txt"
for n in 16 24 32 48; do
    python3 "$here/make_icon.py" "$n" "$work/vimo_$n.ico"
done
(cd "$work" && tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mode=go-w,a+rX \
    ${SOURCE_DATE_EPOCH:+--mtime=@$SOURCE_DATE_EPOCH --clamp-mtime} \
    -cf "$out.tmp" ./default_conf.txt ./vimo_16.ico ./vimo_24.ico ./vimo_32.ico ./vimo_48.ico)
mv "$out.tmp" "$out"
