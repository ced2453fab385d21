proc main {} {
    set total 0
    for {set i 0} {$i < 100000} {incr i} {
        incr total [string length [format "%08x %-10s %d" $i "w" $i]]
    }
    puts $total
}
main
