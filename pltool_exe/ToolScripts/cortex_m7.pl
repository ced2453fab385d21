# Cortex-7 debug units: the Armv7-M set with the ETM.
set v7m parse.rdmod "cortex_v7m.pl"!
set dev v7m.dev
set bse v7m.bse
set fld v7m.fld
