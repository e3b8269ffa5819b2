#!/usr/bin/env bash
# Set-up on a fresh machine: installs the dependencies, builds, installs the Python modules
# with pip, and runs the demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh build
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
# Run the demo from outside the source tree, so the installed modules are the ones imported.
(cd / && python3 "$top/scripts/demo.py")
