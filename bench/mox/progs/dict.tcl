proc main {} {
    set d [dict create]
    for {set i 0} {$i < 20000} {incr i} {
        dict set d "k$i" $i
    }
    set total 0
    for {set i 0} {$i < 100000} {incr i} {
        incr total [dict get $d "k[expr {$i % 20000}]"]
    }
    puts $total
}
main
