#!/usr/bin/env python3
"""Checks the layering of the sources: the include graph between modules
(a module is NAME.h with NAME.cpp and NAME_int.h, tests left out) of pkg/, svc/ and util/ has
no cycles, nothing in util/ includes the installer or logs under its module,
and the runtime's layers include only downwards: the base (util/, util/win32/)
below the descriptor layer (util/io/) below the event engine (util/event/). Prints each fault and exits 1 when there is one."""
import argparse
import os
import re
import sys

ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
ap.add_argument('top', nargs='?', default=os.path.join(os.path.dirname(__file__), '..'),
                help='the source tree (default: the one this script is in)')
top = os.path.abspath(ap.parse_args().top)
DIRS = ['util', 'util/win32', 'util/io', 'util/event', 'svc/ipc', 'pkg/install', 'pkg/product']
# The runtime's layers, from the bottom: the folders of each.
LAYERS = [['util', 'util/win32'], ['util/io'], ['util/event']]
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def layer(module):
    """The index in LAYERS of the runtime layer MODULE is in, or None outside
    the runtime."""
    d = os.path.dirname(module)
    return next((i for i, dirs in enumerate(LAYERS) if d in dirs), None)


def module_of(path):
    """The module a file or an included name belongs to: its path without the
    extension; NAME_int.h, what the files of a module split over several
    share, belongs to NAME."""
    m = os.path.normpath(path).rsplit('.', 1)[0]
    return m[:-4] if m.endswith('_int') else m


modules = {}
for d in DIRS:
    full = os.path.join(top, d)
    if not os.path.isdir(full):
        continue
    for f in sorted(os.listdir(full)):
        if f.endswith(('.h', '.cpp')) and not f.endswith('_test.cpp'):
            modules.setdefault(module_of(os.path.join(d, f)), []).append(os.path.join(d, f))

faults = []
graph = {m: set() for m in modules}
for m, files in modules.items():
    for f in files:
        text = open(os.path.join(top, f), errors='replace').read()
        for n, line in enumerate(text.split('\n'), 1):
            r = INCLUDE.match(line)
            if not r:
                continue
            inc = module_of(r.group(1))
            if m.startswith('util') and inc.startswith(('pkg/', 'svc/')):
                faults.append('%s:%d: the runtime includes %s' % (f, n, r.group(1)))
            below, above = layer(m), layer(inc)
            if below is not None and above is not None and above > below:
                faults.append('%s:%d: %s includes %s, a layer above it' %
                              (f, n, LAYERS[below][0], r.group(1)))
            if inc in modules and inc != m:
                graph[m].add(inc)
        if m.startswith('util'):
            for n, line in enumerate(text.split('\n'), 1):
                if 'ZM_INSTALL' in line and not f.endswith('zerr.h'):
                    faults.append('%s:%d: the runtime logs as the installer' % (f, n))

# Tarjan's strongly connected components: each one larger than a module is a cycle.
index, low, stack, on, counter = {}, {}, [], set(), [0]
sys.setrecursionlimit(10000)

def visit(v):
    index[v] = low[v] = counter[0]
    counter[0] += 1
    stack.append(v)
    on.add(v)
    for w in sorted(graph[v]):
        if w not in index:
            visit(w)
            low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop()
            on.discard(w)
            comp.append(w)
            if w == v:
                break
        if len(comp) > 1:
            faults.append('include cycle: ' + ' '.join(sorted(comp)))

for v in sorted(graph):
    if v not in index:
        visit(v)

for f in faults:
    print(f)
print('%d modules, %d faults' % (len(modules), len(faults)))
sys.exit(1 if faults else 0)
