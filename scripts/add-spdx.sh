#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence's SPDX line at the top of every source file git tracks that lacks one,
# in the comment form of the file's language (after a #! or #compdef line, after an XML
# declaration). Files that have it are left alone, so it can run again at any time.
#   scripts/add-spdx.sh            add the line where it is missing
#   scripts/add-spdx.sh --check    list the files that lack it; exit 1 when any do
set -euo pipefail
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
id="SPDX-License-Identifier: MIT"

# The comment line for a file, empty for files that are not source (data, the demo tree,
# the fixtures, documents, formats without comments such as the Debian changelog).
line_for() {
  case "$1" in
    demo/* | tests/fixtures/* | *.md | LICENSE | .gitignore | .clang-format) ;;
    packaging/changelog.in | packaging/copyright.in) ;;
    *.cpp | *.h) echo "// $id" ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.cmake.in) echo "# $id" ;;
    *.sh | *.py | *.zsh | *.bash-completion | *.desktop | *.dict | .ci/run | packaging/_zivu) echo "# $id" ;;
    *.xml | *.xml.in | *.svg) echo "<!-- $id -->" ;;
    *.qss) echo "/* $id */" ;;
    *.1.in) echo ".\\\" $id" ;;
  esac
}

missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  line=$(line_for "$file")
  [ -n "$line" ] || continue
  head -n 5 "$file" | grep -q "SPDX-License-Identifier" && continue
  if [ "$check" = 1 ]; then
    echo "no SPDX line: $file"
    missing=$((missing + 1))
    continue
  fi
  first=$(head -n 1 "$file")
  # Lines that must stay first: an interpreter, zsh's completion tag, an XML declaration.
  case "$first" in
    '#!'* | '#compdef'* | '<?xml'*) keep=1 ;;
    *) keep=0 ;;
  esac
  tmp=$(mktemp "$file.spdx.XXXXXX")
  {
    if [ "$keep" = 1 ]; then
      printf '%s\n' "$first"
      printf '%s\n' "$line"
      tail -n +2 "$file"
    else
      printf '%s\n' "$line"
      cat "$file"
    fi
  } >"$tmp"
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
  echo "added: $file"
done < <(git ls-files -z)

if [ "$check" = 1 ] && [ "$missing" -gt 0 ]; then
  echo "$missing file(s) lack the SPDX line: scripts/add-spdx.sh adds it" >&2
  exit 1
fi
exit 0
