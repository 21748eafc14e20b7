#!/usr/bin/env bash
# Installs the independent implementations that korrin's tests compare against. They are used
# by tests only and never linked into korrin. Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# (oracle installs are added here)
