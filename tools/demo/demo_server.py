#!/usr/bin/env python3
"""Demo server of the installer: configuration cabinet, product packages and report endpoints.

Everything listens on loopback only. The main listener (configuration and packages) takes a
port chosen by the system; the report endpoints listen there and on the report servers'
configured addresses (the build settings, port 80 unless they say otherwise).

At start the server writes setup.ini for the products of the scenario (UTF-16 with BOM, the
package URLs pointing at its own port, MD5 of each package) and packs it into a cabinet with
gcab. Every report that arrives is printed and appended, as one JSON line, to the log file.

Faults a product may carry ("fault" in the scenario):
  bad-md5        setup.ini names an MD5 that the package does not have
  unsigned       the package is served without its signature block (the .unsigned.exe build)
  starve-engine  requests with the engine's User-Agent get no answer (the library is served)
  starve-engine-body  the engine gets the response head (so it opens its download and side
                 files) and then not one byte of the body (the library is served)
  stall          the body stops after half of the bytes and the connection stays silent
  404            the package is missing
"""

import argparse
import hashlib
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

ENGINE_AGENT = "Mozilla/4.0(compatible;MSIE 5.00;Windows 98)"

PRODUCT_DEFAULTS = {
    "KyvGuard": {"name": "Kyv安全卫士（演示）", "group": "fixed", "main": "KyvGuard.exe", "version": "3.1.0.8"},
    "KyvScan": {"name": "Kyv杀毒（演示）", "group": "optional", "main": "KyvScan.exe", "version": "2.0.4.1"},
    "KyvBoost": {"name": "Kyv加速器（演示）", "group": "offer", "main": "KyvBoost.exe", "version": "1.2.0.0"},
}

DEFAULT_SCENARIO = {"products": [{"key": "KyvGuard"}, {"key": "KyvScan"}, {"key": "KyvBoost"}]}

stop_event = threading.Event()
log_lock = threading.Lock()


def log_line(args, record):
    record.setdefault("time", time.time())
    with log_lock:
        if args.log:
            with open(args.log, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")
        kind = record["kind"]
        if kind in ("status", "download"):
            print(f"[demo-server] {kind:8s} report  {record['target']}", flush=True)
        elif not args.quiet:
            print(f"[demo-server] {record['kind']:8s} {record.get('target', '')} {record.get('note', '')}", flush=True)


def md5_of(data):
    return hashlib.md5(data).hexdigest().upper()


def build_products(args, port):
    scenario = DEFAULT_SCENARIO
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    products = []
    for entry in scenario["products"]:
        key = entry["key"]
        p = dict(PRODUCT_DEFAULTS.get(key, {}))
        p.update(entry)
        fault = p.get("fault")
        name = f"{key}Setup.exe"
        path = os.path.join(args.packages, name)
        if fault == "unsigned":
            path = os.path.join(args.packages, f"{key}Setup.unsigned.exe")
        with open(path, "rb") as f:
            data = f.read()
        p["data"] = data
        p["md5"] = md5_of(data)
        if fault == "bad-md5":
            p["md5"] = md5_of(data + b"x")
        p["url"] = f"http://127.0.0.1:{port}/pkg/{name}"
        products.append(p)
    return scenario, products


def write_setup_ini(path, scenario, products):
    groups = {"fixed": [], "optional": [], "offer": []}
    for p in products:
        groups[p.get("group", "fixed")].append(p["key"])
    main = scenario.get("main", {})
    lines = ["[KyvInstaller]",
             f"Title={main.get('Title', 'Kyv安全中心 演示安装')}",
             f"GermTime={main.get('GermTime', 5)}",
             "WizardPage=SelectProduct,Install,Complete"]
    # Further keys of the main section as the scenario gives them (the offer page's texts...).
    lines += [f"{k}={v}" for k, v in main.items() if k not in ("Title", "GermTime")]
    lines += [""]
    for section in ("Product32", "Product64"):
        lines += [f"[{section}]",
                  f"FixedProduct={','.join(groups['fixed'])}",
                  f"OptionalProduct={','.join(groups['optional'])}",
                  f"OptionalProductEx={','.join(groups['offer'])}",
                  ""]
    for p in products:
        key = p["key"]
        lines += [f"[{key}]",
                  f"Name={p['name']}",
                  f"TargetDir={p.get('TargetDir', key)}",
                  f"Version={p['version']}",
                  f"RegAppEntry={p['main']}",
                  f"RegAppPath=HKEY_CURRENT_USER|Software\\KyvDemo\\{key}|InstallPath",
                  f"Fid={p.get('Fid', key + 'Setup')}",
                  f"Urls={p['url']}",
                  f"MD5FileID={p['md5']}",
                  f"SaveToTemp={p.get('SaveToTemp', 1)}",
                  "Checked=1",
                  f"SetupParam={p.get('SetupParam', '')}",
                  f"P2PTimeup={p.get('P2PTimeup', 20)}",
                  f"HTTPTimeup={p.get('HTTPTimeup', 20)}",
                  f"SetupTimeup={p.get('SetupTimeup', 60)}",
                  f"GermTime={p.get('GermTime', 5)}",
                  f"PackageSize={len(p['data'])}",
                  f"Description1={p['name']}",
                  ""]
    text = "\r\n".join(lines) + "\r\n"
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + text.encode("utf-16-le"))


def make_cabinet(work, scenario, products):
    src = os.path.join(work, "cab-src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    write_setup_ini(os.path.join(src, "setup.ini"), scenario, products)
    cab = os.path.join(work, "setup.cab")
    if os.path.exists(cab):
        os.remove(cab)
    subprocess.run(["gcab", "-c", "-n", cab, "setup.ini"], cwd=src, check=True)
    with open(cab, "rb") as f:
        return f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KyvDemo/1.0"

    def log_message(self, fmt, *a):  # quiet: the server prints its own lines
        pass

    def reply(self, code, body=b"", ctype="application/octet-stream", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        st = self.server.state
        args = st["args"]
        target = self.path  # the raw request target, byte for byte as it arrived
        path = urllib.parse.urlsplit(target).path
        agent = self.headers.get("User-Agent", "")
        if path == "/instcomp.htm":
            log_line(args, {"kind": "status", "target": target, "time": time.time()})
            return self.reply(200, b"", "text/html")
        if path == "/dimana.htm":
            log_line(args, {"kind": "download", "target": target, "time": time.time()})
            return self.reply(200, b"", "text/html")
        if path == "/setup.cab":
            log_line(args, {"kind": "config", "target": target})
            if getattr(args, "cab_delay", 0):
                stop_event.wait(args.cab_delay)
            return self.reply(200, st["cab"])
        if path.startswith("/pkg/"):
            name = path[5:]
            product = next((p for p in st["products"] if p["url"].endswith("/pkg/" + name)), None)
            if product is None or product.get("fault") == "404":
                log_line(args, {"kind": "package", "target": target, "note": "404"})
                return self.reply(404, b"not here", "text/plain")
            who = "engine" if agent == ENGINE_AGENT else "library"
            fault = product.get("fault")
            if fault == "starve-engine" and who == "engine":
                log_line(args, {"kind": "package", "target": target, "note": "engine starved"})
                stop_event.wait(120)
                self.close_connection = True
                return
            data = product["data"]
            if fault == "starve-engine-body" and who == "engine":
                log_line(args, {"kind": "package", "target": target, "note": "engine starved after the head"})
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()
                self.wfile.flush()
                stop_event.wait(120)
                self.close_connection = True
                return
            start, end = 0, len(data) - 1
            rng = self.headers.get("Range")
            code = 200
            extra = {"Accept-Ranges": "bytes"}
            if rng and rng.startswith("bytes="):
                a, _, b = rng[6:].partition("-")
                try:
                    if a:
                        start = int(a)
                        end = int(b) if b else len(data) - 1
                    else:
                        start = len(data) - int(b)
                except ValueError:
                    start, end = 0, len(data) - 1
                end = min(end, len(data) - 1)
                if start > end or start >= len(data):
                    return self.reply(416, b"", extra={"Content-Range": f"bytes */{len(data)}"})
                code = 206
                extra["Content-Range"] = f"bytes {start}-{end}/{len(data)}"
            body = data[start:end + 1]
            log_line(args, {"kind": "package", "target": target,
                            "note": f"{who} {code} {len(body)} bytes" + (f" ({rng})" if rng else "")})
            if fault == "stall":
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                for k, v in extra.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                stop_event.wait(120)
                self.close_connection = True
                return
            if getattr(args, "rate", 0) and self.command != "HEAD":
                self.send_response(code)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                for k, v in extra.items():
                    self.send_header(k, v)
                self.end_headers()
                step = max(1, args.rate // 10)
                try:
                    for at in range(0, len(body), step):
                        if stop_event.is_set():
                            break
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                        time.sleep(step / args.rate)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True  # the engine closed a range it no longer needs
                return
            return self.reply(code, body, extra=extra)
        log_line(args, {"kind": "other", "target": target, "note": "404"})
        self.reply(404, b"", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_addr(text, default_port):
    host, _, port = text.partition(":")
    return host or "127.0.0.1", int(port) if port else default_port


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--packages", required=True, help="folder of the built demo packages")
    ap.add_argument("--work", required=True, help="folder for setup.ini and the cabinet")
    ap.add_argument("--scenario", help="JSON scenario (products and their faults)")
    ap.add_argument("--report", action="append", default=[],
                    help="host[:port] of a report server to listen on as well (repeatable)")
    ap.add_argument("--ready", help="file that receives the main port once the server listens")
    ap.add_argument("--log", help="JSON-lines file of every request that arrived")
    ap.add_argument("--quiet", action="store_true", help="print reports only")
    ap.add_argument("--rate", type=int, default=0, help="packages sent at most this many bytes a second")
    ap.add_argument("--cab-delay", type=float, default=0, help="seconds before the cabinet is answered")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    if args.log and os.path.exists(args.log):
        os.remove(args.log)

    state = {"args": args}
    main_server = Server(("127.0.0.1", 0), Handler)
    main_server.state = state
    port = main_server.server_address[1]
    scenario, products = build_products(args, port)
    state["products"] = products
    state["cab"] = make_cabinet(args.work, scenario, products)

    servers = [main_server]
    for spec in args.report:
        host, rport = parse_addr(spec, 80)
        if not host.startswith("127."):
            print(f"[demo-server] refusing report address {spec}: loopback only", file=sys.stderr)
            continue
        if (host, rport) == ("127.0.0.1", port) or any(s.server_address == (host, rport) for s in servers):
            continue
        try:
            s = Server((host, rport), Handler)
        except OSError as e:
            print(f"[demo-server] cannot listen on {host}:{rport} for reports: {e}", file=sys.stderr)
            continue
        s.state = state
        servers.append(s)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    listening = ", ".join(f"{s.server_address[0]}:{s.server_address[1]}" for s in servers)
    print(f"[demo-server] listening on {listening}; cabinet http://127.0.0.1:{port}/setup.cab", flush=True)
    for p in products:
        print(f"[demo-server] package {p['key']:9s} {p['url']}  md5 {p['md5']}"
              + (f"  fault {p['fault']}" if p.get("fault") else ""), flush=True)
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.ready)
    try:
        while not stop_event.is_set():
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        stop_event.set()
        for s in servers:
            s.shutdown()


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *a: stop_event.set())
    main()
