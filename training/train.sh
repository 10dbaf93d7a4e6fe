#!/usr/bin/env bash
# Trains the default model: installs what the training needs (Debian's PyTorch, the OpenBLAS it
# runs fast on, the dictionaries the data comes from, matplotlib for the loss plot), runs train.py
# in Debian's Python, which is where python3-torch installs, then draws the run's losses into
# DIR/losses.png. Usage: training/train.sh --output DIR [train.py options]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install_debian_packages.sh" python3 python3-numpy python3-torch \
  libopenblas0-pthread dict-foldoc dict-jargon python3-matplotlib | sed 's/^/train.sh: /'
/usr/bin/python3 "$here/training/train.py" "$@"

output=""
previous=""
for argument in "$@"; do
  case "$argument" in
    --output=*) output=${argument#--output=} ;;
    *) if [ "$previous" = "--output" ]; then output=$argument; fi ;;
  esac
  previous=$argument
done
if [ -n "$output" ] && [ -f "$output/training_log.json" ]; then
  /usr/bin/python3 "$here/training/plot_losses.py" "$output"
fi
