#!/usr/bin/python3
"""Download benchmark: quillhold-tuf fetches a 50 MB and a 200 MB target over loopback
under /usr/bin/time -v; prints wall time and peak memory of each run. Memory should not
grow with the target, as downloads are streamed to disk.

Usage: tuf_download.py --cli quillhold-tuf --make-repo tuf_big_repo --serve serve.py
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def measure(options, work, megabytes):
    repo = os.path.join(work, "repo-%d" % megabytes)
    subprocess.run([options.make_repo, repo, str(megabytes)], check=True)
    server = subprocess.Popen(["/usr/bin/python3", "-u", options.serve, "--dir", repo],
                              stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/" % server.stdout.readline().split()[1]
        meta = os.path.join(work, "meta-%d" % megabytes)
        targets = os.path.join(work, "targets-%d" % megabytes)
        subprocess.run([options.cli, "--metadata-dir", meta, "init",
                        os.path.join(repo, "metadata", "1.root.json")], check=True)
        result = subprocess.run(
            ["/usr/bin/time", "-v", options.cli, "--metadata-dir", meta, "--metadata-url",
             url + "metadata/", "--target-base-url", url + "targets/", "--target-dir", targets,
             "--target-name", "big.bin", "download"],
            check=True, stderr=subprocess.PIPE, text=True)
    finally:
        server.terminate()
        server.wait()
    elapsed = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", result.stderr).group(1)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    size = os.path.getsize(os.path.join(targets, "big.bin"))
    print("download %4d MB: %s wall, peak RSS %d KiB, file %d bytes" %
          (megabytes, elapsed, rss, size), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--make-repo", required=True)
    parser.add_argument("--serve", required=True)
    parser.add_argument("--sizes", default="50,200")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tuf-bench-")
    try:
        for megabytes in options.sizes.split(","):
            measure(options, work, int(megabytes))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
