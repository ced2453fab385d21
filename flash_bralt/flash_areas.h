// The chip object's list of named flash areas: each an address range of target flash
// with the programmer that writes it and the name of that programmer's driver file.
// It knows the default area, the programmer that is open (started and not yet ended)
// and the one whose driver was started last, so a resident driver restarts in place.
#pragma once
#include <cstdint>

class Chip_supp;
class Flash_program;
typedef const char* errmsg_t;

// The flash-area texts; each exists once and callers compare by identity.
extern const char FLASH_ERR_NO_FLASH[];   // "Ef(11). No flash configured at the specified address."
extern const char FLASH_ERR_NO_DRIVER[];  // "Ec(07). No flash driver provided for flash region."

class FlashAreaCache {
public:
    // (program, name, base, size, driver name, is default, context) -> go on.
    typedef bool (*area_fn_t)(Flash_program* program, const char* name, std::uint32_t base, std::uint32_t size,
                              const char* driver, bool is_default, void* context);

    // Address meaning "the default area" in ProgramFor and IsOpenAt.
    static constexpr std::uint32_t DEFAULT_ADDRESS = 0xFFFFFFFFu;

    FlashAreaCache();
    ~FlashAreaCache();
    FlashAreaCache(const FlashAreaCache&) = delete;
    FlashAreaCache& operator=(const FlashAreaCache&) = delete;

    // Deletes every area and every distinct programmer once; the default driver stays.
    void Clear();
    // The driver for areas added without one (none when null or empty).
    void SetDefaultDriver(const char* driver);
    // The texts are not copied: they outlive the list. The list owns the programmer.
    bool Add(Flash_program* program, const char* name, std::uint32_t base, std::uint32_t size, const char* driver);
    bool HasAreas() const { return head != nullptr; }
    // Each area in list order while fn answers true; the last answer (true when empty).
    bool ForEach(area_fn_t fn, void* context);
    // The default area (the first one when none is set); false when the list is empty.
    bool GetDefault(Flash_program** program, std::uint32_t* base, std::uint32_t* size, const char** name);
    // Empty or null driver: the default driver.
    bool FindProgramByDriver(Flash_program** program, const char* driver);
    // The first area overlapping [address, address + length), or null.
    Flash_program* FindArea(std::uint32_t address, std::uint32_t length, std::uint32_t* base, std::uint32_t* size,
                            const char** name);
    // The programmer of the area that holds the whole range (DEFAULT_ADDRESS: the default area's).
    Flash_program* ProgramFor(std::uint32_t address, std::uint32_t length);
    bool FindByName(std::uint32_t* base, std::uint32_t* size, const char* name);
    // "default", "flash", "flashN" (N >= 2) to the specific area name.
    bool ResolveGenericName(const char** name, const char* text);

    // Starts program (ending another open one first, as EndCurrent does; an error of that
    // end is returned and nothing is started); null chip: nothing happens. A start that
    // fails is ended at once and nothing is open.
    errmsg_t Open(Chip_supp* chip, Flash_program* program);
    // Ends the open programmer; nothing is open afterwards. Its driver stays known as
    // resident unless the end failed.
    errmsg_t EndCurrent(Chip_supp* chip);
    // Ends the open programmer and forgets the resident driver (target RAM may change).
    errmsg_t EndAndForget(Chip_supp* chip);
    bool IsOpen() const { return open_program != nullptr; }
    bool IsOpenAt(std::uint32_t address);
    // Forgets program as open and as last started without ending it (before it is deleted
    // by someone else after a failed end).
    void Drop(Flash_program* program);

    Flash_program* OpenProgram() const { return open_program; }
    Flash_program* LastStarted() const { return last_started; }
    const char* DefaultDriver() const { return default_driver; }

private:
    struct area_t {
        area_t* next;
        Flash_program* program;
        const char* name;
        const char* driver;
        std::uint32_t base;
        std::uint32_t size;
    };

    area_t* Overlapping(std::uint64_t base, std::uint64_t end) const;
    area_t* DefaultArea();

    Flash_program* open_program = nullptr;
    Flash_program* last_started = nullptr;
    bool default_pending = false;
    const char* default_driver = nullptr;
    area_t* default_area = nullptr;
    area_t* head = nullptr;
    area_t* tail = nullptr;
};
