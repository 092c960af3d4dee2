#!/usr/bin/env bash
# A setting baked into the binary at build time (the initial password hash, the default
# SMTP host, the version) is a definition of the one file that uses it, so that a new
# value recompiles that file alone and not every object of the build.
# Usage: check_definitions.sh <build dir>
set -euo pipefail
commands="$1/compile_commands.json"
[[ -f "$commands" ]] || { echo "FAIL: no $commands" >&2; exit 1; }
status=0
for pair in ON_INITIAL_PASSWORD_HASH=src/config/deployment.cpp ON_DEFAULT_SMTP_HOST=src/config/deployment.cpp \
            ON_VERSION=src/main.cpp; do
  name=${pair%%=*} file=${pair#*=}
  # compile_commands.json holds each compile command on one line.
  objects=$(grep -e "-D$name=" "$commands" | grep -o -e '-c [^"]*' | sed 's/^-c //' || true)
  count=$(grep -c . <<<"$objects" || true)
  if [[ $count -ne 1 || "$objects" != */$file ]]; then
    echo "FAIL: $name is defined for $count objects, expected $file alone:" >&2
    head -5 <<<"$objects" >&2
    status=1
  fi
done
exit $status
