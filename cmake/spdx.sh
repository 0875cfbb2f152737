#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Puts the licence line into every tracked source file that lacks it: C++
# (and the C++ templates *.hpp.in), CMake, shell, Python and Promela files.
# The line is the file's first, or its second after a shebang; its comment
# form follows the language ("//", "#", or "/* */" for Promela).
#
#   cmake/spdx.sh          adds the line where it is missing
#   cmake/spdx.sh --check  changes nothing; lists the files without it and
#                          fails when there is one (exit 1)
#
# Works on the files git tracks in the tree the script lives in; outside a
# git work tree it exits 77 (the skip code of the ctest that runs --check).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=add
case ${1:-} in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git work tree: nothing to check"; exit 77; }

identifier="SPDX-License-Identifier: Apache-2.0"

# The licence line for FILE, or nothing when FILE is not a source file.
line_for() {
  case $1 in
    *.cpp | *.hpp | *.h | *.cc | *.hpp.in) echo "// $identifier" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py) echo "# $identifier" ;;
    *.pml) echo "/* $identifier */" ;;
    *)
      # Extensionless scripts (.ci/run) are shell by their shebang.
      if [[ $(basename "$1") != *.* ]] && head -n1 "$1" | grep -q '^#!.*\(bash\|sh\)$'; then
        echo "# $identifier"
      fi
      ;;
  esac
}

missing=()
while IFS= read -r -d '' file; do
  [[ -f $file ]] || continue  # deleted in the work tree
  line=$(line_for "$file")
  [[ -n $line ]] || continue
  if head -n2 "$file" | grep -qxF "$line"; then
    continue
  fi
  missing+=("$file")
  [[ $mode == add ]] || continue
  if head -n1 "$file" | grep -q '^#!'; then
    sed -i "1a\\$line" "$file"
  else
    sed -i "1i\\$line" "$file"
  fi
done < <(git ls-files -z)

if [[ $mode == check ]]; then
  if [[ ${#missing[@]} -gt 0 ]]; then
    printf 'lacks "%s": %s\n' "$identifier" "${missing[@]}"
    echo "Add the line with: cmake/spdx.sh"
    exit 1
  fi
  echo "every tracked source file carries the licence line"
elif [[ ${#missing[@]} -gt 0 ]]; then
  printf 'added the licence line to %s\n' "${missing[@]}"
fi
