# FreeRTOS-shaped program on the bench: load it, stop at the marker once main has marked
# the scheduler running, list the tasks, read the saved contexts of two tasks that are not
# running, change one of them with the register monitor command, then restart to main
# and see the single thread of a kernel not yet started.
# The driver gives the file and the target on the command line before this script.
set pagination off
load
break rtos_marker
continue
info threads
python
def select_task(number):
    for t in gdb.selected_inferior().threads():
        if number in (t.ptid[1], t.ptid[2]):
            t.switch()
            return
    raise gdb.GdbError("no thread %d" % number)
end
printf "main masks before=%d,%d,%d,%d\n", $primask, $basepri, $faultmask, $control
python select_task(2)
printf "worker sp=0x%x\n", $sp
printf "worker pc=0x%x\n", $pc
printf "worker r4=0x%x\n", $r4
bt 2
monitor register_display r4
monitor register_modify r4=0x12345678
maint flush register-cache
printf "worker r4 now=0x%x\n", $r4
python select_task(3)
printf "fpu sp=0x%x\n", $sp
printf "fpu masks=%d,%d,%d,%d\n", $primask, $basepri, $faultmask, $control
monitor register_modify basepri=0x20
maint flush register-cache
printf "fpu basepri now=0x%x\n", $basepri
printf "fpu saved s10=0x%x\n", fpu_stack[43]
python select_task(1)
printf "main r4=0x%x\n", $r4
printf "main masks=%d,%d,%d,%d\n", $primask, $basepri, $faultmask, $control
break main
run
print/d xSchedulerRunning
info threads
kill
