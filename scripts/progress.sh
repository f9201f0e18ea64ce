#!/usr/bin/env bash
# Shows how far a build is while its output goes to a log:
#
#   build-command 2>&1 | bash scripts/progress.sh NAME LOG
#
# writes every line to LOG and prints "NAME: 30% (111 of 370 steps) after
# 95 s" each time ninja's "[done/total]" step count passes a further tenth.
# Works on ninja's own output and on pip's verbose output of a ninja build;
# a new step total (ninja starting again after CMake re-ran) starts again.
# The exit status is 0; the build's own status is the pipeline's
# (set -o pipefail, or PIPESTATUS[0]).
name="$1"
log="$2"
shown=0  # the tenths already shown
last_total=0
start=$SECONDS
: >"$log"
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$log"
  if [[ "$line" =~ \[([0-9]+)/([0-9]+)\] ]]; then
    done_steps="${BASH_REMATCH[1]}"
    total="${BASH_REMATCH[2]}"
    # A new count (ninja's run after CMake re-ran itself) starts again.
    if ((total != last_total)); then
      shown=0
      last_total=$total
    fi
    if ((total >= 10)); then
      tenth=$((done_steps * 10 / total))
      if ((tenth > shown)); then
        shown=$tenth
        echo "$name: $((tenth * 10))% ($done_steps of $total steps) after $((SECONDS - start)) s"
      fi
    fi
  fi
done
exit 0
