// A minimal GTK + WebKitGTK program: one window, a 40-pixel view on top and a
// view below it, loading the two URLs given on the command line. Used only
// as the yardstick of the start-up benchmark. With --no-gpu-compositing both
// views draw without the GPU compositor, as brenvolta's do on a machine with
// only software GL (the environment variables it sets for itself are the
// benchmark's to set).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

GtkWidget* new_view(bool no_gpu_compositing) {
  if (!no_gpu_compositing) return webkit_web_view_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool no_gpu_compositing = argc == 4 && std::strcmp(argv[1], "--no-gpu-compositing") == 0;
  if (no_gpu_compositing) {
    ++argv;
    --argc;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--no-gpu-compositing] <top page URL> <content page URL>\n", argv[0]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal webkit");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* top = new_view(no_gpu_compositing);
  GtkWidget* content = new_view(no_gpu_compositing);
  gtk_widget_set_size_request(top, -1, 40);
  gtk_box_pack_start(GTK_BOX(box), top, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(top), argv[1]);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(content), argv[2]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
