#!/bin/sh
# The guest's checks of how ddl-discover sees the kernel's SCSI devices:
# its scan with no path beside lsscsi's listing, the block nodes and a
# symlink given as paths, every name of every device given at once, the
# devices' own INQUIRY answers beside the kernel's copy, and a scan with
# the sg module unloaded.  Outputs go to /out/sysfs/, judged on the host
# (system_checks); the captured tree goes to /out/sysfs/capture/.
set -u
DDL=/opt/ddl/bin/ddl-discover
o=/out/sysfs
mkdir -p "$o"

run() {
    name=$1
    shift
    "$@" > "$name" 2> "$name.err"
    echo $? > "$name.rc"
}

# /usr/bin: busybox has an lsscsi of its own, earlier in PATH.
run "$o/lsscsi-g" /usr/bin/lsscsi -g
run "$o/scan.json" "$DDL" --json -j 1
run "$o/scan.table" "$DDL" -j 1
run "$o/scan-fresh.json" "$DDL" --json -j 1 --fresh

blocks=""
for b in $(ls /sys/class/scsi_disk 2> /dev/null); do
    for n in $(ls "/sys/class/scsi_disk/$b/device/block" 2> /dev/null); do
        blocks="$blocks /dev/$n"
    done
done
echo "$blocks" > "$o/blocks"
# shellcheck disable=SC2086
run "$o/scan-block.json" "$DDL" --json -j 1 $blocks

# Every name at once: each sg node, each block node, a symlink to the
# first sg node and that node again.
first=$(ls /sys/class/scsi_generic | sort -t g -k 2 -n | head -1)
ln -sf "/dev/$first" /tmp/first-device
all=""
for s in $(ls /sys/class/scsi_generic); do all="$all /dev/$s"; done
# shellcheck disable=SC2086
run "$o/scan-names.json" "$DDL" --json -j 1 $blocks $all /tmp/first-device "/dev/$first"

DDL=$DDL /capture-sysfs "$o/capture" > "$o/capture.log" 2>&1 &&
    cp "$o/lsscsi-g" "$o/capture/lsscsi-g"
echo $? > "$o/capture.rc"

# Without the sg module the block nodes serve.
had=$(ls /sys/class/scsi_generic | wc -l)
rmmod sg > "$o/rmmod.log" 2>&1
echo $? > "$o/rmmod.rc"
run "$o/lsscsi-g-nosg" /usr/bin/lsscsi -g
run "$o/scan-nosg.json" "$DDL" --json -j 1
# The module back, and its nodes, for the checks that come after these.
sg=$(grep '^sg\.ko' /etc/modules.order | head -1)
insmod "/lib/modules/$sg" > "$o/insmod.log" 2>&1
echo $? > "$o/insmod.rc"
i=0
while [ $i -lt 100 ] && [ "$(ls /sys/class/scsi_generic 2> /dev/null | wc -l)" -lt "$had" ]; do
    sleep 0.1
    i=$((i + 1))
done
