#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages and Python packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Each subsystem lists its own needs in a file of these folders, one package a line.
packages=$(cat "$here"/debian-packages.d/*.txt | grep -v -E '^\s*(#|$)' | sort -u | tr '\n' ' ')
missing=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' $packages 2>/dev/null | awk '$1 != "installed" {print $2}' || true)
# dpkg-query prints nothing for packages it has never heard of: compare the counts too.
known=$(dpkg-query -W -f='${Package}\n' $packages 2>/dev/null | wc -l || true)
if [ -n "$missing" ] || [ "$known" -ne "$(echo $packages | wc -w)" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $packages
fi

requirements=()
for f in "$here"/python-requirements.d/*.txt; do requirements+=(-r "$f"); done
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${requirements[@]}"
