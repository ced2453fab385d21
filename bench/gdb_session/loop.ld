/* The loop program sits above the 64 KB data image, so both fit the bench's RAM. */
MEMORY {
  RAM (rwx) : ORIGIN = 0x20010000, LENGTH = 32K
}
ENTRY(start)
SECTIONS {
  .text : { *(.text*) *(.rodata*) } > RAM
  .data : { *(.data*) } > RAM
  .bss : { *(.bss*) *(COMMON) } > RAM
  _stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
