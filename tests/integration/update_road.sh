# tests/integration/update_road.sh: the parts of the whole update road on Linux, sourced by the
# end-to-end test (tests/integration/update_road_test.sh) and the demo (scripts/demo-update.sh).
# Runs as root inside a private mount namespace; everything lives below $road (a scratch
# directory), and a directory of it is mounted over /opt.
#
# Set before use: source_dir (the source tree), road (the scratch directory), build (the build
# tree, with the test forms of the service: tests/integration/CMakeLists.txt), builds (a scratch
# directory of the build tree: update-road/), release_tool (quillhold-release).

# Re-runs the calling script inside a private mount namespace (once).
enter_namespace() {
  if [ -z "${QUILLHOLD_ROAD_NAMESPACE:-}" ]; then
    if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
      echo "SKIP: the update road needs root and unshare for a private mount namespace"
      exit 77
    fi
    exec env QUILLHOLD_ROAD_NAMESPACE=1 unshare --mount --propagation private bash "$@"
  fi
}

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Waits up to $3 seconds (default 60) until file $2 holds the fixed text $1.
wait_for() {
  local text=$1 file=$2 limit=${3:-60} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no \"$text\" in $file after ${limit} s"
}

# Waits up to $2 seconds until the command $1 (a function or test) succeeds.
wait_until() {
  local check=$1 limit=${2:-60} i
  for ((i = 0; i < limit * 10; i++)); do
    eval "$check" && return 0
    sleep 0.1
  done
  fail "\"$check\" still not true after $limit s"
}

# A fresh road: /opt over $road/opt, a test CA, a site with restic and its configuration.
make_road() {
  rm -rf "$road"
  mkdir -p "$road/opt" "$road/ca" "$road/nginx" "$road/site/work" "$road/site/data"
  mount --bind "$road/opt" /opt
  sh "$source_dir/tests/smtp/make_test_ca.sh" "$road/ca"
  ln -s "$(command -v restic)" "$road/site/work/quillhold_linux_64"
  echo "Angebot für Müller & Söhne" >"$road/site/data/angebot.txt"
  password=$(head -c 18 /dev/urandom | base64)
  RESTIC_PASSWORD=$password restic init --quiet -r "$road/site/restic-repo"
  cat >"$road/site/config.json" <<JSON
{
  "LOG_LEVEL": "DEBUG",
  "REPOSITORIES": [
    {
      "REPO_NAME": "Büro",
      "REPO_URL": "$road/site/restic-repo",
      "REPO_BACKEND": "LOCAL",
      "RESTIC_PASSWORD": "$password",
      "RESTIC_PACK_SIZE": "16",
      "FILES_TO_BACKUP": "$road/site/data",
      "EXCLUDE_FILES": "*.tmp",
      "BACKUP_INTERVAL": 60,
      "AWS_ACCESS_KEY_ID": null,
      "AWS_SECRET_ACCESS_KEY": null,
      "REST_USER": null,
      "REST_PASSWORD": null
    }
  ]
}
JSON
  chmod 600 "$road/site/config.json"
}

# The update repository with a fresh root (the install trees carry it as their root.json).
make_repository() {
  "$release_tool" --repo "$road/repository" init >/dev/null
}

# The source tree seen at a path with blanks, "$builds/Quell Baum" (each top-level entry
# mounted there), with a scratch directory as its "bin": the development form built as from
# there ($build/tests/integration/development/main) has its install directory and update
# cache in "$builds/Quell Baum/bin/Quillhold".
mount_tree_with_blanks() {
  dev_tree="$builds/Quell Baum"
  local entry name
  mkdir -p "$dev_tree/bin" "$road/devbin"
  for entry in "$source_dir"/*; do
    name=$(basename "$entry")
    case $name in bin | build* | demo*) continue ;; esac
    if [ -d "$entry" ]; then mkdir -p "$dev_tree/$name"; else touch "$dev_tree/$name"; fi
    mount --bind "$entry" "$dev_tree/$name"
  done
  mount --bind "$road/devbin" "$dev_tree/bin"
}

# Installs the packaged form of version $1 into $2 with cmake --install, with the road's
# root.json as the trusted root it carries.
install_version() {
  mkdir -p "$build/update-road"
  cp "$road/repository/metadata/root.json" "$build/update-road/root.json"
  cmake --install "$build" --component "road-$1" --prefix "$2" >/dev/null
}

# Publishes 6.1 with two changes.
publish_61() {
  install_version 6.1 "$road/tree-6.1"
  "$release_tool" --repo "$road/repository" add "$road/tree-6.1" --version 6.1 \
    --change "Backups melden sich jetzt schneller" --change "Neue Übersicht im Bericht" >/dev/null
}

# Serves the repository over HTTPS on loopback. $1: further nginx directives for the server.
start_nginx() {
  local extra=${1:-}
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$road/nginx/empty" "$road/www/quillhold/linux"
  ln -sfn "$road/repository/metadata" "$road/www/quillhold/linux/metadata"
  ln -sfn "$road/repository/targets" "$road/www/quillhold/linux/targets"
  cat >"$road/nginx/nginx.conf" <<CONF
daemon on;
master_process off;
pid $road/nginx/nginx.pid;
error_log $road/nginx/error.log;
events {}
http {
  access_log $road/nginx/access.log;
  client_body_temp_path $road/nginx/tmp;
  proxy_temp_path $road/nginx/tmp;
  fastcgi_temp_path $road/nginx/tmp;
  uwsgi_temp_path $road/nginx/tmp;
  scgi_temp_path $road/nginx/tmp;
  default_type application/octet-stream;
  limit_req_zone \$server_port zone=first:1m rate=1r/m;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $road/ca/server.pem;
    ssl_certificate_key $road/ca/server.key;
    root $road/www;
    $extra
  }
}
CONF
  : >"$road/nginx/access.log"
  nginx -c "$road/nginx/nginx.conf" -e "$road/nginx/error.log" || fail "nginx did not start"
}

# At the end, also after a failure: no service or update script of the site is left running.
end_road() {
  local script
  script=$(script_pid)
  [ -z "$script" ] || kill -KILL -- "-$script" 2>/dev/null || true
  for p in $(site_processes /opt/Quillhold/main); do kill -KILL "$p" 2>/dev/null || true; done
  for p in $(site_processes "$(readlink -f "$(command -v restic)")"); do
    kill -KILL "$p" 2>/dev/null || true
  done
  stop_nginx
}

stop_nginx() {
  if [ -f "$road/nginx/nginx.pid" ]; then
    kill "$(cat "$road/nginx/nginx.pid")" 2>/dev/null || true
    rm -f "$road/nginx/nginx.pid"
  fi
}

# Starts the installed service (or the program $2) in the site's working directory; its
# output goes to $road/out.N and $road/err.N for run N ($1).
start_service() {
  out=$road/out.$1
  err=$road/err.$1
  # There before this function returns, for a reader that follows them at once.
  : >"$out"
  : >"$err"
  (cd "$road/site/work" &&
    exec env QUILLHOLD_UPDATE_HOST="localhost:$port" SSL_CERT_FILE="$road/ca/ca.pem" \
      "${2:-/opt/Quillhold/main}") >"$out" 2>"$err" &
  service_pid=$!
}

# Waits up to $1 seconds for the started service to end; sets service_status.
wait_service() {
  local limit=${1:-120} i
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$service_pid" 2>/dev/null && fail "the service still runs after $limit s"
  service_status=0
  wait "$service_pid" || service_status=$?
}

# Process ids of programs running in the site's working directory whose executable is $1.
site_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$road/site/work" ] || continue
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}

# The update script's process, started by the installer in the site's working directory.
script_pid() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$road/site/work" ] || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q "update_and_restart.sh" && echo "${p#/proc/}"
  done
  return 0
}

# The bytes the installer must write, for the two directory texts.
expected_script() {
  printf '#!/bin/bash\n        # Wait for main process to exit\n        sleep 2\n\n        # Copy new files\n        cp -r "%s"/* "%s/"\n        chmod +x "%s/main"\n\n        # Restart application\n        "%s/main"\n\n        # Clean up\n        rm "%s/main"\n        rm "$0"  # Remove this script\n        ' \
    "$1" "$2" "$2" "$2" "$1"
}

# Stops the new version as the systemd unit does: SIGINT to every process of it (the
# script's shell and the version it runs share the script's process group; restic has its
# own), then waits for the script's clean-up.
stop_like_systemd() {
  local script
  script=$(script_pid)
  [ -n "$script" ] || fail "no update script is running"
  kill -INT -- "-$script"
  for p in $(site_processes "$(readlink -f "$(command -v restic)")"); do kill -INT "$p"; done
}
