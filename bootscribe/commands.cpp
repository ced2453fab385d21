// Command table of bootscribe: the tool's own commands, the target queries (memory list and
// target information) and the catch-all that passes any other command to the firmware with
// its address expressions turned into numbers.
#include "bootscribe/bootscribe.h"

#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Implements the commands that the table at the end maps by name, each handler returning null on
// success or a heap-allocated error text that the caller frees. Local commands act directly, while
// others build a firmware command and hand it to sendCommand. Queries made for the tool's own use
// run on a quiet copy of the handler data, merge it back and then parse the "key=value" answer.
// The parsed memory list is kept in a TransferInfo, so a caller must free that list when it is
// done.
static std::vector<std::string> splitWords(const char* line) {
  std::vector<std::string> words;
  const char* p = line;
  while (*p) {
    p += strspn(p, " \t");
    size_t len = strcspn(p, " \t");
    if (len) words.emplace_back(p, len);
    p += len;
  }
  return words;
}

// The format needs two %s, first the command name and then the usage text. For timer the second is
// a newline and "Usage: timer <start|stop|print>".
static char* missing(const char* format, const HandlerEntry* row) {
  std::string use = std::string("\nUsage: ") + row->name + " " + row->usage;
  return formatError(format, row->name, use.c_str());
}

// The value of the digits a number begins with, read as decode reads them (0x hexadecimal, a
// leading 0 octal, else decimal) and kept to 32 bits. A sign or blank is no digit: "-1" and
// "x5" have none, and give 0.
static uint32_t leadingDigits(const char* text) {
  const char* p = text;
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    // A lone "0" skips both prefixes and is read as decimal. In "017" the base becomes 8, giving 1
    // * 8 + 7 = 15.
    base = 16;
  } else if (p[0] == '0' && p[1]) {
    p += 1;
    base = 8;
  }
  uint32_t value = 0;
  for (; *p; ++p) {
    int c = static_cast<unsigned char>(*p);
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else break;
    // A digit too large for the base ends the number: "12ab" gives 12, and "08" gives 0 because 8
    // is no octal digit.
    if (digit >= base) break;
    // Unsigned arithmetic wraps, so only the low 32 bits stay: "4294967297" gives 1.
    value = value * base + digit;
  }
  return value;
}

// ---- simple handlers ----
static char* echoHandler(HandlerData*, char* line, const char*, const HandlerEntry*) {
  char* t = trimwhitespace(line);
  size_t len = strlen(t);
  fprintf(stderr, "%s\n", trimwhitespace(t + (len < 4 ? len : 4)));
  return nullptr;
}

static char* delayHandler(HandlerData*, char* line, const char* word, const HandlerEntry*) {
  auto words = splitWords(line);
  if (words.size() < 2) return formatError("No time specified for %s", word);
  uint32_t us = 0;
  char* err = decode(words[1].c_str(), &us);
  // A refused number still causes a wait for the digits it begins with, and the error is returned
  // after it. If decode refuses "500ms", the wait is 500 microseconds and then the script stops.
  if (err) us = leadingDigits(words[1].c_str());
  usleep(us);
  return err;
}

// Sets scriptPause for "on" and "off"; other text is shown as a prompt, and the handler waits for
// a line on stdin.
static char* pauseHandler(HandlerData*, char* line, const char*, const HandlerEntry*) {
  char* t = trimwhitespace(line);
  size_t len = strlen(t);
  char* rest = trimwhitespace(t + (len < 5 ? len : 5));
  if (strncasecmp(rest, "on", 2) == 0) {
    scriptPause = 1;
    return nullptr;
  }
  if (strncasecmp(rest, "off", 3) == 0) {
    scriptPause = 0;
    return nullptr;
  }
  printf("%s", rest);
  // The prompt has no newline, so without the flush it could stay in the buffer while fgets waits.
  fflush(stdout);
  char buf[MAX_SCRIPT_LINE];
  // End of input counts as an error, so a run without a usable stdin stops here rather than going
  // on unconfirmed.
  if (!fgets(buf, sizeof buf, stdin)) return formatError("Unable to read from stdin\n");
  return nullptr;
}

// One timer serves the whole run; its value has a meaning only while userTimerRunning is true.
static struct timeval userTimer;
static bool userTimerRunning = false;

static char* timerHandler(HandlerData* hd, char* line, const char*, const HandlerEntry* row) {
  auto words = splitWords(line);
  if (words.size() < 2) return missing("%s: Missing parameter %s", row);
  const std::string& op = words[1];
  if (op == "start" || op == "on") {
    // A second start simply sets a new starting point; print leaves the timer running, so it can
    // be used for several readings.
    gettimeofday(&userTimer, nullptr);
    userTimerRunning = true;
  } else if (op == "print") {
    if (!userTimerRunning) return formatError("Timer not running");
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microsecond part may be negative and still adds up: from 10.900000 to 12.100000 it is
    // 2000 - 800 = 1200 ms, printed as "1.200s".
    long ms = (now.tv_sec - userTimer.tv_sec) * 1000L + (now.tv_usec - userTimer.tv_usec) / 1000;
    char text[64];
    snprintf(text, sizeof text, "Elapsed time %ld.%03ds\n", ms / 1000, static_cast<int>(ms % 1000));
    if (hd->output) hd->output(text, 0);
  } else if (op == "stop" || op == "off") {
    userTimerRunning = false;
  } else {
    return formatError("Unknown timer operation:%s", op.c_str());
  }
  return nullptr;
}

static char* varHandler(HandlerData*, char* line, const char* word, const HandlerEntry*) {
  char* t = trimwhitespace(line);
  size_t len = strlen(t);
  // Skips the three letters of the command word, so blanks around the name and the value are
  // trimmed but those inside the value are kept.
  char* rest = trimwhitespace(t + (len < 3 ? len : 3));
  // The first '=' splits, so "var a=b=c" sets a to "b=c"; without one, "var a" gives a an empty
  // value. The cut must come before the name is trimmed, or the name would include the value.
  char* eq = strchr(rest, '=');
  const char* value = "";
  if (eq) {
    *eq = 0;
    value = trimwhitespace(eq + 1);
  }
  char* name = trimwhitespace(rest);
  if (!*name) return formatError("No variable specified for %s command", word);
  addVariable(name, value);
  return nullptr;
}

// Reports the tool's version first, then sends the same line on so the firmware can add its own;
// the first part is shown even if the device fails to answer.
static char* versionHandler(HandlerData* hd, char* line, const char*, const HandlerEntry*) {
  char text[256];
  snprintf(text, sizeof text, "%s%s: %s (%s %s)", programName, "", BOOTSCRIBE_VERSION, __DATE__, __TIME__);
  if (hd->output) hd->output(text, 1);
  return sendCommand(hd, trimwhitespace(line));
}

// Sends the line as typed. Commands whose arguments must not be turned into numbers belong here
// and not on genericHandlerWithAddressParser.
static char* genericHandler(HandlerData* hd, char* line, const char*, const HandlerEntry*) {
  return sendCommand(hd, trimwhitespace(line));
}

// Accepts a bank by name in either case or by digit and sends it as a number: "setBoot bankb"
// becomes "bootBank 1".
static char* setBootHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry*) {
  auto words = splitWords(line);
  if (words.size() < 2) return formatError("No parameter provided for %s", word);
  const char* b = words[1].c_str();
  int bank;
  if (strcasecmp(b, "BankA") == 0 || strcmp(b, "0") == 0) bank = 0;
  else if (strcasecmp(b, "BankB") == 0 || strcmp(b, "1") == 0) bank = 1;
  else return formatError("Unknown boot bank '%s'", b);
  return sendCommandf(hd, "%s %d", "bootBank", bank);
}

static char* setVidPidHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry*) {
  auto words = splitWords(line);
  if (words.size() < 2) return formatError("No vid or pid provided for %s", word);
  if (words.size() < 3) return formatError("No pid provided for %s", word);
  // The order changes on the way: the user gives vid then pid, and the firmware command gets pid
  // then vid. Both words are passed as typed, with no check that they are numbers.
  return sendCommandf(hd, "%s %s %s", "otp_ProgUSBID", words[2].c_str(), words[1].c_str());
}

// Reads nothing but hd, which is why queryFlash may call it with a string literal and a null row;
// using line or row here would break that call.
static char* queryFlashHandler(HandlerData* hd, char* line, const char*, const HandlerEntry*) {
  bool debugLetter = (hd->flags & ECHO_TARGET_DEBUG) != 0;
  if (debugLetter) {
    // Takes the number that applyEchoLetters put above bit 16: with letter A the flags hold
    // 0x110000, which gives 0x11 & 7 = 1.
    char* err = sendCommandf(hd, "DebugOptions %d", static_cast<int>((hd->flags >> 16) & 7));
    if (err) return err;
  }
  char* err = sendCommand(hd, "queryFlash");
  if (!err && debugLetter) err = sendCommandf(hd, "DebugOptions %d", 7);
  return err;
}

// ---- memory list ----
void freeFlashList(FlashList* list) {
  if (!list) return;
  for (FlashDevice* d = list->first; d;) {
    FlashDevice* next = d->next;
    free(d->name);
    free(d);
    d = next;
  }
  free(list);
}

// Cuts the next line off an answer's text at *p (in place; *p moves past it) and splits it
// at its first '=': *key trimmed, *value the trimmed rest, or null for a line without '='.
// False when no line is left.
static bool nextAnswerLine(char** p, char** key, char** value) {
  // A null pointer means the last line had no line end, and an empty string means the text ended
  // right after one; both finish the loop of the caller.
  if (!*p || !**p) return false;
  // CR and LF each end a line, so a CR LF pair yields an extra empty line with an empty key and a
  // null value, which the callers pass over.
  char* nl = strpbrk(*p, "\r\n");
  if (nl) *nl = 0;
  char* line = *p;
  *p = nl ? nl + 1 : nullptr;
  char* eq = strchr(line, '=');
  *value = nullptr;
  if (eq) {
    *eq = 0;
    *value = trimwhitespace(eq + 1);
  }
  *key = trimwhitespace(line);
  return true;
}

// Appends the devices found in answer to list. A Name line opens a device, and the lines after it
// fill that device until the next Name. On an error the devices added so far stay in the list, so
// the caller must free it.
char* parseFlashList(const char* answer, FlashList* list) {
  std::string text = answer ? answer : "";
  char* p = text.data();
  FlashDevice* last = nullptr;
  // Finds the tail first, so new devices go behind those the list already holds.
  for (FlashDevice* d = list->first; d; d = d->next) last = d;
  char *key = nullptr, *value = nullptr;
  while (nextAnswerLine(&p, &key, &value)) {
    if (!value) value = const_cast<char*>("");
    uint32_t num = 0;
    // Every value is tried as a number, names included, so a failure is expected here and its
    // error text is just freed.
    free(decodeFull(value, &num, false));
    // Ends the reading at once; with nothing declared and nothing counted, the check at the end
    // passes and an empty list is a valid result.
    if (strcasecmp(key, "No Flash") == 0) break;
    if (strcasecmp(key, "Number of Flash Devices") == 0) {
      list->declared = static_cast<int>(num);
      continue;
    }
    if (strcasecmp(key, "Name") == 0) {
      FlashDevice* d = static_cast<FlashDevice*>(calloc(1, sizeof(FlashDevice)));
      if (d) d->name = strdup(value);
      if (!d || !d->name) {
        // Covers both failures: d itself is null, or only its name could not be copied.
        free(d);
        return formatError("Unable to allocate memory for Flash %s", value);
      }
      if (last) last->next = d;
      else list->first = d;
      last = d;
      ++list->count;
      continue;
    }
    uint32_t* field = nullptr;
    if (last) {
      if (strcasecmp(key, "Base") == 0) field = &last->base;
      else if (strcasecmp(key, "Size") == 0) field = &last->size;
      else if (strcasecmp(key, "Page") == 0) field = &last->page;
      else if (strcasecmp(key, "Buffer") == 0) field = &last->buffer;
      else if (strcasecmp(key, "Blank") == 0) field = &last->blank;
    } else if (*key) {
      debug_print("Ignoring '%s' before the first memory name", key);
    }
    // Lines with an unknown key leave field null and are ignored, so extra information in an
    // answer does no harm.
    if (field) *field = num;
  }
  // An answer that names a single device may leave out the count; with two or more, a missing
  // count is a mismatch.
  if (list->count == 1 && list->declared == 0) list->declared = 1;
  if (list->declared != list->count) return formatError("Mismatch between number of device and count of devices returned");
  return nullptr;
}

// Stores a new list in ti only on success, so after an error ti->flashList is as it was. Ownership
// of the list then lies with whoever owns ti.
char* queryFlash(HandlerData* hd, TransferInfo* ti) {
  HandlerData c = quietCopy(hd);
  char* err = queryFlashHandler(&c, const_cast<char*>("queryFlash"), "queryFlash", nullptr);
  // Merged back before err is looked at, so the caller's handler data is updated on failure too;
  // c.response is still needed, so c is freed last.
  mergeBack(hd, &c);
  if (!err) {
    FlashList* list = static_cast<FlashList*>(calloc(1, sizeof(FlashList)));
    if (!list) err = formatError("Unable to allocate memory for Flash %s", "list");
    else err = parseFlashList(c.response, list);
    if (err) freeFlashList(list);
    else ti->flashList = list;
  }
  freeHandlerData(&c);
  return err;
}

// Asks the device only while ti holds no list, so repeated calls with one ti reuse the answer. A
// failed query leaves it null and the next call asks again; a null ti gives null without an error.
FlashList* getFlashInfo(HandlerData* hd, TransferInfo* ti, char** error) {
  *error = nullptr;
  if (!ti) return nullptr;
  if (!ti->flashList) *error = queryFlash(hd, ti);
  return ti->flashList;
}

// ---- target information ----
bool answerValue(const char* answer, const char* key, char* out, size_t outSize) {
  if (!answer) return false;
  std::string text = answer;
  char* p = text.data();
  char *name = nullptr, *value = nullptr;
  while (nextAnswerLine(&p, &name, &value)) {
    if (value && strcasecmp(name, key) == 0) {
      snprintf(out, outSize, "%s", value);
      return true;
    }
  }
  return false;
}

// Runs one query on a quiet copy of the handler data and keeps its answer text.
static char* quietQuery(HandlerData* hd, const char* command, std::string* answer, bool* anyLine) {
  HandlerData c = quietCopy(hd);
  char* err = sendCommand(&c, command);
  mergeBack(hd, &c);
  *answer = c.response ? c.response : "";
  // Separates an empty answer from one with text; must be read before freeHandlerData releases the
  // response.
  if (anyLine) *anyLine = c.response && c.response[0];
  freeHandlerData(&c);
  return err;
}

// Prints the part, the memories and the ID in that order, but runs the ID and TAVRIX queries
// before the memory lines, so their failure ends the command with only the part line printed.
char* infoHandler(HandlerData* hd, char* line, const char*, const HandlerEntry*) {
  std::string answer;
  char* err = quietQuery(hd, "queryPart", &answer, nullptr);
  if (err) return err;
  // Start empty because answerValue leaves them alone when a key is missing, and decodeText and
  // clock are printed without a check.
  char partId[256] = "", decodeText[256] = "", clock[256] = "";
  bool havePart = answerValue(answer.c_str(), "Partid", partId, sizeof partId);
  answerValue(answer.c_str(), "Decode", decodeText, sizeof decodeText);
  answerValue(answer.c_str(), "Core clock", clock, sizeof clock);
  if (havePart) printf("%s PartID: %s Clock: %sHz\n", decodeText, partId, clock);

  TransferInfo ti = {};
  FlashList* list = getFlashInfo(hd, &ti, &err);
  // Nothing to free here: when the query fails, ti was given no list.
  if (err) return err;
  int count = 0;
  FlashDevice* tavrix = nullptr;
  for (FlashDevice* d = list ? list->first : nullptr; d; d = d->next) {
    ++count;
    if (d->name && strcasecmp(d->name, "TAVRIX") == 0) tavrix = d;
  }
  std::string identity;
  bool idLine = true;
  // With no memory, or TAVRIX as the only one, queryID isn't sent and a fixed text stands in;
  // idLine stays true so that text is printed.
  if (count == 0 || (count == 1 && tavrix)) {
    identity = "Not available (no internal flash)";
  } else {
    // An empty answer sets idLine to false, which drops the ID line altogether.
    err = quietQuery(hd, "queryID", &identity, &idLine);
    if (err) {
      freeFlashList(list);
      return err;
    }
    while (!identity.empty() && isspace(static_cast<unsigned char>(identity.back()))) identity.pop_back();
  }
  char family[256] = "";
  bool haveFamily = false;
  if (tavrix) {
    err = quietQuery(hd, "queryTAVRIX", &answer, nullptr);
    if (err) {
      freeFlashList(list);
      return err;
    }
    haveFamily = answerValue(answer.c_str(), "Device family", family, sizeof family);
  }
  for (FlashDevice* d = list ? list->first : nullptr; d; d = d->next) {
    char size[64];
    // Whole multiples of 1024 are shown in K: 524288 prints as "512K bytes", while 1500 prints as
    // "1500 bytes".
    if (d->size % 1024 == 0) snprintf(size, sizeof size, "%u%s bytes", d->size / 1024, "K");
    else snprintf(size, sizeof size, "%u%s bytes", d->size, "");
    // The range shown includes its last byte: base 0x1000 and size 0x800 end at 0x17ff. For size 0
    // the subtraction would fall below the base, so the base itself is used.
    uint32_t lastAddr = d->size ? d->base + d->size - 1 : d->base;
    if (d == tavrix && haveFamily)
      printf("%s (%s): 0x%08x-0x%08x (%s) PageSize: 0x%x\n", d->name, family, d->base, lastAddr, size, d->page);
    else
      printf("%s: 0x%08x-0x%08x (%s) PageSize: 0x%x\n", d->name, d->base, lastAddr, size, d->page);
  }
  if (idLine) printf("ID: %s\n", identity.c_str());
  freeFlashList(list);
  return nullptr;
}

// ---- catch-all ----
char* genericHandlerWithAddressParser(HandlerData* hd, char* line, const char*, const HandlerEntry*) {
  auto words = splitWords(line);
  TransferInfo ti = {};
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    // The command word and options starting with '+' are never evaluated, even if they would read
    // as expressions.
    if (i > 0 && w[0] != '+') {
      uint64_t v;
      char* err = evaluateExpression(hd, &ti, w.c_str(), &v);
      if (!err) {
        char hex[32];
        // Written in hexadecimal without a prefix, so a value of 0x1020 is sent as "1020".
        snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(v));
        w = hex;
      }
      // A word that is no expression isn't an error here: it goes out unchanged and the message is
      // dropped.
      free(err);
    }
    // Counts the blank added after each word and one byte for a final NUL; the list must be freed
    // before this early return.
    if (out.size() + w.size() + 1 > MAX_SCRIPT_LINE - 1) {
      freeFlashList(ti.flashList);
      return formatError("Command line too long for the target: %s", line);
    }
    out += w;
    out += ' ';
  }
  freeFlashList(ti.flashList);
  return sendCommand(hd, out.c_str());
}

// Handlers are passed their row, so the four rows that share programVerifyEraseHandler can be told
// apart by name. The last row has a null name and takes any other command, so code walking the
// table must test the name before using it.
const HandlerEntry handlerEntries[] = {
    {"program", "program file or value into flash at baseAddress",
     "[+c|+wN] (<file>|<fill_value>) <baseAddress>\n\t\t\t  [<fill_length>].\n\t\t\t  where: +c==calculate checksum\n\t\t\t  "
     "+wN==width of fill_value, where N is 1, 2 or 4",
     1, 0, programVerifyEraseHandler},
    {"verify", "verify that flash contents matches the file or value",
     "[+c|+i|+wN] (<file>|<fill_value>) <baseAddress>\n\t\t\t  [<fill_length>].\n\t\t\t  where: +c==calculate checksum, "
     "+i==ignore checksum\n\t\t\t  +wN==width of fill_value, where N is 1, 2 or 4",
     1, 0, programVerifyEraseHandler},
    {"erase", "erase flash contents", "<baseAddress>", 1, 0, programVerifyEraseHandler},
    {"blankCheck", "blankcheck", "<baseAddress>", 1, 0, programVerifyEraseHandler},
    {"setBoot", "set the active boot flash bank", "[BankA|BankB|0|1]", 1, 0, setBootHandler},
    {"setVidPid", "program the OTP VID and PID", "<vid> <pid>", 1, 0, setVidPidHandler},
    {"echo", "echo all parameters to the output stream", "<parameters>*", 1, 0, echoHandler},
    {"delay", "delay for number of microseconds", "<microseconds>", 1, 0, delayHandler},
    {"pause",
     "if on or off, switch autoPause on,\n\t\t\telse display message and wait for <ENTER>.\n\t\t\t(Not possible if script is "
     "from stdin)",
     "[on|off] | message", 1, 0, pauseHandler},
    {"timer", "start/stop a timer", "<start|stop|print>", 1, 0, timerHandler},
    {"var", "create a local variable", "name=value", 1, 3, varHandler},
    {"version", "display versions", "", 0, 0, versionHandler},
    {"targetInfo", "display information about the target", "", 0, 0, infoHandler},
    {"queryFlash", "query target flash", "", 0, 0, queryFlashHandler},
    {"download", "download to RAM", "<file>", 0, 0, downloadHandler},
    {"print", "Print the arguments", "", 0, 0, genericHandler},
    {nullptr, "Any command supported by the target", "", 1, 0, genericHandlerWithAddressParser},
};
// Derived from the table, so adding a row needs no change here; it includes the nameless row.
const int handlerEntryCount = sizeof handlerEntries / sizeof handlerEntries[0];
