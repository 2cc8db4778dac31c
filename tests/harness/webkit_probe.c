/* A bare WebKitGTK window that loads one address, used by the harness's own
 * smoke test to prove that WebKit reaches the stand-in through the sandbox's
 * proxy and trusts its CA, independently of the shell.
 *
 *   webkit_probe URL
 *
 * Prints "load-failed URL: MESSAGE" or "tls-error URL" on standard error and
 * keeps running until it is killed (the page's report may still be in flight
 * after the load ends); gives up by itself after a minute. */
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static gboolean on_web_view_load_failed(WebKitWebView *view, WebKitLoadEvent event, gchar *uri,
                                        GError *error, gpointer data) {
  (void)view, (void)event, (void)data;
  fprintf(stderr, "load-failed %s: %s\n", uri, error->message);
  return FALSE;
}

static gboolean on_web_view_tls_error(WebKitWebView *view, gchar *uri, GTlsCertificate *certificate,
                                      GTlsCertificateFlags errors, gpointer data) {
  (void)view, (void)certificate, (void)data;
  fprintf(stderr, "tls-error %s flags=0x%x\n", uri, (unsigned)errors);
  return FALSE;
}

static gboolean on_deadline(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: webkit_probe URL\n");
    return 2;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "webkit probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget *view = webkit_web_view_new();
  g_signal_connect(view, "load-failed", G_CALLBACK(on_web_view_load_failed), NULL);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_web_view_tls_error), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  g_timeout_add_seconds(60, on_deadline, NULL);
  gtk_main();
  return 0;
}
