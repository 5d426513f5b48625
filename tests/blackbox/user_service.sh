#!/usr/bin/env bash
# Runs zentrolink.service under a real systemd user manager, started in a
# private mount namespace (so that /run/systemd/system, which the manager
# looks for, and /run/user are this script's own), and prints what each
# systemctl command answered. Usage (as root):
#   unshare -m --propagation private tests/blackbox/user_service.sh UNIT-FILE HOME SCENARIO...
# Each SCENARIO (start, active, reload, stop, status, sh:COMMAND) prints a
# "step NAME rc=N" line; its output is in HOME/NAME.out (sh: prints it too).
set -u
unit=$1 home=$2
shift 2
mount -t tmpfs tmpfs /run/systemd 2>/dev/null || { mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd; }
mkdir -p /run/systemd/system
mkdir -p /run/user
mount -t tmpfs -o mode=0755 tmpfs /run/user
mkdir -m 0700 "/run/user/$(id -u)"
export XDG_RUNTIME_DIR=/run/user/$(id -u) HOME=$home XDG_CONFIG_HOME=$home/.config
mkdir -p "$XDG_CONFIG_HOME/systemd/user"
cp "$unit" "$XDG_CONFIG_HOME/systemd/user/zentrolink.service"
# A control group of the script's own, in each hierarchy systemd tracks:
# a manager takes the group it starts in for its own, and what else runs
# there (the other tests of the run) must not be its to end.
own_groups=()
parent_groups=()
enter_own_group() {  # enter_own_group ROOT CURRENT
  local group="$1$2/zl-user-service-$$"
  mkdir -p "$group" 2>/dev/null && echo $$ >"$group/cgroup.procs" 2>/dev/null || return 0
  own_groups+=("$group")
  parent_groups+=("$1$2")
}
if [ -f /sys/fs/cgroup/cgroup.procs ]; then
  enter_own_group /sys/fs/cgroup "$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)"
else
  [ -d /sys/fs/cgroup/systemd ] &&
    enter_own_group /sys/fs/cgroup/systemd "$(awk -F: '$2 == "name=systemd" {print $3}' /proc/self/cgroup)"
  [ -d /sys/fs/cgroup/unified ] &&
    enter_own_group /sys/fs/cgroup/unified "$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)"
fi
/lib/systemd/systemd --user >"$home/manager.log" 2>&1 &
manager=$!
for _ in $(seq 100); do
  systemctl --user is-system-running >/dev/null 2>&1 && break
  state=$(systemctl --user is-system-running 2>/dev/null)
  [ "$state" = degraded ] && break
  sleep 0.1
done
step() {  # step NAME COMMAND...: runs it, prints its status
  local name=$1
  shift
  "$@" >"$home/$name.out" 2>&1
  echo "step $name rc=$?"
}
for scenario in "$@"; do
  case "$scenario" in
    start) step start systemctl --user start zentrolink.service ;;
    active) step active systemctl --user is-active zentrolink.service ;;
    reload) step reload systemctl --user reload zentrolink.service ;;
    stop) step stop systemctl --user stop zentrolink.service ;;
    status) step status systemctl --user status --no-pager --lines=20 zentrolink.service ;;
    sh:*) step sh sh -c "${scenario#sh:}"; cat "$home/sh.out" ;;
    *) echo "unknown scenario $scenario" >&2 ;;
  esac
done
systemctl --user stop zentrolink.service >/dev/null 2>&1
kill "$manager"
wait "$manager" 2>/dev/null
for i in "${!own_groups[@]}"; do
  echo $$ >"${parent_groups[$i]}/cgroup.procs" 2>/dev/null
  find "${own_groups[$i]}" -depth -type d -exec rmdir {} \; 2>/dev/null
done
exit 0
