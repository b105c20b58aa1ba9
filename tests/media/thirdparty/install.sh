#!/usr/bin/env bash
# Installs the third-party RTSP server into a folder of the build tree (never
# globally): install.sh <source dir> <destination>.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/serve.js" "$dest/"
if [ -d "$dest/node_modules/rtsp-streaming-server" ]; then exit 0; fi
cd "$dest"
npm install --no-audit --no-fund --no-package-lock --loglevel=error
