// USB serial device discovery for bootscribe: a scan of the sysfs tty class folder that
// keeps every device path found during the run, each once.
#include "bootscribe/bootscribe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Each scan adds new device paths to one list that never shrinks, so a device unplugged later
// still counts. The list stays owned here and ends with a null pointer; it is null until something
// is found. A later scan may move it, so callers should not hold on to the pointer.
static char** portList = nullptr;
static int portListLen = 0;

static bool containsNoCase(const char* hay, const char* needle) {
  size_t nl = strlen(needle);
  for (const char* p = hay; *p; ++p)
    if (strncasecmp(p, needle, nl) == 0) return true;
  return false;
}

char** getUSBSerialList(const char* root) {
  DIR* dir = opendir(root);
  if (!dir) {
    std::string msg = std::string("Error reading tty devices (") + root + ")";
    perror(msg.c_str());
    // An unreadable folder still yields what earlier scans found.
    return portList;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  std::string base = root;
  if (!base.empty() && base.back() != '/') base += '/';
  // New paths are added in the reverse of the order readdir gave.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (*it == "." || *it == "..") continue;
    std::string device = base + *it + "/device";
    struct stat st;
    // lstat looks at the link itself; entries without a device link are skipped.
    if (lstat(device.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char target[4096];
    // readlink adds no terminator, hence the byte held back.
    ssize_t len = readlink((device + "/driver").c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    if (!containsNoCase(target, "usb")) continue;
    std::string path = "/dev/" + *it;
    bool known = false;
    for (int i = 0; i < portListLen; ++i)
      if (path == portList[i]) known = true;
    if (known) continue;
    // Room for the new path and the closing null: with 3 entries, 5 pointers.
    char** grown = static_cast<char**>(realloc(portList, sizeof(char*) * (portListLen + 2)));
    if (!grown) break;
    portList = grown;
    portList[portListLen++] = strdup(path.c_str());
    portList[portListLen] = nullptr;
  }
  return portList;
}

int serial_get_port_count(const char* root) {
  getUSBSerialList(root);
  return portListLen;
}

char** serial_get_port_list(const char* root) { return getUSBSerialList(root); }

void serial_list(const char* root) {
  getUSBSerialList(root);
  for (int i = 0; i < portListLen; ++i) fprintf(stderr, "%s\n", portList[i]);
}
