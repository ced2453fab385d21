// Command handlers whose commands are not built into this server yet. Each follows the
// command frame as a command whose probe operation is unsupported: "Error: %s" with the
// UNSUPPORTED text, stored as the last error. Replace a row here when its handler lands.
#include "common/rpc_wire.h"
#include "source/pellowserv/pelscript_commands.h"
#include "source/pellowserv/pelscript_frame.h"

namespace {
void unsupported() {
    g_Script.result = 0;
    Script_ReportStatus(UNSUPPORTED);
}
}  // namespace

void Script_CmdPROBELIST() { unsupported(); }
void Script_CmdPROBENUM() { unsupported(); }
void Script_CmdPROBEOPENBYINDEX() { unsupported(); }
void Script_CmdPROBEOPENBYSERIAL() { unsupported(); }
void Script_CmdPROBETIME() { unsupported(); }
void Script_CmdPROBECLOSEBYINDEX() { unsupported(); }
void Script_CmdPROBECLOSEBYSERIAL() { unsupported(); }
void Script_CmdPROBESTATUS() { unsupported(); }
void Script_CmdPROBEVERSION() { unsupported(); }
void Script_CmdPROBEDAPINFO() { unsupported(); }
void Script_CmdPROBERESET() { unsupported(); }
void Script_CmdPROBEFIRSTFOUND() { unsupported(); }
void Script_CmdPROBEISOPEN() { unsupported(); }
void Script_CmdPROBEHASSWD() { unsupported(); }
void Script_CmdPROBEHASSWV() { unsupported(); }
void Script_CmdPROBEHASJTAG() { unsupported(); }
void Script_CmdPROBEHASETM() { unsupported(); }
void Script_CmdCORESCONFIGURED() { unsupported(); }
void Script_CmdGETNUMTAPS() { unsupported(); }
void Script_CmdWIREISCONNECTED() { unsupported(); }
void Script_CmdWIREGETPROTOCOL() { unsupported(); }
void Script_CmdSELECTPROBECORE() { unsupported(); }
void Script_CmdTHIS() { unsupported(); }
void Script_CmdCMBREAKLIST() { unsupported(); }
void Script_CmdCMBREAKSET() { unsupported(); }
void Script_CmdCMBREAKCLEAR() { unsupported(); }
void Script_CmdCONNECTIONS() { unsupported(); }
void Script_CmdVERSION() { unsupported(); }
void Script_CmdDEBUGMAILBOXREQ() { unsupported(); }
void Script_CmdAPLIMIT() { unsupported(); }
void Script_CmdAPLIST() { unsupported(); }
void Script_CmdCORELIST() { unsupported(); }
void Script_CmdCORECONFIG() { unsupported(); }
void Script_CmdCOREREADID() { unsupported(); }
void Script_CmdWIRESWDCONNECT() { unsupported(); }
void Script_CmdWIREJTAGCONNECT() { unsupported(); }
void Script_CmdWIREDISCONNECT() { unsupported(); }
void Script_CmdWIREISPRESET() { unsupported(); }
void Script_CmdWIREBOOTCONFIGSET() { unsupported(); }
void Script_CmdWIREBOOTCONFIGGET() { unsupported(); }
void Script_CmdWIREBOOTCONFIGREAD() { unsupported(); }
void Script_CmdWIREBOOTCONFIGAPPLY() { unsupported(); }
void Script_CmdWIRETIMEDRESET() { unsupported(); }
void Script_CmdWIREHOLDRESET() { unsupported(); }
void Script_CmdWIRESETSPEED() { unsupported(); }
void Script_CmdWIREGETSPEED() { unsupported(); }
void Script_CmdWIRESETIDLECYCLES() { unsupported(); }
void Script_CmdWIREGETIDLECYCLES() { unsupported(); }
void Script_CmdCMINITAPDP() { unsupported(); }
void Script_CmdCMUNINITAPDP() { unsupported(); }
void Script_CmdCMWRITEDP() { unsupported(); }
void Script_CmdCMREADDP() { unsupported(); }
void Script_CmdCMWRITEAP() { unsupported(); }
void Script_CmdCMREADAP() { unsupported(); }
void Script_CmdQPOKE8() { unsupported(); }
void Script_CmdQPOKE16() { unsupported(); }
void Script_CmdQPOKE32() { unsupported(); }
void Script_CmdQSTARTTRANSFERS() { unsupported(); }
void Script_CmdQGETNUMWRITES() { unsupported(); }
void Script_CmdPEEK32() { unsupported(); }
void Script_CmdPEEK16() { unsupported(); }
void Script_CmdPEEK8() { unsupported(); }
void Script_CmdPOKE32() { unsupported(); }
void Script_CmdPOKE16() { unsupported(); }
void Script_CmdPOKE8() { unsupported(); }
void Script_CmdMEMDUMP() { unsupported(); }
void Script_CmdMEMLOAD() { unsupported(); }
void Script_CmdMEMSAVE() { unsupported(); }
void Script_CmdCMCLEARERRORS() { unsupported(); }
void Script_CmdCMREADREG() { unsupported(); }
void Script_CmdCMWRITEREG() { unsupported(); }
void Script_CmdCMHALT() { unsupported(); }
void Script_CmdCMRUN() { unsupported(); }
void Script_CmdCMSTEP() { unsupported(); }
void Script_CmdCMREGS() { unsupported(); }
void Script_CmdCMWATCHLIST() { unsupported(); }
void Script_CmdCMWATCHSET() { unsupported(); }
void Script_CmdCMWATCHCLEAR() { unsupported(); }
void Script_CmdCMSYSRESETREQ() { unsupported(); }
void Script_CmdCMVECTRESETREQ() { unsupported(); }
void Script_CmdCMRESETVECTORCATCHSET() { unsupported(); }
void Script_CmdCMRESETVECTORCATCHCLEAR() { unsupported(); }
void Script_CmdCMDEBUGSTATUS() { unsupported(); }
void Script_CmdQCMSYSRESETREQ() { unsupported(); }
void Script_CmdQCMVECTRESETREQ() { unsupported(); }
void Script_CmdLASTERROR() { unsupported(); }
