/* Starts a command and waits until it maps a top-level X window of a given WM_CLASS name; prints
 * the milliseconds from just before the start to the map, and the command's pid.
 *   startwait --class NAME [--timeout S] [--log FILE] -- COMMAND [ARG...]
 * Output (stdout, one line): "<ms> <pid> <window id> <width>x<height>". The command keeps running.
 * Exit status 1 when the command ended or the time ran out before such a window appeared.
 * Uses MapNotify events on the root window (no polling), so the moment is that of the X server
 * telling clients about the map; this is what `xdotool search --onlyvisible` would see next. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0; /* a window may be gone by the time we ask for its class */
}

static int has_class(Display *d, Window w, const char *name) {
  XClassHint hint = {0};
  if (!XGetClassHint(d, w, &hint)) return 0;
  int match = hint.res_name && strcasecmp(hint.res_name, name) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

static void usage(void) {
  fprintf(stderr, "usage: startwait --class NAME [--timeout S] [--log FILE] -- COMMAND [ARG...]\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *name = NULL, *log = "/dev/null";
  double timeout_ms = 60000;
  int i = 1;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "--") == 0) { i++; break; }
    if (i + 1 >= argc) usage();
    if (strcmp(argv[i], "--class") == 0) name = argv[++i];
    else if (strcmp(argv[i], "--timeout") == 0) timeout_ms = atof(argv[++i]) * 1000;
    else if (strcmp(argv[i], "--log") == 0) log = argv[++i];
    else usage();
  }
  if (!name || i >= argc) usage();

  Display *d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "startwait: cannot open the display\n"); return 1; }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(d);
  XSelectInput(d, root, SubstructureNotifyMask);
  XSync(d, False);

  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) { perror("fork"); return 1; }
  if (pid == 0) {
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) { dup2(fd, 1); dup2(fd, 2); close(fd); }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) { dup2(null, 0); close(null); }
    close(ConnectionNumber(d));
    execvp(argv[i], argv + i);
    _exit(127);
  }

  struct pollfd pfd = {ConnectionNumber(d), POLLIN, 0};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != MapNotify || e.xmap.event != root) continue;
      double at = now_ms();
      Window w = e.xmap.window;
      if (!has_class(d, w, name)) continue;
      XWindowAttributes a;
      int width = 0, height = 0;
      if (XGetWindowAttributes(d, w, &a)) { width = a.width; height = a.height; }
      printf("%.1f %d 0x%lx %dx%d\n", at - start, (int)pid, (unsigned long)w, width, height);
      fflush(stdout);
      return 0;
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      fprintf(stderr, "startwait: the command ended before a window of class %s appeared\n", name);
      return 1;
    }
    double left = start + timeout_ms - now_ms();
    if (left <= 0) {
      fprintf(stderr, "startwait: no window of class %s after %.0f s\n", name, timeout_ms / 1000);
      return 1;
    }
    /* wake up now and then to notice the command ending */
    poll(&pfd, 1, left < 50 ? (int)left + 1 : 50);
  }
}
