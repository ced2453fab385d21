// The expat binding record, filled with the real library's functions.
#include "expat_xml/xml_expat.h"

const XML_Expat xml_expat = {
    XML_ParserCreate,
    XML_SetUserData,
    XML_SetElementHandler,
    XML_SetCharacterDataHandler,
    XML_Parse,
    XML_StopParser,
    XML_ParserFree,
    XML_GetCurrentLineNumber,
    XML_GetErrorCode,
    XML_ErrorString,
};
