# serve/sandbox/shellrc.bash -- the shell of a learner's workspace starts with this
# (bash --rcfile): the learner's own ~/.bashrc, then a prompt and colours.
# shellcheck shell=bash source=/dev/null
[[ ! -f ~/.bashrc ]] || . ~/.bashrc
PS1='\[\e[1;32m\]\u@lab\[\e[0m\]:\[\e[1;34m\]\w\[\e[0m\]\$ '
alias ls='ls --color=auto' grep='grep --color=auto'
printf '%s\n' "Your copy of the suite is ~/lab: ./lab help lists its commands." \
  "Windows open in the Windows panel; the worksheets are on the left." ""
