// bootscribe units in-process: the USB serial scan over a fake sysfs tree, line reading on
// a pseudo-terminal, numbers, expressions, variables, echo letters, answer classification
// and the memory-list parser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bootscribe/bootscribe.h"

namespace fs = std::filesystem;

namespace {

// Holds a malloc-allocated string that a bootscribe call hands to its caller, and frees it when
// the test leaves the scope, including on an early return from a failed ASSERT. A null pointer
// reads as "", so a check that must tell "no error" from an empty message looks at p itself. Keep
// one holder per pointer, since a copy would free it a second time.
struct Owned {
  char* p;
  explicit Owned(char* s) : p(s) {}
  ~Owned() { free(p); }
  std::string str() const { return p ? p : ""; }
};

// The two fake ports differ in where their links lead: ttyACM0 reaches a device under usb1 with a
// driver under bus/usb, ttyS0 a platform device with a driver under bus/platform. Only the first
// may be listed. The process id in the root's name keeps parallel runs apart.
TEST(BootscribeSerial, UsbScanListsOnlyUsbDevicesOnce) {
  fs::path root = fs::temp_directory_path() / ("bsys." + std::to_string(getpid()));
  fs::create_directories(root / "class/tty/ttyACM0");
  fs::create_directories(root / "class/tty/ttyS0");
  fs::create_directories(root / "devices/pci0/usb1/1-1/1-1:1.0");
  fs::create_directories(root / "devices/platform/serial8250");
  fs::create_directories(root / "bus/usb/drivers/cdc_acm");
  fs::create_directories(root / "bus/platform/drivers/serial8250");
  // Link targets are resolved from the directory that holds the link, so the number of ".." steps
  // must match its depth: three from class/tty/ttyACM0 to the root, five from the interface
  // directory below.
  fs::create_directory_symlink("../../../devices/pci0/usb1/1-1/1-1:1.0", root / "class/tty/ttyACM0/device");
  fs::create_directory_symlink("../../../../../bus/usb/drivers/cdc_acm", root / "devices/pci0/usb1/1-1/1-1:1.0/driver");
  fs::create_directory_symlink("../../../devices/platform/serial8250", root / "class/tty/ttyS0/device");
  fs::create_directory_symlink("../../../bus/platform/drivers/serial8250", root / "devices/platform/serial8250/driver");
  std::string dir = (root / "class/tty/").string();
  // The second pass repeats the scan in the same process: entries carried over from the first
  // would put a second ttyACM0 in list[1], where the end marker is expected.
  for (int pass = 0; pass < 2; ++pass) {
    char** list = getUSBSerialList(dir.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "/dev/ttyACM0");
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(serial_get_port_count(dir.c_str()), 1);
  }
  fs::remove_all(root);
}

TEST(BootscribeSerial, ReadLineOnPty) {
  // grantpt and unlockpt have to succeed before serial_init can open the other end by its ptsname.
  // O_NOCTTY keeps the terminal from becoming the test's controlling one.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  struct termios* saved = nullptr;
  int fd = serial_init(ptsname(master), &saved, 0, 1);
  char buf[64];
  ASSERT_EQ(write(master, "ab\r\n", 4), 4);
  // The count includes the line end, and CR and LF each end a line. The four bytes "ab\r\n"
  // therefore come back as "ab" with 3, then as an empty line with 1.
  EXPECT_EQ(serial_readLine(fd, buf, sizeof buf, 100), 3);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(serial_readLine(fd, buf, sizeof buf, 100), 1);
  EXPECT_STREQ(buf, "");
  // nothing waiting: the wait budget runs out with EAGAIN
  EXPECT_EQ(serial_readLine(fd, buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(write(master, "abcdefgh\n", 9), 9);
  testing::internal::CaptureStderr();
  // With room for 4 bytes, three characters and the terminating NUL fit. The result is 3 because
  // no line end was reached to be counted.
  EXPECT_EQ(serial_readLine(fd, buf, 4, 100), 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Line exceeded buffer:abc"), std::string::npos);
  EXPECT_STREQ(buf, "abc");
  // A size of 0 gives 0, which is distinct from the -1 of a wait that ran out.
  EXPECT_EQ(serial_readLine(fd, buf, 0, 1), 0);
  serial_terminate(fd, &saved);
  free(saved);
  close(master);
}

TEST(BootscribeScript, Decode) {
  // The prefix picks the base: "010" is octal, 1*8+0 = 8. An octal message quotes the text without
  // its leading zero, so "08" is reported as '8', with 0x38 the code of the offending character.
  // Errors are matched as substrings, so a case may give only the telling part. A value wider than
  // 32 bits is no error.
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
    const char* error;
  } cases[] = {
      {"10", true, 10, nullptr},
      {"0x1F", true, 0x1f, nullptr},
      {"010", true, 8, nullptr},
      {"0", true, 0, nullptr},
      {"0x1ffffffff", true, 0xffffffffu, nullptr},
      {"08", false, 0, "Unable to decode value '8' as octal (char=0x38"},
      {"12x", false, 0, "Unable to decode value '12x' as decimal (char=0x78"},
      {"0x", false, 0, "as hex"},
      {"-1", false, 0, "as decimal"},
      {" 1", false, 0, "as decimal"},
  };
  for (const Case& c : cases) {
    uint32_t v = 0;
    Owned err(decode(c.text, &v));
    EXPECT_EQ(err.p == nullptr, c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    else EXPECT_NE(err.str().find(c.error), std::string::npos) << err.str();
  }
  EXPECT_TRUE(isNumeric("0x1fC9"));
  EXPECT_TRUE(isNumeric("100"));
  EXPECT_FALSE(isNumeric("img.bin"));
  EXPECT_FALSE(isNumeric("12abc "));
}

TEST(BootscribeScript, Expressions) {
  // The list is built on the stack with literal names, so nothing in it may be freed. The names
  // are "flash" and "RAM" while the expressions say "FLASH" and "ram", which pins matching without
  // regard to case.
  FlashDevice flash = {const_cast<char*>("flash"), 0, 0x80000, 0x200, 0x1000, 0xff, nullptr};
  FlashDevice ram = {const_cast<char*>("RAM"), 0x10000000, 0x10000, 0x100, 0, 0, nullptr};
  flash.next = &ram;
  FlashList list = {2, 2, &flash};
  TransferInfo ti = {};
  ti.flashList = &list;
  HandlerData hd = {};
  // A memory name stands for its base, and * and / bind tighter than + and -: RAM-0x1000*2 is
  // 0x10000000-0x2000 = 0xFFFE000. Equal operators group from the left, so 10-2-3 is 5 and not 11.
  // Sums are 64 bits wide. There is no unary minus: "-1" has an empty operand before the sign,
  // which is looked up as a memory named ''.
  struct Case {
    const char* text;
    uint64_t value;
    const char* error;
  } cases[] = {
      {"2*3+4", 10, nullptr},
      {"10-2-3", 5, nullptr},
      {"2+3*4", 14, nullptr},
      {"FLASH+0x100", 0x100, nullptr},
      {"ram + 0x10", 0x10000010, nullptr},
      {"RAM-0x1000*2", 0xFFFE000, nullptr},
      {"7/2", 3, nullptr},
      {"0xffffffff+1", 0x100000000ull, nullptr},
      {"1/0", 0, "Division by zero in expression '1/0'"},
      {"4+8/0", 0, "Division by zero in expression '4+8/0'"},
      {"12abc", 0, "Unknown memory '12abc'"},
      {"-1", 0, "Unknown memory ''"},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    Owned err(evaluateExpression(&hd, &ti, c.text, &v));
    if (!c.error) {
      EXPECT_EQ(err.p, nullptr) << c.text << ": " << err.str();
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(err.str(), c.error) << c.text;
    }
  }
}

TEST(BootscribeScript, ReplaceVariables) {
  addVariable("addr", "0x1000");
  addVariable("x", "[y]");  // a later variable replaces what an earlier one put in
  addVariable("y", "2");
  addVariable("self", "[self]");
  addVariable(nullptr, "ignored");
  addVariable("empty", nullptr);
  // Names are case-sensitive, so [ADDR] stays. [self] is replaced by its own text once, without
  // looping. A null value acts as an empty string, and a bracket that is never closed is left as
  // it was.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"print [addr]", "print 0x1000"},
      {"[addr][addr] [ADDR]", "0x10000x1000 [ADDR]"},
      {"a[x]b", "a2b"},
      {"[self]", "[self]"},
      {"<[empty]>", "<>"},
      {"[addr", "[addr"},
  };
  for (const Case& c : cases) {
    Owned r(replaceVariables(c.in));
    EXPECT_EQ(r.str(), c.out) << c.in;
  }
  // Adding a name again replaces its value rather than leaving the earlier one in front.
  addVariable("addr", "0x2000");
  Owned r(replaceVariables("[addr]"));
  EXPECT_EQ(r.str(), "0x2000");
  // Variables live outside the test, as addVariable takes no table, so they are released here
  // before another test can see them.
  freeVariables();
}

TEST(BootscribeScript, EchoLetters) {
  // Letters combine as bits: d gives 0x8 and n adds 0x2, so "dn" is 0xA. q yields 0 whether it
  // comes before or after n.
  struct Case {
    const char* letters;
    unsigned long word;
  } cases[] = {
      {"dn", 0xA}, {"nq", 0}, {"qn", 0}, {"s", 0x4}, {"ts", 0x14}, {"pe", 0x300}, {"B", 0x120000}, {"dE", 0x180008},
  };
  for (const Case& c : cases) EXPECT_EQ(applyEchoLetters(0, c.letters), c.word) << c.letters;
  EXPECT_EQ(applyEchoLetters(0x4, "t"), 0x14u);  // several -e options accumulate
  EXPECT_EQ(applyEchoLetters(0x4, "d"), 0x8u);   // d replaces the word
  DEBUG = 0;
}

TEST(BootscribeProtocol, AnswerClassification) {
  // The kept response drops the echoed "=" line, blank lines and the spaces around each line, and
  // ends each line with \n. The QOR_OK line is left out of it, but an error line stays in, with
  // its reason also returned separately.
  struct Case {
    const char* bytes;
    int state;
    const char* response;
    const char* error;
  } cases[] = {
      {"=print 7\r\n7\r\nQOR_OK\r\n", ANSWER_OK, "7\n", nullptr},
      {"  line one \nline two\r", ANSWER_MORE, "line one\nline two\n", nullptr},
      {"QOR_ERROR bad thing\r\n", ANSWER_ERROR, "QOR_ERROR bad thing\n", "bad thing"},
      {"qor_fatal   gone  ", ANSWER_ERROR, "qor_fatal   gone\n", "gone"},
      {"qor_ok\n", ANSWER_MORE, "qor_ok\n", nullptr},
      // status words are prefixes: QOR_OK its first six characters in exact case, the error
      // words their first nine in any case, the rest of the line the firmware's reason
      {"QOR_OKAY", ANSWER_OK, "", nullptr},
      {"QOR_OK\tdone\r\n", ANSWER_OK, "", nullptr},
      {"Qor_Ok\r\n", ANSWER_MORE, "Qor_Ok\n", nullptr},
      {"QOR_ERROR:flash is locked\r\n", ANSWER_ERROR, "QOR_ERROR:flash is locked\n", ":flash is locked"},
      {"qor_fatalistic\r\n", ANSWER_ERROR, "qor_fatalistic\n", "istic"},
      {"QOR_ERRO\r\nQOR_FATA\r\n", ANSWER_MORE, "QOR_ERRO\nQOR_FATA\n", nullptr},
      {"QOR_ERROR\r\n", ANSWER_ERROR, "QOR_ERROR\n", ""},
      {"\r\n\r\n", ANSWER_MORE, "", nullptr},
  };
  for (const Case& c : cases) {
    HandlerData hd = {};
    // classifyAnswer takes a writable buffer, so each literal is copied first.
    std::string bytes = c.bytes;
    char* error = nullptr;
    EXPECT_EQ(classifyAnswer(&hd, bytes.data(), &error), c.state) << c.bytes;
    EXPECT_EQ(std::string(hd.response ? hd.response : ""), c.response) << c.bytes;
    // A null error and an empty one compare equal here. For a bare "QOR_ERROR" it is the state
    // that shows the failure.
    EXPECT_EQ(std::string(error ? error : ""), c.error ? c.error : "") << c.bytes;
    free(error);
    freeHandlerData(&hd);
  }
}

// A port that sends only lines without content (blank, NUL, the echo) times out as a
// silent one: those lines do not keep the answer's wait going.
TEST(BootscribeProtocol, LinesWithoutContentDoNotHoldTheWait) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  HandlerData hd = {};
  hd.portName = ptsname(master);
  hd.fd = serial_init(hd.portName, &hd.saved, 0, 1);
  std::atomic<bool> done{false};
  std::thread babble([&] {
    // The literal contains a NUL, so its length comes from sizeof, less the terminator; strlen
    // would stop before the last line.
    static const char noise[] = "\r\n=print 1\r\n\0\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The 120 s limit lets the thread end by itself if the wait never does, so the test fails on
    // the elapsed time instead of hanging.
    while (!done && std::chrono::steady_clock::now() < until) {
      (void)!write(master, noise, sizeof noise - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto start = std::chrono::steady_clock::now();
  Owned err(getTimedResponse(&hd, 1000));
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // The flag is set before the join, which would otherwise last until the thread's own limit. The
  // join comes before the port is closed because the thread still writes to it.
  done = true;
  babble.join();
  EXPECT_EQ(err.str(), "no answer from the firmware within 1000 ms");
  EXPECT_LT(took, 60);  // the babble goes on for 120 s
  serial_terminate(hd.fd, &hd.saved);
  free(hd.saved);
  freeHandlerData(&hd);
  close(master);
}

TEST(BootscribeQueries, FlashListParser) {
  // Each "Name" line starts a device and the keys after it fill that device. "No Flash" ends the
  // list, so LATE is not counted. The announced number is compared only when it is given; on a
  // mismatch the devices already read stay in the list. An unreadable size is no error.
  struct Case {
    const char* answer;
    int count;
    const char* error;
  } cases[] = {
      {"Number of Flash Devices = 2\nName = FLASH\nBase = 0x0\nSize = 0x80000\nPage = 0x200\nName = RAM\nBase = 0x10000000\n",
       2, nullptr},
      {"Name = ONLY\nSize = 0x100\n", 1, nullptr},
      {"Base = 0x100\nSize = 0x10\nName = M\nBase = 0x200\n", 1, nullptr},
      {"No Flash\nName = LATE\n", 0, nullptr},
      {"Number of Flash Devices = 3\nName = A\n", 1, "Mismatch between number of device and count of devices returned"},
      {"garbage without equals\nName = X\nsize=zz\n", 1, nullptr},
  };
  for (const Case& c : cases) {
    FlashList list = {};
    Owned err(parseFlashList(c.answer, &list));
    EXPECT_EQ(err.str(), c.error ? c.error : "") << c.answer;
    EXPECT_EQ(list.count, c.count) << c.answer;
    // The caller owns each device and its name. The next pointer is read before the device holding
    // it is freed.
    for (FlashDevice* d = list.first; d;) {
      FlashDevice* n = d->next;
      free(d->name);
      free(d);
      d = n;
    }
  }
  FlashList list = {};
  // "base" and "PAGE" reach their fields too, so keys match in any case.
  Owned err(parseFlashList("Base = 0x100\nName = M\nbase = 0x200\nPAGE = 0x10\nBlank = 0xff\n", &list));
  ASSERT_NE(list.first, nullptr);
  EXPECT_EQ(list.first->base, 0x200u);  // the key before the name went nowhere
  EXPECT_EQ(list.first->page, 0x10u);
  EXPECT_EQ(list.first->blank, 0xffu);
  free(list.first->name);
  free(list.first);
}

}  // namespace
