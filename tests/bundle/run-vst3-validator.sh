#!/usr/bin/env bash
# Runs Steinberg's VST3 validator, extensive tests, on one module and passes only when it
# reports no failed test.
#   run-vst3-validator.sh <report file> <validator> <bundle> [runner...]
# The runner, if any, starts the validator (Wine for the Windows one). The whole report goes to
# the report file; the test's output is the classes the validator found and its closing line,
# also kept in <report file>.summary for the scripts that print it after CTest.
#
# The validator is no Debian package: CI finds it in the shared folder beside its clone. A
# clone without it skips (exit 77, CTest's SKIP_RETURN_CODE here) and says why.
set -uo pipefail

report="$1"
validator="$2"
bundle="$3"
shift 3
summary="$report.summary"

# The validator names the module binary after the bundle folder, so the folder is given
# without any ".." in its path.
if [ -d "$bundle" ]; then
    bundle="$(cd "$bundle" && pwd)"
fi
mkdir -p "$(dirname "$report")"

if [ ! -f "$validator" ]; then
    echo "skipped: no VST3 validator at $validator (it comes with the shared tools beside a CI clone)" | tee "$summary"
    exit 77
fi

"$@" "$validator" -e "$bundle" > "$report" 2>&1
status=$?

# The Windows validator ends its lines with CR LF.
result="$(tr -d '\r' < "$report" | grep -E '^Result: [0-9]+ tests passed, [0-9]+ tests failed' | tail -n 1)"
tr -d '\r' < "$report" | grep -E '^\s+(name|category|cid) = '
echo "${result:-no result line} (exit status $status)" | tee "$summary"

if [ "$status" -ne 0 ] || ! [[ "$result" =~ ,\ 0\ tests\ failed$ ]]; then
    echo "The validator found faults; its failed checks, from $report:"
    grep -n -E '\[Failed\]|ERROR|error' "$report" | head -n 40
    exit 1
fi
