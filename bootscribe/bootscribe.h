// bootscribe: drives the companion firmware of a target over a USB serial line from a
// small script language. Plain records and global settings shared by the tool's layers:
// serial port, line protocol, script language, command table and transfers.
#pragma once
#include <termios.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#define BOOTSCRIBE_VERSION "2.1.3 (Build 70)"
#define MAX_WORDS_PER_LINE 64
#define MAX_SCRIPT_LINE 1024
#define RESPONSE_CHUNK 16384
// Mark left in the handler data when synchronisation failed during one command.
#define SYNC_FAILED_MARK (-3)

// Echo-flag word bits.
enum : unsigned long {
  ECHO_NOISY = 0x2,
  ECHO_SCRIPT = 0x4,
  ECHO_DEBUG = 0x8,
  ECHO_TARGET = 0x10,
  ECHO_IMMEDIATE = 0x20,
  ECHO_CMD_TIMER = 0x40,
  ECHO_READ_TIMER = 0x80,
  ECHO_PORT = 0x100,
  ECHO_EXIT = 0x200,
  ECHO_BUFFER = 0x400,
  ECHO_SLEEP_TIMER = 0x1000,
  ECHO_TARGET_DEBUG = 0x100000,
};

// ---- settings (main) ----
extern const char* programName;
extern int DEBUG;
extern long globalTimeoutms;
extern long eraseTimeoutms;
extern unsigned defaultSerialReadTimeout;
extern unsigned defaultSerialReadMinRead;
extern long autoDelay;
extern int bufferEncoderAlgorithmIndex;
extern int fWordsPerLine;
extern long maxTransferBufferSize;
extern int scriptPause;
extern unsigned long echoFlagWord;
extern int batchMode;
extern long readlineEchoPeriod;
extern char lastTargetCommand[MAX_SCRIPT_LINE];
extern const char* ttyClassDir;   // where USB serial devices are looked up
extern bool advancedHelp;
extern const char* helpPortName;  // port named with -d, for the target's help

// Applies the letters of one -e option to the echo-flag word.
unsigned long applyEchoLetters(unsigned long word, const char* letters);

// ---- records ----
struct Variable {
  char* name;
  char* value;
};
extern Variable* variables;
extern int numVariable;

struct FlashDevice {
  char* name;
  uint32_t base, size, page, buffer, blank;
  FlashDevice* next;
};

struct FlashList {
  int count;     // devices found
  int declared;  // devices announced by the firmware
  FlashDevice* first;
};

typedef void (*OutputHandler)(const char* text, int line);
void stdOutputHandler(const char* text, int line);

struct SerialSession {
  int fd;  // 0: not open
  const char* portName;
  struct termios* saved;
};

struct HandlerData {
  int fd;
  const char* portName;
  struct termios* saved;
  char* response;
  size_t responseSize;
  size_t responseFree;
  unsigned long flags;
  int syncFailed;
  OutputHandler output;
};

enum TransferMode { MODE_PROGRAM = 0, MODE_VERIFY = 1, MODE_ERASE = 2, MODE_BLANKCHECK = 3 };

struct TransferInfo {
  uint32_t offset;
  uint32_t baseAddress;
  uint32_t regionSize;
  uint32_t lastFlushed;
  uint32_t pageSize;
  uint32_t bufferSize;
  uint32_t burstSize;
  uint8_t fillByte;
  int mode;
  int checksumMode;
  FlashList* flashList;
};

struct HandlerEntry;
typedef char* (*Handler)(HandlerData* hd, char* line, const char* word, const HandlerEntry* row);
struct HandlerEntry {
  const char* name;
  const char* description;
  const char* usage;
  int showInHelp;
  int prefixLength;
  Handler handler;
};
extern const HandlerEntry handlerEntries[];
extern const int handlerEntryCount;

// ---- serial port layer ----
int serial_init(const char* path, struct termios** saved, unsigned vtime, unsigned vmin);
void serial_terminate(int fd, struct termios** saved);
long serial_read(int fd, void* buf, size_t size);
long serial_write(int fd, const void* data, size_t len);
int serial_readLine(int fd, char* buf, int size, int steps);
int serial_getError();
const char* serial_get_error();
char** getUSBSerialList(const char* root);
int serial_get_port_count(const char* root);
char** serial_get_port_list(const char* root);
void serial_list(const char* root);

// ---- line protocol ----
long writeLine(HandlerData* hd, const char* command);
long writeLineExt(HandlerData* hd, const char* command, const char* prefix, const char* suffix);
long writeLineRaw(HandlerData* hd, const char* text);
long writeRaw(HandlerData* hd, const void* bytes, size_t length);
char* getResponse(HandlerData* hd, int ignored);
char* getTimedResponse(HandlerData* hd, long timeoutms);
int readLine(HandlerData* hd, char* buf, int size, long timeoutms);
int openSerialDevice(HandlerData* hd);
char* getControl(HandlerData* hd);
char* localTimerExt(int op, int slot, const char* format, double* seconds = nullptr);
// Sends one command line and collects its answer.
char* sendCommand(HandlerData* hd, const char* command);
char* sendCommandf(HandlerData* hd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Answer classification over one buffer of received bytes (split at CR and LF).
enum AnswerState { ANSWER_MORE = 0, ANSWER_OK = 1, ANSWER_ERROR = 2 };
int classifyAnswer(HandlerData* hd, char* buf, char** error);
bool appendResponse(HandlerData* hd, const char* line);
void clearResponse(HandlerData* hd);
void freeHandlerData(HandlerData* hd);
HandlerData quietCopy(const HandlerData* hd);
void mergeBack(HandlerData* hd, const HandlerData* copy);

// ---- script language ----
char* runScriptCommand(SerialSession* session, const char* piece, unsigned long flags);
char* processLine(SerialSession* session, const char* command, char** response, unsigned long flags);
void addVariable(const char* name, const char* value);
char* replaceVariables(const char* text);
void freeVariables();
char* evaluateExpression(HandlerData* hd, TransferInfo* ti, const char* text, uint64_t* value);
char* decode(const char* text, uint32_t* value);
char* decodeFull(const char* text, uint32_t* value, bool report);
bool isNumeric(const char* text);
char* trimwhitespace(char* text);
char* formatError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void usage(int status);
void displayHandlerHelp();
void target_usage();

// ---- command table and target queries ----
char* queryFlash(HandlerData* hd, TransferInfo* ti);
char* parseFlashList(const char* answer, FlashList* list);
FlashList* getFlashInfo(HandlerData* hd, TransferInfo* ti, char** error);
void freeFlashList(FlashList* list);
char* infoHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry* row);
// Reads the value of a "key = value" line of an answer (first match, ignoring case).
bool answerValue(const char* answer, const char* key, char* out, size_t outSize);
char* genericHandlerWithAddressParser(HandlerData* hd, char* line, const char* word, const HandlerEntry* row);

// ---- transfers ----
struct FillPattern {
  uint32_t value;
  int width;
  uint64_t remaining;
};
typedef char* (*BoundaryCallback)(HandlerData* hd, TransferInfo* ti);
typedef char* (*EncoderFn)(HandlerData* hd, TransferInfo* ti, int blockFlag, uint32_t* offset, uint32_t count,
                           uint8_t* block);
struct BufferEncoder {
  const char* name;
  EncoderFn fn;
};
extern const BufferEncoder bufferEncoder[];
extern const int bufferEncoderCount;
extern const uint32_t raggedMask[4];
uint32_t calcChecksum(uint32_t length, const uint8_t* block);
uint32_t calcTargetChecksum(const uint8_t* block);
size_t readFillPattern(FillPattern* fill, uint8_t* buf, size_t n);
char* commonBufferOverflowCallback(HandlerData* hd, TransferInfo* ti);
char* downloadBufferOverflowCallback(HandlerData* hd, TransferInfo* ti);
char* hexEncoder(HandlerData* hd, TransferInfo* ti, int blockFlag, uint32_t* offset, uint32_t count, uint8_t* block);
char* binaryEncoder(HandlerData* hd, TransferInfo* ti, int blockFlag, uint32_t* offset, uint32_t count,
                    uint8_t* block);
char* transferLoop(HandlerData* hd, TransferInfo* ti, FILE* file, FillPattern* fill, BoundaryCallback boundary,
                   const char* verb);
char* programVerifyEraseHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry* row);
char* downloadHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry* row);

// ---- program ----
int bootscribeMain(int argc, char** argv);
