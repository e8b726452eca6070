#!/usr/bin/env bash
# The bash completion offers every command, the actions of a command and its options, as the
# kelpctl it completes for knows them.
# Usage: completion_check.sh SOURCE_DIR KELPCTL
set -euo pipefail
source_dir=$1
PATH=$(cd "$(dirname "$2")" && pwd):$PATH
fail() { echo "FAIL: $*"; exit 1; }
complete() { :; }  # the script's own registration needs an interactive shell
source "$source_dir/deploy/bash-completion/kelpctl"

offered() {  # WORD... : what completing the last word offers
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kelpctl
  printf '%s\n' "${COMPREPLY[@]}"
}

commands=$(kelpctl --help | sed -n 's/^  kelpctl \([a-z][a-z-]*\).*/\1/p' | sort -u)
[ "$(wc -l <<<"$commands")" -ge 10 ] || fail "too few commands in --help: $commands"
all=$(offered kelpctl "")
for command in $commands; do grep -qx "$command" <<<"$all" || fail "command $command not offered"; done
[ "$(offered kelpctl sil)" = silence ] || fail "sil completes to $(offered kelpctl sil)"
actions=$(offered kelpctl silence "" | tr '\n' ' ')
[ "$actions" = "add expire extend list " ] || fail "silence actions: $actions"
[ "$(offered kelpctl rules "" | tr '\n' ' ')" = "apply export " ] || fail "rules actions"
options=$(offered kelpctl states --)
for option in --config --state --json --help; do
  grep -qx -- "$option" <<<"$options" || fail "states does not offer $option: $options"
done
echo "completion: ok"
