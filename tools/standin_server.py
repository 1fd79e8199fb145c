#!/usr/bin/env python3
"""A loopback stand-in of the maker's two servers, for tests and the demo.

usage: tools/standin_server.py [--api-port N] [--report-port N]
                               [--conf FILE | --conf-body TEXT]
                               [--conf-mode ok|404|slow|close|garbage|status-only|hang|trickle]
                               [--out FILE]

The client API server answers GET /client_cgi/win_install_init.json with the
configuration (the body of FILE or TEXT; "{}" when neither is given), or
misbehaves as --conf-mode says: 404 (not found, no body), slow (the answer
after 3 s), close (the connection closed without an answer), garbage (a body
that is not JSON), status-only (a status line and nothing else), hang (the
connection held open without an answer), trickle (the status line and
headers at once, then a body of one byte every 1.5 s that never ends).
Every configuration request is printed too ("configuration request PATH";
{"api": PATH} in --out). Each record in --out carries its time of arrival
("t", seconds since the epoch). The report server answers every request with 200
and decodes each report request
(/client_cgi/perr?id=..&track_download_id=..&cid=..&info=..&ver=..&build=..):
one line per request on standard output, "report ID info=INFO dl=DL cid=CID
ver=VER", and one JSON object per line in --out (with the same fields and the
first line of the build description).
Runs until killed; prints "ready" on standard error once both ports listen.
"""
import argparse
import json
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
OUT_LOCK = threading.Lock()


class Quiet(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *a):
        pass

    def reply(self, code, body=b'', ctype='application/json'):
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)


def record(rec, line):
    rec['t'] = time.time()
    with OUT_LOCK:
        print(line, flush=True)
        if ARGS.out:
            with open(ARGS.out, 'a') as f:
                f.write(json.dumps(rec) + '\n')


class Api(Quiet):
    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        record({'api': path}, 'configuration request %s' % path)
        if path != '/client_cgi/win_install_init.json':
            return self.reply(404)
        mode = ARGS.conf_mode
        body = ARGS.conf_text.encode()
        if mode == '404':
            return self.reply(404)
        if mode == 'slow':
            time.sleep(3)
        if mode == 'close':
            self.close_connection = True
            return
        if mode == 'hang':
            time.sleep(3600)
            return
        if mode == 'trickle':
            self.wfile.write(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n'
                             b'Connection: close\r\n\r\n{')
            self.close_connection = True
            try:
                while True:
                    time.sleep(1.5)
                    self.wfile.write(b' ')
            except OSError:
                return
        if mode == 'garbage':
            body = b'<html>this is not json</html>'
        if mode == 'status-only':
            self.wfile.write(b'HTTP/1.1 200 OK\r\n\r\n')
            self.close_connection = True
            return
        self.reply(200, body)


class Report(Quiet):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        one = lambda k: q[k][0] if k in q else None
        rec = {
            'path': url.path,
            'id': one('id'),
            'info': one('info'),
            'dl': one('track_download_id'),
            'cid': one('cid'),
            'ver': one('ver'),
            'build': (one('build') or '').split('\n')[0],
        }
        record(rec, 'report %s info=%s dl=%s cid=%s ver=%s' % (
            rec['id'], rec['info'], rec['dl'], rec['cid'], rec['ver']))
        self.reply(200, b'{}')


def serve(port, handler):
    srv = ThreadingHTTPServer(('127.0.0.1', port), handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument('--api-port', type=int, default=18641)
    p.add_argument('--report-port', type=int, default=18642)
    p.add_argument('--conf')
    p.add_argument('--conf-body')
    p.add_argument('--conf-mode', default='ok',
                   choices=['ok', '404', 'slow', 'close', 'garbage', 'status-only', 'hang',
                            'trickle'])
    p.add_argument('--out')
    ARGS = p.parse_args()
    if ARGS.conf:
        with open(ARGS.conf) as f:
            ARGS.conf_text = f.read()
    else:
        ARGS.conf_text = ARGS.conf_body if ARGS.conf_body is not None else '{}'
    serve(ARGS.api_port, Api)
    serve(ARGS.report_port, Report)
    print('ready', file=sys.stderr, flush=True)
    while True:
        time.sleep(3600)


if __name__ == '__main__':
    main()
