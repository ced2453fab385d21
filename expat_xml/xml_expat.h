// The one binding through which the part-description reader reaches expat: every expat
// function the reader uses is one member here, so the set of library calls is visible in
// one place and a port to another expat build touches only this record.
#pragma once
#include <expat.h>

struct XML_Expat {
    XML_Parser (*ParserCreate)(const XML_Char* encoding);
    void (*SetUserData)(XML_Parser parser, void* user_data);
    void (*SetElementHandler)(XML_Parser parser, XML_StartElementHandler start,
                              XML_EndElementHandler end);
    void (*SetCharacterDataHandler)(XML_Parser parser, XML_CharacterDataHandler handler);
    enum XML_Status (*Parse)(XML_Parser parser, const char* data, int len, int is_final);
    enum XML_Status (*StopParser)(XML_Parser parser, XML_Bool resumable);
    void (*ParserFree)(XML_Parser parser);
    XML_Size (*GetCurrentLineNumber)(XML_Parser parser);
    enum XML_Error (*GetErrorCode)(XML_Parser parser);
    const XML_LChar* (*ErrorString)(enum XML_Error code);
};

// The binding to the linked expat library.
extern const XML_Expat xml_expat;
