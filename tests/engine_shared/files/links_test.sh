#!/usr/bin/env bash
# links_test.sh TREE LAUNCHER... PROGRAM: prepares a tree with a Unix link to a
# folder (Wine shows it as a reparse point) and runs the links test on it.
set -euo pipefail
tree="$1"; shift
rm -rf "$tree"
mkdir -p "$tree/outside" "$tree/tree"
echo x > "$tree/outside/precious.cer"
ln -s ../outside "$tree/tree/link"
export SB_LINK_TREE="$tree"
out="$tree/out.txt"
"$@" --gtest_filter=FileTreeLinks.LinksAreRemovedNotFollowed | tee "$out"
# GoogleTest passes a filter that selects nothing: the test must have run.
grep -q '^\[       OK \] FileTreeLinks.LinksAreRemovedNotFollowed' "$out" ||
  { echo "FileTreeLinks.LinksAreRemovedNotFollowed did not run"; exit 1; }
test -f "$tree/outside/precious.cer"
rm -rf "$tree"
