/*
 * Flash drivers for command-register flash controllers: a command code and a 24-bit
 * flash address go into command word 0, data into words 1 and 2, 0x80 written to the
 * status byte launches the command and bit 7 reports completion. One source serves
 * twelve images; CMDREG_IMAGE (1..12) selects, at build time, the image's register
 * addresses, Init choices, sizes, options and address rule (see the table below).
 * Init identifies the part, stops watchdogs and flash caching, fills in the descriptor
 * and publishes it through a flash_dyn_info_t.
 */
#include "cmdreg_keys.h"
#include "flashdrv_config.h"
#include "flashdrv_frame.h"

#ifndef CMDREG_IMAGE
#error "CMDREG_IMAGE must name the image (1..12)"
#endif

/* ---- Per-image configuration ---------------------------------------------------- */

#define RULE_DATA_BIT 1 /* bits 23..0, bit 23 set with OPT_DATA_FLASH */
#define RULE_PLAIN 2    /* bits 23..0 */
#define RULE_BIT18 3    /* address bit 18 moves to bit 23 */

#define INIT_SERIES 1   /* watchdog and caches chosen by series (images 1-9) */
#define INIT_WDOG32 2   /* image 10: one 32-bit watchdog, platform control */
#define INIT_COP 3      /* image 12: COP off, platform control */
#define INIT_SERIES5 4  /* image 11: series 5 only, two 32-bit watchdogs */

#define NAME_FULL 1     /* series letter and digits */
#define NAME_LETTER 2   /* series letter only, series 5 keeps the template's */
#define NAME_NONE 3     /* template published as it is */
#define NAME_CORE 4     /* image 11's scheme */

/* Defaults shared by the images. An image block must #undef one of these before giving its own
   value. SECTOR has no default and is set in each block, while DEV_ADDR, FIXED_SIZE, SECTOR_LARGE
   and the like act by being defined at all. */
#define CTL_BASE 0x40020000u
#define ID_REG 0x40048024u
#define FCFG1_REG 0x4004804Cu
#define FCFG2_REG 0x40048050u
#define WDOG_BASE 0x40052000u
#define ACCEL_RAM 0x14000000u
#define ERASE_ALL_CODE 0x44u
#define CHIP_REWRITE 1
#define INIT_KIND INIT_SERIES
#define NAME_KIND NAME_FULL
#define ADDR_RULE RULE_PLAIN
#define SIZE_0XF 1          /* size code 0xF: configuration 2 bits 30..24 x 32 KB */
#define HAS_SECTION 0
/* The option bits Init starts from. They end up in drv_options, where the erase and program
   routines read them at run time. */
#define OPTS OPT_SECURE_LONGWORD

#if CMDREG_IMAGE == 1
#undef CHIP_REWRITE
#define CHIP_REWRITE 0
#undef ADDR_RULE
#define ADDR_RULE RULE_DATA_BIT
/* Makes Init decide on the target, from bit 23 of the second configuration word, whether the image
   serves the data flash or the program flash. */
#define DATA_FLASH_TEST 1
#define SECTOR 0x800u
#undef HAS_SECTION
#define HAS_SECTION 1
#define SECTION_SIZE 0x200u
/* The shift turns bytes into the units the section command counts: 0x200 bytes >> 3 are 64 units. */
#define SECTION_SHIFT 3u
#undef SIZE_0XF
#define SIZE_0XF 0
#define DATA_FLASH_ADDR 0x10000000u
#elif CMDREG_IMAGE == 2 || CMDREG_IMAGE == 3
#define SECTOR 0x2000u
#undef OPTS
#define OPTS OPT_PHRASE
#undef HAS_SECTION
#define HAS_SECTION 1
#define SECTION_SIZE 0x400u
#define SECTION_SHIFT 5u
#if CMDREG_IMAGE == 2
#define DEV_ADDR 0x10000000u
#undef ACCEL_RAM
#define ACCEL_RAM 0x18000000u
#endif
#elif CMDREG_IMAGE == 4
#define SECTOR 0x1000u
#elif CMDREG_IMAGE == 5
#define SECTOR 0x400u
#elif CMDREG_IMAGE == 6
#define SECTOR 0x800u
#undef ID_REG
#define ID_REG 0x40075024u
#undef FCFG1_REG
#define FCFG1_REG 0x4007504Cu
#undef FCFG2_REG
#define FCFG2_REG 0x40075050u
#undef WDOG_BASE
#define WDOG_BASE 0x40076000u
#elif CMDREG_IMAGE == 7
#define SECTOR 0x800u
#undef HAS_SECTION
#define HAS_SECTION 1
#define SECTION_SIZE 0x400u
#define SECTION_SHIFT 3u
#undef NAME_KIND
#define NAME_KIND NAME_LETTER
#elif CMDREG_IMAGE == 8
#undef CHIP_REWRITE
#define CHIP_REWRITE 0
#undef ERASE_ALL_CODE
#define ERASE_ALL_CODE 0x49u
#undef ADDR_RULE
#define ADDR_RULE RULE_BIT18
#define DATA_FLASH_TEST 1
#define SECTOR 0x800u
#undef HAS_SECTION
#define HAS_SECTION 1
#define SECTION_SIZE 0x200u
#define SECTION_SHIFT 3u
/* Used for both flash kinds in place of a size worked out from the configuration registers. */
#define FIXED_SIZE 0x80000u
#define DATA_FLASH_ADDR 0u
#elif CMDREG_IMAGE == 9
#define SECTOR 0x400u
#define SECTOR_LARGE 0x800u
#undef ID_REG
#define ID_REG 0x4003F024u
#undef FCFG1_REG
#define FCFG1_REG 0x4003F04Cu
#undef FCFG2_REG
#define FCFG2_REG 0x4003F050u
#undef WDOG_BASE
#define WDOG_BASE 0x40053000u
#elif CMDREG_IMAGE == 10
#define SECTOR 0x800u
#undef INIT_KIND
#define INIT_KIND INIT_WDOG32
#undef NAME_KIND
#define NAME_KIND NAME_NONE
#undef ADDR_RULE
#define ADDR_RULE RULE_DATA_BIT
#undef FCFG1_REG
#define FCFG1_REG 0x4007504Cu
#undef FCFG2_REG
#define FCFG2_REG 0x40075050u
#undef WDOG_BASE
#define WDOG_BASE 0x40076000u
#elif CMDREG_IMAGE == 11
#undef CTL_BASE
#define CTL_BASE 0x40023000u
#undef ID_REG
#define ID_REG 0x40026024u
#undef FCFG1_REG
#define FCFG1_REG 0x4002604Cu
#undef FCFG2_REG
#define FCFG2_REG 0x40026050u
#undef ACCEL_RAM
#define ACCEL_RAM 0x48000000u
#undef ERASE_ALL_CODE
#define ERASE_ALL_CODE 0x49u
#undef CHIP_REWRITE
#define CHIP_REWRITE 0
#undef INIT_KIND
#define INIT_KIND INIT_SERIES5
#undef NAME_KIND
#define NAME_KIND NAME_CORE
#undef ADDR_RULE
#define ADDR_RULE RULE_DATA_BIT
#define SECTOR 0x800u
#undef OPTS
#define OPTS (OPT_DATA_FLASH | OPT_PHRASE)
#undef HAS_SECTION
#define HAS_SECTION 1
#define SECTION_SIZE 0x400u
#define SECTION_SHIFT 3u
#define DEV_ADDR 0x01000000u
#define SIZE_CFG1_27_25 1
#define WDOG_A 0x4002A000u
#define WDOG_B 0x41026000u
#elif CMDREG_IMAGE == 12
#define SECTOR 0x400u
#undef INIT_KIND
#define INIT_KIND INIT_COP
#undef NAME_KIND
#define NAME_KIND NAME_NONE
#undef ADDR_RULE
#define ADDR_RULE RULE_DATA_BIT
#else
#error "unknown CMDREG_IMAGE"
#endif

#if CMDREG_IMAGE == 2 || CMDREG_IMAGE == 3
#define TEMPLATE "F?xx FMM flash, 8KB sectors"
#elif CMDREG_IMAGE == 4
#define TEMPLATE "F?xx FMM flash, 4KB sectors"
#elif CMDREG_IMAGE == 5
#define TEMPLATE "FLxx FMM flash, 1KB sectors"
#elif CMDREG_IMAGE == 7
#define TEMPLATE "FWxx FMM flash, 2KB sectors"
#elif CMDREG_IMAGE == 9
#define TEMPLATE "F?xx FMM flash, 1KB/2KB sectors"
#elif CMDREG_IMAGE == 12
#define TEMPLATE "FLxx FMM flash, 1KB sectors"
#else
#define TEMPLATE "F?xx FMM flash, 2KB sectors"
#endif

/* ---- Registers ------------------------------------------------------------------- */

#define REG8(a) (*(volatile uint8_t *)(a))
#define REG16(a) (*(volatile uint16_t *)(a))
#define REG32(a) (*(volatile uint32_t *)(a))

#define FSTAT REG8(CTL_BASE + 0x00u)
#define FCNFG REG8(CTL_BASE + 0x01u)
#define FCCOB0 REG32(CTL_BASE + 0x04u)
#define FCCOB1 REG32(CTL_BASE + 0x08u)
#define FCCOB2 REG32(CTL_BASE + 0x0Cu)

#define CPUID_REG 0xE000ED00u
#define COP_REG 0x40048100u
#define BANK_CTRL0 0x4001F004u
#define BANK_CTRL1 0x4001F008u
#define PLATFORM_CTRL 0xF000300Cu

#define OPT_SECTION 0x01u
#define OPT_SECURE_LONGWORD 0x02u
#define OPT_PHRASE 0x04u
#define OPT_DATA_FLASH 0x80u

/* The code takes bits 31..24, so an address combined with it must already be cut to 24 bits or it
   would change the command. */
#define CODE(c) ((uint32_t)(c) << 24)

/* ---- Image data (before the descriptor, which the link places last) --------------- */

uint32_t drv_options;
uint32_t section_size;
/* Set by Init together with section_size, and only when it turns on OPT_SECTION;
   Cmd_ProgramSection needs both. */
uint32_t section_shift;
flash_dyn_info_t drv_dyn_info;

#if defined(DATA_FLASH_TEST)
char name_data_flash[] = "F?xx FMM data flash 2KB sectors";
char name_program_flash[] = "F?xx FMM program flash only";
#elif NAME_KIND == NAME_CORE
char name_template[] = "F?xx FMM CM-0 flash with data flash";
#else
char name_template[] = TEMPLATE;
#endif

/* ---- Controller commands ---------------------------------------------------------- */

static uint32_t Cmd_Wait(void)
{
    while (!(FSTAT & 0x80u))
        ;
    /* The seven bits below the completion flag are the result. Callers take 0 as success and hand
       anything else up as the error. */
    return FSTAT & 0x7Fu;
}

/* Every routine opens with a wait, clearing blocking errors an earlier command left. */
static uint32_t cmd_open(void)
{
    uint32_t e = Cmd_Wait();
    if (e)
        FSTAT = 0x30u;
    /* The leftover error reaches the caller only when the count is 0; otherwise the first launch
       overwrites it. */
    return e;
}

/* The command words must be complete before this call, because the write to FSTAT starts the
   command with whatever they hold. */
static uint32_t cmd_launch(void)
{
    FSTAT = 0x80u;
    return Cmd_Wait();
}

/* The word at data + off; bytes at or past count read as erased (0xFF), so a short last
 * unit never programs whatever follows the caller's data in RAM. */
__attribute__((unused)) static uint32_t data_word(const uint8_t *data, uint32_t off, uint32_t count)
{
    /* Builds the word from its highest byte down, so data[off] lands in the low byte. With 5 bytes
       ending in 0x55, offset 4 gives 0xFFFFFF55. Reading bytes also means the buffer needs no
       alignment. */
    uint32_t w = 0;
    for (uint32_t i = 4; i-- > 0;)
        w = (w << 8) | (off + i < count ? data[off + i] : 0xFFu);
    return w;
}

static uint32_t Cmd_EraseSectors(uint32_t addr, uint32_t count, uint32_t sector)
{
    uint32_t r = cmd_open();
    /* Rounds down to the sector start, which needs a power-of-two size: 0x1234 with 0x800 gives
       0x1000. The 24-bit cut keeps a memory base address out of the command code. */
    uint32_t start = (addr & (0u - sector)) & 0xFFFFFFu;
    for (; count; count--, start += sector) {
        FCCOB0 = CODE(0x09) | start;
        /* The first failing sector ends the loop, and the sectors before it stay erased. */
        r = cmd_launch();
        if (r)
            return r;
    }
    return r;
}

static uint32_t Cmd_ProgramLongword(uint32_t addr, const uint8_t *data, uint32_t count)
{
    uint32_t r = cmd_open();
    /* Works in units of 4 bytes: a count of 6 launches two commands, the second with two data
       bytes and two of 0xFF. */
    for (uint32_t off = 0; off < count; off += 4) {
        FCCOB1 = data_word(data, off, count);
        FCCOB0 = CODE(0x06) | (addr + off);
        r = cmd_launch();
        if (r)
            return r;
    }
    return r;
}

#if (OPTS & OPT_PHRASE) || defined(DATA_FLASH_TEST) || CHIP_REWRITE
static uint32_t Cmd_ProgramPhrase(uint32_t addr, const uint8_t *data, uint32_t count)
{
    uint32_t r = cmd_open();
    /* Works in units of 8 bytes: a count of 12 launches two commands, and the second has FCCOB2
       filled entirely with 0xFF. */
    for (uint32_t off = 0; off < count; off += 8) {
        FCCOB1 = data_word(data, off, count);
        FCCOB2 = data_word(data, off + 4, count);
        FCCOB0 = CODE(0x07) | (addr + off);
        r = cmd_launch();
        if (r)
            return r;
    }
    return r;
}
#endif

#if HAS_SECTION
/* Data does not travel in the command words here: each block is first copied to ACCEL_RAM, then
   one command programs it, with the number of units in the upper half of FCCOB1. */
static uint32_t Cmd_ProgramSection(uint32_t addr, const uint8_t *data, uint32_t count)
{
    const uint32_t s = section_size;
    volatile uint8_t *accel = (volatile uint8_t *)ACCEL_RAM;
    uint32_t r = cmd_open();
    uint32_t left = count;
    /* A full block has s >> section_shift units; a short one rounds up. For count 0x20C, s 0x200
       and shift 3, the first command has 64 units and the second 1 + 1 = 2, covering 12 data bytes
       and 4 of padding. After a short block left wraps, but the loop has ended by then. */
    for (uint32_t done = 0; done < count; done += s, left -= s) {
        for (uint32_t i = 0; i < s; i++)
            accel[i] = done + i < count ? data[done + i] : 0xFFu;
        FCCOB0 = CODE(0x0B) | (addr + done);
        uint32_t units;
        if (left >= s)
            units = s >> section_shift;
        else
            units = ((count & (s - 1)) >> section_shift) + ((count & ((1u << section_shift) - 1)) ? 1u : 0u);
        FCCOB1 = units << 16;
        r = cmd_launch();
        if (r)
            return r;
    }
    return r;
}
#endif

static uint32_t Cmd_EraseAll(void)
{
    uint32_t r = cmd_open();
    FCCOB0 = CODE(ERASE_ALL_CODE);
    r = cmd_launch();
    return r;
}

#if defined(DATA_FLASH_TEST)
/* Init calls this only on the data flash path and ignores the result, so a refused command does
   not stop Init. An error it leaves is cleared by the next routine's cmd_open. */
static uint32_t Cmd_Partition(void)
{
    (void)cmd_open();
    FCCOB0 = CODE(0x80) | 1u;
    FCCOB1 = 0x3F000000u;
    return cmd_launch();
}
#endif

/* ---- Address rules ---------------------------------------------------------------- */

__attribute__((unused)) static uint32_t map_address(uint32_t addr)
{
#if ADDR_RULE == RULE_BIT18
    /* Bit 18 shifted left by 5 becomes bit 23: 0x41000 turns into 0x801000, and 0x1000 stays as it
       is. */
    addr = (addr & 0xFFFBFFFFu) | ((addr << 5) & 0x800000u);
#endif
    /* Drops the memory base, so 0x10000800 becomes 0x800; with the data flash option set, the data
       rule then makes it 0x800800. */
    addr &= 0xFFFFFFu;
#if ADDR_RULE == RULE_DATA_BIT
    if (drv_options & OPT_DATA_FLASH)
        addr |= 0x800000u;
#endif
    return addr;
}

/* ---- Driver routines -------------------------------------------------------------- */

uint32_t Drv_EraseSector(uint32_t addr, uint32_t count)
{
    /* Taken from the descriptor because Init may have put a different size there than the image
       was built with. */
    const uint32_t sector = Drv_FlashInfo.sectors[0].size;
#if ADDR_RULE == RULE_BIT18
    uint32_t r = 0;
    if (count == 0)
        return cmd_open();
    /* Each sector is mapped on its own, since neighbours in memory need not be neighbours for the
       controller: 0x3F800 stays 0x3F800, but the next sector, 0x40000, becomes 0x800000. */
    for (; count; count--, addr += sector) {
        r = Cmd_EraseSectors(map_address(addr), 1, sector);
        if (r)
            return r;
    }
    return r;
#elif ADDR_RULE == RULE_DATA_BIT
    /* Only the data bit is added here; Cmd_EraseSectors itself cuts the address to 24 bits. */
    if (drv_options & OPT_DATA_FLASH)
        addr |= 0x800000u;
    return Cmd_EraseSectors(addr, count, sector);
#else
    return Cmd_EraseSectors(addr, count, sector);
#endif
}

uint32_t Drv_ProgramPage(uint32_t addr, uint32_t count, uint32_t buffer)
{
    const uint8_t *data = (const uint8_t *)buffer;
    addr = map_address(addr);
#if HAS_SECTION
    /* Widest unit first: section, then phrase, then longword as the fallback that needs no option
       bit. */
    if (drv_options & OPT_SECTION)
        return Cmd_ProgramSection(addr, data, count);
#endif
#if (OPTS & OPT_PHRASE) || defined(DATA_FLASH_TEST)
    if (drv_options & OPT_PHRASE)
        return Cmd_ProgramPhrase(addr, data, count);
#endif
    return Cmd_ProgramLongword(addr, data, count);
}

uint32_t Drv_EraseChip(void)
{
#if CHIP_REWRITE
    /* Flash configuration bytes at 0x408: protection all open, security byte 0xFE. */
    static const uint32_t config_words[2] = {0xFFFFFFFFu, 0xFFFFFFFEu};
    /* The erase has to come first, because it also clears the configuration bytes that are
       rewritten below. */
    uint32_t r = Cmd_EraseAll();
    if (r)
        return r;
    uint32_t p = 0;
    if (drv_options & OPT_PHRASE)
        p = Cmd_ProgramPhrase(0x408u, (const uint8_t *)config_words, 8);
    /* Phrase images are done here once their write succeeded. A failed phrase write falls through
       to the longword attempt, as do images with OPT_SECURE_LONGWORD. */
    if (!(drv_options & OPT_SECURE_LONGWORD) && p == 0)
        return 0;
    /* The second word alone is enough: its low byte, at 0x40C, is the 0xFE, and the first word is
       all ones, the same as erased flash. If this fails too, the phrase command is the last try
       and its result is returned. */
    if (Cmd_ProgramLongword(0x40Cu, (const uint8_t *)&config_words[1], 4) == 0)
        return 0;
    return Cmd_ProgramPhrase(0x408u, (const uint8_t *)config_words, 8);
#else
    return Cmd_EraseAll();
#endif
}

/* The header announces a Verify and a ProgramPage that verifies (the frame runs Verify after
 * every ProgramPage), so the written bytes are read back through the memory-mapped array
 * and compared with the buffer: the difference of the first unequal byte (flash minus
 * buffer), 0 when all match. Init turned the flash caches off, so the reads see the array. */
uint32_t Drv_Verify(uint32_t addr, uint32_t len, uint32_t data)
{
    /* The address is used as given, without map_address, because this reads memory and issues no
       command. A flash byte 0x10 against 0x12 in the buffer returns 0xFFFFFFFE. */
    const volatile uint8_t *flash = (const volatile uint8_t *)addr;
    const uint8_t *p = (const uint8_t *)data;
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t b = flash[i];
        if (b != p[i])
            return (uint32_t)((int32_t)b - (int32_t)p[i]);
    }
    return 0;
}

/* Nothing Init changed is restored: watchdogs and cache settings stay as Init left them. */
uint32_t Drv_Close(void) { return 0; }

/* ---- Init ------------------------------------------------------------------------- */

__attribute__((unused)) static void wdog16_stop(uint32_t base, uint16_t control)
{
    /* Both keys go to the same register, in this order and ahead of the control write, so keep the
       three writes together. */
    REG16(base + 0x0Eu) = (uint16_t)CMDREG_WDOG16_KEY1;
    REG16(base + 0x0Eu) = (uint16_t)CMDREG_WDOG16_KEY2;
    REG16(base) = control;
}

__attribute__((unused)) static void wdog32_stop(uint32_t base)
{
    REG32(base + 4u) = CMDREG_WDOG32_KEY;
    REG32(base + 8u) = 0xFFFFu;
    /* Clears bit 7, leaves bit 5 set and keeps the other control bits. The key has to be written
       before this. */
    REG32(base) = (REG32(base) & ~0xA0u) | 0x20u;
}

/* Codes step in pairs: 4 and 5 both give 0x4000 << 2 = 64 KB, 9 gives 256 KB, and 0 is the special
   case of 8 KB. With with_0xf set, code 0xF reads a count of 32 KB blocks instead, so a count of
   0x10 gives 512 KB. */
__attribute__((unused)) static uint32_t size_by_program_flash(uint32_t cfg1, uint32_t cfg2, int with_0xf)
{
    const uint32_t code = (cfg1 >> 24) & 0xFu;
    if (with_0xf && code == 0xFu)
        return ((cfg2 >> 24) & 0x7Fu) * 0x8000u;
    return code == 0 ? 0x2000u : 0x4000u << (code >> 1);
}

#if NAME_KIND == NAME_FULL || NAME_KIND == NAME_LETTER
static char series_letter(uint32_t series, uint32_t g)
{
    static const char letters[] = " LEMXWV";
    /* Series 0 has no letter of its own and yields a space, except with g 8, which is named X.
       Series above 6 also give X, which keeps the index inside the string. */
    if (series == 0 && g == 8)
        return 'X';
    return series <= 6 ? letters[series] : 'X';
}
#endif

/* Reads the ID, stops the watchdogs, publishes the descriptor and then fills it in from the
   configuration registers. A return of 1 comes before the mailbox is written, so no descriptor is
   announced for an unsupported series. */
uint32_t Drv_Init(void)
{
    extern char __fm_mailbox[];
    const uint32_t id = REG32(ID_REG);
    const uint32_t cpuid = REG32(CPUID_REG);
    const uint32_t series = (id >> 20) & 0xFu;
    const uint32_t fam = (id >> 4) & 7u;
    /* Maps the field 0..3 to 1..4 and 4..7 to 6..9, skipping 5; g 8 therefore means a field value
       of 6. */
    const uint32_t g = fam + 1u + (fam >= 4u ? 1u : 0u);
    const uint32_t top = id >> 24;
    /* Bits 7..4 of the CPUID are the last digit of the core's part number: 0 on a Cortex-M0+, 4 on
       a Cortex-M4. Values from 3 up select the BANK_CTRL registers instead of PLATFORM_CTRL. */
    const int big_core = ((cpuid >> 4) & 0xFu) > 2u;
    (void)big_core;
    (void)top;
    (void)series;
    (void)g;

#if INIT_KIND == INIT_SERIES
    if (series == 0 || series == 6 || g == 8) {
        wdog16_stop(WDOG_BASE, 0x01D2u);
        if (big_core) {
            REG32(BANK_CTRL0) = 0x00080000u;
            REG32(BANK_CTRL1) = 0x00080000u;
        } else {
            REG32(PLATFORM_CTRL) = 0xA400u;
        }
    } else if (series == 1 || series == 5) {
        /* Within these two series, only parts whose top ID byte is 0x28 have the 32-bit watchdog
           stopped; the others get the COP_REG write. */
        if (top == 0x28u)
            wdog32_stop(WDOG_BASE);
        else
            REG32(COP_REG) = 0;
        REG32(PLATFORM_CTRL) = 0xA400u;
    } else if (series == 2) {
        wdog32_stop(WDOG_BASE);
    } else if (series == 3) {
        wdog16_stop(WDOG_BASE, 0x0152u);
    } else {
        return 1;
    }
#elif INIT_KIND == INIT_WDOG32
    wdog32_stop(WDOG_BASE);
    REG32(PLATFORM_CTRL) = 0xA400u;
#elif INIT_KIND == INIT_COP
    REG32(COP_REG) = 0;
    REG32(PLATFORM_CTRL) = 0xA400u;
#elif INIT_KIND == INIT_SERIES5
    if (series != 5)
        return 1;
    wdog32_stop(WDOG_A);
    wdog32_stop(WDOG_B);
#endif

    ((volatile driver_message_block_t *)__fm_mailbox)->status = (uint32_t)&drv_dyn_info;
    /* The name, sizes and part ID follow further down, so the block is complete only when Init
       returns 0. */
    drv_dyn_info.info_addr = (uint32_t)&Drv_FlashInfo;

    const uint32_t cfg1 = REG32(FCFG1_REG), cfg2 = REG32(FCFG2_REG);
    (void)cfg2;
    flash_info_t *info = &Drv_FlashInfo.info;
    uint32_t size, sector = SECTOR, options = OPTS;
    char *name;

#if defined(DATA_FLASH_TEST)
    /* Bit 23 clear selects the data flash, with its own base address and options; bit 23 set
       selects the program flash. */
    if (!(cfg2 & 0x800000u)) {
        const uint32_t dcode = cfg1 >> 28;
        (void)dcode;
        info->dev_addr = DATA_FLASH_ADDR;
#ifdef FIXED_SIZE
        size = FIXED_SIZE;
#else
        /* Code 0 means no data flash and gives size 0; code 3 gives 0x4000 << 1 = 32 KB. */
        size = dcode == 0 ? 0 : 0x4000u << (dcode >> 1);
#endif
        options = OPT_DATA_FLASH | OPT_PHRASE;
#if ADDR_RULE == RULE_BIT18
        /* With the bit 18 rule the address itself selects the flash half, so OPT_DATA_FLASH is
           left out. */
        options = OPT_PHRASE;
#endif
        (void)Cmd_Partition();
        name = name_data_flash;
    } else {
#ifdef FIXED_SIZE
        size = FIXED_SIZE;
#else
        size = size_by_program_flash(cfg1, cfg2, 0);
#endif
        sector = Drv_FlashInfo.sectors[0].size;
        /* Zero options send Drv_ProgramPage to the longword command and also keep the section test
           below from adding OPT_SECTION. */
        options = 0;
        name = name_program_flash;
    }
#else
    name = name_template;
#if defined(SIZE_CFG1_27_25)
    /* A three-bit field that doubles from 8 KB: 3 gives 64 KB, 7 gives 1 MB. */
    size = 0x2000u << ((cfg1 >> 25) & 7u);
#else
    size = size_by_program_flash(cfg1, cfg2, SIZE_0XF);
#endif
#ifdef DEV_ADDR
    info->dev_addr = DEV_ADDR;
#endif
#ifdef SECTOR_LARGE
    /* Parts from 256 KB up, and those with size code 0xF, use the larger sector. */
    if (size >= 0x40000u || ((cfg1 >> 24) & 0xFu) == 0xFu)
        sector = SECTOR_LARGE;
    section_shift = sector == SECTOR_LARGE ? 3u : 2u;
#endif
#endif

#if HAS_SECTION
    /* Section programming needs ACCEL_RAM as its buffer, so it is offered only while bit 1 of
       FCNFG is set; otherwise the phrase or longword path stays in use. */
    if (options != 0 && (FCNFG & 0x02u)) {
        options |= OPT_SECTION;
        section_size = SECTION_SIZE;
        section_shift = SECTION_SHIFT;
    }
#endif
    drv_options = options;
    /* Drv_EraseSector reads its step from here, so this must hold the size chosen above. */
    Drv_FlashInfo.sectors[0].size = sector;

#if NAME_KIND == NAME_FULL || NAME_KIND == NAME_LETTER
#if NAME_KIND == NAME_LETTER
    if (series != 5)
        name[1] = series_letter(series, g);
#else
    name[1] = series_letter(series, g);
    if (g != 8) {
        /* Without a top byte only the family digit is known, as in FL4x for series 1 and g 4. A
           top byte of 0x26 gives FL26, and g 8 keeps the template's xx. */
        if (top == 0) {
            name[2] = (char)('0' + g);
            name[3] = 'x';
        } else {
            name[2] = (char)('0' + (top >> 4));
            name[3] = (char)('0' + (top & 0xFu));
        }
    }
#endif
#elif NAME_KIND == NAME_CORE
    name[12] = (char)('0' + ((cpuid >> 4) & 0xFu));
    /* The OR sets the two low bits of the high digit, so a top byte of 0x14 gives 3 here and the
       name begins F334, or F3xx when g is 8. */
    name[1] = (char)('0' + ((top | 0x30u) >> 4));
    if (g != 8) {
        name[2] = name[1];
        name[3] = (char)('0' + (top & 0xFu));
    }
#endif
    drv_dyn_info.name_addr = (uint32_t)name;

    info->dev_size = size;
#if CMDREG_IMAGE == 1 || CMDREG_IMAGE == 8 || CMDREG_IMAGE == 9
    /* In images 1 and 8 the sector size may come from the descriptor; above 0x2000 the
       descriptor's page size is kept. */
    if (sector <= 0x2000u)
        info->page_size = sector;
#else
    info->page_size = sector;
#endif
    drv_dyn_info.part_id_len = 0;
    drv_dyn_info.part_id_addr = 0;
    return 0;
}
