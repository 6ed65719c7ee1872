#!/usr/bin/env bash
# links_test.sh TREE LAUNCHER... PROGRAM: prepares a tree with a Unix link to a
# folder (Wine shows it as a reparse point) and runs the links test on it.
set -eu
tree="$1"; shift
rm -rf "$tree"
mkdir -p "$tree/outside" "$tree/tree"
echo x > "$tree/outside/precious.cer"
ln -s ../outside "$tree/tree/link"
export SB_LINK_TREE="$tree"
"$@" --gtest_filter=FileTreeLinks.LinksAreRemovedNotFollowed
test -f "$tree/outside/precious.cer"
