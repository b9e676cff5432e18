#!/usr/bin/python3
"""Interoperability of quillhold-tuf with the independent tuf-js implementation.

models-repo:  a repository built with @tufjs/models is served over loopback; quillhold-tuf
              initialises, refreshes and downloads its targets.
tufjs-client: a repository signed by our code (tuf_make_repo) is served over loopback;
              the tuf-js client refreshes and downloads its targets.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse


class Server:
    """serve.py over a directory on 127.0.0.1, for the duration of a with block."""

    def __init__(self, serve, directory):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-u", serve, "--dir", directory],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            self.process.kill()
            raise RuntimeError("serve.py did not report its port")
        self.url = "http://127.0.0.1:%s/" % line[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait()


def run(args, cwd=None):
    print("+", " ".join(args), flush=True)
    subprocess.run(args, check=True, cwd=cwd)


def models_repo(options, work):
    repo = os.path.join(work, "repo")
    run([options.node, os.path.join(options.project, "make_models_repo.js"), repo],
        cwd=options.project)
    with open(os.path.join(repo, "expected.json")) as f:
        expected = json.load(f)
    meta = os.path.join(work, "meta")
    targets = os.path.join(work, "targets")
    with Server(options.serve, repo) as server:
        run([options.cli, "--metadata-dir", meta, "init",
             os.path.join(repo, "metadata", "1.root.json")])
        run([options.cli, "--metadata-dir", meta, "--metadata-url", server.url + "metadata/",
             "refresh"])
        download = [options.cli, "--metadata-dir", meta, "--metadata-url",
                    server.url + "metadata/", "--target-base-url", server.url + "targets/",
                    "--target-dir", targets]
        for path in expected:
            download += ["--target-name", path]
        run(download + ["download"])
        run(download + ["download"])  # a second run finds everything cached
    for path, content in expected.items():
        local = os.path.join(targets, urllib.parse.quote(path, safe=""))
        with open(local) as f:
            if f.read() != content:
                raise RuntimeError("wrong content in " + local)
    with open(os.path.join(meta, "root.json"), "rb") as f, \
            open(os.path.join(repo, "metadata", "2.root.json"), "rb") as g:
        if f.read() != g.read():
            raise RuntimeError("trusted root is not the exact bytes of 2.root.json")
    print("quillhold-tuf read the @tufjs/models repository:", ", ".join(expected))


def tufjs_client(options, work):
    repo = os.path.join(work, "repo")
    run([options.make_repo, repo])
    meta = os.path.join(work, "meta")
    targets = os.path.join(work, "targets")
    os.makedirs(meta)
    os.makedirs(targets)
    shutil.copy(os.path.join(repo, "metadata", "1.root.json"), os.path.join(meta, "root.json"))
    paths = ["hello.txt", "team/tool.bin"]
    with Server(options.serve, repo) as server:
        run([options.node, os.path.join(options.project, "tufjs_client.js"),
             server.url + "metadata/", server.url + "targets/", meta, targets] + paths,
            cwd=options.project)
    for path in paths:
        with open(os.path.join(repo, "targets", path), "rb") as f, \
                open(os.path.join(targets, urllib.parse.quote(path, safe="")), "rb") as g:
            if f.read() != g.read():
                raise RuntimeError("tuf-js downloaded different bytes for " + path)
    print("tuf-js read the repository signed by our code:", ", ".join(paths))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["models-repo", "tufjs-client"])
    parser.add_argument("--node", required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--serve", required=True)
    parser.add_argument("--cli")
    parser.add_argument("--make-repo")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tuf-interop-")
    try:
        if options.mode == "models-repo":
            models_repo(options, work)
        else:
            tufjs_client(options, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
