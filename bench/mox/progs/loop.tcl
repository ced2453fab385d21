proc main {} {
    set total 0
    for {set i 0} {$i < 1000000} {incr i} {
        set total [expr {$total + $i * $i}]
    }
    puts $total
}
main
