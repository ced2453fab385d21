/* Lists what a plain host sees through the system hidapi (hidraw) and libusb: every USB
   device with its vendor-specific interfaces' strings, and every HID device with its
   serial number and usage page. Used to show that the probes exist only under the bench. */
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>
#include <stdio.h>

int main(void) {
  libusb_context* ctx = NULL;
  if (libusb_init(&ctx) == 0) {
    libusb_device** list = NULL;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; i++) {
      struct libusb_device_descriptor d;
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      printf("usb %04x:%04x class %02x\n", d.idVendor, d.idProduct, d.bDeviceClass);
      struct libusb_config_descriptor* cfg = NULL;
      libusb_device_handle* h = NULL;
      if (libusb_get_active_config_descriptor(list[i], &cfg) != 0) continue;
      if (libusb_open(list[i], &h) == 0) {
        for (int k = 0; k < cfg->bNumInterfaces; k++) {
          const struct libusb_interface_descriptor* a = &cfg->interface[k].altsetting[0];
          unsigned char s[256] = "";
          int bulk = 0;
          for (int e = 0; e < a->bNumEndpoints; e++)
            if ((a->endpoint[e].bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK) bulk++;
          if (a->iInterface) libusb_get_string_descriptor_ascii(h, a->iInterface, s, sizeof s);
          printf("  interface %d class %02x bulk endpoints %d \"%s\"\n", a->bInterfaceNumber,
                 a->bInterfaceClass, bulk, s);
        }
        libusb_close(h);
      }
      libusb_free_config_descriptor(cfg);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
  }
  if (hid_init() == 0) {
    struct hid_device_info* all = hid_enumerate(0, 0);
    for (struct hid_device_info* p = all; p != NULL; p = p->next)
      printf("hid %04x:%04x serial %ls usage page %04x\n", p->vendor_id, p->product_id,
             p->serial_number ? p->serial_number : L"", p->usage_page);
    hid_free_enumeration(all);
    hid_exit();
  }
  return 0;
}
