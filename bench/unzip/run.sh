#!/usr/bin/env bash
# Unpacking benchmark: our unpacker against bsdtar -xf (and 7zz x) on the same archive, one
# archive per compression method, all measured side by side in one run with hyperfine.
#   bench/unzip/run.sh BUILD_DIR [WORK_DIR]
# BUILD_DIR holds the built bench/unzip programs (cmake --build BUILD_DIR --target jorv_unzip
# make_zstd_zip). The tree and archives are generated in WORK_DIR (default /tmp/jorv-unzip-bench)
# and kept there for later runs. RUNS (default 5) and METHODS (a blank-separated subset) narrow it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-/tmp/jorv-unzip-bench}
ours="$build/bench/unzip/jorv_unzip"
make_zstd="$build/bench/unzip/make_zstd_zip"
runs=${RUNS:-5}
mkdir -p "$work"
cd "$work"

if [ ! -f tree.done ]; then
  rm -rf tree && python3 "$here/gen_tree.py" tree && touch tree.done
fi
methods=(${METHODS:-stored deflate deflate64 bzip2 lzma ppmd xz zstd})
for m in "${methods[@]}"; do
  [ -f "$m.zip" ] && continue
  case $m in
    stored) (cd tree && zip -q -r -0 "../$m.zip" .) ;;
    deflate) (cd tree && zip -q -r "../$m.zip" .) ;;
    deflate64) (cd tree && 7zz a -tzip -mm=Deflate64 -mmt=1 "../$m.zip" . >/dev/null) ;;
    bzip2) (cd tree && 7zz a -tzip -mm=BZip2 -mmt=1 "../$m.zip" . >/dev/null) ;;
    lzma) (cd tree && 7zz a -tzip -mm=LZMA -mmt=1 "../$m.zip" . >/dev/null) ;;
    ppmd) (cd tree && 7zz a -tzip -mm=PPMd -mmt=1 "../$m.zip" . >/dev/null) ;;
    xz) (cd tree && 7zz a -tzip -mm=XZ -mmt=1 "../$m.zip" . >/dev/null) ;;
    zstd) "$make_zstd" tree "$m.zip" 3 ;;
  esac
done

bytes=$(du -sb --apparent-size tree | cut -f1)
files=$(find tree -type f | wc -l)
echo "tree: $files files, $bytes bytes; $runs runs each, page cache warm"
printf '%-10s %-8s %10s %10s %8s\n' method peer "ours MB/s" "peer MB/s" ratio
for m in "${methods[@]}"; do
  peers=(bsdtar)
  [ "$m" = deflate64 ] && peers=(7zz)
  for peer in "${peers[@]}"; do
    case $peer in
      bsdtar) peer_cmd="bsdtar -xf $m.zip -C out" ;;
      7zz) peer_cmd="7zz x -y -bd -oout $m.zip" ;;
    esac
    hyperfine --style none --warmup 1 --runs "$runs" --prepare "rm -rf $work/out; mkdir $work/out" \
      --export-json "$m-$peer.json" "$ours $m.zip out" "$peer_cmd" >/dev/null 2>&1 || {
      printf '%-10s %-8s failed\n' "$m" "$peer"
      continue
    }
    python3 - "$m" "$peer" "$bytes" "$m-$peer.json" <<'PY'
import json, sys
m, peer, size, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
r = json.load(open(path))["results"]
ours, theirs = (size / x["median"] / 1e6 for x in r)
print(f"{m:<10} {peer:<8} {ours:10.0f} {theirs:10.0f} {ours / theirs:7.2f}x")
PY
  done
done
