#!/usr/bin/env bash
# Trains the default model: installs what the training needs (Debian's PyTorch, the OpenBLAS it
# runs fast on, the dictionaries the data comes from), then runs train.py in Debian's Python,
# which is where python3-torch installs. Usage: training/train.sh --output DIR [train.py options]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install_debian_packages.sh" python3 python3-numpy python3-torch \
  libopenblas0-pthread dict-foldoc dict-jargon | sed 's/^/train.sh: /'
exec /usr/bin/python3 "$here/training/train.py" "$@"
