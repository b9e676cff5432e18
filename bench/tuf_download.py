#!/usr/bin/python3
"""Download benchmark: quillhold-tuf fetches a 50 MB and a 200 MB target over loopback
under /usr/bin/time -v; prints wall time and peak memory of each run. Memory should not
grow with the target, as downloads are streamed to disk. A last run refreshes and
downloads from a repository whose targets role lists 10,000 more targets.

Usage: tuf_download.py --cli quillhold-tuf --make-repo tuf_big_repo --serve serve.py
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def measure(options, work, megabytes, listed=0):
    repo = os.path.join(work, "repo-%d-%d" % (megabytes, listed))
    subprocess.run([options.make_repo, repo, str(megabytes), str(listed)], check=True)
    server = subprocess.Popen(["/usr/bin/python3", "-u", options.serve, "--dir", repo],
                              stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/" % server.stdout.readline().split()[1]
        meta = os.path.join(work, "meta-%d-%d" % (megabytes, listed))
        targets = os.path.join(work, "targets-%d-%d" % (megabytes, listed))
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
    print("download %4d MB, %5d more targets listed: %s wall, peak RSS %d KiB, file %d bytes"
          % (megabytes, listed, elapsed, rss, size), flush=True)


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
        measure(options, work, 1, 10000)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
