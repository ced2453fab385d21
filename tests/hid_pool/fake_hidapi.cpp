// The scripted HID library (see fake_hidapi.h): the hidapi entry points pltool uses.
#include "hid_pool/fake_hidapi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Completes the type that hidapi only declares, so it must stay in the global namespace.
// hid_open_path creates it and hid_close deletes it.
struct hid_device_ {
    std::string path;
};

namespace fakehid {

Library& lib()
{
    static Library l;
    return l;
}

// Clears entries, scripts and counters together; devices still open are not closed by it.
void reset() { lib() = Library(); }

namespace {

// Allocated with calloc because hid_free_enumeration releases it with free; the extra zeroed
// element is the terminator.
wchar_t* wdup(const std::wstring& s)
{
    auto* w = static_cast<wchar_t*>(std::calloc(s.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(w, s.c_str(), s.size());
    return w;
}

int copy(const std::wstring& s, wchar_t* out, size_t max)
{
    if (!out || max == 0)
        return -1;
    // Long text is cut to fit and still reported as success: with max 5, "Fake maker" becomes
    // "Fake".
    size_t n = s.size() < max - 1 ? s.size() : max - 1;
    std::wmemcpy(out, s.c_str(), n);
    out[n] = 0;
    return 0;
}

}  // namespace
}  // namespace fakehid

using fakehid::lib;

extern "C" {

int hid_init(void)
{
    ++lib().init_calls;
    return lib().init_result;
}

int hid_exit(void)
{
    ++lib().exit_calls;
    return lib().exit_result;
}

struct hid_device_info* hid_enumerate(unsigned short vid, unsigned short pid)
{
    hid_device_info* head = nullptr;
    hid_device_info** tail = &head;
    for (const fakehid::Entry& e : lib().entries) {
        // As in hidapi, a vendor or product id of 0 matches every device.
        if ((vid && vid != e.vid) || (pid && pid != e.pid))
            continue;
        auto* i = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        i->path = strdup(e.path.c_str());
        i->vendor_id = e.vid;
        i->product_id = e.pid;
        i->serial_number = e.has_serial ? fakehid::wdup(e.serial) : nullptr;
        i->manufacturer_string = fakehid::wdup(L"Fake maker");
        i->product_string = fakehid::wdup(L"Fake probe");
        i->usage_page = e.usage_page;
        i->usage = e.usage;
        *tail = i;
        // Appending at the tail keeps the order of entries, on which "nth device" selection
        // depends.
        tail = &i->next;
    }
    return head;
}

void hid_free_enumeration(struct hid_device_info* devs)
{
    while (devs) {
        // Must be read before the node is freed.
        hid_device_info* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device* hid_open_path(const char* path)
{
    // Failed opens are counted too. The path is not looked up in entries, so any non-null one
    // opens.
    ++lib().open_calls;
    if (lib().open_fails || !path)
        return nullptr;
    return new hid_device_{path};
}

hid_device* hid_open(unsigned short, unsigned short, const wchar_t*) { return nullptr; }

void hid_close(hid_device* dev)
{
    ++lib().close_calls;
    delete dev;
}

int hid_write(hid_device*, const unsigned char* data, size_t length)
{
    // Recorded before the result is chosen, so writes scripted to fail appear here as well.
    lib().written.emplace_back(data, data + length);
    return lib().write_result == -2 ? static_cast<int>(length) : lib().write_result;
}

int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int)
{
    // An empty script acts as a timeout, without waiting.
    if (lib().reads.empty())
        return 0;
    fakehid::Read r = lib().reads.front();
    lib().reads.pop_front();
    // Copies no more than the caller's length, the scripted bytes and the result allow; the result
    // is returned unchanged.
    if (r.result > 0)
        std::memcpy(data, r.bytes.data(), std::min<size_t>(length, std::min<size_t>(r.bytes.size(), static_cast<size_t>(r.result))));
    return r.result;
}

int hid_get_manufacturer_string(hid_device*, wchar_t* s, size_t n) { return fakehid::copy(L"Fake maker", s, n); }
int hid_get_product_string(hid_device*, wchar_t* s, size_t n) { return fakehid::copy(L"Fake probe", s, n); }
int hid_get_serial_number_string(hid_device*, wchar_t* s, size_t n) { return fakehid::copy(L"FAKE0001", s, n); }
int hid_get_indexed_string(hid_device*, int, wchar_t*, size_t) { return -1; }

}  // extern "C"
