/* Start-up timeline of a WebKitGTK program, for the start-up benchmark's
 * breakdown (timeline.py). Preloaded into an unchanged program:
 *
 *   TIMELINE_LOG=FILE LD_PRELOAD=libstartup_timeline.so PROGRAM URL
 *
 * It appends one line per event to FILE: the wall-clock time in nanoseconds,
 * the process id, the program's name and the event. Events: the preload's
 * constructor (every library is mapped and relocated by then), main's entry,
 * and the begin and end of the toolkit and engine calls that a start-up makes
 * before the first navigation, then the web view's load stages. WebKit's
 * helper processes inherit the preload, so their constructors show when each
 * one was started. TIMELINE_EXIT_AT_MAIN=1 ends the program at main. Never linked into the shell; built with the benchmarks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

static int log_fd = -1;
static char program[64] = "?";

static void note(const char *event) {
  if (log_fd < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char line[256];
  int n = snprintf(line, sizeof line, "%lld %d %s %s\n",
                   (long long)now.tv_sec * 1000000000LL + now.tv_nsec, (int)getpid(), program, event);
  if (n > 0) (void)!write(log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

__attribute__((constructor)) static void on_load(void) {
  const char *path = getenv("TIMELINE_LOG");
  if (!path || !*path) return;
  log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  FILE *comm = fopen("/proc/self/comm", "r");
  if (comm) {
    if (fgets(program, sizeof program, comm)) program[strcspn(program, "\n")] = 0;
    fclose(comm);
  }
  note("loaded");
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* main's entry, through the C library's start routine. */
typedef int (*main_fn)(int, char **, char **);
static main_fn real_main;

/* With TIMELINE_EXIT_AT_MAIN set, the program ends as soon as main is
 * reached: what remains is the exec, the loading and relocation of the
 * libraries, and the static initialisers. */
static int timed_main(int argc, char **argv, char **envp) {
  note("main");
  const char *stop = getenv("TIMELINE_EXIT_AT_MAIN");
  if (stop && *stop) _exit(0);
  return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
  real_main = main;
  typedef int (*start_fn)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);
  start_fn real_start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  return real_start(timed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

/* A call timed from begin to end; `ARGS` are the parameter names. */
#define TIMED(ret, name, params, args)      \
  ret name params {                         \
    note(#name " begin");                   \
    ret result = REAL(name) args;           \
    note(#name " end");                     \
    return result;                          \
  }
#define TIMED_VOID(name, params, args) \
  void name params {                   \
    note(#name " begin");              \
    REAL(name) args;                   \
    note(#name " end");                \
  }

TIMED_VOID(gtk_init, (int *argc, char ***argv), (argc, argv))
TIMED(gboolean, gtk_init_check, (int *argc, char ***argv), (argc, argv))
TIMED_VOID(gtk_main, (void), ())
TIMED(int, pthread_join, (pthread_t thread, void **value), (thread, value))
TIMED(WebKitWebContext *, webkit_web_context_new_with_website_data_manager, (WebKitWebsiteDataManager * manager),
      (manager))
TIMED(WebKitUserContentManager *, webkit_user_content_manager_new, (void), ())
TIMED(GtkWidget *, webkit_web_view_new, (void), ())
TIMED(GtkWidget *, gtk_window_new, (GtkWindowType type), (type))
TIMED_VOID(gtk_widget_show_all, (GtkWidget * widget), (widget))
/* The secret store's connection (libsecret; its header is not needed here). */
TIMED(gpointer, secret_service_get_sync, (int flags, GCancellable *cancellable, GError **error),
      (flags, cancellable, error))

/* The pthread_create of a thread with a stack of its own size (the shell's
 * context thread) is noted; GLib's and WebKit's threads are not. */
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  size_t stack = 0;
  if (attr) pthread_attr_getstacksize(attr, &stack);
  if (stack == 8u << 20) note("pthread_create 8MiB");
  return REAL(pthread_create)(thread, attr, start, arg);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view, (void)data;
  static const char *const names[] = {"load started", "load redirected", "load committed", "load finished"};
  if ((unsigned)event < 4) note(names[event]);
}

void webkit_web_view_load_uri(WebKitWebView *view, const gchar *uri) {
  note("webkit_web_view_load_uri begin");
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  REAL(webkit_web_view_load_uri)(view, uri);
  note("webkit_web_view_load_uri end");
}
