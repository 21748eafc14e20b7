#!/usr/bin/env bash
# Installs the independent implementations that korrin's tests compare against. They are used
# by tests only and never linked into korrin. Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# (oracle installs are added here)

# The MikkTSpace reference built to WebAssembly (npm "mikktspace"), for the tangent-space tests;
# the version is pinned by tests/oracles/package.json and its lock file.
oracles="$root/tests/oracles"
if ! ORACLES="$oracles" node -e '
  const dir = process.env.ORACLES;
  const want = require(dir + "/package.json").dependencies.mikktspace;
  process.exit(require(dir + "/node_modules/mikktspace/package.json").version === want ? 0 : 1);' 2>/dev/null; then
  npm install --prefix "$oracles" --no-audit --no-fund >/dev/null
fi
