// hold_line LABEL OFFSET: requests one line of the GPIO chip labelled LABEL
// as an output at level 1 through the kernel's character device (uAPI v2),
// prints "holding" and keeps the line until killed. The board test runs it
// in the emulated Pi to show what klx74b does when its direction line is
// taken by another process. Built static, it needs nothing in the guest.
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Opens the first /dev/gpiochip* whose label is `label`; -1 if none.
static int open_chip(const char *label) {
    DIR *dev = opendir("/dev");
    if (dev == NULL) return -1;
    struct dirent *entry;
    while ((entry = readdir(dev)) != NULL) {
        if (strncmp(entry->d_name, "gpiochip", 8) != 0) continue;
        char path[300];
        snprintf(path, sizeof path, "/dev/%s", entry->d_name);
        const int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        struct gpiochip_info info;
        memset(&info, 0, sizeof info);
        if (ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 && strcmp(info.label, label) == 0) {
            closedir(dev);
            return fd;
        }
        close(fd);
    }
    closedir(dev);
    return -1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: hold_line LABEL OFFSET\n");
        return 2;
    }
    const int chip = open_chip(argv[1]);
    if (chip < 0) {
        fprintf(stderr, "hold_line: no GPIO chip labelled %s\n", argv[1]);
        return 1;
    }
    struct gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    request.offsets[0] = (unsigned)strtoul(argv[2], NULL, 10);
    request.num_lines = 1;
    strncpy(request.consumer, "hold_line", sizeof request.consumer - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = 1;
    request.config.attrs[0].mask = 1;
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
        perror("hold_line: GPIO_V2_GET_LINE_IOCTL");
        return 1;
    }
    puts("holding");
    fflush(stdout);
    for (;;) pause();
}
