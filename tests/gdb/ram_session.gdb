# RAM session on the bench: load the program, stop in tick(), read and change the
# counter, compare the vector table, step one instruction and probe two odd addresses.
# The driver gives the file and the target on the command line before this script.
# The memory map covers the whole address space: the pseudo-address and the unmapped
# address are asked of the stub, not refused by GDB.
set confirm off
set pagination off
load
break tick
continue
print/d counter
set var counter = 41
print/d counter
x/4xw 0x20000000
set $before = $pc
stepi
printf "stepi moved: %d\n", $pc != $before
x/x 0xFFFFFFF0
python
try:
    gdb.execute("x/x 0x60000000")
    print("unreadable: no")
except gdb.MemoryError:
    print("unreadable: yes")
end
detach
