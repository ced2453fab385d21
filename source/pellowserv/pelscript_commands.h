// pelscript command handlers: one function per keyword that the statement dispatcher runs.
// Every handler follows the command frame (pelscript_frame.h): it is called with its keyword
// as the current token, takes no arguments and reads its operands from the tokenizer.
#pragma once
#include <cstdint>

typedef void (*Script_Handler)();

// The handler of a keyword, or null when the keyword has none.
Script_Handler Script_FindHandler(std::uint32_t token);

// Program, statement and timing commands. IF gives the line's result (true after END or QUIT);
// LET also serves a line that starts with a variable.
bool Script_CmdIF();
void Script_CmdLET();
void Script_CmdHELP();
void Script_CmdLIST();
void Script_CmdRUN();
void Script_CmdNEW();
void Script_CmdLOAD();
void Script_CmdSAVE();
void Script_CmdDELETELINE();
void Script_CmdRENUMBER();
void Script_CmdPRINT();
void Script_CmdGOTO();
void Script_CmdGOSUB();
void Script_CmdRETURN();
void Script_CmdREPEAT();
void Script_CmdUNTIL();
void Script_CmdBREAKREPEATTO();
void Script_CmdFOR();
void Script_CmdNEXT();
void Script_CmdTIME();
void Script_CmdTIMEMS();
void Script_CmdWAIT();

// Probe, wire, memory, register, queue, core-control and query commands.
void Script_CmdPROBELIST();
void Script_CmdPROBENUM();
void Script_CmdPROBEOPENBYINDEX();
void Script_CmdPROBEOPENBYSERIAL();
void Script_CmdPROBETIME();
void Script_CmdPROBECLOSEBYINDEX();
void Script_CmdPROBECLOSEBYSERIAL();
void Script_CmdPROBESTATUS();
void Script_CmdPROBEVERSION();
void Script_CmdPROBEDAPINFO();
void Script_CmdPROBERESET();
void Script_CmdPROBEFIRSTFOUND();
void Script_CmdPROBEISOPEN();
void Script_CmdPROBEHASSWD();
void Script_CmdPROBEHASSWV();
void Script_CmdPROBEHASJTAG();
void Script_CmdPROBEHASETM();
void Script_CmdCORESCONFIGURED();
void Script_CmdGETNUMTAPS();
void Script_CmdWIREISCONNECTED();
void Script_CmdWIREGETPROTOCOL();
void Script_CmdSELECTPROBECORE();
void Script_CmdTHIS();
void Script_CmdCMBREAKLIST();
void Script_CmdCMBREAKSET();
void Script_CmdCMBREAKCLEAR();
void Script_CmdCONNECTIONS();
void Script_CmdVERSION();
void Script_CmdDEBUGMAILBOXREQ();
void Script_CmdAPLIMIT();
void Script_CmdAPLIST();
void Script_CmdCORELIST();
void Script_CmdCORECONFIG();
void Script_CmdCOREREADID();
void Script_CmdWIRESWDCONNECT();
void Script_CmdWIREJTAGCONNECT();
void Script_CmdWIREDISCONNECT();
void Script_CmdWIREISPRESET();
void Script_CmdWIREBOOTCONFIGSET();
void Script_CmdWIREBOOTCONFIGGET();
void Script_CmdWIREBOOTCONFIGREAD();
void Script_CmdWIREBOOTCONFIGAPPLY();
void Script_CmdWIRETIMEDRESET();
void Script_CmdWIREHOLDRESET();
void Script_CmdWIRESETSPEED();
void Script_CmdWIREGETSPEED();
void Script_CmdWIRESETIDLECYCLES();
void Script_CmdWIREGETIDLECYCLES();
void Script_CmdCMINITAPDP();
void Script_CmdCMUNINITAPDP();
void Script_CmdCMWRITEDP();
void Script_CmdCMREADDP();
void Script_CmdCMWRITEAP();
void Script_CmdCMREADAP();
void Script_CmdQPOKE8();
void Script_CmdQPOKE16();
void Script_CmdQPOKE32();
void Script_CmdQSTARTTRANSFERS();
void Script_CmdQGETNUMWRITES();
void Script_CmdPEEK32();
void Script_CmdPEEK16();
void Script_CmdPEEK8();
void Script_CmdPOKE32();
void Script_CmdPOKE16();
void Script_CmdPOKE8();
void Script_CmdMEMDUMP();
void Script_CmdMEMLOAD();
void Script_CmdMEMSAVE();
void Script_CmdCMCLEARERRORS();
void Script_CmdCMREADREG();
void Script_CmdCMWRITEREG();
void Script_CmdCMHALT();
void Script_CmdCMRUN();
void Script_CmdCMSTEP();
void Script_CmdCMREGS();
void Script_CmdCMWATCHLIST();
void Script_CmdCMWATCHSET();
void Script_CmdCMWATCHCLEAR();
void Script_CmdCMSYSRESETREQ();
void Script_CmdCMVECTRESETREQ();
void Script_CmdCMRESETVECTORCATCHSET();
void Script_CmdCMRESETVECTORCATCHCLEAR();
void Script_CmdCMDEBUGSTATUS();
void Script_CmdQCMSYSRESETREQ();
void Script_CmdQCMVECTRESETREQ();
void Script_CmdLASTERROR();
