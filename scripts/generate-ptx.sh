#!/usr/bin/env bash
# Compiles the kernel modules of kestrune_core/src/compute/quantized_cuda/ptx/*.cu to the committed PTX texts.
# Usage: generate-ptx.sh [OUT_DIR]   (default: next to the sources)
#
# Each module is compiled at compute_XY of its target (compute_75 for the sm_61 modules: nvcc 13
# knows nothing lower) with --fmad=false, so only the sources' explicit fmaf become fused. nvcc 13
# writes PTX ISA 9.0, which older drivers refuse: the header is rewritten to `.version 8.0` and
# the module's own `.target`, and a comment records the rewrite and the nvcc that produced it.
# ptxas (checked by the C++ tests) refuses any instruction above the declared ISA or target.
#
# A second comment records the module's sources and their SHA-256, so that a test without nvcc
# (tests/gpu/test_ptx_sources.py, which computes the same) finds a text older than its sources.
# The sources are the .cu and every header it includes with quotes, transitively, each resolved
# as nvcc resolves it here (the including file's folder, then the repository top, then this
# folder) and taken once; conditionals are not evaluated, so a header under any branch counts.
# The hashed bytes are, for each source sorted by its path from the repository top: the path, a
# NUL, its size in bytes in decimal, a NUL, then its bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src="$top/kestrune_core/src/compute/quantized_cuda/ptx"
out=${1:-$src}
nvcc=${NVCC:-nvcc}
mkdir -p "$out"

# "module sm_XY" for each X(module, XY, rule) line of the module list
mapfile -t modules < <(sed -n 's/^[[:space:]]*X(\([a-z0-9_]*\), *\([0-9]*\),.*/\1 sm_\2/p' "$src/kernel_modules.h")
((${#modules[@]})) || { echo "generate-ptx.sh: no module in $src/kernel_modules.h" >&2; exit 1; }

nvcc_release=$("$nvcc" --version | sed -n 's/.*release \([0-9.]*\), V\([0-9.]*\).*/\2/p')
[ -n "$nvcc_release" ] || { echo "generate-ptx.sh: cannot read the nvcc version" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Sets `sources` to the paths, from the top and sorted, of module $1's .cu and its headers.
module_sources() {
  local -A seen=()
  local queue=("$src/$1.cu") file rel name dir found
  while ((${#queue[@]})); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    rel=$(realpath --relative-to="$top" "$file")
    [ -z "${seen[$rel]:-}" ] || continue
    seen[$rel]=1
    while IFS= read -r name; do
      found=
      for dir in "$(dirname "$file")" "$top" "$src"; do
        if [ -f "$dir/$name" ]; then found=$dir/$name; break; fi
      done
      [ -n "$found" ] || { echo "generate-ptx.sh: \"$name\", included by $rel, not found" >&2; exit 1; }
      queue+=("$found")
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
  mapfile -t sources < <(printf '%s\n' "${!seen[@]}" | LC_ALL=C sort)
}

sources_sha256() {
  local rel
  for rel in "${sources[@]}"; do
    printf '%s\0%s\0' "$rel" "$(stat -c %s "$top/$rel")"
    cat "$top/$rel"
  done | sha256sum | cut -d' ' -f1
}

for entry in "${modules[@]}"; do
  read -r module target <<<"$entry"
  compute=compute_${target#sm_}
  [ "$target" = sm_61 ] && compute=compute_75
  "$nvcc" -ptx -arch="$compute" --fmad=false -O3 -I"$top" -I"$src" -o "$tmp/$module.ptx" "$src/$module.cu"
  module_sources "$module"
  sources_hash=$(sources_sha256)
  {
    echo "// Header rewritten by scripts/generate-ptx.sh to .version 8.0 and .target $target"
    echo "// (nvcc $nvcc_release, -arch=$compute --fmad=false -O3)."
    echo "// Sources sha256 $sources_hash over each path, size and bytes of:"
    echo "// ${sources[*]}"
    sed -e 's/^\.version [0-9.]*$/.version 8.0/' -e "s/^\.target sm_[0-9a-z]*$/.target $target/" "$tmp/$module.ptx"
  } >"$out/$module.ptx"
done
