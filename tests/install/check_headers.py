#!/usr/bin/env python3
"""Every installed header compiles alone, as a caller's first include,
under C++17 and C++20 with -Wall -Wextra -pedantic -Werror, with nothing but
the flags that pkg-config gives for the installed package.

usage: check_headers.py PREFIX
"""
import concurrent.futures
import glob
import os
import subprocess
import sys


def main():
    prefix = sys.argv[1]
    pcdirs = glob.glob(os.path.join(prefix, "lib*", "pkgconfig")) + glob.glob(
        os.path.join(prefix, "lib", "*", "pkgconfig"))
    env = dict(os.environ, PKG_CONFIG_PATH=":".join(pcdirs))
    flags = subprocess.run(["pkg-config", "--cflags", "KT7HOLDBAY"], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    headers = sorted(glob.glob(os.path.join(prefix, "include", "KT7HOLDBAY", "*.h")))
    if not headers:
        print("no header installed under", prefix)
        return 1

    def compile_alone(job):
        header, std = job
        source = '#include "%s"\n' % os.path.basename(header)
        r = subprocess.run(["c++", "-std=" + std, "-Wall", "-Wextra", "-pedantic", "-Werror", "-fsyntax-only",
                            "-x", "c++", "-"] + flags, input=source, capture_output=True, text=True)
        return header, std, r.returncode, r.stderr

    jobs = [(h, std) for h in headers for std in ("c++17", "c++20")]
    failed = []
    workers = max(1, min(4, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for header, std, rc, err in pool.map(compile_alone, jobs):
            if rc != 0:
                failed.append("%s (%s):\n%s" % (os.path.basename(header), std, err[:4000]))
    for f in failed:
        print(f)
    print("%d headers, %d compilations failed" % (len(headers), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
