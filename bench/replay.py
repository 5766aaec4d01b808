#!/usr/bin/env python3
"""The replay workload's pieces for bench/run.

  replay.py plan REPO DIR [--packages N] [--updates N] [--share F]
                 [--requests N] [--zipf S] [--seed N]
      writes a repository's pool into REPO: N packages of random bytes
      (sizes log-normal around 160 KiB, 2 KiB to 16 MiB), then UPDATES
      editions, each superseding SHARE of the packages with new versions
      under new names. Into DIR: for each edition E, listing.E (the
      edition's files, "path size sha256", for index_bench write) and
      urls.E (the paths clients fetch while E is the newest: REQUESTS
      draws of the edition's packages, by a Zipf popularity of exponent S
      that a package keeps across its versions); and "summary", "name
      value" lines: the bytes of every file ever fetched (each version
      once), the bytes fetched in all and in each edition, and more.

  replay.py sample DIR OUT [--pid PID] [--until PID] [--every SECONDS]
      until SIGTERM (or until the process --until ends), sums the apparent
      sizes (st_size) of the regular files under DIR every SECONDS (0.05),
      and with --pid the files PID holds open that have no name yet in DIR
      (stores in flight made with O_TMPFILE, named "DIR/#INODE (deleted)"),
      each inode once; then writes "peak_bytes", "mean_bytes", "samples"
      and "last_bytes" lines to OUT.

  replay.py simulate DIR CAP
      the byte hit ratio of the plan in DIR through an exact cache of CAP
      bytes, one request after another: evicting the least recently used
      ("lru_hit_ratio"), and evicting superseded files first, the longest
      superseded first, then the least recently used
      ("superseded_first_hit_ratio").
"""

import argparse
import hashlib
import os
import random
import re
import signal
import sys
import time
from collections import OrderedDict


def plan(args):
    rng = random.Random(args.seed)
    pool = "/pool/main/r"
    packages = []  # [name, version, size, popularity rank]
    for i in range(args.packages):
        size = int(rng.lognormvariate(mu=11.98, sigma=1.4))  # e^11.98 ~ 160 KiB
        packages.append([f"rp{i:04d}", 1, max(2048, min(size, 16 << 20))])
    # Popularity is a package's, not its size's: ranks shuffled against sizes.
    ranks = list(range(args.packages))
    rng.shuffle(ranks)
    weights = [1.0 / (ranks[i] + 1) ** args.zipf for i in range(args.packages)]
    cumulative = []
    total = 0.0
    for w in weights:
        total += w
        cumulative.append(total)

    written = {}  # path -> (size, sha256)

    def path_of(p):
        return f"{pool}/{p[0]}/{p[0]}_{p[1]}.0-1_amd64.deb"

    def write(p):
        path = path_of(p)
        data = os.urandom(p[2])
        full = args.repo + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        written[path] = (p[2], hashlib.sha256(data).hexdigest())

    for p in packages:
        write(p)
    fetched = set()
    requests = 0
    superseded = 0
    phase_bytes = []
    for edition in range(args.updates + 1):
        if edition > 0:
            for i in rng.sample(range(args.packages), max(1, round(args.share * args.packages))):
                p = packages[i]
                p[1] += 1
                p[2] = max(2048, min(int(p[2] * rng.uniform(0.9, 1.1)), 16 << 20))
                write(p)
                superseded += 1
        with open(os.path.join(args.dir, f"listing.{edition}"), "w") as f:
            for p in packages:
                size, sha = written[path_of(p)]
                f.write(f"{path_of(p)} {size} {sha}\n")
        phase_bytes.append(0)
        with open(os.path.join(args.dir, f"urls.{edition}"), "w") as f:
            for i in rng.choices(range(args.packages), cum_weights=cumulative, k=args.requests):
                path = path_of(packages[i])
                f.write(path + "\n")
                fetched.add(path)
                phase_bytes[-1] += written[path][0]
                requests += 1
    requested_bytes = sum(phase_bytes)
    ever = sum(written[p][0] for p in fetched)
    newest = sum(p[2] for p in packages)
    with open(os.path.join(args.dir, "summary"), "w") as f:
        f.write(f"packages {args.packages}\neditions {args.updates + 1}\nsuperseded {superseded}\n")
        f.write(f"files_written {len(written)}\nbytes_written {sum(s for s, _ in written.values())}\n")
        f.write(f"files_fetched {len(fetched)}\never_fetched_bytes {ever}\n")
        f.write(f"newest_edition_bytes {newest}\nrequests {requests}\nrequested_bytes {requested_bytes}\n")
        for edition, n in enumerate(phase_bytes):
            f.write(f"phase_{edition}_bytes {n}\n")


def sample(args):
    stop = False

    def on_term(signum, frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    unnamed = re.compile(re.escape(os.path.abspath(args.dir)) + r"/#\d+ \(deleted\)$")
    peak = last = samples = added = 0

    def total():
        seen = set()
        n = 0
        # The open files first, then the names: a store published between
        # the two is the same inode, counted once.
        if args.pid:
            fds = f"/proc/{args.pid}/fd"
            try:
                entries = os.listdir(fds)
            except OSError:
                entries = []
            for fd in entries:
                try:
                    if not unnamed.match(os.readlink(f"{fds}/{fd}")):
                        continue
                    st = os.stat(f"{fds}/{fd}")
                except OSError:
                    continue
                if st.st_ino not in seen:
                    seen.add(st.st_ino)
                    n += st.st_size
        for root, _, files in os.walk(args.dir):
            for name in files:
                try:
                    st = os.lstat(os.path.join(root, name))
                except OSError:
                    continue
                if st.st_ino not in seen and (st.st_mode & 0o170000) == 0o100000:
                    seen.add(st.st_ino)
                    n += st.st_size
        return n

    while not stop and (not args.until or os.path.exists(f"/proc/{args.until}")):
        last = total()
        samples += 1
        added += last
        peak = max(peak, last)
        time.sleep(args.every)
    with open(args.out, "w") as f:
        f.write(f"peak_bytes {peak}\nmean_bytes {added // max(samples, 1)}\nsamples {samples}\nlast_bytes {last}\n")


def simulate(args):
    summary = dict(line.split() for line in open(os.path.join(args.dir, "summary")))
    editions = int(summary["editions"])
    size = {}
    listed = []
    for edition in range(editions):
        names = set()
        for line in open(os.path.join(args.dir, f"listing.{edition}")):
            path, n, _ = line.split()
            size[path] = int(n)
            names.add(path)
        listed.append(names)

    def run(superseded_first):
        cache = OrderedDict()  # path -> None, the least recently used first
        since = {}  # superseded path -> edition
        used = upstream = served = 0
        for edition in range(editions):
            if edition > 0:
                for path in listed[edition - 1] - listed[edition]:
                    since[path] = edition
            for line in open(os.path.join(args.dir, f"urls.{edition}")):
                path = line.strip()
                served += size[path]
                if path in cache:
                    cache.move_to_end(path)
                    continue
                upstream += size[path]
                while used + size[path] > args.cap:
                    dead = [p for p in cache if p in since] if superseded_first else []
                    victim = min(dead, key=lambda p: since[p]) if dead else next(iter(cache))
                    used -= size[victim]
                    del cache[victim]
                cache[path] = None
                used += size[path]
        return 1 - upstream / served

    print(f"lru_hit_ratio {run(False):.4f}\nsuperseded_first_hit_ratio {run(True):.4f}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("plan")
    p.add_argument("repo")
    p.add_argument("dir")
    p.add_argument("--packages", type=int, default=300)
    p.add_argument("--updates", type=int, default=10)
    p.add_argument("--share", type=float, default=0.1)
    p.add_argument("--requests", type=int, default=1000)
    p.add_argument("--zipf", type=float, default=1.0)
    p.add_argument("--seed", type=int, default=26)
    s = sub.add_parser("sample")
    s.add_argument("dir")
    s.add_argument("out")
    s.add_argument("--pid", type=int, default=0)
    s.add_argument("--until", type=int, default=0)
    s.add_argument("--every", type=float, default=0.05)
    m = sub.add_parser("simulate")
    m.add_argument("dir")
    m.add_argument("cap", type=int)
    args = parser.parse_args()
    if args.command == "plan":
        os.makedirs(args.dir, exist_ok=True)
        plan(args)
    elif args.command == "sample":
        sample(args)
    else:
        simulate(args)


if __name__ == "__main__":
    sys.exit(main())
