#!/usr/bin/zsh -f
# SPDX-License-Identifier: MIT
# Completes "zivu upload IMAGE --" in an interactive zsh on a pseudo-terminal, with the
# completion function in FOLDER; prints what the shell showed. usage: zsh_complete.zsh FOLDER WORK
zmodload zsh/zpty || exit 1
fn=$1 work=$2
zpty z zsh -f -i
zpty -w z "PS1='>'; fpath=($fn \$fpath); autoload -U compinit; compinit -u -d $work/zcompdump; zstyle ':completion:*' menu no"
zpty -w z $'zivu upload x.iso --\t\t'
zpty -w z $'\x15print COMPLETION-DONE\n'
local all= line=
# Bounded: at most 10 s, done as soon as the shell has answered.
for i in {1..500}; do
  if zpty -rt z line; then
    all+=$line
    [[ $all == *COMPLETION-DONE$'\r'* || $all == *COMPLETION-DONE$'\n'* ]] && break
  else
    sleep 0.02
  fi
done
zpty -d z
print -r -- "$all"
