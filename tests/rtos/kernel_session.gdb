# An RTOS-shaped program on the bench: load it, stop at the marker once main has marked
# the kernel started, list the threads, then read the saved context of the thread the
# driver names in $want (a control-block address).
set pagination off
load
break rtos_marker
continue
info threads
python
want = int(gdb.parse_and_eval("(unsigned) $want"))
for t in gdb.selected_inferior().threads():
    if want in (t.ptid[1], t.ptid[2]):
        t.switch()
        break
else:
    raise gdb.GdbError("no thread 0x%x" % want)
end
printf "thread pc=0x%x\n", $pc
printf "thread sp=0x%x\n", $sp
kill
