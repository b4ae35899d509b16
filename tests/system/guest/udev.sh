#!/bin/sh
# udev in the guest: the real systemd-udevd with the shipped rules file
# (60-ddl-discover.rules, made for /opt/ddl/bin/ddl-discover) over logical
# units that `ddl-discover serve` makes from the example profiles: a DGC
# unit through both storage processors, an LSI unit on two paths and a disk
# of another vendor.  Writes /out/udev/: the serve map, each sd disk's DDL_
# properties (props/sdX, with its H:C:T:L in hctl/sdX) and the links under
# /dev/disk/by-array (links: NAME TARGET a line).  system_checks judges them.
set -u
DDL=/opt/ddl/bin/ddl-discover
ex=/opt/ddl/examples/devices
o=/out/udev
mkdir -p "$o/props" "$o/hctl" /run
mountpoint -q /run || mount -t tmpfs tmpfs /run

"$DDL" serve --json "$ex/dgc-lun0-spa+$ex/dgc-lun0-spb" "$ex/lsi-lun0-path1+$ex/lsi-lun0-path2" \
    "$ex/other-vendor" > "$o/serve.json" 2> "$o/serve.err" &
serve=$!
# The map comes once every path has its disks; a serve that fails ends.
i=0
while [ $i -lt 600 ] && ! grep -q '^}' "$o/serve.json" && kill -0 $serve 2> /dev/null; do
    sleep 0.1
    i=$((i + 1))
done

/usr/lib/systemd/systemd-udevd --daemon --resolve-names=never 2> "$o/udevd.err"
echo $? > "$o/udevd.rc"
udevadm trigger --action=add --subsystem-match=block 2> "$o/trigger.err"
udevadm settle --timeout=120 2> "$o/settle.err"
echo $? > "$o/settle.rc"

for b in /sys/block/sd*; do
    sd=$(basename "$b")
    basename "$(readlink "$b/device")" > "$o/hctl/$sd"
    udevadm info --query=property --name="/dev/$sd" 2> /dev/null | grep '^DDL_' > "$o/props/$sd"
done
: > "$o/links"
for l in /dev/disk/by-array/*; do
    [ -L "$l" ] && echo "$(basename "$l") $(readlink "$l")" >> "$o/links"
done

udevadm control --exit 2> /dev/null
kill -TERM $serve 2> /dev/null
wait $serve
echo $? > "$o/serve.rc"
