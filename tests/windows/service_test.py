#!/usr/bin/python3
"""Black-box tests of the Windows service (main.exe) under wine.

Each test deploys the service as an administrator would: SCRATCH/work is the working
directory, SCRATCH/config.json its configuration, SCRATCH/work/quillhold_windows_64.exe its
restic (the Windows stand-in tests/fakes/fake_restic_windows.cpp). Mail goes to the SMTP test
server (aiosmtpd, implicit TLS) on loopback, trusted through SSL_CERT_FILE.

Usage: service_test.py --main main.exe --restic fake_restic.exe --driver console_driver.exe
                       --click tray_click.exe --cert-store cert_store.exe --source SOURCE_DIR
                       --scratch DIR [--packaged MAIN_60 MAIN_61 --release-tool TOOL
                       --nginx NGINX --robocopy ROBOCOPY [--broken MAIN_61_BROKEN]]
                       [unittest options]
WINEPREFIX and WINEDEBUG come from the environment (scripts/test-windows.sh sets them).
"""
import argparse
import json
import os
import pty
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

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

    def __init__(self, root, env=None, display=False, program=None, settings=(), args=()):
        self.root = root
        self.go = os.path.join(root, "go")
        self.lock = threading.Lock()
        self.out = b""
        self.err = b""
        environment = dict(os.environ)
        if not display:
            environment.pop("DISPLAY", None)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        # A terminal as standard input makes wine give the program a console (as a user's
        # command prompt has), which the console's events need; the output stays on pipes.
        self.terminal, terminal = pty.openpty()
        self.process = subprocess.Popen(
            ["wine", ARGS.driver] + [word for setting in settings for word in ("--set", setting)]
            + [windows_path(self.go), program or ARGS.main_name] + list(args),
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
        for reader, stream in zip(self.readers, (self.process.stdout, self.process.stderr)):
            reader.join(10)
            # A program the service started (the update's new version) may hold the pipe
            # still; closing a stream that a thread is reading would wait for that thread.
            if not reader.is_alive():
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
    argument, which may hold blanks) names `name` and whose working directory is `cwd`:
    this test's own."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().decode("utf-8", "replace")
            here = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        program = command.split("\0", 1)[0]
        if name in program and here == cwd:
            found.append(int(pid))
    return found


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def repo_record(name, url, files):
    return {"REPO_NAME": name, "REPO_URL": url, "REPO_BACKEND": "LOCAL",
            "RESTIC_PASSWORD": "test-password", "RESTIC_PACK_SIZE": "16",
            "FILES_TO_BACKUP": files, "EXCLUDE_FILES": "", "BACKUP_INTERVAL": 60,
            "AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None,
            "REST_USER": None, "REST_PASSWORD": None}


class ServiceCase(unittest.TestCase):
    """A scratch deployment of the service; the helpers below fill it."""

    def setUp(self):
        # The deployment's path holds an umlaut: ..\config.json is read from it.
        self.root = tempfile.mkdtemp(prefix="Büro-", dir=ARGS.scratch)
        self.work = os.path.join(self.root, "work")
        self.fake = os.path.join(self.root, "fake")
        os.makedirs(self.work)
        shutil.copy(ARGS.restic, os.path.join(self.work, "quillhold_windows_64.exe"))
        shutil.copy(ARGS.main, os.path.join(self.work, ARGS.main_name))
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        # What a failed test left running (a service whose console driver is gone, a new
        # version started by an update) would keep wine's desktop, and with it the next
        # tests' notification area, as it is.
        for pid in processes_running("main.exe", self.work):
            os.kill(pid, 9)
        deadline = time.time() + 10
        while processes_running("quillhold_windows_64", self.work) and time.time() < deadline:
            time.sleep(0.2)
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

    def start(self, display=False, args=()):
        """Starts the service; `args` are its arguments, a word with blanks (or an empty one)
        quoted as a command line writes it."""
        service = Service(self.root, {"SSL_CERT_FILE": windows_path(SERVER.ca_file),
                                      "FAKE_RESTIC_DIR": windows_path(self.fake)}, display,
                          args=args)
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
        args = [read_text(os.path.join(folder, name))
                for name in self.calls(folder, "args")]
        self.assertEqual(args[0], "-r\nrepo\nunlock\n")
        self.assertTrue(args[1].startswith("backup\n-r\nrepo\n--compression\nmax\n--json\n"
                                           + windows_path(data).split(" ")[0] + "\nund\n"),
                        args[1])
        env = read_text(os.path.join(folder, "call-1.env"))
        self.assertIn("RESTIC_PASSWORD=test-password\n", env)
        service.send("ctrl-c")
        self.assertEqual(service.wait_exit(), 0, err)

    def test_lists_shadow_copy_and_low_priority_reach_restic(self):
        # A path with blanks as a list element is one argument; several patterns are one
        # --exclude each; USE_FS_SNAPSHOT asks for a shadow copy; LOW_PRIORITY starts restic
        # below normal priority. A record without the keys runs as ever.
        quiet = self.script("quiet", SUMMARY + "\n")
        plain = self.script("plain", SUMMARY + "\n")
        record = repo_record("Leise", "quiet", "")
        record["FILES_TO_BACKUP"] = ["C:\\Users\\anna\\OneDrive - Firma", "D:\\Daten"]
        record["EXCLUDE_FILES"] = ["*.tmp", "C:\\Users\\*\\AppData"]
        record["USE_FS_SNAPSHOT"] = True
        record["LOW_PRIORITY"] = True
        self.configure([record, repo_record("Normal", "plain", "C:\\a C:\\b")])
        service = self.start()
        for folder in (quiet, plain):
            deadline = time.time() + 60
            while not os.path.exists(os.path.join(folder, "call-1.priority")) \
                    and time.time() < deadline:
                time.sleep(0.2)
        service.send("ctrl-c")
        self.assertEqual(service.wait_exit(), 0, service.text("err"))
        self.assertEqual(read_text(os.path.join(quiet, "call-1.args")),
                         "backup\n-r\nquiet\n--compression\nmax\n--json\n--use-fs-snapshot\n"
                         "C:\\Users\\anna\\OneDrive - Firma\nD:\\Daten\n"
                         "--exclude=*.tmp\n--exclude=C:\\Users\\*\\AppData\n")
        self.assertEqual(read_text(os.path.join(plain, "call-1.args")),
                         "backup\n-r\nplain\n--compression\nmax\n--json\nC:\\a\nC:\\b\n")
        for call in ("call-0.priority", "call-1.priority"):
            self.assertEqual(read_text(os.path.join(quiet, call)), "below_normal\n")
            self.assertEqual(read_text(os.path.join(plain, call)), "normal\n")
        self.assertNotIn("USE_FS_SNAPSHOT", service.text("err"))

    def test_other_arguments_are_ignored_and_the_service_runs(self):
        # A task that passes arguments must not stop the backups: every list but one of the
        # two options alone starts the service as none does, and nothing is said about them.
        self.script("repo", SUMMARY + "\n")
        self.configure([repo_record("Büro", "repo", "C:\\x")], mail=False)
        for args in ([], ["--help"], ["-h"], ["-v", "--config", "/x", '"extra words"'],
                     ['""'], ["--self-test", "extra"]):
            with self.subTest(args=args):
                service = self.start(args=args)
                self.assertTrue(service.wait_for("err", "Backupprozess beendet"),
                                service.text("out") + service.text("err"))
                out, err = service.text("out"), service.text("err")
                self.assertIn("Job: Büro\nTyp: summary Daten: {'message_type': 'summary'", out)
                self.assertIn("Füge Repo Büro zum Scheduler hinzu.", err)
                for unsaid in ("Aufruf", "extra", "--config", "--help"):
                    self.assertNotIn(unsaid, err)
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

    def test_without_ssl_cert_file_the_windows_store_decides(self):
        # Without SSL_CERT_FILE the service verifies against Windows' certificate store
        # (curl's native CA option): the test CA is refused until it is in the user's Root
        # store, as an administrator would put a company CA there.
        self.script("repo", SUMMARY + "\n")
        self.configure([repo_record("Büro", "repo", "C:\\x")])
        env = {"SSL_CERT_FILE": None, "FAKE_RESTIC_DIR": windows_path(self.fake)}
        ca = windows_path(SERVER.ca_file)
        mails = len(SERVER.wait_for("DATA", 0, 0))
        service = Service(self.root, env)
        self.services.append(service)
        self.assertTrue(service.wait_for("err", "Zertifikat des Servers nicht anerkannt"),
                        service.text("err"))
        service.stop()
        self.assertEqual(len(SERVER.wait_for("DATA", 0, 0)), mails)
        subprocess.run(["wine", ARGS.cert_store, "add", ca], check=True)
        try:
            service = Service(self.root, env)
            self.services.append(service)
            delivered = SERVER.wait_for("DATA", mails + 1)[mails:]
            self.assertEqual(len(delivered), 1, service.text("err"))
            self.assertIn("Software Version: 6.0", delivered[0]["body"])
            service.stop()
        finally:
            subprocess.run(["wine", ARGS.cert_store, "remove", ca], check=True)

    def test_missing_configuration_ends_with_an_error(self):
        service = self.start()
        self.assertNotEqual(service.wait_exit(), 0)
        self.assertIn("config.json", service.text("err"))


def restart_wine_server(environment):
    """Ends the prefix's wine server and starts a persistent one with wine's own services in
    `environment`; their output goes nowhere, so that no test's pipe is held by them."""
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    subprocess.run(["wineserver", "-k"], check=False, **quiet)
    subprocess.run(["wineserver", "-w"], check=False, **quiet)
    subprocess.run(["wineserver", "-p"], env=environment, check=True, **quiet)
    subprocess.run(["wineboot"], env=environment, check=True, **quiet)


@unittest.skipUnless(os.environ.get("DISPLAY"), "the tray needs a display (xvfb-run)")
class TrayTest(ServiceCase):
    """The icon in wine's notification area (on the xvfb display)."""

    # Wine's desktop (and the notification area in it) belongs to the wine server's first
    # programs: started without a display, as the other tests run, it cannot hold a window
    # for the icon. So these tests run on a wine server started on the xvfb display, and leave
    # one without a display behind, as they found it.
    @classmethod
    def setUpClass(cls):
        restart_wine_server(os.environ)

    @classmethod
    def tearDownClass(cls):
        restart_wine_server({name: value for name, value in os.environ.items()
                             if name != "DISPLAY"})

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


NGINX_CONF = """daemon on;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{}}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name localhost;
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    location /quillhold/windows/metadata/ {{ alias {repository}/metadata/; }}
    location /quillhold/windows/targets/ {{ alias {repository}/targets/; }}
  }}
}}
"""


class UpdateRoadCase(ServiceCase):
    """6.0 installed in %ProgramFiles%\\Quillhold, a 6.1 (new_main) published with the release
    tool and served by nginx over HTTPS."""

    def new_main(self):
        return ARGS.packaged[1]

    def start_60(self):
        """Starts the installed 6.0 with the road's settings; robocopy is the stand-in, first
        on WINEPATH."""
        service = Service(
            self.root,
            {"SSL_CERT_FILE": windows_path(SERVER.ca_file), "FAKE_RESTIC_DIR": windows_path(self.fake),
             "QUILLHOLD_UPDATE_HOST": "localhost:%d" % self.port,
             "WINEPATH": windows_path(self.bin)},
            program='"C:\\Program Files\\Quillhold\\main.exe"',
            settings=["PROGRAMDATA=" + windows_path(self.data),
                      "TEMP=" + windows_path(self.temp), "TMP=" + windows_path(self.temp)])
        self.services.append(service)
        return service

    def setUp(self):
        super().setUp()
        # The install directory is the wine prefix's own %ProgramFiles%\Quillhold (wine sets
        # ProgramFiles for each process from its registry); PROGRAMDATA and TEMP are set
        # through the console driver, so the update cache, and with it the new version's
        # files, lie below a path with an umlaut.
        self.install = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")),
                                    "drive_c", "Program Files", "Quillhold")
        shutil.rmtree(self.install, ignore_errors=True)
        self.data = os.path.join(self.root, "Daten")
        self.temp = os.path.join(self.root, "Temp")
        self.repository = os.path.join(self.root, "repository")
        self.bin = os.path.join(self.root, "bin")
        self.nginx = os.path.join(self.root, "nginx")
        for folder in (self.install, self.data, self.temp, self.bin,
                       os.path.join(self.nginx, "tmp")):
            os.makedirs(folder)
        shutil.copy(ARGS.robocopy, os.path.join(self.bin, "robocopy.exe"))
        self.release("init")
        root_json = os.path.join(self.repository, "metadata", "root.json")
        self.tree_61 = os.path.join(self.root, "tree-6.1")
        os.makedirs(self.tree_61)
        for tree, main in ((self.install, ARGS.packaged[0]), (self.tree_61, self.new_main())):
            shutil.copy(main, os.path.join(tree, "main.exe"))
            shutil.copy(root_json, os.path.join(tree, "root.json"))
        self.release("add", self.tree_61, "--version", "6.1",
                     "--change", "Backups melden sich jetzt schneller",
                     "--change", "Neue Übersicht im Bericht")
        self.port = self.start_nginx()

    def tearDown(self):
        pid_file = os.path.join(self.nginx, "nginx.pid")
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                os.kill(int(f.read()), 15)
        super().tearDown()
        shutil.rmtree(self.install, ignore_errors=True)

    def release(self, *args):
        subprocess.run([ARGS.release_tool, "--repo", self.repository] + list(args), check=True,
                       stdout=subprocess.DEVNULL)

    def start_nginx(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        conf = os.path.join(self.nginx, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=self.nginx, port=port, repository=self.repository,
                                      certificate=os.path.join(SERVER.dir, "server.pem"),
                                      key=os.path.join(SERVER.dir, "server.key")))
        subprocess.run([ARGS.nginx, "-c", conf, "-e", os.path.join(self.nginx, "error.log")],
                       check=True)
        return port

    def requests(self, text, after=None):
        """How many requests of the access log hold `text` (after the first that holds
        `after`, when given)."""
        with open(os.path.join(self.nginx, "access.log")) as f:
            lines = f.readlines()
        if after is not None:
            lines = lines[next((i for i, line in enumerate(lines) if after in line), len(lines)):]
        return sum(text in line for line in lines)

    def wait_until(self, check, limit=60):
        deadline = time.time() + limit
        while not check() and time.time() < deadline:
            time.sleep(0.2)
        return check()


@unittest.skipUnless("--packaged" in sys.argv, "needs the packaged builds (--packaged)")
class UpdateRoadTest(UpdateRoadCase):
    """The whole update under wine: 6.0 finds 6.1, writes and starts its batch script and
    ends; the script waits for it, copies with robocopy and starts 6.1, which backs up and
    mails."""

    def test_60_replaces_itself_by_61(self):
        self.script("repo", SUMMARY + "\n")
        self.configure([repo_record("Büro", "repo", "C:\\Daten")])
        mails = len(SERVER.wait_for("DATA", 0, 0))
        install = "C:\\Program Files\\Quillhold"
        service = Service(
            self.root,
            {"SSL_CERT_FILE": windows_path(SERVER.ca_file), "FAKE_RESTIC_DIR": windows_path(self.fake),
             "QUILLHOLD_UPDATE_HOST": "localhost:%d" % self.port,
             "WINEPATH": windows_path(self.bin)},
            program='"%s\\main.exe"' % install,
            settings=["PROGRAMDATA=" + windows_path(self.data),
                      "TEMP=" + windows_path(self.temp), "TMP=" + windows_path(self.temp)])
        self.services.append(service)
        status = service.wait_exit(180)
        out, err = service.text("out"), service.text("err")
        self.assertEqual(status, 0, out + err)
        self.assertIn("Quillhold 6.0", err)
        self.assertIn("changes in this update:\n", out)
        self.assertIn("\t- Backups melden sich jetzt schneller\n", out)
        self.assertIn("\t- Neue Übersicht im Bericht\n", out)
        self.assertIn("100.0%", out)
        log_file = install + "\\install.log"
        self.assertIn("logging install script output to " + log_file, err)
        self.assertIn("writing windows batch script:\n@echo off", err)
        script = err.split("temporary batch script created: ", 1)[1].split("\n", 1)[0]
        self.assertTrue(script.startswith(windows_path(self.temp) + "\\"), script)
        self.assertIn("starting script in new console: ", err)
        self.assertNotIn("using custom process creation flags", err)
        self.assertIn("exiting", err)
        # The script waits for 6.0's end, copies, starts 6.1 in the working directory and
        # deletes itself; 6.1 backs up and mails, and its checks find nothing newer.
        log = os.path.join(self.install, "install.log")
        self.assertTrue(self.wait_until(
            lambda: os.path.exists(log) and "starting the new version" in read_oem(log)),
            read_oem(log) if os.path.exists(log) else "no install.log")
        self.assertIn("robocopy ended with exit code 1: starting the new version", read_oem(log))
        with open(ARGS.packaged[1], "rb") as new, open(os.path.join(self.install, "main.exe"),
                                                        "rb") as installed:
            self.assertEqual(new.read(), installed.read())
        def mails_of_61():
            return [m for m in SERVER.wait_for("DATA", 0, 0)[mails:]
                    if "Software Version: 6.1" in m["body"]]
        self.wait_until(mails_of_61, 120)
        delivered = mails_of_61()
        self.assertEqual(len(delivered), 1, read_oem(log))
        self.assertEqual(delivered[0]["subject"], "Backupreport Büro")
        self.assertEqual(len(processes_running("main.exe", self.work)), 1)
        script_file = os.path.join(self.temp, script.rsplit("\\", 1)[1])
        self.assertTrue(self.wait_until(lambda: not os.path.exists(script_file), 30),
                        script_file + " is still there")
        timestamp = "GET /quillhold/windows/metadata/timestamp.json"
        self.assertTrue(self.wait_until(
            lambda: self.requests(timestamp, after="Quillhold-6.1.tar.gz") >= 1, 60),
            "6.1 did not check for updates")
        self.assertEqual(self.requests("Quillhold-6.1.tar.gz"), 1)
        self.assertEqual(os.listdir(self.temp), [])

    def test_61_that_crashes_after_start_up_is_reverted(self):
        """A 6.1 that crashes right after its start-up check, under a supervisor that starts
        the service whenever none runs (as the task's repetition does): the batch script
        starts it once, the supervisor twice more, and on that third start it puts 6.0 back
        through the installer and its batch script; 6.0 then backs up and mails."""
        if not ARGS.crashing:
            self.skipTest("needs the crashing 6.1 (--crashing)")
        shutil.rmtree(self.repository)
        self.release("init")
        root_json = os.path.join(self.repository, "metadata", "root.json")
        for tree, main in ((self.install, ARGS.packaged[0]), (self.tree_61, ARGS.crashing)):
            shutil.copy(main, os.path.join(tree, "main.exe"))
            shutil.copy(root_json, os.path.join(tree, "root.json"))
        self.release("add", self.tree_61, "--version", "6.1", "--change", "Probezeit")
        self.script("repo", SUMMARY + "\n")
        self.configure([repo_record("Büro", "repo", "C:\\Daten")])
        mails = len(SERVER.wait_for("DATA", 0, 0))
        backup_log = os.path.join(self.root, "backup.log")
        def log():
            return read_text(backup_log) if os.path.exists(backup_log) else ""
        starts = 0
        while starts < 5 and "Update auf 6.1 zurückgenommen" not in log():
            starts += 1
            service = Service(
                self.root,
                {"SSL_CERT_FILE": windows_path(SERVER.ca_file),
                 "FAKE_RESTIC_DIR": windows_path(self.fake),
                 "QUILLHOLD_UPDATE_HOST": "localhost:%d" % self.port,
                 "WINEPATH": windows_path(self.bin)},
                program='"C:\\Program Files\\Quillhold\\main.exe"',
                settings=["PROGRAMDATA=" + windows_path(self.data),
                          "TEMP=" + windows_path(self.temp), "TMP=" + windows_path(self.temp)])
            self.services.append(service)
            service.wait_exit(180)
            # The unit of the supervisor: every main.exe in the working directory, also the
            # one an update's script started.
            self.wait_until(lambda: not processes_running("main.exe", self.work)
                            or "zurückgenommen" in log(), 180)
        self.assertIn("ERROR [quillhold] Update auf 6.1 zurückgenommen", log())
        self.assertEqual(starts, 3, log())
        self.assertEqual(log().count("Update auf 6.1 zurückgenommen"), 1, log())
        def mails_of_60_after_revert():
            return [m for m in SERVER.wait_for("DATA", 0, 0)[mails:]
                    if "Software Version: 6.0" in m["body"]]
        self.assertTrue(self.wait_until(mails_of_60_after_revert, 120), log())
        with open(ARGS.packaged[0], "rb") as old, open(os.path.join(self.install, "main.exe"),
                                                        "rb") as installed:
            self.assertEqual(old.read(), installed.read())
        cache = os.path.join(self.data, "Quillhold", "update_cache")
        self.assertIn('"version":"6.1"', read_text(os.path.join(cache, "bad_version.json")))
        self.assertTrue(self.wait_until(
            lambda: not os.path.exists(os.path.join(cache, "probation.json"))
            and not os.path.exists(os.path.join(cache, "kept")), 30), os.listdir(cache))
        self.assertEqual(len(processes_running("main.exe", self.work)), 1)


@unittest.skipUnless("--broken" in sys.argv, "needs the broken 6.1 (--broken)")
class BrokenUpdateTest(UpdateRoadCase):
    """A signed 6.1 that crashes as soon as it starts: 6.0 runs its self-test before
    installing it, does not install it, remembers it as bad and goes on backing up."""

    def new_main(self):
        return ARGS.broken

    def test_a_61_that_fails_its_self_test_is_not_installed(self):
        self.script("repo", SUMMARY + "\n")
        self.configure([repo_record("Büro", "repo", "C:\\Daten")])
        service = self.start_60()
        # The start-up check rejects 6.1; the scheduled check, due at once, leaves it alone;
        # the backup runs.
        self.assertTrue(service.wait_for("err", "Update auf 6.1 wird nicht versucht", 180),
                        service.text("err"))
        self.assertTrue(service.wait_for("err", "Backupprozess beendet", 60), service.text("err"))
        err = service.text("err")
        self.assertRegex(err, r"ERROR \[quillhold\] Update auf 6\.1 verworfen: mit Status \d+ beendet")
        self.assertIn("Neue Version 6.1 gefunden (laufende Version 6.0).", err)
        self.assertNotIn("wird installiert", err)
        self.assertNotIn("writing windows batch script", err)
        self.assertIsNone(service.process.poll())
        with open(ARGS.packaged[0], "rb") as old, open(os.path.join(self.install, "main.exe"),
                                                        "rb") as installed:
            self.assertEqual(old.read(), installed.read())
        cache = os.path.join(self.data, "Quillhold", "update_cache")
        with open(os.path.join(cache, "bad_version.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["version"], "6.1")
        self.assertEqual(os.listdir(os.path.join(cache, "targets")), [])
        self.assertEqual(self.requests("Quillhold-6.1.tar.gz"), 1)
        self.assertEqual(os.listdir(self.temp), [])
        service.stop()


def read_oem(path):
    """install.log: cmd writes it in the console's code page (850 under wine's German or
    437 under its English locale); the ASCII lines checked here read alike in both."""
    with open(path, "rb") as f:
        return f.read().decode("cp437").replace("\r\n", "\n")


@unittest.skipUnless("--package" in sys.argv, "needs the package script (--package)")
class PackageTest(ServiceCase):
    """Quillhold-windows-x64.zip as an administrator gets it: unpacked into an install
    directory, its main.exe runs as the packaged service from there."""

    def make_zip(self):
        """The zip as the package script makes it, unpacked into a Programme folder; returns
        the Windows path of the unpacked Quillhold folder."""
        cmake, script, main, tuf, notes, example = ARGS.package
        root_json = os.path.join(self.root, "root.json")
        with open(root_json, "w") as f:
            f.write('{"signed": {"_type": "root"}}')
        archive = os.path.join(self.root, "Quillhold-windows-x64.zip")
        subprocess.run([cmake, "-DROOT_JSON=" + root_json,
                        "-DDIR=" + os.path.join(self.root, "package", "Quillhold"),
                        "-DMAIN=" + main, "-DTUF=" + tuf, "-DNOTES=" + notes,
                        "-DEXAMPLE=" + example, "-DZIP=" + archive,
                        "-P", script], check=True, stdout=subprocess.DEVNULL)
        with zipfile.ZipFile(archive) as zipped:
            self.assertEqual(sorted(name for name in zipped.namelist() if not name.endswith("/")),
                             ["Quillhold/Beispiel/config.json", "Quillhold/LIESMICH.txt",
                              "Quillhold/main.exe", "Quillhold/quillhold-tuf.exe",
                              "Quillhold/root.json"])
            programs = os.path.join(self.root, "Programme")
            zipped.extractall(programs)
        return windows_path(os.path.join(programs, "Quillhold"))

    def test_the_zip_holds_the_packaged_service(self):
        install = self.make_zip()
        self.script("repo", SUMMARY + "\n")
        self.configure([repo_record("Büro", "repo", "C:\\x")])
        mails = len(SERVER.wait_for("DATA", 0, 0))
        service = Service(self.root, {"SSL_CERT_FILE": windows_path(SERVER.ca_file),
                                      "FAKE_RESTIC_DIR": windows_path(self.fake)},
                          program='"%s\\main.exe"' % install)
        self.services.append(service)
        # The packaged form: its module directory is beside the exe, wherever it lies.
        self.assertTrue(service.wait_for("out", "\n"), service.text("err"))
        self.assertEqual(service.text("out").split("\n", 1)[0], install + "\\app")
        delivered = SERVER.wait_for("DATA", mails + 1)[mails:]
        self.assertEqual(len(delivered), 1, service.text("err"))
        self.assertIn("Software Version: 6.0", delivered[0]["body"])
        service.send("ctrl-c")
        self.assertEqual(service.wait_exit(), 0, service.text("err"))

    def test_the_example_configuration_passes_the_self_test(self):
        """Beispiel\\config.json, put in place as LIESMICH.txt says, with its Windows paths
        and MAIL and ALERTS as they stand."""
        install = self.make_zip()
        shutil.copy(os.path.join(self.root, "Programme", "Quillhold", "Beispiel", "config.json"),
                    os.path.join(self.root, "config.json"))
        with open(os.path.join(self.root, "config.json"), encoding="utf-8") as f:
            example = json.load(f)
        self.assertIn("MAIL", example)
        self.assertIn("ALERTS", example)
        self.assertRegex(example["REPOSITORIES"][0]["REPO_URL"], r"^[A-Z]:\\")
        result = subprocess.run(["wine", os.path.join(self.root, "Programme", "Quillhold",
                                                      "main.exe"), "--self-test"],
                                cwd=self.work, capture_output=True, timeout=120)
        out = result.stdout.decode("utf-8", "replace")
        err = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, err)
        self.assertIn("Quillhold 6.0", out.replace("\r", "").split("\n"), out + err)
        self.assertNotIn("ungültige Konfiguration", err)


def main():
    global ARGS, SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--main", required=True)
    parser.add_argument("--restic", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--click", required=True)
    parser.add_argument("--cert-store", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--packaged", nargs=2, metavar=("MAIN_60", "MAIN_61"))
    parser.add_argument("--crashing", help="a 6.1 that crashes after start-up")
    parser.add_argument("--broken", metavar="MAIN_61_BROKEN")
    parser.add_argument("--release-tool")
    parser.add_argument("--nginx")
    parser.add_argument("--robocopy")
    parser.add_argument("--package", nargs=6,
                        metavar=("CMAKE", "SCRIPT", "MAIN", "TUF", "NOTES", "EXAMPLE"))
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
