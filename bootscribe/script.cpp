// Script language of bootscribe: pieces with their prefixes, the confirmation prompt,
// dispatch to the command table, [name] variables, numbers and address expressions.
#include "bootscribe/bootscribe.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// runScriptCommand turns a piece's prefix into flags, and processLine either sends the text as it
// stands or expands the variables and calls the first matching row of handlerEntries. Each piece
// gets its own HandlerData; the port handle and saved terminal settings go back to the session, so
// a port opened by one piece serves the next. Errors travel as allocated text that the caller
// frees, with null for success. The variables form one global list whose order decides how nested
// references expand.
Variable* variables = nullptr;
int numVariable = 0;

// Works in place: the tail is cut by writing a terminator and the result points into the given
// buffer. The text must therefore be writable, and the result must not be freed in its place.
char* trimwhitespace(char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  // With nothing left, the end pointer below would fall before the text.
  if (!*text) return text;
  char* end = text + strlen(text) - 1;
  while (end > text && isspace(static_cast<unsigned char>(*end))) --end;
  end[1] = 0;
  return text;
}

// The text is cut at 1023 characters and belongs to the caller.
char* formatError(const char* format, ...) {
  char* text = static_cast<char*>(malloc(1024));
  if (!text) return nullptr;
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, 1024, format, ap);
  va_end(ap);
  return text;
}

void debug_print(const char* format, ...) {
  if (!DEBUG) return;
  fprintf(stderr, "DEBUG: ");
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fprintf(stderr, "\n");
}

void stdOutputHandler(const char* text, int line) {
  if (line) {
    printf("%s\n", text);
  } else {
    printf("%s", text);
    // Without a line end, buffered output such as the waiting dots would not show up in time.
    fflush(stdout);
  }
}

// ---- numbers ----
char* decodeFull(const char* text, uint32_t* value, bool report) {
  // The prefix selects the base: "0x1F" is 31, "017" is 15, and a lone "0" stays decimal because
  // nothing follows it.
  const char* digits = text;
  int base = 10;
  const char* kind = "decimal";
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits = text + 2;
    base = 16;
    kind = "hex";
  } else if (text[0] == '0' && text[1]) {
    digits = text + 1;
    base = 8;
    kind = "octal";
  }
  // strtoull reports an overflow through errno and does not clear it on success, so an old error
  // would look like a new one.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = 0;
  // strtoull would take blanks and signs; a number here is digits only
  if (isxdigit(static_cast<unsigned char>(digits[0]))) v = strtoull(digits, &end, base);
  else end = const_cast<char*>(digits);
  int e = errno;
  // Refuses text without digits, anything left behind the digits, and overflow.
  if (end == digits || *end || e) {
    if (!report) return formatError("decode");
    return formatError("Unable to decode value '%s' as %s (char=0x%x errno=%d - %s)", digits, kind,
                       static_cast<unsigned char>(*end), e, strerror(e));
  }
  *value = static_cast<uint32_t>(v);
  return nullptr;
}

char* decode(const char* text, uint32_t* value) { return decodeFull(text, value, true); }

bool isNumeric(const char* text) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  for (; *text; ++text)
    if (!isxdigit(static_cast<unsigned char>(*text))) return false;
  return true;
}

// ---- variables ----
void addVariable(const char* name, const char* value) {
  if (!name) return;
  if (!value) value = "";
  for (int i = 0; i < numVariable; ++i) {
    if (strcmp(variables[i].name, name) == 0) {
      free(variables[i].value);
      // The entry keeps its place in the list, and with it its turn in replaceVariables.
      variables[i].value = strdup(value);
      return;
    }
  }
  Variable* grown = static_cast<Variable*>(realloc(variables, sizeof(Variable) * (numVariable + 1)));
  if (!grown) return;
  // Taken over only after realloc succeeded, so a failure leaves the old list usable.
  variables = grown;
  variables[numVariable].name = strdup(name);
  variables[numVariable].value = strdup(value);
  ++numVariable;
}

void freeVariables() {
  for (int i = 0; i < numVariable; ++i) {
    free(variables[i].name);
    free(variables[i].value);
  }
  free(variables);
  // Null and zero let addVariable start a new list afterwards.
  variables = nullptr;
  numVariable = 0;
}

// Makes one pass per variable in list order. With a = "[b]" defined before b = "7", "[a]" becomes
// "[b]" and then "7"; defined the other way round it stays "[b]". Unknown names remain as written.
// The caller frees the result.
char* replaceVariables(const char* text) {
  std::string s = text;
  for (int i = 0; i < numVariable; ++i) {
    std::string ref = std::string("[") + variables[i].name + "]";
    std::string out;
    size_t pos = 0;
    for (;;) {
      size_t hit = s.find(ref, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out += variables[i].value;
      // Searching goes on behind the reference, so a value that contains its own name cannot loop.
      pos = hit + ref.size();
    }
    out.append(s, pos, std::string::npos);
    s.swap(out);
  }
  return strdup(s.c_str());
}

// ---- expressions ----
static char* evalOperand(HandlerData* hd, TransferInfo* ti, const std::string& raw, uint64_t* out) {
  std::string copy = raw;
  char* op = trimwhitespace(copy.data());
  uint32_t v;
  char* err = decodeFull(op, &v, false);
  if (!err) {
    *out = v;
    return nullptr;
  }
  free(err);
  err = nullptr;
  // The memory list is needed only when the operand is not a number; a name then stands for the
  // base address of that memory, in any case.
  FlashList* list = getFlashInfo(hd, ti, &err);
  if (err) return err;
  for (FlashDevice* d = list ? list->first : nullptr; d; d = d->next) {
    if (d->name && strcasecmp(d->name, op) == 0) {
      *out = d->base;
      return nullptr;
    }
  }
  return formatError("Unknown memory '%s'", op);
}

// Multiplication and division bind tighter and equal operators run from left to right: "2+3*4"
// keeps 2 in sum, builds the term 12 and ends at 14. There are no brackets, and the unsigned
// 64-bit arithmetic wraps when a result falls below zero.
char* evaluateExpression(HandlerData* hd, TransferInfo* ti, const char* text, uint64_t* value) {
  const char* p = text;
  uint64_t sum = 0;
  char addOp = '+';
  for (;;) {
    // term = operand { (*|/) operand }
    uint64_t term = 0;
    char mulOp = 0;
    for (;;) {
      // Each operator character ends an operand, so a memory name containing "-" cannot be used
      // here.
      size_t len = strcspn(p, "*+-/");
      uint64_t v;
      char* err = evalOperand(hd, ti, std::string(p, len), &v);
      if (err) return err;
      if (mulOp == 0) term = v;
      else if (mulOp == '*') term *= v;
      else if (v == 0) return formatError("Division by zero in expression '%s'", text);
      else term /= v;
      p += len;
      if (*p == '*' || *p == '/') {
        mulOp = *p++;
        continue;
      }
      break;
    }
    sum = addOp == '+' ? sum + term : sum - term;
    if (*p == '+' || *p == '-') {
      addOp = *p++;
      continue;
    }
    break;
  }
  *value = sum;
  return nullptr;
}

// ---- pieces and commands ----
char* processLine(SerialSession* session, const char* command, char** response, unsigned long flags) {
  // Cleared before the early returns, so the caller can free it on each path.
  if (response) *response = nullptr;
  if (!*command) return formatError("Unrecognised command: %s", command);
  if (scriptPause) {
    printf("Execute '%s'? (Y/n/q)", command);
    fflush(stdout);
    // Only the first character counts, and a bare Return runs the command.
    char answer[MAX_SCRIPT_LINE];
    if (!fgets(answer, sizeof answer, stdin)) {
      fprintf(stderr, "Unable to read from stdin\n");
    } else if (answer[0] == 'n' || answer[0] == 'N') {
      fprintf(stderr, "Skipped '%s'\n", command);
      return nullptr;
    } else if (answer[0] == 'q' || answer[0] == 'Q') {
      fprintf(stderr, "Quiting\n");
      exit(1);
    }
  }
  HandlerData hd = {};
  hd.fd = session->fd;
  hd.portName = session->portName;
  hd.saved = session->saved;
  hd.flags = flags;
  hd.output = stdOutputHandler;
  char* err = nullptr;
  if (flags & ECHO_IMMEDIATE) {
    // Sent without variables, "=" or CR, and without a look at the command table.
    long w = writeLineRaw(&hd, command);
    if (w <= 0) err = formatError("Write to target failed (%s)", hd.fd ? strerror(errno) : "port not open");
    else err = getResponse(&hd, 0);
  } else {
    char* line = replaceVariables(command);
    std::string first = line;
    first = first.substr(0, first.find_first_of(" \t"));
    const HandlerEntry* row = nullptr;
    for (int i = 0; i < handlerEntryCount && !row; ++i) {
      const HandlerEntry& e = handlerEntries[i];
      // A row without a name accepts any command, so it has to stand behind all others. The call
      // below uses row unchecked and relies on such a row.
      if (!e.name) row = &e;
      else if (e.prefixLength > 0) {
        if (first.size() >= static_cast<size_t>(e.prefixLength) && strncasecmp(first.c_str(), e.name, e.prefixLength) == 0)
          row = &e;
      } else if (strcasecmp(first.c_str(), e.name) == 0) {
        row = &e;
      }
    }
    err = row->handler(&hd, line, first.c_str(), row);
    free(line);
  }
  // Copied back after errors too, because the command may have opened or closed the port before it
  // failed.
  session->fd = hd.fd;
  session->saved = hd.saved;
  // Duplicated because the handler data, with its buffer, is freed next.
  if (response && hd.response) *response = strdup(hd.response);
  freeHandlerData(&hd);
  return err;
}

char* runScriptCommand(SerialSession* session, const char* piece, unsigned long flags) {
  std::string copy = piece;
  char* text = trimwhitespace(copy.data());
  if (!*text) return nullptr;
  int savedDebug = DEBUG;
  int savedPause = scriptPause;
  const char* command = text;
  std::string rest;
  switch (text[0]) {
    case '#':
      return nullptr;
    case '!':
    case '-':
      flags = 0;
      break;
    case '%':
      DEBUG = 1;
      flags |= ECHO_DEBUG;
      break;
    case '+':
      flags |= ECHO_NOISY;
      break;
    case '?':
      if (!text[1]) usage(0);
      scriptPause = 1;
      break;
    case '@':
      flags |= ECHO_IMMEDIATE;
      break;
    default:
      break;
  }
  // Only one prefix character is removed. The text is not empty here, which matters because strchr
  // would also match a terminator.
  if (strchr("!-%+?@", text[0])) {
    rest = text + 1;
    command = trimwhitespace(rest.data());
  }
  if (flags & (ECHO_NOISY | ECHO_SCRIPT | ECHO_DEBUG)) fprintf(stderr, "%s\n", text);
  char* response = nullptr;
  char* err = processLine(session, command, &response, flags);
  // A "%" piece turns debugging on for itself alone.
  DEBUG = savedDebug;
  // Only a "?" piece asks for itself alone; a "pause on" or "pause off" piece lasts.
  if (text[0] == '?') scriptPause = savedPause;
  free(response);
  return err;
}
