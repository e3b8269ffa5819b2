#!/usr/bin/env bash
# Compiles the kernel modules of kestrune_core/src/compute/ptx/*.cu to the committed PTX texts.
# Usage: generate-ptx.sh [OUT_DIR]   (default: next to the sources)
#
# Each module is compiled at compute_XY of its target (compute_75 for the sm_61 modules: nvcc 13
# knows nothing lower) with --fmad=false, so only the sources' explicit fmaf become fused. nvcc 13
# writes PTX ISA 9.0, which older drivers refuse: the header is rewritten to `.version 8.0` and
# the module's own `.target`, and a comment records the rewrite and the nvcc that produced it.
# ptxas (checked by the C++ tests) refuses any instruction above the declared ISA or target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
src="$top/kestrune_core/src/compute/ptx"
out=${1:-$src}
nvcc=${NVCC:-nvcc}
mkdir -p "$out"

# module, its .target
modules=(
  "q4k sm_89" "q6k sm_89" "elem sm_89" "attn sm_89" "prefill_attn sm_75" "q4k_dp4a sm_61"
  "q8_quant sm_61" "q4k_mma sm_80" "fused sm_75" "fused_rn sm_75" "fused_np sm_75"
)

nvcc_release=$("$nvcc" --version | sed -n 's/.*release \([0-9.]*\), V\([0-9.]*\).*/\2/p')
[ -n "$nvcc_release" ] || { echo "generate-ptx.sh: cannot read the nvcc version" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for entry in "${modules[@]}"; do
  read -r module target <<<"$entry"
  compute=compute_${target#sm_}
  [ "$target" = sm_61 ] && compute=compute_75
  "$nvcc" -ptx -arch="$compute" --fmad=false -O3 -I"$top" -I"$src" -o "$tmp/$module.ptx" "$src/$module.cu"
  {
    echo "// Header rewritten by scripts/generate-ptx.sh to .version 8.0 and .target $target"
    echo "// (nvcc $nvcc_release, -arch=$compute --fmad=false -O3)."
    sed -e 's/^\.version [0-9.]*$/.version 8.0/' -e "s/^\.target sm_[0-9a-z]*$/.target $target/" "$tmp/$module.ptx"
  } >"$out/$module.ptx"
done
