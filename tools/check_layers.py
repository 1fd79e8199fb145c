#!/usr/bin/env python3
"""Checks the layering of the sources: the include graph between modules
(a module is NAME.h with NAME.cpp, tests left out) of pkg/, svc/ and util/ has
no cycles, and nothing in util/ includes the installer or logs under its
module. Prints each fault and exits 1 when there is one."""
import os
import re
import sys

top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
top = os.path.abspath(top)
DIRS = ['util', 'util/win32', 'svc/ipc', 'pkg/install', 'pkg/product']
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')

modules = {}
for d in DIRS:
    full = os.path.join(top, d)
    if not os.path.isdir(full):
        continue
    for f in sorted(os.listdir(full)):
        if f.endswith(('.h', '.cpp')) and not f.endswith('_test.cpp'):
            modules.setdefault(os.path.join(d, f.rsplit('.', 1)[0]), []).append(os.path.join(d, f))

faults = []
graph = {m: set() for m in modules}
for m, files in modules.items():
    for f in files:
        text = open(os.path.join(top, f), errors='replace').read()
        for n, line in enumerate(text.split('\n'), 1):
            r = INCLUDE.match(line)
            if not r:
                continue
            inc = os.path.normpath(r.group(1)).rsplit('.', 1)[0]
            if m.startswith('util') and inc.startswith(('pkg/', 'svc/')):
                faults.append('%s:%d: the runtime includes %s' % (f, n, r.group(1)))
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
