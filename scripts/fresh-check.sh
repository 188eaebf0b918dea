#!/usr/bin/env bash
# Runs the README's two commands on a really fresh Debian 12: builds a new bookworm root file
# system with debootstrap from the Debian archive apt uses here, clones the current commit into
# it, runs scripts/setup.sh and then scripts/test.sh inside it, and reports the totals.
# A check run by hand: it needs root, network access to Debian's and npm's registries, about
# 6 GB of disk and several minutes.
#
# Usage: scripts/fresh-check.sh [--cpus LIST] [--keep] [--dir DIR] [-- CTEST-ARGUMENTS]
#   --cpus LIST  run the commands on these processors only (taskset list, e.g. 0-2)
#   --keep       leave the root file system in place afterwards (it is removed otherwise)
#   --dir DIR    build it in DIR (a new folder under /var/tmp otherwise)
# The machine's own certificate authorities and its apt and npm network settings (proxy, registry,
# certificate file) are copied into the new system, so nothing there turns verification off.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cpus="" keep=0 dir="" ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --dir) dir=$2; shift 2 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "fresh-check needs root (debootstrap, chroot, mounts)" >&2; exit 2; fi
commit=$(git -C "$repo" rev-parse HEAD)
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
  echo "note: uncommitted changes are not checked; the check clones commit $commit" >&2
fi

command -v debootstrap >/dev/null || { apt-get update && apt-get install -y --no-install-recommends debootstrap; }

# The Debian archive apt is configured with: the first source of bookworm (one-line or deb822 form).
read -r mirror security < <(python3 - <<'EOF'
import glob, re
mirror = security = None
def take(uri, suites):
    global mirror, security
    for suite in suites:
        if suite == 'bookworm' and not mirror: mirror = uri
        if suite == 'bookworm-security' and not security: security = uri
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try: lines = open(path).read().splitlines()
    except OSError: continue
    for line in lines:
        words = re.sub(r'\[[^]]*\]', '', line.split('#')[0]).split()
        if len(words) >= 3 and words[0] == 'deb': take(words[1], [words[2]])
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    for stanza in re.split(r'\n\s*\n', open(path).read()):
        fields = {}
        for line in stanza.splitlines():
            if ':' in line and not line.startswith(('#', ' ')):
                key, value = line.split(':', 1); fields[key.strip().lower()] = value.split()
        if 'deb' in fields.get('types', []) and fields.get('enabled', ['yes'])[0] != 'no':
            for uri in fields.get('uris', []): take(uri, fields.get('suites', []))
print(mirror or 'http://deb.debian.org/debian', security or 'http://deb.debian.org/debian-security')
EOF
)

log_dir=$(mktemp -d /tmp/quorvane-fresh-logs-XXXXXX)
if [ -z "$dir" ]; then dir=$(mktemp -d /var/tmp/quorvane-fresh-XXXXXX); else mkdir -p "$dir"; fi
root=$(cd "$dir" && pwd)
mounted=()
cleanup() {
  local status=$?
  # Processes still running inside the new system (none when test.sh stopped its services).
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null || true
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  if [ "$keep" -eq 0 ]; then
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
      echo "fresh-check: mounts remain under $root; not removing it" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  else
    echo "fresh-check: the root file system stays in $root"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== debootstrap bookworm from $mirror into $root"
start=$(date +%s)
debootstrap --keyring=/usr/share/keyrings/debian-archive-keyring.gpg bookworm "$root" "$mirror" \
  > "$log_dir/debootstrap.log" 2>&1 || { tail -30 "$log_dir/debootstrap.log"; exit 1; }
cat > "$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
echo "quorvane-fresh" > "$root/etc/hostname"

# apt's network settings here (proxy, certificates, date checks of a snapshot mirror).
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
  [ -f "$f" ] && grep -q '^[[:space:]]*Acquire' "$f" && cp "$f" "$root/etc/apt/apt.conf.d/" || true
done
# The machine's own certificate authorities: ca-certificates, once setup.sh installs it, adds
# them to the system bundle that apt, curl, git and npm use.
if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi
# npm's registry, proxy and certificate settings (never tokens or passwords).
npm_settings='^[[:space:]]*(registry|@[^:]+:registry|cafile|ca|ca\[\]|strict-ssl|proxy|https-proxy|noproxy)[[:space:]]*='
for f in /etc/npmrc /usr/etc/npmrc "$HOME/.npmrc"; do
  [ -f "$f" ] || continue
  target="$root${f/#$HOME//root}"
  mkdir -p "$(dirname "$target")"
  grep -E "$npm_settings" "$f" >> "$target" || true
done
passed_env=()
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY NODE_EXTRA_CA_CERTS; do
  [ -n "${!v:-}" ] && passed_env+=("$v=${!v}")
done
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ] && [ ! -e "$root$NODE_EXTRA_CA_CERTS" ]; then
  case "$NODE_EXTRA_CA_CERTS" in
    /etc/ssl/certs/*) ;;  # written by ca-certificates in the new system
    *) mkdir -p "$(dirname "$root$NODE_EXTRA_CA_CERTS")"; cp "$NODE_EXTRA_CA_CERTS" "$root$NODE_EXTRA_CA_CERTS" ;;
  esac
fi

for m in proc sys dev dev/pts dev/shm; do
  mkdir -p "$root/$m"
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done

echo "== clone of $commit"
git clone --quiet --no-local "$repo" "$root/root/quorvane"
git -C "$root/root/quorvane" checkout --quiet --detach "$commit"
echo "debootstrap: $(($(date +%s) - start)) s"

inside() {
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  "${pin[@]}" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${passed_env[@]}" \
    /bin/bash -c "cd /root/quorvane && $1" fresh-check "${@:2}"
}

echo "== scripts/setup.sh (log: $log_dir/setup.log)"
start=$(date +%s)
setup_status=0
inside 'scripts/setup.sh' > "$log_dir/setup.log" 2>&1 || setup_status=$?
setup_time=$(($(date +%s) - start))
echo "setup.sh: exit $setup_status after $setup_time s"
if [ "$setup_status" -ne 0 ]; then tail -40 "$log_dir/setup.log"; exit 1; fi
if inside 'test -x build/quorvane'; then echo "build/quorvane: built"; else echo "build/quorvane: missing"; exit 1; fi
grep -iE 'npm (warn|err).*(engine|EBADENGINE)' "$log_dir/setup.log" || true

echo "== scripts/test.sh ${ctest_args[*]} (log: $log_dir/test.log)"
start=$(date +%s)
test_status=0
inside 'scripts/test.sh "$@"' "${ctest_args[@]}" > "$log_dir/test.log" 2>&1 || test_status=$?
test_time=$(($(date +%s) - start))
echo "test.sh: exit $test_status after $test_time s"
sed -n '/tests passed, /,$p' "$log_dir/test.log"
versions=$(inside 'echo "system node $(node --version 2>/dev/null || echo none), npm $(npm --version), project node $(node_modules/.bin/node --version)"')
echo "$versions"
exit "$test_status"
