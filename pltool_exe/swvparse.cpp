// swvparse.cpp - formatting of decoded ITM/DWT packets for `stream.swvparse`, one line
// per packet, with the packet's bytes in front on request.
#include "pltool_exe/swvparse.h"

int swvparse_getc(void *user)
{
    auto *in = static_cast<swvparse_input_t *>(user);
    if (!in || !in->next)
        return -1;
    int c = in->next(in->ctx);
    if (c < 0)
        return -1;
    c &= 0xFF;
    ++in->count;
    if (in->kept_len < static_cast<int>(sizeof in->kept))
        in->kept[in->kept_len++] = static_cast<uint8_t>(c);
    else
        in->overflow = true;
    return c;
}

void swvparse_packet_begin(swvparse_input_t *in)
{
    in->packet_start = in->count;
    in->kept_len = 0;
    in->overflow = false;
}

const char *swvparse_hardsrc_name(int id, int len, uint64_t value)
{
    static const char *const kNames[32] = {
        "countwrap", "exception", "pcsample",  "undef3",     "undef4",     "undef5",     "undef6",     "undef7",
        "cmp0-pc",   "cmp0-addr", "cmp1-pc",   "cmp1-addr",  "cmp2-pc",    "cmp2-addr",  "cmp3-pc",    "cmp3-addr",
        "cmp0-rdval", "cmp0-wrval", "cmp1-rdval", "cmp1-wrval", "cmp2-rdval", "cmp2-wrval", "cmp3-rdval",
        "cmp3-wrval", "undef8",    "undef9",    "undef10",    "undef11",    "undef12",    "undef13",    "undef14",
        "undef15"};
    int i = id & 31;
    if (i == 2 && len == 1 && value == 0)
        return "pcsleep";
    return kNames[i];
}

namespace {

// The payload's bytes as characters, lowest first.
void print_chars(mox_sink_t *sink, uint64_t value, int len)
{
    for (int i = 0; i < len && i < 4; ++i) {
        unsigned c = static_cast<unsigned>(value >> (8 * i)) & 0xFF;
        if (c == '\r')
            mox_sink_write(sink, "\\r", 2);
        else if (c == '\\')
            mox_sink_write(sink, "\\\\", 2);
        else if (c == '\n')
            mox_sink_write(sink, "\\n", 2);
        else if (c >= 0x20 && c < 0x7F)
            mox_sink_putc(sink, static_cast<int>(c));
        else
            mox_sink_printf(sink, "\\x%02X", c);
    }
}

} // namespace

void swvparse_print(mox_sink_t *sink, const itm_packet_t *p, const swvparse_input_t *in, bool showdata)
{
    if (!sink || !p)
        return;
    if (showdata && in) {
        mox_sink_printf(sink, "%8d: ", in->packet_start);
        for (int i = 0; i < 6; ++i) {
            if (i < in->kept_len)
                mox_sink_printf(sink, "%02X ", in->kept[i]);
            else
                mox_sink_write(sink, "   ", 3);
        }
        mox_sink_write(sink, in->overflow ? "!" : " ", 1);
    }
    unsigned value = static_cast<unsigned>(p->value);
    int len = p->b > 4 ? 4 : p->b;
    switch (p->kind) {
    case ITM_INCMPLT: mox_sink_printf(sink, "INCMPLT\n"); break;
    case ITM_BAD: mox_sink_printf(sink, "BAD    \n"); break;
    case ITM_SYNC: mox_sink_printf(sink, "SYNC   \n"); break;
    case ITM_PROTBAD: mox_sink_printf(sink, "PROTBAD\n"); break;
    case ITM_OVRFLOW: mox_sink_printf(sink, "OVRFLOW\n"); break;
    case ITM_LOCALTS:
        mox_sink_printf(sink, "LOCALTS 0x%X%s%s\n", value, p->a ? " src" : "", p->b ? " evt" : "");
        break;
    case ITM_EXTENSN: mox_sink_printf(sink, "EXTENSN sh%d 0x%X\n", static_cast<int>(value & 0xFF), p->ext); break;
    case ITM_GLOBLHI: mox_sink_printf(sink, "GLOBLHI 0x%lx\n", static_cast<unsigned long>(p->value)); break;
    case ITM_GLOBLLO:
        mox_sink_printf(sink, "GLOBLLO 0x%07X%s%s\n", value, p->a ? " wrap" : "", p->b ? " force" : "");
        break;
    case ITM_SOFTSRC:
        mox_sink_printf(sink, "SOFTSRC %d 0x%0*X (", p->a, 2 * len, value);
        print_chars(sink, p->value, len);
        mox_sink_write(sink, ")\n", 2);
        break;
    case ITM_HARDSRC:
        mox_sink_printf(sink, "HARDSRC %d (%s) 0x%0*X\n", p->a, swvparse_hardsrc_name(p->a, p->b, p->value), 2 * len,
                        value);
        break;
    default: break;
    }
}
