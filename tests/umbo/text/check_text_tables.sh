#!/usr/bin/env bash
# Checks the committed text tables against their generator.
#   check_text_tables.sh regenerate <source dir> <scratch dir>
#     runs umbo/text/gen/gen_text_tables.py into the scratch folder and compares
#     every file it writes with the committed one, byte for byte;
#   check_text_tables.sh refuse-version <source dir> <scratch dir>
#     points the generator at Unicode data files that claim another version
#     and expects it to fail without writing anything.
set -euo pipefail
mode=$1 src=$2 scratch=$3
gen="$src/umbo/text/gen/gen_text_tables.py"
ucd=/usr/share/unicode

if [[ ! -r $ucd/UnicodeData.txt || ! -r $ucd/DerivedCoreProperties.txt ]]; then
  echo "check_text_tables: $ucd lacks the Unicode data files; install the unicode-data package" \
       "(scripts/setup.sh does)" >&2
  exit 1
fi

rm -rf "$scratch"
mkdir -p "$scratch/out"
case $mode in
regenerate)
  python3 "$gen" --ucd "$ucd" --out "$scratch/out"
  count=0
  for f in "$scratch"/out/*; do
    name=$(basename "$f")
    if ! cmp "$f" "$src/umbo/text/$name"; then
      echo "check_text_tables: umbo/text/$name differs from what the generator writes;" \
           "run umbo/text/gen/gen_text_tables.py (and read docs/design.md first)" >&2
      exit 1
    fi
    count=$((count + 1))
  done
  [[ $count -gt 0 ]] || { echo "check_text_tables: the generator wrote nothing" >&2; exit 1; }
  echo "check_text_tables: $count generated files match"
  ;;
refuse-version)
  mkdir -p "$scratch/ucd"
  cp "$ucd/UnicodeData.txt" "$scratch/ucd/"
  sed '1s/.*/# DerivedCoreProperties-14.0.0.txt/' "$ucd/DerivedCoreProperties.txt" \
    > "$scratch/ucd/DerivedCoreProperties.txt"
  if python3 "$gen" --ucd "$scratch/ucd" --out "$scratch/out"; then
    echo "check_text_tables: the generator accepted Unicode 14.0.0 data" >&2
    exit 1
  fi
  if [[ -n $(ls -A "$scratch/out") ]]; then
    echo "check_text_tables: the generator wrote files although it refused" >&2
    exit 1
  fi
  echo "check_text_tables: other Unicode versions are refused"
  ;;
*)
  echo "check_text_tables: unknown mode $mode" >&2
  exit 2
  ;;
esac
