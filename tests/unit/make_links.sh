#!/bin/sh
# Wine cannot make junctions itself; a Unix symbolic link to a folder is what it shows as one
# (a folder with the reparse-point attribute). Lays out: precious/keep.txt, tree/link -> precious,
# alias -> precious.
set -e
dir=$1
rm -rf "$dir"
mkdir -p "$dir/precious" "$dir/tree"
printf keep > "$dir/precious/keep.txt"
ln -s ../precious "$dir/tree/link"
printf other > "$dir/tree/other.txt"
ln -s precious "$dir/alias"
