#!/usr/bin/env bash
# Gives the user at the desktop the USB dongle without root rights: puts the dongle's udev
# rule among the local administrator's rules, /usr/local/lib/udev/rules.d, where no
# package's file lives (an install from the sources with `cmake --install` as root puts
# the same file there). Run as root by install-deps.sh, so by scripts/run.sh and
# scripts/test.sh. Where a package (or a system install under /usr) already provides the
# rule, this copy would only hide it, so none is put in place and one left from earlier is
# taken away. Earlier versions of this script wrote /etc/udev/rules.d/70-tamri-dongle.rules,
# which outlived the package and hid its rule: that file goes when it is still as they
# wrote it (an edited one is the administrator's, and stays). Removal, as root:
#   rm -f /usr/local/lib/udev/rules.d/70-tamri-dongle.rules && udevadm control --reload-rules
#
#   scripts/install-udev-rule.sh [--root <folder>]   (a system's root folder; default /)
set -euo pipefail
cd "$(dirname "$0")/.."
root=
if [[ ${1:-} == --root ]]; then
  root=${2:?--root needs a folder}
fi

rule=packaging/udev/70-tamri-dongle.rules
name=$(basename "$rule")
ours=$root/usr/local/lib/udev/rules.d/$name
legacy=$root/etc/udev/rules.d/$name

changed=0
if [[ -f $legacy && ! -L $legacy ]]; then
  if cmp -s "$legacy" "$rule"; then
    rm -f "$legacy"
    echo "removed $legacy (an earlier install step's copy of the dongle's rule)"
    changed=1
  else
    echo "note: $legacy is not the project's rule as the install step wrote it: left in place" >&2
  fi
fi

if [[ -e $root/usr/lib/udev/rules.d/$name || -e $root/lib/udev/rules.d/$name ]]; then
  if [[ -f $ours && ! -L $ours ]] && cmp -s "$ours" "$rule"; then
    rm -f "$ours"
    echo "removed $ours: the system's own copy of the dongle's rule is installed"
    changed=1
  fi
elif ! cmp -s "$ours" "$rule" 2>/dev/null; then
  install -D -m 0644 "$rule" "$ours"
  echo "installed the dongle's udev rule as $ours"
  changed=1
fi

if ((changed)) && [[ -z $root && -d /run/udev ]] && command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload-rules >/dev/null 2>&1 || true
fi
