#!/bin/bash
# serve/sandbox/inside.bash -- the first command of a learner's sandbox
# (serve/sandbox.py binds it at /opt/lab): the learner's display, then the
# shell on the terminal. Takes the sandbox's environment (DISPLAY=:0). The
# display is Xvnc with openbox as its window manager: X clients reach it in
# the sandbox only (its own /tmp and network), and its VNC side is the socket
# /run/lab/vnc.sock, which the server relays to noVNC in the page. Both run
# in sessions of their own, away from the terminal and its keys; the
# sandbox, and they with it, ends when the shell does.
rm -f /run/lab/vnc.sock
setsid Xvnc :0 -rfbunixpath /run/lab/vnc.sock -rfbunixmode 0600 -rfbport -1 \
  -SecurityTypes None -nolisten tcp -extension GLX -geometry 800x520 -depth 24 \
  -desktop lab -AlwaysShared </dev/null >/tmp/.xvnc.log 2>&1 &
for ((i = 0; i < 250; i++)); do
  [[ -S /tmp/.X11-unix/X0 ]] && break
  sleep 0.02
done
setsid openbox --sm-disable </dev/null >/dev/null 2>&1 &
cd ~/lab 2>/dev/null || cd ~ || exit 1
exec bash --rcfile /opt/lab/shellrc.bash -i
