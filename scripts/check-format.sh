#!/bin/sh
# Fails when a C++ file of the project is not formatted as .clang-format
# says; with --fix, formats them in place.
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format)
if [ -z "$format" ]; then
  echo "check-format: clang-format not found" >&2
  exit 1
fi
files=$(git ls-files '*.cc' '*.h' '*.cpp')
if [ "$1" = --fix ]; then
  exec $format -i $files
fi
$format --dry-run -Werror $files
