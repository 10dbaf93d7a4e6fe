#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, make the default model's pack and ask it a
# question with torv-cli. Usage: scripts/run.sh [question]
#
# The default model is the project's own (models/dictionary-qwen2-6m, trained by training/ on
# the computing dictionaries Debian ships): torv-pack turns its Hugging Face checkpoint into a
# pack with int8 weights, and the engine answers greedily, so the same question gets the same
# answer on every run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"

model="$here/models/dictionary-qwen2-6m"
pack="$here/build/models/dictionary-qwen2-6m-int8.zrm"
if [ ! -f "$pack" ] || [ "$model/model.safetensors" -nt "$pack" ]; then
  mkdir -p "$(dirname "$pack")"
  "$here/build/tools/torv_pack/torv-pack" --hf "$model" --weights int8 --output "$pack"
fi
"$here/build/tools/torv_cli/torv-cli" -m "$pack" -t "$model" --top-k 1 -n 200 \
  -p "${1:-What is a compiler?}"
