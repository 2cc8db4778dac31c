#!/usr/bin/env bash
# sandbox.sh CMD ARGS...
#
# Runs CMD in a private world for the end-to-end tests and exits with its
# status: own network, mount and process namespaces; a throw-away CA trusted
# through the system bundle (bind-mounted, so nothing on the machine changes);
# the service stand-in on loopback behind a forwarding proxy; a private session
# bus with an unlocked keyring; Xvfb with openbox (skipped with SANDBOX_NO_X=1).
# Several sandboxes run side by side: each has its own loopback, its own X
# display (abstract socket only, no lock file) and its own temp dir.
#
# CMD sees: SANDBOX_DIR (this run's temp dir), SANDBOX_BIN (first on PATH, for
# recording stand-ins of desktop tools), SANDBOX_CA (the test CA), STANDIN_CONTROL
# (control API of the stand-in), DISPLAY, http(s)_proxy, no_proxy, and a private
# HOME, TMPDIR and XDG_* dirs. The machine's own speech program (spd-say) is
# hidden: CMD finds one only when it puts one in SANDBOX_BIN, a recorder or a
# link to the machine's own, kept as SANDBOX_DIR/machine/spd-say when there is
# one. Every other tool, `which` included, is the machine's unless CMD puts its
# own there.
#
# A failure of the harness itself prints one line "sandbox: ..." and exits 97.

set -uo pipefail

HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HARNESS_DIR
readonly SELF="$HARNESS_DIR/sandbox.sh"
readonly HARNESS_FAILURE=97
readonly STANDIN_PORT_CONTROL=8099
readonly PROXY_PORT=3128
readonly KEYRING_PASSWORD=tovra-sandbox
readonly WAIT_SECONDS=20
readonly SAN_LIST="DNS:app.tovra.ir,DNS:www.tovra.ir,DNS:tovra.ir,DNS:sub.tovra.ir,DNS:deep.sub.tovra.ir,DNS:evil.example,DNS:localhost,IP:127.0.0.1"
readonly SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
# Desktop programs that a test must not reach on the machine, and where they
# are looked for besides the caller's PATH.
readonly HIDDEN_TOOLS=(spd-say)
readonly DEFAULT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

fail() {
  printf 'sandbox: %s\n' "$*" >&2
  exit "$HARNESS_FAILURE"
}

# Last line of a log, to make a failure line say something useful.
log_tail() {
  [ -s "$1" ] && printf ' (%s)' "$(tail -n 1 "$1" | tr -d '\r')"
}

# The system Python starts fastest (a launcher such as pyenv's shim adds a
# tenth of a second); any python3 on PATH will do.
python_bin() {
  if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; else command -v python3; fi
}

# wait_until DESCRIPTION PID-OR-EMPTY LOG COMMAND...: polls COMMAND; fails when
# the watched process died or the time is up.
wait_until() {
  local what=$1 pid=$2 log=$3
  shift 3
  local deadline=$((${EPOCHREALTIME//[!0-9]/} + WAIT_SECONDS * 1000000))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      fail "$what: process exited$(log_tail "$log")"
    fi
    if ((${EPOCHREALTIME//[!0-9]/} > deadline)); then
      fail "$what: not ready after ${WAIT_SECONDS}s$(log_tail "$log")"
    fi
    sleep 0.01
  done
}

port_open() {
  : 2>/dev/null <"/dev/tcp/127.0.0.1/$1"
}

# ---------------------------------------------------------------------------
# Stage 1, on the host: make the run dir, enter the namespaces, clean up.
abort_run() {
  kill -KILL "$UNSHARE_PID" 2>/dev/null
  { wait "$UNSHARE_PID"; } 2>/dev/null
  rm -rf "$RUN_DIR"
  exit "$1"
}

outer_stage() {
  [ $# -ge 1 ] || fail "usage: sandbox.sh CMD ARGS..."
  local tool missing=()
  for tool in setpriv unshare ip mount openssl Xvfb openbox xprop dbus-run-session \
    gnome-keyring-daemon gdbus; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] || fail "missing tools: ${missing[*]}"
  [ -r "$SYSTEM_BUNDLE" ] || fail "no system CA bundle at $SYSTEM_BUNDLE"

  local run_dir
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/tovra-sandbox.XXXXXX") || fail "cannot make a temp dir"
  local userns=()
  [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)

  # unshare dies with this script (--pdeathsig), the namespace's first process
  # with unshare (--kill-child), and with that every process of the namespace,
  # its tmpfs and its mounts: a killed run leaves at most an empty dir behind.
  _TOVRA_SANDBOX_STAGE=namespace _TOVRA_SANDBOX_RUN=$run_dir \
    setpriv --pdeathsig KILL \
    unshare --net --mount --pid --fork --mount-proc --kill-child "${userns[@]}" \
    "$SELF" "$@" <&0 &
  UNSHARE_PID=$!
  RUN_DIR=$run_dir
  trap 'abort_run 143' TERM
  trap 'abort_run 130' INT
  trap 'abort_run 129' HUP
  wait "$UNSHARE_PID"
  local status=$?
  rm -rf "$run_dir"
  exit "$status"
}

# ---------------------------------------------------------------------------
# Stage 2, first process of the new namespaces.
make_certificates() {
  local tls=$1 log=$2
  cat >"$tls/openssl.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Tovra sandbox
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $SAN_LIST
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
  local key_options=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 -config "$tls/openssl.cnf" -extensions ca_ext "${key_options[@]}" \
    -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj "/CN=Tovra sandbox CA" >>"$log" 2>&1 ||
    fail "cannot make the test CA$(log_tail "$log")"
  openssl req -x509 -config "$tls/openssl.cnf" -extensions server_ext "${key_options[@]}" \
    -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -keyout "$tls/server.key" -out "$tls/server.pem" \
    -days 2 -subj "/CN=app.tovra.ir" >>"$log" 2>&1 ||
    fail "cannot make the server certificate$(log_tail "$log")"
  cat "$SYSTEM_BUNDLE" "$tls/ca.pem" >"$tls/ca-bundle.crt" || fail "cannot write the CA bundle"
  # libcurl (OpenSSL) and WebKit (GnuTLS through glib-networking) both read this file.
  mount --bind "$tls/ca-bundle.crt" "$SYSTEM_BUNDLE" || fail "cannot bind-mount the CA bundle"
}

# A desktop with speech-dispatcher has a real spd-say on the search path: the
# shell would speak through it, and a test that wants no speech program would
# find one. An empty file without execute permission, bind-mounted over each
# copy, is what `which` and the shell's own path search both pass over. The
# first copy found stays reachable in the run dir for a test that wants it.
hide_system_tools() {
  local run=$1 dir tool target
  local blank=$run/libexec/hidden-tool
  local -A hidden=()
  { : >"$blank" && chmod 0444 "$blank" && mkdir -p "$run/machine"; } ||
    fail "cannot make the blank tool file"
  local dirs
  IFS=: read -ra dirs <<<"$PATH:$DEFAULT_PATH"
  for dir in "${dirs[@]}"; do
    [ -n "$dir" ] || continue
    for tool in "${HIDDEN_TOOLS[@]}"; do
      # The file itself, once, whichever links lead to it.
      target=$(realpath -e -- "$dir/$tool" 2>/dev/null) || continue
      [ -f "$target" ] && [ -z "${hidden[$target]:-}" ] || continue
      if [ ! -e "$run/machine/$tool" ]; then
        { : >"$run/machine/$tool" && mount --bind "$target" "$run/machine/$tool"; } ||
          fail "cannot keep $target"
      fi
      mount --bind "$blank" "$target" || fail "cannot hide $target"
      hidden[$target]=1
    done
  done
}

start_x() {
  local run=$1
  # Xvfb writes its compiled keymap to /var/lib/xkb under a name that only
  # depends on the display number: parallel runs would overwrite each other's.
  if [ -d /var/lib/xkb ]; then
    mkdir -p "$run/xkb" && mount --bind "$run/xkb" /var/lib/xkb || fail "cannot make a private keymap folder"
  fi
  Xvfb -displayfd 3 -nolock -nolisten tcp -nolisten unix -noreset \
    -screen 0 1920x1080x24 3>"$run/display" >"$run/log/xvfb.log" 2>&1 </dev/null &
  XVFB_PID=$!
}

wait_x() {
  local run=$1
  wait_until "Xvfb" "$XVFB_PID" "$run/log/xvfb.log" test -s "$run/display"
  DISPLAY=":$(head -n 1 "$run/display")"
  export DISPLAY
  openbox --sm-disable >"$run/log/openbox.log" 2>&1 </dev/null &
  local openbox_pid=$!
  wait_until "openbox" "$openbox_pid" "$run/log/openbox.log" wm_running
}

wm_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}

namespace_stage() {
  local run=$_TOVRA_SANDBOX_RUN
  trap 'exit 143' TERM
  trap 'exit 130' INT
  mount --make-rprivate / || fail "cannot make the mounts private"
  ip link set lo up || fail "cannot bring up loopback"
  # A tmpfs lives only as long as the namespace: nothing is left on the host
  # even when the whole run is killed.
  mount -t tmpfs -o mode=0700 tovra-sandbox "$run" || fail "cannot mount the run dir"
  if ! mkdir -p "$run"/{home,data,config,cache,tmp,bin,log,tls,libexec} || ! mkdir -m 0700 "$run/runtime"; then
    fail "cannot make the run dirs"
  fi
  hide_system_tools "$run"

  make_certificates "$run/tls" "$run/log/openssl.log"

  local python
  python=$(python_bin)
  "$python" "$HARNESS_DIR/standin.py" --cert "$run/tls/server.pem" --key "$run/tls/server.key" \
    --control-port "$STANDIN_PORT_CONTROL" >"$run/log/standin.log" 2>&1 </dev/null &
  local standin_pid=$!
  "$python" "$HARNESS_DIR/connect_proxy.py" --port "$PROXY_PORT" \
    >"$run/log/proxy.log" 2>&1 </dev/null &
  local proxy_pid=$!
  [ "${SANDBOX_NO_X:-0}" = 1 ] || start_x "$run"

  wait_until "stand-in" "$standin_pid" "$run/log/standin.log" port_open 443
  wait_until "stand-in" "$standin_pid" "$run/log/standin.log" port_open 80
  wait_until "stand-in" "$standin_pid" "$run/log/standin.log" port_open "$STANDIN_PORT_CONTROL"
  wait_until "proxy" "$proxy_pid" "$run/log/proxy.log" port_open "$PROXY_PORT"
  if [ "${SANDBOX_NO_X:-0}" = 1 ]; then
    unset DISPLAY
  else
    wait_x "$run"
  fi

  export_session_env "$run"
  # dbus-daemon warns on stderr about limits it may not raise here; keep that
  # out of CMD's output.
  printf '#!/bin/sh\nexec dbus-daemon "$@" >>"%s" 2>&1\n' "$run/log/dbus.log" >"$run/libexec/dbus-daemon"
  chmod +x "$run/libexec/dbus-daemon"
  _TOVRA_SANDBOX_STAGE=session dbus-run-session --dbus-daemon="$run/libexec/dbus-daemon" -- "$SELF" "$@"
  exit $?
}

export_session_env() {
  local run=$1
  export SANDBOX_DIR=$run SANDBOX_BIN=$run/bin SANDBOX_CA=$run/tls/ca.pem
  export PATH="$SANDBOX_BIN:$PATH"
  export HOME=$run/home TMPDIR=$run/tmp XDG_RUNTIME_DIR=$run/runtime XDG_DATA_HOME=$run/data \
    XDG_CONFIG_HOME=$run/config XDG_CACHE_HOME=$run/cache
  export STANDIN_CONTROL="http://127.0.0.1:$STANDIN_PORT_CONTROL"
  local proxy="http://127.0.0.1:$PROXY_PORT"
  export https_proxy=$proxy HTTPS_PROXY=$proxy http_proxy=$proxy HTTP_PROXY=$proxy
  export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
  unset all_proxy ALL_PROXY ftp_proxy FTP_PROXY
  # WebKit's network process takes its proxy from GIO's default resolver. Under
  # a GNOME desktop name GIO would pick the GSettings resolver, find no proxy in
  # the fresh profile and go direct, which fails here for want of DNS; the
  # libproxy resolver reads the variables above. The memory backend keeps
  # GSettings and dconf out of the sandbox altogether.
  unset XDG_CURRENT_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION
  export GIO_USE_PROXY_RESOLVER=libproxy GSETTINGS_BACKEND=memory
  # Nothing of the caller's desktop session leaks in.
  unset XAUTHORITY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
  # No assistive technology here: GTK need not load its accessibility bridge.
  export NO_AT_BRIDGE=1
}

# ---------------------------------------------------------------------------
# Stage 3, inside the private session bus: the keyring, then CMD.
secret_service_ready() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default | grep -q "/collection/login'"
}

login_unlocked() {
  gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/login \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked |
    grep -q '<false>'
}

session_stage() {
  local log=$SANDBOX_DIR/log/keyring.log
  # --unlock reads the password on stdin and creates the "login" keyring with it.
  printf '%s' "$KEYRING_PASSWORD" |
    gnome-keyring-daemon --unlock --components=secrets >"$log" 2>&1 ||
    fail "gnome-keyring-daemon did not start$(log_tail "$log")"
  wait_until "secret service" "" "$log" secret_service_ready
  login_unlocked || fail "the login keyring is locked"
  unset _TOVRA_SANDBOX_STAGE _TOVRA_SANDBOX_RUN
  exec "$@"
}

case "${_TOVRA_SANDBOX_STAGE:-}" in
  "") outer_stage "$@" ;;
  namespace) namespace_stage "$@" ;;
  session) session_stage "$@" ;;
  *) fail "unknown stage ${_TOVRA_SANDBOX_STAGE}" ;;
esac
