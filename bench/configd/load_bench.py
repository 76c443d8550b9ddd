#!/usr/bin/env python3
"""Load figures for orbelund-configd: real logins while the service is held
down the way an outsider can hold it.

    bench/configd/load_bench.py CONFIGD [--baseline OTHER_CONFIGD] [options]

Per binary, in the same run:
  - the service starts with an open-file limit of --nofile (256) and real
    password hashes (600000 rounds, the default);
  - --idle (300) TCP connections from 127.0.0.3 that never send a byte are
    held open: any the service closes is opened again at once;
  - --flooders (8) connections from 127.0.0.1 post logins with random account
    names and passwords, one after another, for as long as the run lasts;
  - after a warm-up, the account's owner logs in --logins (10) times from
    127.0.0.2, each on a fresh TLS connection, and the time to the answer is
    recorded (a login that takes longer than 20 s counts as failed).
The owner first logs in --logins times with nobody else about, as the
baseline of the same run (the machine may be busy with other work). It
prints the owner's login times under load and without, the flood's answers by HTTP status and the
service's CPU time; with --baseline, the same for the other binary and the
ratio of the median login times. Not a test: figures depend on the machine.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import random
import resource
import select
import socket
import ssl
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time

PATH = "/api/v1/rizu/config"


def body(user, password):
    return json.dumps({"version": "v1", "clientVersion": "1.4.1",
                       "credential": {"username": user, "password": password}})


def post(host, port, ctx, source, user, password, timeout):
    c = http.client.HTTPSConnection(host, port, context=ctx, timeout=timeout, source_address=(source, 0))
    try:
        c.request("POST", PATH, body(user, password), {"Content-Type": "application/json",
                                                       "Accept": "application/json"})
        r = c.getresponse()
        data = r.read()
        code = ""
        try:
            code = str(json.loads(data).get("code", ""))
        except ValueError:
            pass
        return r.status, code
    finally:
        c.close()


class Run:
    def __init__(self, binary, args):
        self.binary = os.path.abspath(binary)
        self.a = args
        self.work = tempfile.mkdtemp(prefix="configd-bench-")
        # The idle holder and the flood run in processes of their own, so that
        # their work does not hold up the owner's logins in this one.
        self.stop = multiprocessing.Event()
        self.reopened = multiprocessing.Value("l", 0)
        self.results = multiprocessing.Queue()

    def start(self):
        h = subprocess.run([self.binary, "hash-password"], input=b"owner password\n", capture_output=True, check=True)
        os.makedirs(os.path.join(self.work, "nodes"))
        with open(os.path.join(self.work, "accounts.toml"), "w") as f:
            f.write('[[accounts]]\nname = "owner"\npassword = "%s"\nnodes = ["one"]\n' % h.stdout.decode().strip())
        with open(os.path.join(self.work, "nodes", "one.toml"), "w") as f:
            f.write('serverAddr = "127.0.0.1"\nserverPort = 7000\n')
        nofile = self.a.nofile

        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.out = open(os.path.join(self.work, "configd.out"), "w+")
        self.proc = subprocess.Popen([self.binary, "--accounts", os.path.join(self.work, "accounts.toml"),
                                      "--listen", "127.0.0.1:0", "--state-dir", os.path.join(self.work, "state")],
                                     stdout=self.out, stderr=self.out, preexec_fn=limit)
        for _ in range(400):
            self.out.seek(0)
            text = self.out.read()
            if "CA certificate" in text:
                break
            time.sleep(0.05)
        url = text.split("serving ", 1)[1].split("\n", 1)[0]
        self.port = int(url.rsplit(":", 1)[1].split("/", 1)[0])
        self.ctx = ssl.create_default_context(cafile=os.path.join(self.work, "state", "ca.pem"))

    def connect_idle(self):
        s = socket.socket()
        s.bind(("127.0.0.3", 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        return s

    def hold_idle(self):
        socks = [self.connect_idle() for _ in range(self.a.idle)]
        while not self.stop.is_set():
            for i, s in enumerate(socks):
                if s is None:
                    socks[i] = self.connect_idle()
            live = [s for s in socks if s is not None]
            r, _, _ = select.select(live, [], [], 0.1) if live else ([], [], [])
            for s in r:
                try:
                    if s.recv(1):
                        continue
                except OSError:
                    pass
                i = socks.index(s)
                s.close()
                socks[i] = None
                with self.reopened.get_lock():
                    self.reopened.value += 1
        for s in socks:
            if s is not None:
                s.close()

    def flood_process(self):
        self.flood = {}
        self.flood_lock = threading.Lock()
        threads = [threading.Thread(target=self.flooder) for _ in range(self.a.flooders)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.results.put(self.flood)

    def flooder(self):
        rnd = random.Random()
        while not self.stop.is_set():
            name = "".join(rnd.choice(string.ascii_lowercase) for _ in range(12))
            try:
                status, _ = post("127.0.0.1", self.port, self.ctx, "127.0.0.1", name, "guess", 20)
                key = str(status)
            except Exception as e:  # noqa: BLE001 - any failure is a figure here
                key = type(e).__name__
                time.sleep(0.05)
            with self.flood_lock:
                self.flood[key] = self.flood.get(key, 0) + 1

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def owner_logins(self, n):
        times, codes = [], {}
        for _ in range(n):
            start = time.monotonic()
            try:
                status, code = post("127.0.0.1", self.port, self.ctx, "127.0.0.2", "owner", "owner password", 20)
                key = "%d %s" % (status, code)
            except Exception as e:  # noqa: BLE001
                key = type(e).__name__
            took = time.monotonic() - start
            codes[key] = codes.get(key, 0) + 1
            times.append(took if key == "200 OK" else float("inf"))
            time.sleep(0.5)
        return times, codes

    def run(self):
        self.start()
        # The same logins with nobody else about: what the machine gives now.
        quiet, _ = self.owner_logins(self.a.logins)
        threads = [multiprocessing.Process(target=self.hold_idle), multiprocessing.Process(target=self.flood_process)]
        cpu0 = self.cpu_seconds()
        t0 = time.monotonic()
        for t in threads:
            t.start()
        time.sleep(self.a.warmup)
        times, codes = self.owner_logins(self.a.logins)
        wall = time.monotonic() - t0
        cpu = self.cpu_seconds() - cpu0
        self.stop.set()
        flood = self.results.get()
        for t in threads:
            t.join()
        self.proc.terminate()
        self.proc.wait()
        self.out.seek(0)
        self.log_tail = self.out.read()[-2000:]
        if self.a.keep: print("work dir:", self.work)
        else: subprocess.run(["rm", "-rf", self.work])
        return {"quiet": quiet, "times": times, "codes": codes, "flood": flood, "cpu": cpu, "wall": wall,
                "reopened": self.reopened.value, "rc": self.proc.returncode, "log": self.log_tail}


def show(name, r):
    ok = [t for t in r["times"] if t != float("inf")]
    med = statistics.median(r["times"])
    print("%s:" % name)
    print("  owner logins: %s" % r["codes"])
    if ok:
        print("  owner login seconds: median %.3f, max %.3f, min %.3f (of %d answered)"
              % (med, max(r["times"]), min(ok), len(ok)))
    else:
        print("  owner login seconds: none answered")
    print("  owner login seconds with no load: median %.3f, max %.3f" % (statistics.median(r["quiet"]), max(r["quiet"])))
    print("  under load / no load (medians): %.1f" % (med / statistics.median(r["quiet"])))
    print("  flood answers: %s (%.1f per second)" % (r["flood"], sum(r["flood"].values()) / r["wall"]))
    print("  idle connections closed by the service and reopened: %d" % r["reopened"])
    print("  service CPU: %.1f s in %.1f s" % (r["cpu"], r["wall"]))
    if r["rc"] not in (0, -15):
        print("  service ended with status %s; its last output:\n%s" % (r["rc"], r["log"]))
    return med


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("configd")
    p.add_argument("--baseline")
    p.add_argument("--idle", type=int, default=300)
    p.add_argument("--flooders", type=int, default=8)
    p.add_argument("--logins", type=int, default=10)
    p.add_argument("--nofile", type=int, default=256)
    p.add_argument("--warmup", type=float, default=3)
    p.add_argument("--keep", action="store_true")
    a = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < a.idle + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, a.idle + 256), hard))
    med = show(a.configd, Run(a.configd, a).run())
    if a.baseline:
        base = show(a.baseline + " (baseline)", Run(a.baseline, a).run())
        print("median owner login, baseline / this: %s" % ("%.1f" % (base / med) if med not in (0, float("inf"))
                                                          else "n/a"))


if __name__ == "__main__":
    sys.exit(main())
