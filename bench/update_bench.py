#!/usr/bin/python3
"""Update benchmarks over loopback HTTPS (nginx with a throw-away CA), side by side with a
baseline, printing ratios:

1. A 200 MB release published with quillhold-release, downloaded and verified (length,
   sha256, sha512) by quillhold-tuf, against curl fetching the same file. Best of three runs
   each, wall time, throughput and peak resident memory.
2. A full refresh of a repository whose targets role lists 10,000 targets, by quillhold-tuf
   and by tuf-js (node), each a whole process from a fresh metadata directory. Best of three.

Usage: update_bench.py --cli quillhold-tuf --tool quillhold-release --make-repo tuf_big_repo
       --ca-script make_test_ca.sh --tufjs DIR (the npm-installed interop project)
       [--megabytes 200]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, work, repo, ca, system="linux"):
        self.dir = os.path.join(work, "nginx-" + os.path.basename(repo))
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.port = free_port()
        d = self.dir
        conf = f"""daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {d}/tmp/body; proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi; uwsgi_temp_path {d}/tmp/uwsgi; scgi_temp_path {d}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    server_name localhost;
    ssl_certificate {ca}/server.pem;
    ssl_certificate_key {ca}/server.key;
    location /quillhold/{system}/metadata/ {{ alias {repo}/metadata/; }}
    location /quillhold/{system}/targets/ {{ alias {repo}/targets/; }}
  }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-e", d + "/error.log", "-p", d,
                                         "-c", d + "/nginx.conf"])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        base = f"https://localhost:{self.port}/quillhold/{system}/"
        self.metadata_url = base + "metadata/"
        self.targets_url = base + "targets/"

    def stop(self):
        self.process.terminate()
        self.process.wait()


def timed(command, env):
    """Runs command under /usr/bin/time -v; returns (seconds, peak RSS KiB)."""
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, env=env, check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    cpu = sum(float(re.search(r"%s time \(seconds\): (\S+)" % kind, result.stderr).group(1))
              for kind in ("User", "System"))
    return seconds, rss, cpu


def download(options, work, env):
    megabytes = options.megabytes
    repo = os.path.join(work, "release-repo")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "main"), "wb") as f:
        for _ in range(megabytes):
            f.write(os.urandom(1024 * 1024))
    os.chmod(os.path.join(tree, "main"), 0o755)
    subprocess.run([options.tool, "--repo", repo, "init"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([options.tool, "--repo", repo, "add", tree, "--version", "6.1"], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    name = "Quillhold-6.1.tar.gz"
    size = os.path.getsize(os.path.join(repo, "targets", name))
    hashed = [f for f in os.listdir(os.path.join(repo, "targets")) if f.endswith("." + name)][0]
    server = Nginx(work, repo, os.path.join(work, "ca"))
    ours, theirs = [], []
    try:
        for run in range(3):
            meta = os.path.join(work, f"meta-{run}")
            targets = os.path.join(work, f"targets-{run}")
            subprocess.run([options.cli, "--metadata-dir", meta, "init",
                            os.path.join(repo, "metadata", "1.root.json")], check=True)
            ours.append(timed([options.cli, "--metadata-dir", meta, "--metadata-url",
                               server.metadata_url, "--target-base-url", server.targets_url,
                               "--target-dir", targets, "--target-name", name, "download"], env))
            shutil.rmtree(targets)
            out = os.path.join(work, "curl.out")
            theirs.append(timed(["curl", "-sS", "--fail", "--cacert",
                                 os.path.join(work, "ca", "ca.pem"), "-o", out,
                                 server.targets_url + hashed], env))
            os.remove(out)
    finally:
        server.stop()
    best_ours, best_theirs = min(ours), min(theirs)
    mb = size / 1e6
    print(f"release download, {mb:.0f} MB over loopback HTTPS (best of 3):")
    print(f"  quillhold-tuf (refresh, download, sha256+sha512): {best_ours[0]:.2f} s, "
          f"{mb / best_ours[0]:.0f} MB/s, CPU {best_ours[2]:.2f} s, "
          f"peak RSS {max(r[1] for r in ours)} KiB")
    print(f"  curl (download only):                             {best_theirs[0]:.2f} s, "
          f"{mb / best_theirs[0]:.0f} MB/s, CPU {best_theirs[2]:.2f} s, "
          f"peak RSS {max(r[1] for r in theirs)} KiB")
    print(f"  ratio (quillhold-tuf throughput / curl's): {best_theirs[0] / best_ours[0]:.2f}x",
          flush=True)


def refresh(options, work, env):
    repo = os.path.join(work, "big-repo")
    subprocess.run([options.make_repo, repo, "1", "10000"], check=True)
    server = Nginx(work, repo, os.path.join(work, "ca"))
    node_env = dict(env, NODE_EXTRA_CA_CERTS=os.path.join(work, "ca", "ca.pem"))
    script = os.path.join(options.tufjs, "tufjs_client.js")
    ours, theirs = [], []
    try:
        for run in range(3):
            meta = os.path.join(work, f"rmeta-{run}")
            subprocess.run([options.cli, "--metadata-dir", meta, "init",
                            os.path.join(repo, "metadata", "1.root.json")], check=True)
            ours.append(timed([options.cli, "--metadata-dir", meta, "--metadata-url",
                               server.metadata_url, "refresh"], env))
            jsmeta = os.path.join(work, f"jsmeta-{run}")
            os.makedirs(jsmeta)
            shutil.copy(os.path.join(repo, "metadata", "1.root.json"),
                        os.path.join(jsmeta, "root.json"))
            theirs.append(timed(["node", script, server.metadata_url, server.targets_url, jsmeta,
                                 os.path.join(work, f"jstargets-{run}")], node_env))
    finally:
        server.stop()
    best_ours, best_theirs = min(ours), min(theirs)
    print("full refresh, targets role with 10,000 targets, over loopback HTTPS (best of 3):")
    print(f"  quillhold-tuf: {best_ours[0] * 1000:.0f} ms, peak RSS {best_ours[1]} KiB")
    print(f"  tuf-js:        {best_theirs[0] * 1000:.0f} ms, peak RSS {best_theirs[1]} KiB")
    print(f"  ratio (quillhold-tuf time / tuf-js time): {best_ours[0] / best_theirs[0]:.4f} "
          f"(tuf-js takes {best_theirs[0] / best_ours[0]:.0f}x as long)",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--make-repo", required=True)
    parser.add_argument("--ca-script", required=True)
    parser.add_argument("--tufjs", required=True)
    parser.add_argument("--megabytes", type=int, default=200)
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="update-bench-")
    try:
        subprocess.run(["sh", options.ca_script, os.path.join(work, "ca")], check=True)
        # Temporary files of the download on the same file system as the target directory.
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "ca", "ca.pem"), TMPDIR=work)
        download(options, work, env)
        if os.path.isdir(os.path.join(options.tufjs, "node_modules")):
            refresh(options, work, env)
        else:
            print("tuf-js not installed in " + options.tufjs +
                  " (ctest -R tuf_interop_npm_ci installs it): refresh comparison skipped")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
