#!/usr/bin/env bash
# The packages as a fleet gets them: from a signed apt repository, into a
# clean Debian 12 system. Builds the repository with reprepro from the
# .changes of each architecture given, signed with a throw-away key made
# for the run, and serves it over HTTP on the loopback; in a debootstrap
# minbase chroot of Debian 12 that trusts that key alone for it (Signed-By):
#
#   1. refuses the repository with its signature removed, and with its
#      Release file altered after signing (apt-get update fails, names it);
#   2. apt-get update checks the signature; installs jeq-host and the module
#      with the Depends from Debian's archive; runs jeq-host;
#   3. upgrades to a version built with a bumped changelog entry
#      (<version>+1, native architecture), and runs jeq-host again;
#   4. purges the packages and their dependencies: no file of ours is left.
#
#   tests/deploy/repository_test.sh NATIVE_DIR:ARCH [FOREIGN_DIR:ARCH...]
#   e.g. tests/deploy/repository_test.sh build/debian/amd64:amd64 build/debian/arm64:arm64
#
# Needs root (or sudo) for debootstrap and chroot. The pristine chroot is
# made once, in build/debian/chroot-bookworm, from the Debian mirror that
# apt is configured with here, and kept there between runs; each run works
# on a copy. Each step prints its time.
# The formats of apt-get indextargets and dpkg-query are theirs, not the
# shell's, in single quotes.
# shellcheck disable=SC2016
set -euo pipefail
# shellcheck source=tests/deploy/lib.sh
source "$(dirname "$0")/lib.sh"

if [ $# -eq 0 ]; then
  echo "usage: $0 NATIVE_DIR:ARCH [FOREIGN_DIR:ARCH...]" >&2
  exit 2
fi
for tool in reprepro debootstrap gpg dch python3; do
  command -v "$tool" >/dev/null ||
    { echo "$0: $tool is missing; install it (scripts/install-deps.sh cross)" >&2; exit 2; }
done
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
native_arch=$(dpkg --print-architecture)
suite=bookworm
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

work=$(mktemp -d)
server_pid=""
root=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$root" ]; then
    if mountpoint -q "$root/proc"; then "${sudo[@]}" umount "$root/proc" || status=1; fi
    "${sudo[@]}" rm -rf --one-file-system "$root"
  fi
  rm -rf "$work"
  exit "$status"
}
jeq_on_exit cleanup
step_start=$SECONDS
step() {
  echo "== $* ($((SECONDS - step_start)) s so far)"
}

[ "${1#*:}" = "$native_arch" ] || fail "the first folder must be the native one ($native_arch), not ${1#*:}"
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
bumped="$version+1"

# The chroot: a Debian 12 minbase system from the mirror apt uses here.
chroot_dir="$source_dir/build/debian/chroot-$suite"
if [ ! -f "$chroot_dir/.complete" ]; then
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $suite" 'Created-By: Packages' |
    head -n 1)
  [ -n "$mirror" ] || fail "apt is configured with no source for $suite; debootstrap needs a mirror"
  step "debootstrap --variant=minbase $suite from $mirror, once into $chroot_dir"
  "${sudo[@]}" rm -rf --one-file-system "$chroot_dir"
  mkdir -p "$(dirname "$chroot_dir")"
  "${sudo[@]}" debootstrap --variant=minbase "$suite" "$chroot_dir" "$mirror" \
    >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
  "${sudo[@]}" touch "$chroot_dir/.complete"
fi

step "the bumped version $bumped, built for $native_arch"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | (mkdir -p "$work/tree" && tar -C "$work/tree" -xf -)
(cd "$work/tree" && DEBFULLNAME="JEQ configure maintainers" DEBEMAIL="jeq-configure@lists.example.org" \
  dch --newversion "$bumped" --distribution unstable --force-distribution \
  "Rebuild, to test the upgrade from the repository." >/dev/null 2>&1) ||
  fail "dch could not add the entry $bumped"
"$work/tree/tests/deploy/debian_build.sh" "$work/bumped" "$native_arch" >"$work/bumped.log" 2>&1 ||
  { tail -n 20 "$work/bumped.log" >&2; fail "the build of $bumped failed"; }

step "a throw-away signing key and the repository (reprepro)"
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --no-tty --passphrase '' --quick-gen-key "JEQ test repository <jeq-repo@example.org>" \
  ed25519 sign 1d 2>/dev/null
key=$(gpg --batch --with-colons --list-keys jeq-repo@example.org 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
gpg --batch --export "$key" >"$work/jeq-archive-keyring.gpg"
arches=""
for pair in "$@"; do arches+=" ${pair#*:}"; done
repository() {
  local repo=$1
  mkdir -p "$repo/conf"
  cat >"$repo/conf/distributions" <<CONF
Origin: jeq-configure
Label: jeq-configure
Codename: $suite
AlsoAcceptFor: unstable
Architectures: source$arches
Components: main
Description: JEQ configure packages
SignWith: $key
CONF
}
repo="$work/repo"
repository "$repo"
for pair in "$@"; do
  changes=$(find "${pair%%:*}" -maxdepth 1 -name "*_${version}_${pair#*:}.changes" | head -n 1)
  [ -n "$changes" ] || fail "no .changes of $version in ${pair%%:*}"
  reprepro -b "$repo" --silent include "$suite" "$changes" >"$work/reprepro.log" 2>&1 ||
    { cat "$work/reprepro.log" >&2; fail "reprepro refused $changes"; }
done
reprepro -b "$repo" list "$suite" >"$work/listing"
for pair in "$@"; do
  grep -q "|${pair#*:}: jeq-host $version" "$work/listing" ||
    fail "the repository lists no jeq-host $version for ${pair#*:}:
$(cat "$work/listing")"
done
gpgv --keyring "$work/jeq-archive-keyring.gpg" "$repo/dists/$suite/InRelease" 2>/dev/null ||
  fail "the repository's InRelease does not verify with the throw-away key"

# The served folder, the loopback HTTP server, and the chroot's copy.
serve="$work/served"
mkdir -p "$serve"
for _ in 1 2 3; do
  port=$((20000 + RANDOM % 20000))
  python3 -m http.server --bind 127.0.0.1 --directory "$serve" "$port" >"$work/http.log" 2>&1 &
  server_pid=$!
  sleep 0.5
  if kill -0 "$server_pid" 2>/dev/null; then break; fi
  server_pid=""
done
[ -n "$server_pid" ] || fail "no HTTP server could listen on the loopback: $(cat "$work/http.log")"
publish() {
  rm -rf "${serve:?}/jeq"
  cp -r "$1" "$serve/jeq"
}

root="$work/root"
"${sudo[@]}" cp -a "$chroot_dir" "$root"
# jeq-host finds itself through /proc/self/exe.
"${sudo[@]}" mount -t proc proc "$root/proc"
"${sudo[@]}" cp "$work/jeq-archive-keyring.gpg" "$root/usr/share/keyrings/jeq-archive-keyring.gpg"
echo "deb [signed-by=/usr/share/keyrings/jeq-archive-keyring.gpg] http://127.0.0.1:$port/jeq $suite main" |
  "${sudo[@]}" tee "$root/etc/apt/sources.list.d/jeq.list" >/dev/null
in_root() {
  "${sudo[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
    chroot "$root" "$@"
}
apt_update() {
  in_root apt-get -q -o Acquire::Retries=3 update >"$work/update.log" 2>&1
}

step "refused: the repository without its signature"
unsigned="$work/unsigned"
cp -r "$repo" "$unsigned"
rm -f "$unsigned/dists/$suite/InRelease" "$unsigned/dists/$suite/Release.gpg"
publish "$unsigned"
if apt_update; then fail "apt-get update took the unsigned repository:
$(cat "$work/update.log")"; fi
grep -q "127.0.0.1:$port/jeq $suite Release' is not signed\|does not have a Release file\|is not signed" \
  "$work/update.log" || fail "apt-get update refused the unsigned repository for another reason:
$(cat "$work/update.log")"

step "refused: the repository with its Release file altered after signing"
tampered="$work/tampered"
cp -r "$repo" "$tampered"
sed -i 's/^Label: jeq-configure$/Label: jeq-configure-altered/' \
  "$tampered/dists/$suite/InRelease" "$tampered/dists/$suite/Release"
publish "$tampered"
if apt_update; then fail "apt-get update took the altered repository:
$(cat "$work/update.log")"; fi
grep -q "BADSIG\|signatures were invalid\|not signed" "$work/update.log" ||
  fail "apt-get update refused the altered repository for another reason:
$(cat "$work/update.log")"

step "apt-get update (signature checked) and install jeq-host jeq-ta-configure $version"
publish "$repo"
apt_update || fail "apt-get update failed on the signed repository:
$(cat "$work/update.log")"
in_root apt-get install -y -q --no-install-recommends jeq-host jeq-ta-configure >"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log" >&2; fail "apt-get install from the repository failed"; }
installed_version() {
  in_root dpkg-query -W -f='${Version}' "$1" 2>/dev/null
}
[ "$(installed_version jeq-host)" = "$version" ] || fail "jeq-host $(installed_version jeq-host) is installed, not $version"
triplet=$(dpkg-architecture -a "$native_arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
run_host() {
  local output
  output=$(in_root jeq-host /usr/share/jeq/scenarios/configure_reset.scn 2>&1) ||
    fail "jeq-host in the chroot exited $?:
$output"
  grep -qF "loaded /usr/lib/$triplet/jeq/modules/libjeq_ta_configure.so," <<<"$output" ||
    fail "jeq-host in the chroot did not load the installed module:
$output"
  echo "$output" | tail -n 1
}
run_host
in_root dpkg-query -L jeq-host jeq-ta-configure libqel-platform1 | sort -u >"$work/files"

step "upgrade to $bumped from the repository"
reprepro -b "$repo" --silent include "$suite" \
  "$work/bumped/$native_arch/jeq-configure_${bumped}_${native_arch}.changes" >"$work/reprepro.log" 2>&1 ||
  { cat "$work/reprepro.log" >&2; fail "reprepro refused the $bumped packages"; }
publish "$repo"
apt_update || fail "apt-get update failed after the upgrade was published:
$(cat "$work/update.log")"
in_root apt-get upgrade -y -q >"$work/upgrade.log" 2>&1 ||
  { tail -n 30 "$work/upgrade.log" >&2; fail "apt-get upgrade failed"; }
for package in jeq-host jeq-ta-configure libqel-platform1; do
  [ "$(installed_version "$package")" = "$bumped" ] ||
    fail "$package $(installed_version "$package") is installed after the upgrade, not $bumped"
done
run_host

step "purge"
in_root apt-get purge -y -q --autoremove jeq-host jeq-ta-configure libqel-platform1 \
  >"$work/purge.log" 2>&1 || { tail -n 30 "$work/purge.log" >&2; fail "apt-get purge failed"; }
for package in jeq-host jeq-ta-configure libqel-platform1; do
  status=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "${status:0:2}" = "un" ] || fail "$package is '$status' after the purge"
done
while IFS= read -r path; do
  if [ -f "$root$path" ] || [ -L "$root$path" ]; then echo "$path"; fi
done <"$work/files" >"$work/left"
[ ! -s "$work/left" ] || fail "the purge left: $(tr '\n' ' ' <"$work/left")"
step "repository: passed (refused unsigned and altered, installed $version, upgraded to $bumped, purged)"
