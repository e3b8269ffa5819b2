#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages and Python packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

packages=$(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt" | tr '\n' ' ')
missing=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' $packages 2>/dev/null | awk '$1 != "installed" {print $2}' || true)
# dpkg-query prints nothing for packages it has never heard of: compare the counts too.
known=$(dpkg-query -W -f='${Package}\n' $packages 2>/dev/null | wc -l || true)
if [ -n "$missing" ] || [ "$known" -ne "$(echo $packages | wc -w)" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends $packages
fi

python3 -m pip install -q --disable-pip-version-check -r "$top/requirements-test.txt"
