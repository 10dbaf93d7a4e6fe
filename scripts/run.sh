#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, and run torv-cli.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"
"$here/build/tools/torv_cli/torv-cli" --self-check
