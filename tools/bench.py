#!/usr/bin/env python3
"""Benchmark of setup.exe beside NSIS and MSI installers of the same payload.

usage: tools/bench.py gen DIR MB            a payload tree of about MB megabytes
       tools/bench.py nsis PAYLOAD OUT.nsi COMPRESS   an NSIS script (off, zlib or lzma)
       tools/bench.py wxs PAYLOAD OUT.wxs  a WiX source for wixl
       tools/bench.py run WORK SIZES...    time every row and print the tables
       tools/bench.py sizes WORK SIZES...  print the download sizes alone

tools/bench.sh builds the installers into WORK and calls "run". Each timed run
gets a fresh Wine prefix copied from the template; the time is from starting
the command until it returned (the wineserver's shutdown afterwards is not
counted), the memory the largest resident size of the process tree that the
command waited for. Every install is compared byte for byte with the payload.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time
import uuid

MTIME = 1700000000

# The tree of a desktop application: a few large libraries, many plug-ins
# of middling size, translations, scripts and small resources. The shares
# are of the whole size; the product's own programs come on top.
SHAPE = [
    # (directory pattern, file pattern, count, share)
    ('vlc', 'lib{name}.dll', 2, 0.15),
    ('vlc/plugins/{group}', 'lib{name}_plugin.dll', 150, 0.55),
    ('vlc/locale/{lang}/LC_MESSAGES', 'vlc.mo', 40, 0.10),
    ('vlc/lua/{group}', '{name}.luac', 60, 0.05),
    ('vlc/skins2/{group}', '{name}.png', 57, 0.15),
]
GROUPS = ['access', 'audio_filter', 'audio_output', 'codec', 'demux', 'gui', 'misc',
          'packetizer', 'stream_out', 'video_filter', 'video_output', 'services_discovery']
LANGS = ['ach', 'af', 'am', 'an', 'ar', 'ast', 'be', 'bg', 'bn', 'br', 'bs', 'ca', 'cs', 'cy',
         'da', 'de', 'el', 'en_GB', 'es', 'et', 'eu', 'fa', 'fi', 'fr', 'ga', 'gl', 'he', 'hi',
         'hr', 'hu', 'id', 'it', 'ja', 'ko', 'lt', 'nl', 'pl', 'pt_BR', 'ru', 'zh_CN']


def gen(top, mb):
    """Writes the tree; about half of each file is random, the rest repeats."""
    rnd = random.Random(mb)
    total = mb * 1024 * 1024
    n = 0
    for dpat, fpat, count, share in SHAPE:
        weights = [rnd.lognormvariate(0, 1.2) for _ in range(count)]
        wsum = sum(weights)
        for i, w in enumerate(weights):
            d = dpat.format(group=GROUPS[i % len(GROUPS)], lang=LANGS[i % len(LANGS)])
            name = fpat.format(name='%s%03d' % (os.path.basename(d).lower(), i))
            size = max(1, int(total * share * w / wsum))
            path = os.path.join(top, d, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            half = size // 2
            pattern = (b'%s %d ' % (name.encode(), i)) * (half // (len(name) + 6) + 1)
            with open(path, 'wb') as f:
                f.write(rnd.randbytes(half))
                f.write(pattern[:size - half])
            os.utime(path, (MTIME, MTIME))
            n += 1
    return n


def payload_files(top):
    out = []
    for d, dirs, files in os.walk(top):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            out.append(os.path.relpath(p, top))
    return out


def nsis(payload, out, compress):
    src = os.path.abspath(payload)
    lines = [
        'Unicode true', 'Target amd64-unicode', 'Name "Vimo"',
        'OutFile "%s"' % os.path.abspath(os.path.splitext(out)[0] + '.exe'),
        'InstallDir "$PROGRAMFILES64\\Vimo\\app"', 'RequestExecutionLevel admin',
        'SilentInstall silent', 'SilentUnInstall silent',
        {'off': 'SetCompress off', 'zlib': 'SetCompressor zlib',
         'lzma': 'SetCompressor /SOLID lzma'}[compress],
        'Section', 'SetOutPath "$INSTDIR"', 'File /r "%s/*"' % src,
        'WriteUninstaller "$INSTDIR\\uninst.exe"', 'SectionEnd',
        'Section "Uninstall"', 'RMDir /r "$INSTDIR"', 'SectionEnd', '']
    with open(out, 'w') as f:
        f.write('\n'.join(lines))


def wxs(payload, out):
    # wixl finds the sources relative to its working directory
    src = os.path.relpath(os.path.abspath(payload), os.path.dirname(os.path.abspath(out)))
    top = os.path.abspath(payload)
    ns = uuid.UUID('6f1c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f')
    ids = {}

    def ident(kind, rel):
        key = kind + hashlib.sha1(rel.encode()).hexdigest()[:24]
        ids[rel] = key
        return key

    tree = {}
    for rel in payload_files(top):
        parts = rel.split('/')
        node = tree
        for p in parts[:-1]:
            node = node.setdefault(p + '/', {})
        node[parts[-1]] = rel
    refs = []

    def emit(node, rel, depth):
        text = []
        pad = '  ' * depth
        for name in sorted(node):
            if name.endswith('/'):
                sub = rel + name
                text.append('%s<Directory Id="%s" Name="%s">' % (pad, ident('d', sub), name[:-1]))
                text += emit(node[name], sub, depth + 1)
                text.append('%s</Directory>' % pad)
            else:
                r = node[name]
                cid = ident('c', r)
                refs.append(cid)
                text.append('%s<Component Id="%s" Guid="%s" Win64="yes">' % (
                    pad, cid, uuid.uuid5(ns, r)))
                text.append('%s  <File Id="%s" Name="%s" Source="%s/%s" KeyPath="yes"/>' % (
                    pad, ident('f', r), name, src, r))
                text.append('%s</Component>' % pad)
        return text

    body = emit(tree, '', 6)
    doc = ['<?xml version="1.0" encoding="utf-8"?>',
           '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
           '  <Product Id="*" Name="Vimo" Language="1033" Version="1.7.697" Manufacturer="Vimo Ltd."'
           ' UpgradeCode="%s">' % uuid.uuid5(ns, 'upgrade'),
           '    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>',
           '    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>',
           '    <Directory Id="TARGETDIR" Name="SourceDir">',
           '      <Directory Id="ProgramFiles64Folder">',
           '        <Directory Id="VimoDir" Name="Vimo">',
           '          <Directory Id="INSTALLDIR" Name="app">'] + \
        ['  ' + t for t in body] + \
        ['          </Directory>', '        </Directory>', '      </Directory>', '    </Directory>',
         '    <Feature Id="Main" Level="1">'] + \
        ['      <ComponentRef Id="%s"/>' % c for c in refs] + \
        ['    </Feature>', '  </Product>', '</Wix>', '']
    with open(out, 'w') as f:
        f.write('\n'.join(doc))


# --- timing -----------------------------------------------------------------

WINE = os.environ.get('WINE', '/usr/lib/wine/wine64')
WINESERVER = os.environ.get('WINESERVER', '/usr/lib/wine/wineserver64')
if not os.path.exists(WINESERVER):
    WINESERVER = '/usr/lib/wine/wineserver'
# the template prefix of tools/wine-env.sh, which bench.sh sources
TEMPLATE = os.environ.get('WINE_TEMPLATE', '')
APP = 'drive_c/Program Files/Vimo/app'


class Prefix:
    def __init__(self, path):
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG='-all',
                        WINEDLLOVERRIDES='mscoree=;mshtml=')

    def fresh(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)
        subprocess.run(['cp', '-a', '--reflink=auto', TEMPLATE, self.path], check=True)
        os.makedirs(os.path.join(self.path, 'drive_c/bench'), exist_ok=True)

    def place(self, src):
        """The installer as a file under C:\\bench; its Windows path."""
        dst = os.path.join(self.path, 'drive_c/bench', os.path.basename(src))
        try:
            os.link(src, dst)
        except OSError:
            shutil.copy(src, dst)
        return 'C:\\bench\\' + os.path.basename(src)

    def run(self, args, timeout=600):
        """Runs WINE ARGS; (seconds until it returned, peak KiB, exit code)."""
        t0 = time.monotonic()
        p = subprocess.Popen([WINE] + args, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = t0 + timeout
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                p.kill()
                pid, status, ru = os.wait4(p.pid, 0)
                break
            time.sleep(0.002)
        t = time.monotonic() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        return t, ru.ru_maxrss, p.returncode

    def stop(self):
        if os.path.isdir(self.path):
            subprocess.run([WINESERVER, '-k'], env=self.env, stderr=subprocess.DEVNULL)
            subprocess.run([WINESERVER, '-w'], env=self.env, stderr=subprocess.DEVNULL)


def same_files(payload, target, files):
    """The payload files missing or different under target (at most 3 named)."""
    bad = []
    for rel in files:
        a, b = os.path.join(payload, rel), os.path.join(target, rel)
        try:
            if os.path.getsize(a) != os.path.getsize(b):
                bad.append(rel)
                continue
            with open(a, 'rb') as fa, open(b, 'rb') as fb:
                while True:
                    x, y = fa.read(1 << 20), fb.read(1 << 20)
                    if x != y:
                        bad.append(rel)
                        break
                    if not x:
                        break
        except OSError:
            bad.append(rel)
    return bad


def gone(target, files):
    return [r for r in files if os.path.exists(os.path.join(target, r))]


# Rows: name, kind (what it is compared with), installer file, command.
def rows(work, size):
    s = lambda name: os.path.join(work, name % size)
    ours = [ '--silent', '--no-rmt-conf']
    return [
        ('empty Wine start', 'base', s('noop-%d.exe'), lambda w: [w]),
        ('NSIS, stored payload, `/S`', 'peer', s('nsis-stored-%d.exe'), lambda w: [w, '/S']),
        ('NSIS, zlib, `/S`', 'peer', s('nsis-zlib-%d.exe'), lambda w: [w, '/S']),
        ('MSI (wixl), `msiexec /i /qn`', 'peer', s('vimo-%d.msi'),
         lambda w: ['msiexec', '/i', w, '/qn']),
        ('`setup.exe --extract`', 'ours', s('setup-%d.exe'), lambda w: [w, '--extract']),
        ('`setup.exe --silent --no-rmt-conf`', 'ours', s('setup-%d.exe'), lambda w: [w] + ours),
        ('uninstall: NSIS `uninst.exe /S _?=`', 'peer-un', s('nsis-stored-%d.exe'), None),
        ('uninstall: MSI `msiexec /x /qn`', 'peer-un', s('vimo-%d.msi'), None),
        ('uninstall: `vimo_setup.exe --remove-vimo --silent`', 'ours-un', s('setup-%d.exe'), None),
    ]


def one_run(pfx, work, size, row, payload, files):
    """One timed run in a fresh prefix; (seconds, peak KiB, problem or None)."""
    name, kind, inst, cmd = row
    pfx.fresh()
    try:
        w = pfx.place(inst)
        if kind in ('peer-un', 'ours-un'):
            # installed first, untimed, and the prefix's programs ended
            if inst.endswith('.msi'):
                pre = ['msiexec', '/i', w, '/qn']
                un = ['msiexec', '/x', w, '/qn']
            elif 'nsis' in inst:
                pre = [w, '/S']
                # "_?=" runs the uninstaller in place and waits for it; it
                # takes the rest of the command line as it stands, so the
                # directory goes in unquoted words
                un = ['C:\\Program Files\\Vimo\\app\\uninst.exe', '/S', '_?=C:\\Program',
                      'Files\\Vimo\\app']
            else:
                pre = [w, '--silent', '--no-rmt-conf']
                un = ['C:\\Program Files\\Vimo\\app\\vimo_setup.exe', '--remove-vimo', '--silent',
                      '--no-rmt-conf']
            _, _, rc = pfx.run(pre)
            pfx.stop()
            if rc:
                return None, None, 'install before the uninstall returned %d' % rc
            t, mem, rc = pfx.run(un)
            left = gone(os.path.join(pfx.path, APP), [f for f in files if f.startswith('vlc/')])
            problem = 'returned %d' % rc if rc else (
                '%d files left, e.g. %s' % (len(left), left[0]) if left else None)
            return t, mem, problem
        t, mem, rc = pfx.run(cmd(w))
        if rc:
            return t, mem, 'returned %d' % rc
        if kind == 'base':
            return t, mem, None
        target = os.path.join(pfx.path, 'drive_c/bench/%s_extracted' % os.path.basename(inst)) \
            if '--extract' in name else os.path.join(pfx.path, APP)
        bad = same_files(payload, target, files)
        return t, mem, ('%d files differ, e.g. %s' % (len(bad), bad[0]) if bad else None)
    finally:
        pfx.stop()


def machine():
    cpu = ''
    with open('/proc/cpuinfo') as f:
        for line in f:
            if line.startswith('model name'):
                cpu = line.split(':', 1)[1].strip()
                break
    mem = ''
    with open('/proc/meminfo') as f:
        mem = '%.0f GiB' % (int(f.readline().split()[1]) / 1048576)
    wine = subprocess.run([WINE, '--version'], capture_output=True, text=True).stdout.strip()
    return '%s, %d cores, %s; %s; Linux %s' % (cpu, os.cpu_count(), mem, wine, os.uname().release)


# What a user downloads: each installer of the same payload as a file.
def downloads(work, size):
    s = lambda name: os.path.join(work, name % size)
    return [
        ('`setup.exe` (stripped, unsigned)', s('setup-%d.exe')),
        ('NSIS, stored payload', s('nsis-stored-%d.exe')),
        ('NSIS, zlib', s('nsis-zlib-%d.exe')),
        ('NSIS, LZMA (solid)', s('nsis-lzma-%d.exe')),
        ('MSI (wixl)', s('vimo-%d.msi')),
    ]


def size_table(work, sizes):
    """The download size of every installer beside the payload's."""
    pay = {}
    for size in sizes:
        payload = os.path.join(work, 'payload-%d' % size)
        pay[size] = sum(os.path.getsize(os.path.join(payload, f)) for f in payload_files(payload))
    mb = lambda n: '%.2f MB' % (n / 1048576)
    out = ['Download size: the installer file as built, in MB (1 MB = 2^20 bytes) and as a share of '
           'the payload\'s files; the generated files are about half random bytes, so no '
           'compressor can take much more than half away. An Authenticode signature adds a few kB.',
           '',
           '| installer | ' + ' | '.join('%d MB' % s for s in sizes) + ' |',
           '|' + '---|' * (len(sizes) + 1),
           '| payload (the files installed) | ' + ' | '.join(mb(pay[s]) for s in sizes) + ' |']
    for i, (name, _) in enumerate(downloads(work, sizes[0])):
        cells = []
        for s in sizes:
            path = downloads(work, s)[i][1]
            n = os.path.getsize(path) if os.path.exists(path) else None
            cells.append('%s (%.1f %%)' % (mb(n), 100.0 * n / pay[s]) if n is not None else 'not built')
        out.append('| %s | %s |' % (name, ' | '.join(cells)))
    return '\n'.join(out)


def sizes_only(work, sizes):
    text = size_table(work, sizes)
    print(text)
    with open(os.path.join(work, 'sizes.md'), 'w') as f:
        f.write(text + '\n')
    return 0


def fmt_s(x):
    return '%.2f' % x


def fmt_add(x):
    return ('+%.2f' % x) if x >= 0.005 else ('−%.2f' % -x if x <= -0.005 else '0.00')


def run(work, sizes, runs):
    pfx = Prefix(os.path.join(work, 'pfx'))
    load0 = os.getloadavg()
    started = time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())
    res = {}  # (row name, size) -> dict
    problems = []
    for size in sizes:
        payload = os.path.join(work, 'payload-%d' % size)
        files = payload_files(payload)
        pay_bytes = sum(os.path.getsize(os.path.join(payload, f)) for f in files)
        rs = rows(work, size)
        times = {r[0]: [] for r in rs}
        mems = {r[0]: [] for r in rs}
        # Rows in turn, run after run, so that a drift of the machine's speed
        # touches every row alike.
        for i in range(runs):
            for r in rs:
                t, mem, problem = one_run(pfx, work, size, r, payload, files)
                if problem:
                    problems.append('%s at %d MB, run %d: %s' % (r[0], size, i + 1, problem))
                if t is not None:
                    times[r[0]].append(t)
                    mems[r[0]].append(mem)
                print('  %d MB run %d %-50s %s s %s' % (size, i + 1, r[0],
                      fmt_s(t) if t is not None else '-', problem or 'ok'), file=sys.stderr, flush=True)
        for r in rs:
            ts = times[r[0]]
            res[(r[0], size)] = {
                'median': statistics.median(ts) if ts else None,
                'min': min(ts) if ts else None, 'max': max(ts) if ts else None,
                'mem': max(mems[r[0]]) / 1024 if mems[r[0]] else None,
                'installer': os.path.getsize(r[2]), 'payload': pay_bytes,
                'kind': r[1], 'files': len(files)}
    load1 = os.getloadavg()
    names = [r[0] for r in rows(work, sizes[0])]
    out = []
    out.append('Measured %s on %s.' % (started, machine()))
    out.append('Load average (1 min) %.2f at the start, %.2f at the end; %d runs per row, '
               'each in a fresh prefix; medians.' % (load0[0], load1[0], runs))
    files_n = res[(names[0], sizes[0])]['files']
    out.append('Payload: %d files (the product\'s programs and a tree shaped like a desktop '
               'application). Cells: median seconds until the command returned / added over '
               'the empty Wine start / ratio of medians to the best peer of the same kind '
               '(install or uninstall); ms per MB: the slope of the added time over the sizes; '
               'peak: the largest resident size of one process (pages of the payload that '
               'setup.exe maps from its own image count); sizes of the files as built '
               '(setup.exe stripped).' % files_n)
    out.append('')
    head = '| row | ' + ' | '.join('%d MB' % s for s in sizes) + \
        ' | ms per MB | peak MB | peak − payload MB | installer − payload |'
    out.append(head)
    out.append('|' + '---|' * (len(sizes) + 5))
    for n in names:
        cells = []
        added = []
        for s in sizes:
            r = res[(n, s)]
            base = res[(names[0], s)]['median']
            if r['median'] is None:
                cells.append('failed')
                added.append(None)
                continue
            kind = r['kind']
            peers = [res[(m, s)]['median'] for m in names
                     if res[(m, s)]['kind'] == ('peer-un' if kind.endswith('-un') else 'peer')
                     and res[(m, s)]['median'] is not None]
            best = min(peers) if peers else None
            a = r['median'] - base
            added.append(a)
            if kind == 'base':
                cells.append(fmt_s(r['median']))
            else:
                cells.append('%s / %s / %.2f×' % (fmt_s(r['median']), fmt_add(a), r['median'] / best)
                             if best else fmt_s(r['median']))
        mbs = [res[(n, s)]['payload'] / 1048576 for s in sizes]
        pts = [(m, a) for m, a in zip(mbs, added) if a is not None]
        slope = '—'
        if len(pts) >= 2 and n != names[0]:
            mx = sum(p[0] for p in pts) / len(pts)
            my = sum(p[1] for p in pts) / len(pts)
            den = sum((p[0] - mx) ** 2 for p in pts)
            slope = '%.1f' % (1000 * sum((p[0] - mx) * (p[1] - my) for p in pts) / den) if den else '—'
        peaks = '/'.join('%.0f' % res[(n, s)]['mem'] if res[(n, s)]['mem'] is not None else '-'
                         for s in sizes)
        # setup.exe carries its payload in its image: what it needs beyond that
        beyond = '—'
        if res[(n, sizes[0])]['kind'] == 'ours':
            beyond = '/'.join('%.0f' % (res[(n, s)]['mem'] - res[(n, s)]['payload'] / 1048576)
                              if res[(n, s)]['mem'] is not None else '-' for s in sizes)
        over = '—'
        if not res[(n, sizes[0])]['kind'].endswith('-un') and n != names[0]:
            over = '/'.join('%.2f MB' % ((res[(n, s)]['installer'] - res[(n, s)]['payload']) / 1048576)
                            for s in sizes)
        out.append('| %s | %s | %s | %s | %s | %s |' % (n, ' | '.join(cells), slope, peaks, beyond, over))
    if problems:
        out.append('')
        out.append('Problems: ' + '; '.join(problems))
    out.append('')
    out.append(size_table(work, sizes))
    text = '\n'.join(out)
    print(text)
    with open(os.path.join(work, 'bench.md'), 'w') as f:
        f.write(text + '\n')
    with open(os.path.join(work, 'bench.json'), 'w') as f:
        json.dump({'%s@%d' % k: v for k, v in res.items()}, f, indent=1)
    return 1 if problems else 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    sub = ap.add_subparsers(dest='cmd', required=True)
    p = sub.add_parser('gen', help='write a payload of SIZE MB into DIR')
    p.add_argument('dir')
    p.add_argument('size', type=int)
    p = sub.add_parser('nsis', help='write the NSIS script for DIR with COMPRESSION')
    p.add_argument('dir')
    p.add_argument('script')
    p.add_argument('compression')
    p = sub.add_parser('wxs', help='write the WiX source for DIR')
    p.add_argument('dir')
    p.add_argument('wxs')
    for name in ('run', 'sizes'):
        p = sub.add_parser(name, help='%s the benchmark over the payload sizes' % name)
        p.add_argument('work')
        p.add_argument('sizes', type=int, nargs='+')
    a = ap.parse_args(argv)
    if a.cmd == 'gen':
        print(gen(a.dir, a.size))
    elif a.cmd == 'nsis':
        nsis(a.dir, a.script, a.compression)
    elif a.cmd == 'wxs':
        wxs(a.dir, a.wxs)
    elif a.cmd == 'run':
        return run(os.path.abspath(a.work), a.sizes, int(os.environ.get('BENCH_RUNS', '5')))
    else:
        return sizes_only(os.path.abspath(a.work), a.sizes)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
