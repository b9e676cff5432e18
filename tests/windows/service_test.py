#!/usr/bin/python3
"""Black-box tests of the Windows service (main.exe) under wine.

Each test deploys the service as an administrator would: SCRATCH/work is the working
directory, SCRATCH/config.json its configuration, SCRATCH/work/quillhold_windows_64.exe its
restic (the Windows stand-in tests/fakes/fake_restic_windows.cpp). Mail goes to the SMTP test
server (aiosmtpd, implicit TLS) on loopback, trusted through SSL_CERT_FILE.

Usage: service_test.py --main main.exe --restic fake_restic.exe --driver console_driver.exe
                       --source SOURCE_DIR [--tray] [unittest options]
WINEPREFIX and WINEDEBUG come from the environment (scripts/test-windows.sh sets them).
"""
import argparse
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
SERVER = None

SUMMARY = (
    '{"message_type":"summary","files_new":5,"files_changed":1,"files_unmodified":0,'
    '"dirs_new":2,"dirs_changed":7,"dirs_unmodified":11,"data_blobs":5,"tree_blobs":3,'
    '"data_added":1234,"total_files_processed":6,"total_bytes_processed":1000,'
    '"total_duration":12.9,"snapshot_id":"4f2c9a1b"}')
BODY = ("    Software Version: 6.0\n    Snapshot ID: 4f2c9a1b\n\n    Returncode: 0\n\n"
        "    Dateien hinzugefüt: 5\n    Dateien verändert: 1\n    Neue Verzeichnisse: 2\n"
        "    Veränderte Verzeichnisse: 7\n    Backupdauer: 12 s\n    ")


def windows_path(path):
    """The Windows name of a Linux path under wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class MailServer:
    """The SMTP test server with a throw-away CA, for the whole run."""

    def __init__(self, scratch):
        smtp = os.path.join(ARGS.source, "tests", "smtp")
        self.dir = os.path.join(scratch, "mail")
        subprocess.run(["/bin/sh", os.path.join(smtp, "make_test_ca.sh"), self.dir], check=True)
        self.record = os.path.join(self.dir, "record.jsonl")
        ready = os.path.join(self.dir, "ready.json")
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(smtp, "smtp_test_server.py"),
             os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"),
             self.record, ready], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("the SMTP test server did not start")
            time.sleep(0.1)
        with open(ready) as f:
            self.port = json.load(f)["port"]
        self.ca_file = os.path.join(self.dir, "ca.pem")

    def events(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for(self, event, count, limit=60):
        deadline = time.time() + limit
        while time.time() < deadline:
            found = [e for e in self.events() if e["event"] == event]
            if len(found) >= count:
                return found
            time.sleep(0.2)
        return [e for e in self.events() if e["event"] == event]

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


class Service:
    """main.exe running under wine (through the console driver, which can send it console
    events) in SCRATCH/work; its output collected on threads."""

    def __init__(self, root, env=None, display=False):
        self.root = root
        self.go = os.path.join(root, "go")
        self.lock = threading.Lock()
        self.out = b""
        self.err = b""
        environment = dict(os.environ)
        if not display:
            environment.pop("DISPLAY", None)
        environment.update(env or {})
        # A terminal as standard input makes wine give the program a console (as a user's
        # command prompt has), which the console's events need; the output stays on pipes.
        self.terminal, terminal = pty.openpty()
        self.process = subprocess.Popen(
            ["wine", ARGS.driver, windows_path(self.go), ARGS.main_name],
            cwd=os.path.join(root, "work"), env=environment,
            stdin=terminal, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(terminal)
        # Daemon threads: a wine helper process that inherited the pipes must not hold the
        # test at its end.
        self.readers = [
            threading.Thread(target=self._pump, args=(self.process.stdout, "out"), daemon=True),
            threading.Thread(target=self._pump, args=(self.process.stderr, "err"), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _pump(self, stream, name):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)

    def text(self, name):
        with self.lock:
            return getattr(self, name).decode("utf-8", "replace").replace("\r\n", "\n")

    def wait_for(self, name, text, limit=60):
        deadline = time.time() + limit
        while time.time() < deadline:
            if text in self.text(name):
                return True
            if self.process.poll() is not None:
                time.sleep(0.2)
                return text in self.text(name)
            time.sleep(0.1)
        return False

    def send(self, event):
        """Has the console driver send `event` (ctrl-c, ctrl-break) to the console."""
        with open(self.go + ".tmp", "w") as f:
            f.write(event)
        os.rename(self.go + ".tmp", self.go)

    def wait_exit(self, limit=60):
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = -1000
        for reader in self.readers:
            reader.join(10)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        return status

    def stop(self):
        if self.process.poll() is None:
            self.send("ctrl-c")
        self.wait_exit(60)


def processes_running(name, cwd):
    """The Linux processes (wine runs each Windows process as one) whose program (the first
    word of the command line) names `name` and whose working directory is `cwd`: this
    test's own."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().decode("utf-8", "replace")
            here = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        words = command.replace("\0", " ").split()
        if words and name in words[0] and here == cwd:
            found.append(int(pid))
    return found


def repo_record(name, url, files):
    return {"REPO_NAME": name, "REPO_URL": url, "REPO_BACKEND": "LOCAL",
            "RESTIC_PASSWORD": "test-password", "RESTIC_PACK_SIZE": "16",
            "FILES_TO_BACKUP": files, "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60,
            "AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None,
            "REST_USER": None, "REST_PASSWORD": None}


class ServiceCase(unittest.TestCase):
    """A scratch deployment of the service; the helpers below fill it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="svc-", dir=ARGS.scratch)
        self.work = os.path.join(self.root, "work")
        self.fake = os.path.join(self.root, "fake")
        os.makedirs(self.work)
        shutil.copy(ARGS.restic, os.path.join(self.work, "quillhold_windows_64.exe"))
        shutil.copy(ARGS.main, os.path.join(self.work, ARGS.main_name))
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def configure(self, repos, mail=True, log_level="DEBUG"):
        config = {"LOG_LEVEL": log_level, "REPOSITORIES": repos}
        if mail:
            config["MAIL"] = {"SMTP_SERVER": "localhost", "SMTP_PORT": SERVER.port,
                              "SENDER": "quillhold@example.test",
                              "DESTINATION": "admin@example.test",
                              "USERNAME": "backup@example.test", "PASSWORD": "s3cret-Pässwort"}
        with open(os.path.join(self.root, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)

    def script(self, url, stdout="", exit_status=0, wait=False):
        folder = os.path.join(self.fake, url)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "stdout"), "w", encoding="utf-8", newline="") as f:
            f.write(stdout)
        with open(os.path.join(folder, "exit"), "w") as f:
            f.write(str(exit_status))
        if wait:
            open(os.path.join(folder, "wait"), "w").close()
        return folder

    def start(self, display=False):
        service = Service(self.root, {"SSL_CERT_FILE": windows_path(SERVER.ca_file),
                                      "FAKE_RESTIC_DIR": windows_path(self.fake)}, display)
        self.services.append(service)
        return service

    def calls(self, folder, kind):
        return sorted(f for f in os.listdir(folder) if f.endswith("." + kind))


class ServiceTest(ServiceCase):
    def test_backup_is_echoed_logged_and_mailed(self):
        folder = self.script("repo", '{"message_type":"status","percent_done":0.5,'
                             '"current_files":["C:\\\\Daten\\\\Grüße.txt"]}\n' + SUMMARY + "\n")
        data = os.path.join(self.root, "Bücher und Grüße")
        self.configure([repo_record("Server Büro", "repo", windows_path(data) + "  C:\\b")])
        mails = len(SERVER.wait_for("DATA", 0, 0))
        service = self.start()
        self.assertTrue(service.wait_for("out", "Typ: summary Daten: {'message_type': 'summary'"),
                        service.text("out") + service.text("err"))
        delivered = SERVER.wait_for("DATA", mails + 1)[mails:]
        self.assertEqual(len(delivered), 1, service.text("err"))
        self.assertEqual(delivered[0]["subject"], "Backupreport Server Büro")
        self.assertEqual(delivered[0]["body"], BODY)
        out, err = service.text("out"), service.text("err")
        self.assertIn("Job: Server Büro\n", out)
        self.assertIn("Typ: status Daten: {'message_type': 'status', 'percent_done': 0.5, "
                      "'current_files': ['C:\\\\Daten\\\\Grüße.txt']}\n", out)
        self.assertIn("Quillhold 6.0", err)
        self.assertIn("Backupprozess beendet: {'message_type': 'summary', 'files_new': 5", err)
        self.assertNotIn("Konnte Mail nicht senden", err)
        self.assertNotIn("s3cret", out + err)
        self.assertNotIn("test-password", out + err)
        # The unlock, then the backup: the paths split at white space, each one argument; the
        # program named without ".exe" in the backup command.
        args = [open(os.path.join(folder, name), encoding="utf-8").read()
                for name in self.calls(folder, "args")]
        self.assertEqual(args[0], "-r\nrepo\nunlock\n")
        self.assertTrue(args[1].startswith("backup\n-r\nrepo\n--compression\nmax\n--json\n"
                                           + windows_path(data).split(" ")[0] + "\nund\n"),
                        args[1])
        env = open(os.path.join(folder, "call-1.env"), encoding="utf-8").read()
        self.assertIn("RESTIC_PASSWORD=test-password\n", env)
        service.send("ctrl-c")
        self.assertEqual(service.wait_exit(), 0, err)

    def test_invalid_repository_is_logged_and_gets_no_run(self):
        bad = repo_record("Kaputt", "bad", "C:\\x")
        bad["BACKUP_INTERVAL"] = None
        bad["REPO_BACKEND"] = "NOPE"
        self.configure([bad], mail=False)
        service = self.start()
        self.assertTrue(service.wait_for("err", "Repo Kaputt hat ungültige Konfiguration."),
                        service.text("err"))
        self.assertFalse(os.path.exists(os.path.join(self.fake, "bad")))
        service.send("ctrl-c")
        self.assertEqual(service.wait_exit(), 0, service.text("err"))

    def test_ctrl_c_stops_the_runs_and_ends_with_status_0(self):
        # The service asks restic to stop with Ctrl+Break to restic's process group. Wine's
        # GenerateConsoleCtrlEvent cannot send Ctrl+Break (it fails with an invalid handle),
        # so here restic is ended the second way, after the grace period, through its job
        # object; on Windows restic receives the Ctrl+Break and ends on its own (README).
        folder = self.script("wait", '{"message_type":"status"}\n', wait=True)
        self.configure([repo_record("Lang", "wait", "C:\\x")], mail=False)
        service = self.start()
        self.assertTrue(service.wait_for("out", "Typ: status"),
                        service.text("out") + service.text("err"))
        self.assertEqual(len(processes_running("quillhold_windows_64", self.work)), 1)
        service.send("ctrl-c")
        self.assertEqual(service.wait_exit(), 0, service.text("err"))
        err = service.text("err")
        self.assertIn("Der Dienst wird beendet.", err)
        self.assertIn("Dienst beendet.", err)
        self.assertEqual(len(self.calls(folder, "pid")), 2)  # unlock, backup: no run after
        time.sleep(1)
        self.assertEqual(processes_running("quillhold_windows_64", self.work), [])

    def test_killed_service_leaves_no_restic(self):
        # The job object ends restic with the service, even when the service is killed.
        self.script("wait", '{"message_type":"status"}\n', wait=True)
        self.configure([repo_record("Lang", "wait", "C:\\x")], mail=False)
        service = self.start()
        self.assertTrue(service.wait_for("out", "Typ: status"),
                        service.text("out") + service.text("err"))
        services = processes_running("main.exe", self.work)
        self.assertEqual(len(services), 1)
        os.kill(services[0], 9)
        service.wait_exit()
        deadline = time.time() + 10
        while processes_running("quillhold_windows_64", self.work) and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(processes_running("quillhold_windows_64", self.work), [])

    def test_missing_configuration_ends_with_an_error(self):
        service = self.start()
        self.assertNotEqual(service.wait_exit(), 0)
        self.assertIn("config.json", service.text("err"))


@unittest.skipUnless(os.environ.get("DISPLAY"), "the tray needs a display (xvfb-run)")
class TrayTest(ServiceCase):
    """The icon in wine's notification area (on the xvfb display)."""

    def test_beenden_ends_the_service_with_status_0(self):
        self.configure([], mail=False)
        service = self.start(display=True)
        # The menu's commands reach the icon's hidden window as WM_COMMAND 1, 2, 3.
        for command, line in ((1, "Fenster anzeigen"), (2, "Fenster verstecken")):
            subprocess.run(["wine", ARGS.click, "MeinApp", str(command)], check=True)
            self.assertTrue(service.wait_for("out", line), service.text("out") + service.text("err"))
        self.assertNotIn("Symbol im Infobereich wird nicht angezeigt", service.text("err"))
        subprocess.run(["wine", ARGS.click, "MeinApp", "3"], check=True)
        self.assertTrue(service.wait_for("out", "Anwendung beenden"))
        self.assertEqual(service.wait_exit(), 0, service.text("err"))


def main():
    global ARGS, SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--main", required=True)
    parser.add_argument("--restic", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--click", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.main_name = "main.exe"
    os.makedirs(ARGS.scratch, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="run-", dir=ARGS.scratch)
    SERVER = MailServer(scratch)
    try:
        program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        SERVER.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
