// Loading the register view from the part's peripheral file: the file is read with the
// register grammar, the part description's instances are attached to their definitions,
// and each attached instance becomes one peripheral record of the processor.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "expat_xml/part_search.h"
#include "expat_xml/xml_reg.h"
#include "stub_base/stub_log.h"
#include "processor/periph_view.h"
#include "processor/processor_registers.h"

namespace {

void tell(part_report_fn report, const char* text) {
    if (report != nullptr)
        report(text, 0);
    else
        msg_print(stderr, "Nc: Warning: %s\n", text);
}

}  // namespace

bool periph_xml_load(void* ctx, const char* path, part_report_fn report, XML_RegParse* reader,
                     periph_instance_t* instances, char* msg, std::size_t msg_size) {
    (void)ctx;
    if (msg_size == 0) return false;
    msg[0] = 0;
    if (!parse_xml_file(reader, path)) {
        int n = std::snprintf(msg, msg_size, "XML Error in peripheral file %s on line %d: ", path, reader->error_line);
        if (n >= 0 && static_cast<std::size_t>(n) < msg_size) reader->FormatError(msg + n, msg_size - n);
        tell(report, msg);
        return false;
    }
    if (reader->warned) {
        std::snprintf(msg, msg_size, "XML Warning in %s: %s", path, reader->warning);
        tell(report, msg);
    }
    for (periph_instance_t* inst = instances; inst != nullptr; inst = inst->next) {
        const char* from = inst->derived_from != nullptr ? inst->derived_from : "";
        std::snprintf(msg, msg_size, "Cannot find definition '%s' for peripheralInstance '%s'", from,
                      inst->id != nullptr ? inst->id : "");
        if (char* error = reader->LinkInstance(inst)) {
            std::free(error);
            tell(report, msg);
            continue;
        }
        msg[0] = 0;
        // The mark by which the loader knows the part description's instances.
        std::free(inst->derived_from);
        inst->derived_from = strdup("");
    }
    return true;
}

bool periph_add(void* ctx, periph_def_t* def, periph_instance_t* inst, enum_def_t* enums, bool from_part) {
    auto* processor = static_cast<Processor_registers*>(ctx);
    // Off the definition's list: the record keeps what it needs of the instance.
    for (periph_instance_t** link = &def->instances; *link != nullptr; link = &(*link)->def_next)
        if (*link == inst) {
            *link = inst->def_next;
            break;
        }
    inst->def_next = nullptr;
    auto* record = new periph_t;
    periph_init(record, processor);
    periph_from_instance(record, def, inst, enums);
    processor->PrcPeriphAdd(record);
    if (!from_part) periph_instance_free(inst);
    return true;
}
