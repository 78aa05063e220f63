#!/usr/bin/env bash
# Usage: scripts/format.sh [--check]
# Formats the C++ sources under src/, tests/, bench/, fuzz/ and ppv2_parser/ in place with
# the root .clang-format. With --check, changes nothing: lists the files that would change
# and fails when there is any.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2 ;;
esac

# One version for everyone: layouts differ between clang-format releases.
clang_format="${CLANG_FORMAT:-clang-format-16}"
if ! command -v "$clang_format" >/dev/null; then
  echo "$clang_format not found: run scripts/install-deps.sh" >&2
  exit 2
fi

cd "$KESTRUNE_ROOT"
dirs=(src tests bench fuzz ppv2_parser hallet_proto hallet_proto_tls hallet)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files, not what .gitignore hides (build trees).
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${dirs[@]}" |
                       grep -E '\.(cpp|hpp|h|cc)$' | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) | sort)
fi
if [ "${#files[@]}" -eq 0 ]; then
  exit 0
fi

if ! $check; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$clang_format" -i --style=file
  exit 0
fi

# Each file that differs from its formatted form is printed by name. clang-format checks
# many files per start (a start costs more than formatting a file), and names each file
# that differs in its diagnostics.
status=0
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" \
  "$clang_format" --style=file --dry-run --Werror 2>&1) || status=$?
differing=$(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$differing" ]; then
  echo "$differing"
  echo "$(echo "$differing" | wc -l) file(s) differ from the .clang-format style: run scripts/format.sh" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report" >&2
  echo "$clang_format failed" >&2
  exit 1
fi
