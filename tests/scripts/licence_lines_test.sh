#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file of the project names its licence in one of its first three
# lines, and LICENSE holds the MIT text that the name stands for.
#   tests/scripts/licence_lines_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"

grep -q '^Permission is hereby granted, free of charge' LICENSE || { echo "LICENSE holds no MIT text" >&2; exit 1; }
grep -q '^Copyright (C) 2026 Quintaro' LICENSE || { echo "LICENSE names no copyright holder" >&2; exit 1; }

missing=0
while IFS= read -r -d '' file; do
    if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "no licence line: $file" >&2
        missing=1
    fi
done < <(find . \( -path ./.git -o -path './build*' -o -path ./tests/fuzz/corpus \) -prune -o -type f \
             \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.sh' -o -name '*.py' -o -name '*.cmake' \
                -o -name CMakeLists.txt -o -name '*.1' -o -path ./.ci/run \) -print0)
exit $missing
