// Command line of bootscribe: options and their settings, the choice of serial port, the
// source of script lines, the loop that runs them, the help texts and the exit statuses.
#include "bootscribe/bootscribe.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns command-line options into global settings, picks one source of commands (a script file,
// stdin or the words after the options) and feeds it line by line to runScriptCommand.
// bootscribeMain drives it: options first, then the port, then the source, then the loop, which
// stops at the first error. The globals set here are shared state that other code reads, so they
// must be settled before the first command runs. The help path goes through usage, which ends the
// process and may itself talk to the device. An fd of 0 means that no port is open.
const char* programName = "bootscribe";
int DEBUG = 0;
long globalTimeoutms = 5000;
long eraseTimeoutms = -1;  // an erase waits without end
// In termios terms VTIME counts tenths of a second, and VTIME 0 with VMIN 1 makes a read block
// until at least one byte is there.
unsigned defaultSerialReadTimeout = 0;
unsigned defaultSerialReadMinRead = 1;
long autoDelay = 0;
// Index into bufferEncoder; the -a option accepts 0 or 1, and usage marks the current entry as the
// default.
int bufferEncoderAlgorithmIndex = 1;
// Checked against 1 to MAX_WORDS_PER_LINE only after all options are read, so -w may store a value
// outside that range for a while.
int fWordsPerLine = 32;
long maxTransferBufferSize = -1;
// Set by -p before the run and switched by the pause command during it, so it can change between
// two script lines.
int scriptPause = 0;
unsigned long echoFlagWord = 0;
int batchMode = 1;
const char* ttyClassDir = "/sys/class/tty/";
bool advancedHelp = false;
// While this is null, target_usage looks for a port itself and goes on only if there is exactly
// one.
const char* helpPortName = nullptr;

// Tests which letters are present, not their order: "qs" and "sq" both give 0x4. The steps are
// ordered instead: d replaces the word, n adds to it, q clears it, and then the table letters are
// added. Starting from the word passed in lets options add up, so "-e s -e t" gives 0x4 | 0x10 =
// 0x14.
unsigned long applyEchoLetters(unsigned long word, const char* letters) {
  struct Letter {
    char c;
    unsigned long bits;
  };
  // N, A, B, S and E share bit 0x100000, and the last four add a number above bit 16.
  // queryFlashHandler reads it back with (flags >> 16) & 7, so A (0x110000) gives 1, B gives 2 and
  // S gives 4.
  static const Letter orBits[] = {{'s', 0x4},        {'b', 0x400},      {'t', 0x10},       {'x', 0x40},
                                  {'r', 0x80},       {'0', 0x1000},     {'1', 0x2000},     {'2', 0x4000},
                                  {'p', 0x100},      {'e', 0x200},      {'N', 0x100000},   {'A', 0x110000},
                                  {'B', 0x120000},   {'S', 0x140000},   {'E', 0x180000}};
  if (strchr(letters, 'd')) {
    DEBUG = 1;
    word = ECHO_DEBUG;
  }
  if (strchr(letters, 'n')) word |= ECHO_NOISY;
  // Clears the echo word only; DEBUG stays 1 if d was given in the same letters or earlier.
  if (strchr(letters, 'q')) word = 0;
  for (const Letter& l : orBits)
    if (strchr(letters, l.c)) word |= l.bits;
  return word;
}

// ---- help ----
void displayHandlerHelp() {
  printf("\nSupported high-level commands (implemented by this tool) are:\n");
  for (int i = 0; i < handlerEntryCount; ++i) {
    const HandlerEntry& e = handlerEntries[i];
    if (!e.showInHelp) continue;
    // The row without a name is the catch-all, so it is shown as "<other>"; passing its null name
    // to %s would be undefined.
    if (e.name) printf("    %-10s\t%s %s\n              \t%s\n", e.name, e.name, e.usage, e.description);
    else printf("    %-10s\t%s\n", "<other>", e.description);
  }
}

// Asks the device for its own command list and prints it as a table. With no port chosen and none
// found it returns silently; with several it lists them, as it can't tell which one to ask.
void target_usage() {
  const char* port = helpPortName;
  if (!port) {
    int count = serial_get_port_count(ttyClassDir);
    if (count != 1) {
      if (count > 1) {
        printf("Multiple serial ports found:\n");
        // serial_list may write by another route than this stdio buffer, so the heading is flushed
        // first to keep it above the list.
        fflush(stdout);
        serial_list(ttyClassDir);
      }
      return;
    }
    port = serial_get_port_list(ttyClassDir)[0];
  }
  printf("\n");
  printf("Target commands (implemented on the device):\n");
  fflush(stdout);
  // Zeroed, so fd, saved and response tell afterwards what sendCommand has set, and the clean-up
  // below can test them.
  HandlerData hd = {};
  hd.portName = port;
  hd.flags = echoFlagWord;
  char* err = sendCommand(&hd, advancedHelp ? "helpadvanced" : "help");
  if (err) {
    fprintf(stderr, "Cannot display target help: %s\n", err);
    free(err);
  } else if (hd.response) {
    // Works on a copy because the splitting below writes NUL bytes into the text, while
    // hd.response stays whole until freeHandlerData.
    std::string text = hd.response;
    char* p = text.data();
    while (p && *p) {
      // The line end is cut before strtok_r runs, which keeps the words of one line from running
      // into the next. A line "erase  <addr>" prints "erase" padded to ten columns, then "<addr>
      // "; a blank line has no first word and prints nothing.
      char* nl = strchr(p, '\n');
      if (nl) *nl = 0;
      char* save = nullptr;
      char* first = strtok_r(p, " \t", &save);
      if (first) {
        printf("\t%-10s\t", first);
        while (char* w = strtok_r(nullptr, " \t", &save)) printf("%s ", w);
        printf("\n");
      }
      p = nl ? nl + 1 : nullptr;
    }
  }
  // The port is closed first because serial_terminate is handed the saved state; that state is
  // then freed here, separately from freeHandlerData.
  if (hd.fd) serial_terminate(hd.fd, &hd.saved);
  free(hd.saved);
  freeHandlerData(&hd);
}

// Never returns: it prints the options, the tool's commands and the target's commands, then exits
// with status. Callers rely on this and have no code for going on afterwards.
void usage(int status) {
  printf("%s%s: Bralt Qor Scripting tool. v%s (%s %s)\n", programName, "", BOOTSCRIBE_VERSION, __DATE__, __TIME__);
  printf("usage: %s [-d serial_port] [-e dnqst] [-g usec] [-hp] [-v var=value]\n[-s script]|[-t]|[[-x] command]\n",
         programName);
  printf("where:\n");
  printf("\t -h \t\tdisplay this help message\n");
  printf("\t -d serial_port\tuse 'serial_port' (device) as target\n");
  printf("\t\t\tuse ? to list available ports\n");
  printf("\t -s script \tread script from file\n");
  printf("\t -t \t\tread script from terminal (stdin)\n");
  printf("\t -x command \texecute 'command' only\n");
  printf("\t\t\t%s\n", "the -s, -t and -x options and/or immediate commands\n\t\t\tare mutually exclusive\n");
  printf("\t -v name=value\tassign variable 'name' the value 'value'\n");
  printf("\t\t\tUse %cname%c to reference the variable in the script\n", '[', ']');
  printf("\t\t\tSimple text replacement is performed on each script line\n");
  printf("\t -p \t\tpause before each script command\n");
  printf("\t -e denqst\tset command echo options:\n");
  printf("\t\tq - quiet  - echo nothing [default]\n");
  printf("\t\td - debug  - echo additional debug information\n");
  printf("\t\tn - noisy  - echo everything\n");
  printf("\t\ts - script - echo script commands\n");
  printf("\t\tt - target - echo target commands\n");
  printf("\t\tb - buffer - dump raw target buffer\n");
  printf("\t\te - exit   - display message on exit\n");
  if (advancedHelp) {
    printf("\tAdvanced options:\n");
    printf("\t -g usec\tset (global) timeout for commands in mS. Default is %dmS\n", static_cast<int>(globalTimeoutms));
    printf("\t -b \t\tdisable batchmode (target commands are echoed)\n");
    printf("\t -A usec \tdelay for usec before each target command\n");
    printf("\t -T decisec \tserial port VTIME value (default %u)\n", defaultSerialReadTimeout);
    printf("\t -M value \tserial port VMIN value (default %u)\n", defaultSerialReadMinRead);
    printf("\t -a index\tset download algorithm\n");
    for (int i = 0; i < bufferEncoderCount; ++i)
      printf("\t\t\t%d - %s %s\n", i, bufferEncoder[i].name, i == bufferEncoderAlgorithmIndex ? "[default]" : "");
    printf("\t -w size\tset packet transfer size (default=%d)\n", fWordsPerLine);
    printf("\t -m size\tset max transfer buffer size (0=use firmware value)\n");
    printf("\t -z \tdo not use internal sleep algorithm\n");
    printf("\nCommand prefixes (first non-space character on a line):\n");
    printf("\t %c \t\tcomment (do not execute)\n", '#');
    printf("\t %c or %c \texecute command quietly\n", '-', '!');
    printf("\t %c \t\texecute command noisily\n", '+');
    printf("\t %c \t\texecute command with debug output\n", '%');
    printf("\t %c \t\texecute single character command\n", '@');
    printf("\t %c \t\tpause this command before execution\n", '?');
    printf("Booting:\n");
    printf("To boot the companion image into the device, run the script 'boot_bootscribe'\nin the scripts directory\n");
    printf("Udev:\n");
    printf("On Linux systems, a udev rule should be supplied to enable access to the\ndevice.\n");
    printf("To do this, run the script 'install_udev_rules' in the scripts\ndirectory\n");
  }
  displayHandlerHelp();
  // Flushed before target_usage so the local help is out before the exchange with the device,
  // which can take time or fail with a message on stderr.
  fflush(stdout);
  target_usage();
  fflush(stdout);
  exit(status);
}

// ---- main ----
// One script line as fgets reads it (at most size - 1 bytes, up to and including a newline);
// *nul tells whether it held a NUL byte. False at the end of input or on a read error.
static bool readScriptLine(FILE* f, char* buf, int size, bool* nul) {
  int n = 0;
  *nul = false;
  // Leaves room for the final NUL. With size 8, "abcdefghij" and a newline come back as "abcdefg"
  // and then, on the next call, "hij" with its newline.
  while (n < size - 1) {
    int c = getc(f);
    if (c == EOF) break;
    if (c == 0) *nul = true;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = 0;
  // Counts bytes, so a last line without a newline still counts as read. After a failed read that
  // follows some bytes, this call returns true and the next one returns false.
  return n > 0;
}

// For options that must hold a valid number: bad text ends the program with status 1, so callers
// use *out without a check.
static void decodeOption(const char* text, long* out) {
  uint32_t v;
  char* err = decode(text, &v);
  if (err) {
    fprintf(stderr, "%s\n", err);
    free(err);
    exit(1);
  }
  *out = static_cast<long>(v);
}

// Never returns. Once a source name is known it is quoted in the message, otherwise which names
// the option; with help set, usage does the exiting.
static void exclusive(const char* which, const char* sourceName, bool help) {
  if (sourceName)
    fprintf(stderr, "The -s, -t and -x options and/or immediate commands are mutually exslusive\n(script file '%s').\n",
            sourceName);
  else
    fprintf(stderr, "The -s, -t and -x options and/or immediate commands are mutually exslusive (%s).\n", which);
  if (help) usage(255);
  exit(255);
}

int bootscribeMain(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  programName = slash ? slash + 1 : argv[0];
  const char* portName = nullptr;
  const char* scriptFile = nullptr;
  const char* sourceName = nullptr;
  bool fromStdin = false;
  bool immediate = false;
  long value;
  // Keeps getopt from printing its own message, since the default case below prints one.
  opterr = 0;
  int c;
  // The leading '+' stops parsing at the first word that is no option, so later words starting
  // with '-' stay part of the command instead of being taken as options.
  while ((c = getopt(argc, argv, "+a:A:bd:e:g:hHM:m:ps:T:tv:w:xz")) != -1) {
    switch (c) {
      case 'a':
        decodeOption(optarg, &value);
        // decode yields an unsigned 32-bit number, so only the upper end needs a check here.
        if (value > 1) {
          fprintf(stderr, "Invalid encoder algorithm index\n");
          exit(255);
        }
        bufferEncoderAlgorithmIndex = static_cast<int>(value);
        break;
      case 'A':
        decodeOption(optarg, &autoDelay);
        break;
      case 'b':
        batchMode = 0;
        break;
      case 'd':
        // Any one-character argument, '?' or another, lists the ports and ends with status 0. It
        // is therefore impossible to name a port by a single character.
        if (strlen(optarg) == 1) {
          fprintf(stderr, "USB serial devices:\n");
          serial_list(ttyClassDir);
          exit(0);
        }
        portName = optarg;
        helpPortName = optarg;
        break;
      case 'e':
        echoFlagWord = applyEchoLetters(echoFlagWord, optarg);
        break;
      case 'g':
        decodeOption(optarg, &globalTimeoutms);
        break;
      case 'h':
        // Acts at once, so options further right have no effect: -d must stand before -h to choose
        // the port asked for the target help.
        usage(0);
        break;
      case 'H':
        advancedHelp = true;
        usage(0);
        break;
      case 'M': {
        uint32_t v;
        char* err = decode(optarg, &v);
        // Unlike decodeOption, a value that decode refuses leaves the earlier setting in place and
        // the run goes on; free accepts the null of a good decode.
        if (!err) defaultSerialReadMinRead = v;
        free(err);
        break;
      }
      case 'T': {
        uint32_t v;
        char* err = decode(optarg, &v);
        if (!err) defaultSerialReadTimeout = v;
        free(err);
        break;
      }
      case 'm':
        // -1 is the default's own value (the firmware's buffer size); no other sign decodes
        if (strcmp(optarg, "-1") == 0) maxTransferBufferSize = -1;
        else decodeOption(optarg, &maxTransferBufferSize);
        break;
      case 'p':
        scriptPause = 1;
        break;
      case 's':
        // Either source set earlier is a conflict, so giving -s twice is refused as well.
        if (scriptFile || fromStdin) exclusive("-s", nullptr, false);
        scriptFile = optarg;
        sourceName = optarg;
        break;
      case 't':
        if (scriptFile || fromStdin) exclusive("-t", nullptr, false);
        fromStdin = true;
        sourceName = "Terminal";
        break;
      case 'v': {
        std::string text = optarg;
        char* t = trimwhitespace(text.data());
        // Splits at the first '=', so "a=b=c" sets a to "b=c". "a=" passes with an empty value;
        // only a missing '=' is refused.
        char* eq = strchr(t, '=');
        if (!eq) {
          fprintf(stderr, "variable cannot have a NULL value: %s\n", t);
          exit(255);
        }
        *eq = 0;
        std::string name = t;
        std::string val = eq + 1;
        addVariable(trimwhitespace(name.data()), trimwhitespace(val.data()));
        break;
      }
      case 'w':
        decodeOption(optarg, &value);
        // Capped before the cast because an int can't hold all 32-bit values: 0xffffffff becomes
        // 0x7fffffff rather than a negative number.
        fWordsPerLine = static_cast<int>(value > 0x7fffffff ? 0x7fffffff : value);
        break;
      case 'x':
        // The option takes no argument of its own: the command is the words left after the
        // options, joined below just as without -x.
        if (scriptFile || fromStdin) exclusive("-x", nullptr, true);
        immediate = true;
        break;
      case 'z':
        break;
      default:
        if (isprint(optopt)) fprintf(stderr, "Unknown option `-%c'.\n", optopt);
        else fprintf(stderr, "Unknown option character `\\x%x'.\n", optopt);
        usage(255);
    }
  }
  if (argc == 1) usage(254);

  char commandLine[MAX_SCRIPT_LINE] = "";
  bool haveCommandLine = false;
  for (int i = optind; i < argc; ++i) {
    size_t used = strlen(commandLine);
    size_t add = strlen(argv[i]) + (used ? 1 : 0);
    // The limit counts the joining space and leaves one byte for the NUL. With "verify" stored,
    // used is 6 and "0x10" adds 4 + 1, which makes 11 characters.
    if (used + add > MAX_SCRIPT_LINE - 1) {
      fprintf(stderr, "Max line length exceeded (%d): '%s%s'\n", MAX_SCRIPT_LINE, commandLine, i + 1 < argc ? argv[i + 1] : "");
      exit(252);
    }
    if (used) strcat(commandLine, " ");
    strcat(commandLine, argv[i]);
    // Kept apart from the text because an empty argument still counts as a command, though it
    // leaves commandLine empty.
    haveCommandLine = true;
  }
  if (haveCommandLine) {
    if (scriptFile || fromStdin) exclusive(nullptr, sourceName, true);
    sourceName = "<Command line>";
  }
  (void)immediate;

  // A port is guessed only when exactly one exists; with none or several the run ends here, before
  // the script file is opened.
  if (!portName) {
    int count = serial_get_port_count(ttyClassDir);
    if (count == 0) {
      fprintf(stderr, "%s\n", "No serial ports");
      exit(1);
    }
    if (count > 1) {
      fprintf(stderr, "Multiple serial ports found:\n");
      serial_list(ttyClassDir);
      fprintf(stderr, "%s\n", "Use -d serial_port to select\n");
      exit(1);
    }
    portName = serial_get_port_list(ttyClassDir)[0];
  }
  // Gives the port to target_usage as well, so the usage call further down asks the same device.
  helpPortName = portName;
  if (echoFlagWord & ECHO_PORT) printf("Using serial port %s\n", portName);

  FILE* script = nullptr;
  if (scriptFile) {
    script = fopen(scriptFile, "r");
    // A script is a file or a pipe: a folder reads as nothing and a device (such as
    // /dev/zero) as lines without end, so neither is opened as one.
    struct stat st;
    if (script && (fstat(fileno(script), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))) {
      fclose(script);
      script = nullptr;
    }
    if (!script) {
      fprintf(stderr, "Unable to open script file %s\n", scriptFile);
      exit(1);
    }
  } else if (fromStdin) {
    script = stdin;
  }
  if (fWordsPerLine <= 0 || fWordsPerLine > MAX_WORDS_PER_LINE) {
    fprintf(stderr, "Words per line must be >0 and <= %d\n", MAX_WORDS_PER_LINE);
    exit(1);
  }
  if (!script && !haveCommandLine) usage(254);

  // fd 0 marks the port as not yet open, and the session is handed to every runScriptCommand call
  // so that one connection can serve the whole run.
  SerialSession session = {0, portName, nullptr};
  int lines = 0;
  bool firstLine = batchMode != 0;
  bool commandLineDone = false;
  bool showProcessed = (echoFlagWord & (ECHO_NOISY | ECHO_DEBUG | ECHO_EXIT)) != 0;
  char buf[MAX_SCRIPT_LINE];
  for (;;) {
    if (firstLine) {
      snprintf(buf, sizeof buf, "batchmode 1");
      firstLine = false;
    } else if (haveCommandLine) {
      if (commandLineDone) break;
      snprintf(buf, sizeof buf, "%s", commandLine);
      commandLineDone = true;
      ++lines;
    } else {
      bool nul = false;
      bool got = readScriptLine(script, buf, static_cast<int>(sizeof buf), &nul);
      // No bytes and no stream error is the normal end of the script; every other failure is
      // reported below.
      if (!got && !ferror(script)) break;
      if (!got || nul) {
        // A read that fails is no end of the script: the lines after it never ran. A NUL
        // byte is no script text (an endless device such as /dev/zero gives nothing else).
        fprintf(stderr, "Error: %s:%d: Unable to read the script (%s)\n", sourceName, lines + 1,
                nul ? "a NUL byte in the line" : strerror(errno));
        if (session.fd) serial_terminate(session.fd, &session.saved);
        printf("Terminated with errors\n");
        if (showProcessed) printf("Processed %d lines\n", lines);
        exit(255);
      }
      ++lines;
    }
    // Cuts at the first CR or LF, so scripts with DOS line ends work; without either, the index is
    // that of the final NUL and nothing changes.
    buf[strcspn(buf, "\r\n")] = 0;
    char* save = nullptr;
    std::string lineCopy = buf;
    // strtok_r skips empty pieces, so "a;;b" runs a and then b. Quotes give no protection: every
    // ';' in the line separates commands.
    for (char* piece = strtok_r(lineCopy.data(), ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
      // Cleared for each piece, so an error raised before anything is sent doesn't show the
      // command of an earlier piece.
      lastTargetCommand[0] = 0;
      char* err = runScriptCommand(&session, piece, echoFlagWord);
      if (!err) continue;
      std::string shown = piece;
      fprintf(stderr, "Error: %s:%d: %s\n", sourceName, lines, err);
      fprintf(stderr, "   Script cmd:      %s\n", trimwhitespace(shown.data()));
      fprintf(stderr, "   Last target cmd: %s\n", lastTargetCommand);
      free(err);
      if (session.fd) serial_terminate(session.fd, &session.saved);
      printf("Terminated with errors\n");
      if (showProcessed) printf("Processed %d lines\n", lines);
      exit(255);
    }
  }
  if (session.fd) serial_terminate(session.fd, &session.saved);
  free(session.saved);
  // Only a stream opened here is closed; stdin is left alone.
  if (script && script != stdin) fclose(script);
  if (showProcessed) printf("Processed %d lines\n", lines);
  freeVariables();
  return 0;
}
