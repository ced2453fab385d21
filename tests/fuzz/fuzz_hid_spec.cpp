// Arbitrary text as a HID port specification (the first byte picks the default usage
// page) against a scripted enumeration whose nodes have no descriptor: nothing opens, and
// every failure is one of the parser's or the match's texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hid_pool/fake_hidapi.h"
#include "pltool_exe/hid_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool ready = false;
    if (!ready) {
        fakehid::lib().entries = {
            {"/nonexistent/hidraw-a", 0x1FC9, 0x0143, L"A1", 0xFFEB, 1},
            {"/nonexistent/hidraw-b", 0x1FC9, 0x0143, L"", 0xFFEB, 1, false},
            {"/nonexistent/hidraw-c", 0x0001, 0x0002, L"C3", 0xFF00, 1},
        };
        hid_pool_init();
        ready = true;
    }
    if (size == 0)
        return 0;
    const std::uint16_t page = data[0] & 1 ? 0xFFEB : 0xFF00;
    std::string spec(reinterpret_cast<const char*>(data + 1), size - 1);
    spec = spec.c_str();  // the text up to a NUL, as a script string gives it
    std::uint32_t handle = 7;
    const char* err = hid_open_spec_handle(&handle, page, spec.c_str());
    if (handle != 0 || !err)
        __builtin_trap();  // no node of the enumeration has a report descriptor
    static const char* const texts[] = {
        "unknown Bralt USB HID trace port specification",
        "incorrect HID spec - syntax: @<path> | /0x<vid>:0x<pid>[:0x<page>]/[<serial>][:<nth>]",
        "incorrect HID spec - serial/instance number bad",
        "incorrect HID spec - instance number must be > 0",
        "no HID device matching specification",
        "couldn't open HID specification's path",
        "couldn't open HID path given",
    };
    bool known = false;
    for (const char* t : texts)
        known = known || std::strcmp(t, err) == 0;
    if (!known)
        __builtin_trap();
    return 0;
}
