/* The data image: 64 KB of bytes at the start of RAM, nothing else. */
MEMORY {
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
ENTRY(image)
SECTIONS {
  .data : { KEEP(*(.image)) } > RAM
}
