#!/usr/bin/env python3
"""Deep-scans an image through the engine's HTTP API, as the page does, and writes the carved
records one a line (byte_offset, size, confidence, recovery_method, tab-separated: the columns of
ravlen_carve_bench, which bench/carve/recall.py reads).

  engine_scan.py ENGINE IMAGE RECORDS_TSV [--timeout SECONDS]

Starts ENGINE (build/bin/ravlen_engine), which serves 127.0.0.1:8080: run it under the port's
lock. The engine is stopped before the script ends, whatever happens.
"""
import argparse
import json
import os
import secrets
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

BASE = 'http://127.0.0.1:8080'
# The engine's access token, fixed for the engine started here through RAVLEN_TOKEN and sent with
# every request.
TOKEN = secrets.token_hex(16)


def call(method, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    headers = {'Authorization': 'Bearer ' + TOKEN}
    if data:
        headers['Content-Type'] = 'application/json'
    request = urllib.request.Request(BASE + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


def wait_for_free_port(deadline):
    """An engine that another run left shutting down still holds the port for a moment; a new
    engine started then would hand over to it, and the scan would go to the old one."""
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            probe.settimeout(1)
            if probe.connect_ex(('127.0.0.1', 8080)) != 0:
                return
        time.sleep(0.5)
    sys.exit('engine_scan: port 8080 stays taken')


def start_engine(path, deadline):
    """The engine binds with address reuse off, so it cannot bind while connections an earlier
    engine closed linger on the port (up to a minute); it then ends at once, and is started again."""
    while True:
        wait_for_free_port(deadline)
        engine = subprocess.Popen([path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env={**os.environ, 'RAVLEN_TOKEN': TOKEN})
        while engine.poll() is None:
            try:
                if call('GET', '/api/ping', timeout=2).get('status') == 'ok':
                    return engine
            except (urllib.error.URLError, ConnectionError, TimeoutError):
                pass
            if time.monotonic() > deadline:
                engine.kill()
                engine.wait()
                sys.exit('engine_scan: the engine did not answer')
            time.sleep(0.2)
        if time.monotonic() > deadline:
            sys.exit(f'engine_scan: the engine could not take port 8080 (exit {engine.returncode})')
        time.sleep(2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('engine')
    ap.add_argument('image')
    ap.add_argument('records')
    ap.add_argument('--timeout', type=float, default=300)
    args = ap.parse_args()
    deadline = time.monotonic() + args.timeout
    engine = start_engine(args.engine, deadline)
    try:
        started = call('POST', '/api/start-scan', {'target_path': args.image, 'target_name': 'card', 'mode': 'deep'})
        if started.get('status') != 'success':
            sys.exit(f'engine_scan: the scan did not start: {started}')
        while True:
            results = call('GET', '/api/results')
            # A new engine's state reads "not running" until the job begins; a finished one reads 100 %.
            if not results['is_running'] and results['progress'] == 100:
                break
            if time.monotonic() > deadline:
                sys.exit('engine_scan: the scan did not finish in time')
            time.sleep(0.5)
        carved = [f for f in results['files'] if f.get('recovery_method', '').startswith('Sector Carver')]
        with open(args.records, 'w') as out:
            for f in carved:
                out.write(f"{f['byte_offset']}\t{f['size']}\t{f['confidence']}\t{f['recovery_method']}\n")
    finally:
        engine.terminate()
        try:
            engine.wait(10)
        except subprocess.TimeoutExpired:
            engine.kill()
            engine.wait()


if __name__ == '__main__':
    main()
