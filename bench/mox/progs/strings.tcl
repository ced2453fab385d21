proc main {} {
    set v {}
    for {set i 0} {$i < 100000} {incr i} {
        lappend v "w$i"
    }
    set j [join $v ","]
    puts [string length $j]
}
main
