#!/usr/bin/python3
"""Every command of the README's sh blocks is run here, or named with what runs it.

Usage: readme_commands_test.py SOURCE_DIR BUILD_DIR

Each command (a line of an sh block; continued lines and here-documents belong to it;
comments dropped) must have a row in COMMANDS. A row either runs the command, as the README
writes it, in one bash session inside a scratch directory, with the absolute paths of the
README moved below that directory (MOVED), with set-up before it and checks after it; or it
names the test or demo that runs the command where this test cannot (systemd, the real backup
server, the two top-level scripts). A command without a row fails the test, and so does a
row whose command is no longer in the README.

Every example configuration of the README (a json block that is a whole configuration) passes
the built service's --self-test in a scratch working directory.

Exit status 77 (skipped) when everything ran but the log-rotation snippet is not in the tree.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
README = os.path.join(SOURCE, "README.md")
LOGROTATE_SNIPPET = os.path.join(SOURCE, "deploy/logrotate/quillhold")

# The README's absolute paths and the trees it names, as the scratch directory holds them.
# Longest first; "~" is the home of the user who runs the commands.
MOVED = [
    ("/var/lib/quillhold", "$S/var/lib/quillhold"),
    ("/usr/share/doc/quillhold", "$S/usr/share/doc/quillhold"),
    ("/opt/Quillhold", "$S/opt/Quillhold"),
    ("/srv/", "$S/srv/"),
    ("/etc/", "$S/etc/"),
    ("/tmp/", "$S/tmp/"),
    ("/home/anna", "$S/home/anna"),
    ("~/", "$HOME/"),
]

RESTIC_PASSWORD = "nur für den Test"
UNIT_CHECK = """
unit=$S/etc/systemd/system/quillhold.service
grep -qx 'WorkingDirectory=/var/lib/quillhold/work' "$unit"
grep -qx 'ExecStart=/opt/Quillhold/main' "$unit"
"""

SYSTEMD = ("systemd's own command: there is no systemd as process 1 on a build machine. The "
           "unit file it works on is copied and checked above, and UpdateRoad.From60To61 runs "
           "systemd-analyze verify on it against an installed tree")
BACKUP_SERVER = ("needs the real backup server; the SFTP backend test (tests/backends, "
                 "servers.cpp) logs in with a key and a known_hosts line made the same way")
PACKAGE = ("the Debian package's test, DebianPackage.InstallRunRemovePurge "
           "(tests/deploy/package_deb_test.sh), installs the package so, in a private mount "
           "namespace, and runs the installed service and systemd-analyze verify on its unit")
RENEWAL = ("systemd's own command; ReleaseRenewal.UnitsRenewAnExpiringTimestamp verifies the "
           "two units with systemd-analyze and runs the service's command line")
# A release tree as the publisher has it: the packaged program and its root.
RELEASE_TREE = """mkdir -p "$S/tmp/tree"; cp "$BUILD/src/main" "$S/tmp/tree/main"; echo '{}' >"$S/tmp/tree/root.json"
"""

# command -> ("run", set-up before, checks after) or ("covered", where it is run)
COMMANDS = {
    "scripts/demo.sh": ("covered", "the demo itself"),
    "scripts/test.sh": ("covered", "the test command: CI runs it (.ci/run)"),
    "apt install ./quillhold_6.0-1_amd64.deb": ("covered", PACKAGE),
    "cp /usr/share/doc/quillhold/examples/config.json /var/lib/quillhold/config.json":
        ("run", 'mkdir -p "$S/usr/share/doc/quillhold/examples" "$S/var/lib/quillhold"\n'
                'cp "$SOURCE/deploy/debian/config.json" "$S/usr/share/doc/quillhold/examples/"',
         'cmp "$SOURCE/deploy/debian/config.json" "$S/var/lib/quillhold/config.json"'),
    "mkdir -p /opt/Quillhold && tar -xzf /tmp/Quillhold-6.0.tar.gz -C /opt/Quillhold":
        ("run", RELEASE_TREE + 'tar -czf "$S/tmp/Quillhold-6.0.tar.gz" -C "$S/tmp/tree" .',
         '[ -x "$S/opt/Quillhold/main" ] && [ -f "$S/opt/Quillhold/root.json" ]'),
    "mkdir -p /var/lib/quillhold/work": ("run", "", '[ -d "$S/var/lib/quillhold/work" ]'),
    "ln -s /usr/bin/restic /var/lib/quillhold/work/quillhold_linux_64":
        ("run", "", '"$S/var/lib/quillhold/work/quillhold_linux_64" version | grep -q "^restic "'),
    "chmod 600 /var/lib/quillhold/config.json":
        ("run", 'chmod 644 "$S/var/lib/quillhold/config.json"',
         '[ "$(stat -c %a "$S/var/lib/quillhold/config.json")" = 600 ]'),
    "restic init -r /srv/backup/buero":
        ("run", "", '[ -f "$S/srv/backup/buero/config" ]'),
    "cd /var/lib/quillhold/work && /opt/Quillhold/main":
        ("covered", "scripts/demo.sh runs the service so, from its working directory "
                    "(demo/work), and so do the integration tests (tests/integration)"),
    "cp deploy/quillhold.service /etc/systemd/system/quillhold.service":
        ("run", 'mkdir -p "$S/etc/systemd/system"', UNIT_CHECK),
    "systemctl daemon-reload": ("covered", SYSTEMD),
    "systemctl enable --now quillhold": ("covered", SYSTEMD),
    "systemctl status quillhold": ("covered", SYSTEMD),
    "journalctl -u quillhold -f": ("covered", SYSTEMD),
    "cp deploy/logrotate/quillhold /etc/logrotate.d/quillhold":
        ("logrotate", 'mkdir -p "$S/etc/logrotate.d"',
         # The snippet's own paths, moved as the commands' are.
         'sed -i "s#/var/lib/quillhold#$S/var/lib/quillhold#g" "$S/etc/logrotate.d/quillhold"\n'
         'echo "a record" >"$S/var/lib/quillhold/backup.log"'),
    "logrotate -d /etc/logrotate.d/quillhold":
        ("logrotate", "",
         # A dry run: it names the log and changes nothing.
         'grep -q "a record" "$S/var/lib/quillhold/backup.log"'),
    "restic -r /srv/backup/buero snapshots":
        # A snapshot as the service makes one.
        ("run", 'mkdir -p "$S/home/anna"; echo "Angebot für Müller & Söhne" >"$S/home/anna/Angebot.odt"\n'
                'restic -r "$S/srv/backup/buero" backup --quiet "$S/home/anna" >/dev/null',
         ""),
    "restic -r /srv/backup/buero forget --host \"$(hostname)\" --keep-last 2 --keep-daily 7 --dry-run":
        # A dry run: it lists what it would keep and removes nothing.
        ("run", 'restic -r "$S/srv/backup/buero" backup --quiet "$S/home/anna" >/dev/null\n'
                'before=$(restic -r "$S/srv/backup/buero" snapshots --json)',
         '[ "$(restic -r "$S/srv/backup/buero" snapshots --json)" = "$before" ]'),
    "restic -r /srv/backup/buero restore latest --target /tmp/restore --include /home/anna/Angebot.odt":
        ("run", 'echo "später geändert" >"$S/home/anna/Angebot.odt"',
         'grep -qx "Angebot für Müller & Söhne" "$S/tmp/restore$S/home/anna/Angebot.odt"'),
    "ssh-keygen -t ed25519 -N '' -f ~/.ssh/quillhold_backup":
        ("run", 'mkdir -p -m 700 "$HOME/.ssh"', '[ -f "$HOME/.ssh/quillhold_backup.pub" ]'),
    "ssh-copy-id -i ~/.ssh/quillhold_backup.pub backup@backup.example.com":
        ("covered", BACKUP_SERVER),
    "ssh-keyscan -p 22 backup.example.com >> ~/.ssh/known_hosts": ("covered", BACKUP_SERVER),
    "cat >> ~/.ssh/config <<'EOF'": ("run", "", ""),
    "chmod 600 ~/.ssh/config":
        ("run", "",
         # ssh reads the host alias as the README says (offline: -G only prints).
         'ssh -F "$HOME/.ssh/config" -G backup-host </dev/null >"$S/ssh-G" 2>/dev/null\n'
         'grep -qix "hostname backup.example.com" "$S/ssh-G"\n'
         'grep -qix "user backup" "$S/ssh-G"\n'
         'grep -qix "identityfile ~/.ssh/quillhold_backup" "$S/ssh-G"\n'
         'grep -qix "batchmode yes" "$S/ssh-G"'),
    'R="quillhold-release --repo /srv/quillhold-repo"': ("run", "", ""),
    "$R init --threshold root=2 --expires timestamp=7":
        ("run", "", '[ -f "$S/srv/quillhold-repo/metadata/1.root.json" ]'),
    '$R add /tmp/quillhold-6.1 --version 6.1 --change "Schnellerer Download" '
    '--change "Neue Mail-Einstellungen"':
        ("run", 'cp -r "$S/tmp/tree" "$S/tmp/quillhold-6.1"', ""),
    "cp deploy/release/quillhold-release-renew.service deploy/release/quillhold-release-renew.timer "
    "/etc/systemd/system/":
        ("run", 'mkdir -p "$S/etc/systemd/system"',
         'grep -q "^ExecStart=/usr/local/bin/quillhold-release --repo /srv/quillhold-repo renew" '
         '"$S/etc/systemd/system/quillhold-release-renew.service"\n'
         'grep -qx "OnCalendar=daily" "$S/etc/systemd/system/quillhold-release-renew.timer"'),
    "systemctl enable --now quillhold-release-renew.timer": ("covered", RENEWAL),
    "systemctl list-timers quillhold-release-renew.timer": ("covered", RENEWAL),
    "$R status":
        ("run", "", ""),
    "$R renew --within 3": ("run", "", ""),
    "$R rotate timestamp":
        ("run", "", '$R status | grep -q "Quillhold-6.1.tar.gz"'),
    '$R add /tmp/quillhold-6.2 --version 6.2 --change "Neue Mail-Einstellungen" --rollout 10':
        ("run", 'cp -r "$S/tmp/quillhold-6.1" "$S/tmp/quillhold-6.2"',
         '$R status | grep -q "Quillhold-6.2.tar.gz.*rolled out to 10%"'),
    "$R rollout 6.2 50": ("run", "", '$R status | grep -q "Quillhold-6.2.tar.gz.*rolled out to 50%"'),
    "$R rollout 6.2 0": ("run", "", '$R status | grep -q "Quillhold-6.2.tar.gz.*rolled out to 0%"'),
    "$R rollout 6.2 100": ("run", "", '! $R status | grep -q "Quillhold-6.2.tar.gz.*rolled out"'),
    '$R add /tmp/quillhold-6.3rc1 --version 6.3rc1 --change "Test"':
        ("run", 'cp -r "$S/tmp/quillhold-6.1" "$S/tmp/quillhold-6.3rc1"',
         '$R status | grep -q "Quillhold-6.3rc1.tar.gz"'),
}


def without_comment(line):
    """The line up to a "#" that starts it or follows a blank, outside quotes."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i].rstrip()
    return line


def readme_commands(text):
    """The commands of the sh blocks, in order: one text each, comments dropped, continued
    lines joined with one space, a here-document kept as its first line."""
    commands = []
    block = None
    heredoc = None
    pending = ""
    for raw in text.split("\n"):
        line = raw.strip()
        if block is None:
            if line == "```sh":
                block = []
            continue
        if line.startswith("```"):
            block = None
            continue
        if heredoc:
            commands[-1][1].append(raw)
            if line == heredoc:
                heredoc = None
            continue
        line = without_comment(line)
        if not line and not pending:
            continue
        if line.endswith("\\"):
            pending += line[:-1].strip() + " "
            continue
        command = pending + line
        pending = ""
        commands.append((command, [raw]))
        found = re.search(r"<<'?(\w+)'?$", command)
        if found:
            heredoc = found.group(1)
    return commands


def readme_configurations(text):
    """The README's example configurations: each json block that is a whole configuration
    (an object with LOG_LEVEL and REPOSITORIES), with its first line's number."""
    found = []
    for match in re.finditer(r"^```json\n(.*?)^```", text, re.S | re.M):
        try:
            document = json.loads(match.group(1))
        except ValueError:
            continue  # a block of several records, shown one by one
        if isinstance(document, dict) and "LOG_LEVEL" in document and "REPOSITORIES" in document:
            found.append((text.count("\n", 0, match.start()) + 2, match.group(1)))
    return found


def check_configurations(text, scratch):
    """Each example configuration, as ../config.json of a working directory, passes the built
    service's own check (--self-test): it is JSON the service reads, every record is valid, and
    no ERROR is logged but, for one without the optional MAIL, that no report goes out.
    Returns the failures."""
    failures = []
    program = os.path.join(BUILD, "src", "main")
    for line, config in readme_configurations(text):
        site = os.path.join(scratch, "config-%d" % line)
        os.makedirs(os.path.join(site, "work"))
        with open(os.path.join(site, "config.json"), "w", encoding="utf-8") as f:
            f.write(config)
        os.chmod(os.path.join(site, "config.json"), 0o600)
        result = subprocess.run([program, "--self-test"], cwd=os.path.join(site, "work"),
                                capture_output=True, text=True, timeout=60)
        # An example without MAIL (it is optional) is told once that no report goes out.
        no_mail = "MAIL" not in json.loads(config)
        errors = [l for l in result.stderr.splitlines() if " ERROR " in l and
                  not (no_mail and "Mail-Einstellungen unvollständig" in l)]
        if result.returncode != 0 or errors or "Quillhold" not in result.stdout:
            failures.append("README line %d: the example configuration fails the self-test "
                            "(status %d): %s" % (line, result.returncode,
                                                 "; ".join(errors) or result.stderr.strip()))
        else:
            print("example configuration at README line %d passes the self-test" % line)
    return failures


def moved(command):
    for old, new in MOVED:
        command = command.replace(old, new)
    return command


def main():
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    commands = readme_commands(readme)
    failures = []
    texts = [c for c, _ in commands]
    for text in texts:
        if text not in COMMANDS:
            failures.append("README command without a row in this test: " + text)
    for text in COMMANDS:
        if text not in texts:
            failures.append("row for a command the README no longer shows: " + text)
    if failures:
        sys.exit("\n".join(failures))

    snippet = os.path.exists(LOGROTATE_SNIPPET)
    scratch = tempfile.mkdtemp(prefix="quillhold-readme-")
    try:
        script = ["set -euo pipefail", 'cd "$SOURCE"']
        for text, lines in commands:
            kind, *rest = COMMANDS[text]
            if kind == "covered":
                print("covered elsewhere: %s\n    %s" % (text, rest[0]))
                continue
            if kind == "logrotate" and not snippet:
                print("not run (no %s in this tree): %s" % (LOGROTATE_SNIPPET, text))
                continue
            before, after = rest
            # A here-document's text is the file's, as written: only its command moves.
            body = "\n".join([moved(text)] + [l.strip() for l in lines[1:]])
            script += ['echo "== run: %s"' % text.replace('"', '\\"').replace("$", "\\$"),
                       before, body, after]
        # quillhold-release as the update server has it on its PATH.
        env = dict(os.environ, S=scratch, SOURCE=SOURCE, BUILD=BUILD,
                   PATH=os.path.join(BUILD, "deploy") + os.pathsep + os.environ["PATH"],
                   HOME=os.path.join(scratch, "home/root"),
                   RESTIC_PASSWORD=RESTIC_PASSWORD,
                   RESTIC_CACHE_DIR=os.path.join(scratch, "restic-cache"))
        os.makedirs(env["HOME"])
        result = subprocess.run(["bash", "-c", "\n".join(script)], env=env)
        if result.returncode != 0:
            sys.exit("a README command or its check failed (status %d)" % result.returncode)
        failures = check_configurations(readme, scratch)
        if failures:
            sys.exit("\n".join(failures))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if not snippet:
        print("SKIP: the log-rotation commands need %s" % LOGROTATE_SNIPPET)
        sys.exit(77)
    print("every README command ran or is covered")


if __name__ == "__main__":
    main()
